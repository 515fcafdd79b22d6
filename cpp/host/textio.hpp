// Whether one of the host's text files writes "\n" as it is.
//
// The host's `io.TextIOWrapper` turns every "\n" it writes into the line end
// its `newline` argument asked for ("\r\n", "\r"), or leaves it as it is
// (None on POSIX, "" and "\n").  Nothing public shows which; the text file
// keeps it in a private field (`writenl` in Modules/_io/textio.c, null when
// "\n" goes out as it is).  A native path that writes a text file's bytes
// in place of its write() must write the same line ends, so it reads that
// field.  The layout is checked once, on text files made for the purpose
// with known newline arguments; if anything differs, no text file is taken
// to write "\n" as it is, and the caller goes through the file's write().
//
//     if (!host::check_text_layout()) ...               // once, at import
//     int as_is = host::writes_newline_as_is(file);     // exactly an io.TextIOWrapper
#pragma once

#include "host/core.hpp"
#include "host/io.hpp"

namespace host {

namespace textio_detail {

// The host's layout of a text file, up to the fields read here (the same in
// every supported version).
struct TextIO {
    PyObject_HEAD
    int ok;  // initialised
    int detached;
    Py_ssize_t chunk_size;
    PyObject* buffer;
    PyObject* encoding;
    PyObject* encoder;
    PyObject* decoder;
    PyObject* readnl;  // the newline argument as a str, null for None
    PyObject* errors;
    const char* writenl;  // the UTF-8 of `readnl` when "\n" is translated, else null
};

inline int& layout() {  // -1 not checked yet, 1 known, 0 differs (nothing is taken)
    static int known = -1;
    return known;
}

// A text file over an in-memory stream made with `newline` (null for None):
// 1 when the fields read here hold what they must, 0 when not, -1 with an
// exception set.  When "\n" is translated, `writenl` is the UTF-8 of
// `readnl`, which for an ASCII str lies right after its header: the check
// compares addresses and reads nothing it is not sure of.
inline int probe(const IoTypes* types, const char* newline, bool translated) {
    Ref raw = call(type_object(types->bytes_io));
    Ref nl = newline ? str(newline) : Ref::borrow(Py_None);
    Ref f = raw && nl ? call_kw(type_object(types->text_wrapper), tuple(raw).get(),
                                {{"encoding", QSTR("utf-8")}, {"errors", QSTR("strict")}, {"newline", nl.get()}})
                      : Ref();
    Ref encoding = f ? getattr(f, QSTR("encoding")) : Ref();
    Ref errors = encoding ? getattr(f, QSTR("errors")) : Ref();
    if (!errors) return -1;
    if (Py_TYPE(f.get()) != types->text_wrapper || types->text_wrapper->tp_basicsize < Py_ssize_t(sizeof(TextIO)))
        return 0;
    auto* t = reinterpret_cast<TextIO*>(f.get());
    if (t->ok != 1 || t->detached || t->buffer != raw.get() || t->encoding != encoding.get() ||
        t->errors != errors.get())
        return 0;
    if (!translated) return t->writenl == nullptr;
    return t->readnl && t->writenl == reinterpret_cast<const char*>(reinterpret_cast<PyASCIIObject*>(t->readnl) + 1);
}

inline bool check() {
    const IoTypes* types = io_types();
    if (!types) return false;
    struct {
        const char* newline;
        bool translated;
    } cases[] = {{nullptr, false}, {"\n", false}, {"", false}, {"\r\n", true}, {"\r", true}};
    int known = 1;
    for (const auto& c : cases) {
        int same = probe(types, c.newline, c.translated);
        if (same < 0) return false;
        known = known && same;
    }
#ifdef _WIN32
    known = 0;  // None translates there
#endif
    layout() = known;
    return true;
}

}  // namespace textio_detail

// Checks the host's layout (once; later calls answer at once).  False with
// an exception set when the check itself failed.
inline bool check_text_layout() { return textio_detail::layout() >= 0 || textio_detail::check(); }

// Whether `file`, exactly an io.TextIOWrapper (the caller checks), writes
// "\n" as it is: 1, or 0 when it translates it or when that is not known
// (the layout was not checked or differs, the file is not initialised or
// is detached).  Runs no Python code.
inline int writes_newline_as_is(PyObject* file) {
    if (textio_detail::layout() <= 0) return 0;
    auto* t = reinterpret_cast<textio_detail::TextIO*>(file);
    return t->ok == 1 && !t->detached && t->writenl == nullptr;
}

}  // namespace host
