// Lines taken straight from the buffer of one of the host's buffered
// readers, as its own readline() takes them.
//
// The host's `io.BufferedReader.readline()` first looks for a line end in
// the bytes it already holds; when it finds one, it makes a bytes object of
// the line and moves its position past it, without taking its lock and
// without reading.  A loop over a file's lines that decodes every line
// right away can do the same and decode the line from the buffer, without
// the bytes object, the method call and the argument parsing: the reader is
// left exactly as its readline() would leave it.  Everything else (no line
// end in the buffer, an empty buffer, a closed or detached reader or raw
// file) goes to the reader's own readline().
//
// This reads the host's private layout of a buffered reader (`buffered` in
// Modules/_io/bufferedio.c) and of a raw file (`fileio`, its descriptor).
// The layout is checked once, on a reader made for the purpose whose state
// is known, and the descriptor against the raw file's own fileno() the
// first time one is met; if anything differs, nothing is taken here.
//
//     host::BufferedLine line;
//     int taken = host::take_buffered_line(reader, &line);   // 1, 0, or -1
//     if (taken > 0) { ...line.data, line.size, valid until Python code runs... }
//     else if (taken == 0) { ...reader.readline()... }
//
// The same layout gives the reader's position as its tell() answers it,
// from the reader's own bookkeeping instead of a query of the raw file
// (`buffered_position`).
#pragma once

#include "host/core.hpp"
#include "host/io.hpp"
#include "host/pinned.hpp"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace host {

