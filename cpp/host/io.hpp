// The host's file types (io.BufferedReader and the others), found once:
// static types of the host, which live as long as the process; and the one
// check that an object is one of the host's own files, running its type's
// own methods, for what a native path does with it (`host_file`).
//
//     Ref raw;
//     int own = host::host_file(f, host::FileUse::copy_source, &raw);  // 1, 0, -1
//
// Each use names, in the table below, the host's types it takes, the names
// it relies on (methods, and attributes that a Python step reads), none of
// which may be in the instance's dict, and the file below (`raw`,
// `buffer`) that it relies on too, checked for a use of its own.
#pragma once

#include "host/module.hpp"

#include <cstddef>
#include <utility>

namespace host {

struct IoTypes {
    PyTypeObject* buffered_reader = nullptr;
    PyTypeObject* buffered_writer = nullptr;
    PyTypeObject* buffered_random = nullptr;
    PyTypeObject* file_io = nullptr;
    PyTypeObject* bytes_io = nullptr;
    PyTypeObject* string_io = nullptr;
    PyTypeObject* text_wrapper = nullptr;
};

// The types; null with an exception set when io cannot give them.
inline const IoTypes* io_types() {
    static IoTypes types;
    if (types.text_wrapper) return &types;
    Ref io = import("io");
    if (!io) return nullptr;
    IoTypes found;
    struct {
        const char* name;
        PyTypeObject** slot;
    } wanted[] = {{"BufferedReader", &found.buffered_reader}, {"BufferedWriter", &found.buffered_writer},
                  {"BufferedRandom", &found.buffered_random}, {"FileIO", &found.file_io},
                  {"BytesIO", &found.bytes_io},               {"StringIO", &found.string_io},
                  {"TextIOWrapper", &found.text_wrapper}};
    for (auto& w : wanted) {
        Ref type = getattr(io, w.name);
        if (!type) return nullptr;
        if (!PyType_Check(type.get())) {
            raise_expected("type", type.get());
            return nullptr;
        }
        *w.slot = reinterpret_cast<PyTypeObject*>(type.get());  // a static type of the host
    }
    types = found;
    return &types;
}

// What a native path does with one of the host's files.
enum class FileUse {
    reader_source,    // a progress reader's: its lines and chunks read, its position told (files.rawtell)
    line_blocks,      // its lines iterated, taken in blocks in their place (readinto1)
    chunk_pieces,     // read chunk by chunk, each chunk in pieces of its type's read()
    piece_output,     // written chunk by chunk, each chunk in pieces
    chunk_copy,       // read chunk by chunk, taken through its type's readinto() over a raw file
    memory_output,    // an in-memory stream written chunk by chunk, in pieces
    line_copy,        // its lines iterated, taken through its type's readinto() over a raw file
    buffered_output,  // written line by line or chunk by chunk, in pieces, over a raw file
    copy_source,      // the kernel copies from its raw file
    copy_target,      // the kernel copies into its raw file
    text_output,      // its text written as bytes straight to the raw file below
    raw_file,         // the raw file below a buffered one
    raw_descriptor,   // the same, its descriptor asked
    count
};

namespace io_detail {

// A kind of file that a use takes: its type, the names it relies on, and
// the file below it (the attribute that holds it and that file's use).
struct Kind {
    PyTypeObject* IoTypes::*type;
    const char* names[6];
    const char* below;
    FileUse below_use;
};

struct Use {
    FileUse use;
    Kind kinds[4];
};

// The table: each use with what it relies on.  A progress reader's source
// names `myfileobj` and `buffer` too: files.rawtell looks there for the
// file whose tell() gives the position.
inline constexpr Use uses[] = {
    {FileUse::reader_source,
     {{&IoTypes::buffered_reader, {"myfileobj", "buffer", "tell", "read", "readline"}, nullptr, {}},
      {&IoTypes::buffered_random, {"myfileobj", "buffer", "tell", "read", "readline"}, nullptr, {}},
      {&IoTypes::file_io, {"myfileobj", "buffer", "tell", "read", "readline"}, nullptr, {}},
      {&IoTypes::bytes_io, {"myfileobj", "buffer", "tell", "read", "readline"}, nullptr, {}}}},
    {FileUse::line_blocks, {{&IoTypes::buffered_reader, {"readline"}, nullptr, {}}}},
    {FileUse::chunk_pieces, {{&IoTypes::buffered_reader, {"read"}, nullptr, {}}}},
    {FileUse::piece_output,
     {{&IoTypes::buffered_writer, {"write"}, nullptr, {}},
      {&IoTypes::buffered_random, {"write"}, nullptr, {}},
      {&IoTypes::file_io, {"write"}, nullptr, {}},
      {&IoTypes::bytes_io, {"write"}, nullptr, {}}}},
    {FileUse::chunk_copy, {{&IoTypes::buffered_reader, {"read"}, "raw", FileUse::raw_file}}},
    {FileUse::memory_output, {{&IoTypes::bytes_io, {"write"}, nullptr, {}}}},
    {FileUse::line_copy, {{&IoTypes::buffered_reader, {}, "raw", FileUse::raw_file}}},
    {FileUse::buffered_output, {{&IoTypes::buffered_writer, {"write"}, "raw", FileUse::raw_file}}},
    {FileUse::copy_source,
     {{&IoTypes::buffered_reader, {"peek", "read", "seek", "tell"}, "raw", FileUse::raw_descriptor}}},
    {FileUse::copy_target,
     {{&IoTypes::file_io, {"fileno", "write"}, nullptr, {}},  // unbuffered (the standard output under -u)
      {&IoTypes::buffered_writer, {"flush", "seek", "write"}, "raw", FileUse::raw_descriptor}}},
    {FileUse::text_output, {{&IoTypes::text_wrapper, {"write"}, "buffer", FileUse::buffered_output}}},
    {FileUse::raw_file, {{&IoTypes::file_io, {}, nullptr, {}}}},
    {FileUse::raw_descriptor, {{&IoTypes::file_io, {"fileno"}, nullptr, {}}}},
};

template <size_t... I>
constexpr bool in_order(std::index_sequence<I...>) {
    return ((uses[I].use == FileUse(I)) && ...);
}
static_assert(sizeof uses / sizeof uses[0] == size_t(FileUse::count) &&
                  in_order(std::make_index_sequence<size_t(FileUse::count)>{}),
              "one row per use, in the order of FileUse");

// The table with the types found and the names interned.
struct Found {
    PyTypeObject* type;
    PyObject* names[6];
    size_t count;
    PyObject* below;
    FileUse below_use;
};

struct Table {
    Found rows[size_t(FileUse::count)][4];  // a row ends at a null type
};

// Null with an exception set when the types or the names cannot be had.
inline const Table* table() {
    static Table found;
    static bool ready = false;
    if (ready) return &found;
    const IoTypes* io = io_types();
    if (!io) return nullptr;
    for (size_t u = 0; u < size_t(FileUse::count); ++u) {
        for (size_t k = 0; k < 4 && uses[u].kinds[k].type; ++k) {
            const Kind& kind = uses[u].kinds[k];
            Found& f = found.rows[u][k];
            f = {};
            f.type = io->*kind.type;
            for (const char* name : kind.names) {
                if (!name) break;
                if (!(f.names[f.count++] = PyUnicode_InternFromString(name))) return nullptr;
            }
            if (kind.below && !(f.below = PyUnicode_InternFromString(kind.below))) return nullptr;
            f.below_use = kind.below_use;
        }
    }
    ready = true;
    return &found;
}

}  // namespace io_detail

// Whether `f` is one of the host's own files that `use` takes (table
// above): exactly of one of its types, none of the names it relies on in
// the instance's dict, and so for the file below it.  1, 0, or -1 with an
// exception set.  With 1, `*bottom` (when given) is the last file of the
// chain: the raw file below, or `f` itself.  Reads attributes of the host's
// types only: no code of the program runs, unless the instance's dict holds
// a key of the program's with a name's hash.
inline int host_file(PyObject* f, FileUse use, Ref* bottom = nullptr) {
    const io_detail::Table* table = io_detail::table();
    if (!table) return -1;
    Ref file = Ref::borrow(f);
    for (int depth = 0; depth < 4; ++depth) {
        const io_detail::Found* kind = table->rows[size_t(use)];
        const io_detail::Found* end = kind + 4;
        while (kind != end && kind->type && kind->type != Py_TYPE(file.get())) ++kind;
        if (kind == end || !kind->type) return 0;
        int own = runs_type_methods(file.get(), kind->type, kind->names, kind->count);
        if (own <= 0) return own;
        if (!kind->below) {
            if (bottom) *bottom = std::move(file);
            return 1;
        }
        file = getattr(file, kind->below);
        if (!file) return -1;
        use = kind->below_use;
    }
    PyErr_SetString(PyExc_SystemError, "file uses nested too deep");
    return -1;
}

}  // namespace host