namespace buffered_detail {

// The host's layout of a buffered reader, up to the fields read here (the
// same in every supported version).
struct Buffered {
    PyObject_HEAD
    PyObject* raw;
    int ok;  // initialised
    int detached;
    int readable;
    int writable;
    char finalizing;
    int fast_closed_checks;
    long long abs_pos;
    char* buffer;
    long long pos;       // the reader's position in the buffer
    long long raw_pos;
    long long read_end;  // the end of the bytes read into the buffer, -1 when none
    long long write_pos;
    long long write_end;
    void* lock;
    unsigned long owner;
    Py_ssize_t buffer_size;
};

// A raw file: its descriptor, -1 once closed.
struct FileIO {
    PyObject_HEAD
    int fd;
};

struct State {
    int layout = -1;  // -1 not checked yet, 1 known, 0 differs (nothing is taken)
    int descriptor = -1;  // the same for the raw file's descriptor
    PyTypeObject* reader_type = nullptr;
    PyTypeObject* file_type = nullptr;
    Py_ssize_t file_dict_offset = 0;  // where a raw file keeps its dict, when fixed
};

inline State& state() {
    static State s;
    return s;
}

// A reader over an in-memory stream with a known content, in the states
// before and after its own readline(): 1 when every field read here holds
// what it must, 0 when not, -1 with an exception set.
inline int check_layout(PyObject* io) {
    static const char content[] = "probe\nline\n";
    Ref bytes = Ref::steal(PyBytes_FromStringAndSize(content, 11));
    Ref raw = call_method(io, QSTR("BytesIO"), bytes);
    Ref size = integer(64);
    Ref reader = call_method(io, QSTR("BufferedReader"), raw, size);
    if (!reader || !call_method(reader, QSTR("peek"), integer(1))) return -1;
    auto* b = reinterpret_cast<Buffered*>(reader.get());
    bool same = Py_TYPE(reader.get())->tp_basicsize >= Py_ssize_t(sizeof(Buffered)) && b->raw == raw.get() &&
                b->ok == 1 && b->detached == 0 && b->readable == 1 && b->writable == 0 && b->buffer_size == 64 &&
                b->pos == 0 && b->read_end == 11 && b->raw_pos == 11 && b->abs_pos == 11 && b->buffer &&
                std::memcmp(b->buffer, content, 11) == 0;
    if (!same) return 0;
    Ref first = call_method(reader, QSTR("readline"));
    if (!first) return -1;
    if (!PyBytes_Check(first.get()) || PyBytes_GET_SIZE(first.get()) != 6 || b->pos != 6 || b->read_end != 11)
        return 0;
    // Its position, as its tell() gives it and as the bookkeeping does.
    Ref told = call_method(reader, QSTR("tell"));
    if (!told) return -1;
    long long at = PyLong_AsLongLong(told.get());
    if (at == -1 && PyErr_Occurred()) return -1;
    return at == 6 && b->abs_pos - (b->raw_pos - b->pos) == 6;
}

// A raw file's instance dict (which holds its name), or null.
inline PyObject* raw_dict(PyObject* raw) {
    Py_ssize_t offset = state().file_dict_offset;
    PyObject** slot = offset ? reinterpret_cast<PyObject**>(reinterpret_cast<char*>(raw) + offset)
                             : dict_slot(raw);
    return slot ? *slot : nullptr;
}

// A raw file made without its initialiser has no descriptor.
inline int check_descriptor_field(PyTypeObject* file_type) {
    Ref empty = Ref::steal(PyTuple_New(0));
    Ref f = empty ? Ref::steal(file_type->tp_new(file_type, empty.get(), nullptr)) : Ref();
    if (!f) return -1;
    return Py_TYPE(f.get())->tp_basicsize >= Py_ssize_t(sizeof(FileIO)) &&
           reinterpret_cast<FileIO*>(f.get())->fd == -1;
}

inline bool check() {
    State& s = state();
    Ref io = Ref::steal(PyImport_ImportModule("io"));
    const IoTypes* types = io ? io_types() : nullptr;
    if (!types) return false;
    int layout = check_layout(io.get());
    int descriptor = layout > 0 ? check_descriptor_field(types->file_io) : 0;
    if (layout < 0 || descriptor < 0) return false;
    s.layout = layout && descriptor;
    s.descriptor = s.layout ? -1 : 0;
    s.reader_type = types->buffered_reader;
    s.file_type = types->file_io;
    s.file_dict_offset = types->file_io->tp_dictoffset > 0 ? types->file_io->tp_dictoffset : 0;
    return true;
}

// The raw file's descriptor as the layout gives it agrees with its
// fileno(), checked on the first raw file met.
inline int descriptor_agrees(PyObject* raw, int fd) {
    State& s = state();
    if (s.descriptor >= 0) return s.descriptor;
    Ref answer = call_method(raw, QSTR("fileno"));
    if (!answer) return -1;
    long v = PyLong_AsLong(answer.get());
    if (v == -1 && PyErr_Occurred()) return -1;
    s.descriptor = v == fd;
    if (!s.descriptor) s.layout = 0;
    return s.descriptor;
}

}  // namespace buffered_detail

// A line in a buffered reader's buffer: valid until Python code runs or
// the reader is used.
struct BufferedLine {
    const char* data = nullptr;
    Py_ssize_t size = 0;
};

// Checks the host's layout (once; later calls answer at once).  False
// with an exception set when the check itself failed.
inline bool check_buffered_layout() {
    return buffered_detail::state().layout >= 0 || buffered_detail::check();
}

// Takes the next line of `reader`, exactly an io.BufferedReader whose
// readline() is its type's own (the caller checks both), from its buffer
// when the buffer holds all of it: 1 with the line (its line end included)
// and the reader moved past it, as its readline() does; 0 when the reader's
// own readline() must take it; -1 with an exception set.  Runs no Python
// code but, once per process, the raw file's fileno().
inline int take_buffered_line(PyObject* reader, BufferedLine* line) {
    using namespace buffered_detail;
    State& s = state();
    if (s.layout <= 0 || Py_TYPE(reader) != s.reader_type) return 0;
    auto* b = reinterpret_cast<Buffered*>(reader);
    // What the reader's readline() checks before it looks in its buffer: an
    // initialised reader whose raw file (exactly one of the host's) is open.
    if (b->ok <= 0 || !b->raw || Py_TYPE(b->raw) != s.file_type || !b->readable || !b->buffer ||
        b->read_end == -1)
        return 0;
    int fd = reinterpret_cast<FileIO*>(b->raw)->fd;
    if (fd < 0) return 0;
    int agrees = descriptor_agrees(b->raw, fd);
    if (agrees <= 0) return agrees;
    long long have = b->read_end - b->pos;
    if (have <= 0) return 0;
    const char* start = b->buffer + b->pos;
    const void* end = std::memchr(start, '\n', size_t(have));
    if (!end) return 0;
    line->data = start;
    line->size = static_cast<const char*>(end) - start + 1;
    b->pos += line->size;
    return 1;
}

// The raw file below a buffered reader as `buffered_position` finds it:
// the object, its descriptor and the version of its instance dict (0
// without one).  Found the same, it is the same raw file with the same
// tell(): a caller that keeps the object (a strong reference) compares.
struct RawFile {
    PyObject* raw = nullptr;  // borrowed
    int fd = -1;
    uint64_t dict_version = 0;
    bool same(PyObject* other_raw, int other_fd, uint64_t other_version) const {
        return raw == other_raw && fd == other_fd && dict_version == other_version;
    }
};

// The position that `reader`'s tell() answers, read from the reader's own
// bookkeeping: the raw file's position it keeps (`abs_pos`, moved by every
// read, seek and tell of the reader), less what it holds read ahead.
// That is the answer while the raw file is moved by the reader alone
// (never by its own seek or read, nor through its descriptor) and can
// tell at all: a pipe cannot, and the bookkeeping does not show it.  So
// the caller checks, with one call of the reader's tell(), that the two
// agree for the raw file found (`*raw`) and that its tell() is its own
// (`raw_tell_is_own`), and keeps that while it finds the same one.  1
// with `*position` and `*raw`; 0 when only tell() can answer: a layout
// not known, not exactly the host's buffered reader over exactly one of
// its raw files, a reader not initialised or detached, a raw file closed,
// no position kept; -1 with an exception set.  Runs no Python code but, once per process, the raw file's
// fileno().
inline int buffered_position(PyObject* reader, RawFile* raw, long long* position) {
    using namespace buffered_detail;
    State& s = state();
    if (s.layout <= 0 || Py_TYPE(reader) != s.reader_type) return 0;
    auto* b = reinterpret_cast<Buffered*>(reader);
    if (b->ok <= 0 || b->detached || !b->raw || Py_TYPE(b->raw) != s.file_type || b->abs_pos < 0) return 0;
    int descriptor = reinterpret_cast<FileIO*>(b->raw)->fd;
    if (descriptor < 0) return 0;
    if (s.descriptor <= 0) {
        int agrees = descriptor_agrees(b->raw, descriptor);
        if (agrees <= 0) return agrees;
    }
    // What the reader read ahead, as its tell() takes it off.
    bool ahead = (b->readable && b->read_end != -1) || (b->writable && b->write_end != -1);
    long long at = b->abs_pos - (ahead && b->raw_pos >= 0 ? b->raw_pos - b->pos : 0);
    if (at < 0) return 0;
    PyObject* dict = raw_dict(b->raw);
    raw->raw = b->raw;
    raw->fd = descriptor;
    raw->dict_version = dict ? dict_version(dict) : 0;
    *position = at;
    return 1;
}

// The raw file found by `buffered_position` runs its type's own tell():
// nothing in its instance dict stands in for it.  Asked when the caller
// checks the bookkeeping against tell(); while the dict keeps its version
// the answer stays.  1, 0, or -1 with an exception set.
inline int raw_tell_is_own(const RawFile& raw) {
    Ref dict = Ref::borrow(buffered_detail::raw_dict(raw.raw));  // a key's __eq__ may replace it
    if (!dict) return 1;
    int found = PyDict_Contains(dict.get(), QSTR("tell"));
    return found < 0 ? -1 : !found;
}

// The file behind descriptor `fd` has no position (a pipe, a socket, a
// terminal): its tell() fails, and always will.  Sets no exception.
inline bool has_no_position(int fd) {
    int saved = errno;
    bool none = lseek(fd, 0, SEEK_CUR) < 0 && errno == ESPIPE;
    errno = saved;
    return none;
}

}  // namespace host
