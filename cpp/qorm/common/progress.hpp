// Native interfaces of qorm.common.progress.
//
// The layouts of its three native types, with their tables of overridable
// operations (each type publishes its table as __qorm_vtable__), and the
// entry points the module exports in `__qorm_capi__`, each named by its C
// signature:
//
//     qorm::progress::ReadlineRawFn* readline_raw;
//     host::import_function(qorm::progress::module_name, "readline_raw", &readline_raw,
//                           qorm::progress::readline_raw_sig);
//
// Every entry point is called with the interpreter's global lock held and
// returns a new reference, or null with an exception set, unless it says
// otherwise.
#pragma once

#include "host/host.hpp"

#include <cstdint>

namespace qorm::progress {

inline constexpr const char* module_name = "qorm.common.progress";

// ---------------------------------------------------------------------------
// Layouts.  Every table operation returns a new reference (or, for `tell`,
// true), null or false with an exception set.  With `dispatch` true, an
// instance whose class is defined in Python has a Python-visible operation
// looked up by name, so an override runs; otherwise the native operation
// runs.  The Python-visible methods call with `dispatch` false; the types'
// own steps, and native callers, call through the table with it true.

struct SpeedCounter;
struct SpeedCounterOps {
    // add(count=1, view=False): count += count (modulo 2**64); then view()
    // through the table when `view`.
    PyObject* (*add)(SpeedCounter* self, uint64_t count, bool view, bool dispatch);
    // flush(): view(flush=True) through the table.
    PyObject* (*flush)(SpeedCounter* self, bool dispatch);
    // reset(refresh=None, header=None, force=None, color=None): ends a
    // running line, restarts the clock and the counts, then applies the
    // arguments that are given (null or None: kept).
    PyObject* (*reset)(SpeedCounter* self, PyObject* refresh, PyObject* header, PyObject* force, PyObject* color,
                       bool dispatch);
    // The stream a redraw writes to, or None.  Not overridable.
    PyObject* (*get_fobj)(SpeedCounter* self);
    PyObject* (*set_count)(SpeedCounter* self, uint64_t count, bool view, bool dispatch);
    PyObject* (*set_position)(SpeedCounter* self, uint64_t position, bool view, bool dispatch);
    // view(flush=False) -> True when a redraw was due, else False.
    PyObject* (*view)(SpeedCounter* self, bool flush, bool dispatch);
};

struct SpeedCounter {
    PyObject_HEAD
    SpeedCounterOps* ops;
    int force;
    PyObject* header;  // any object; null is None
    float refresh;
    double start_time;
    double last_time;
    int64_t count;  // counts arrive as unsigned 64-bit values, kept as they are
    int64_t pos;
    int64_t last_count;
    int64_t max_count;
    PyObject* color;  // str, or null (None)
};

struct FileReader;
struct FileReaderOps {
    // close() -> None
    PyObject* (*close)(FileReader* self, bool dispatch);
    // read(size) -> bytes, or None when closed
    PyObject* (*read)(FileReader* self, PyObject* size, bool dispatch);
    // _read_byte_line: one line of the source, its bytes counted when
    // `count_bytes`; bytes, or None when closed.  Not overridable.
    PyObject* (*read_line)(FileReader* self, bool count_bytes);
    // read_byte_line() -> bytes, or None when closed
    PyObject* (*read_byte_line)(FileReader* self, bool dispatch);
    // readline() -> str; None at the end or when closed
    PyObject* (*readline)(FileReader* self, bool dispatch);
    // tell(): the raw position of the source
    bool (*tell)(FileReader* self, int64_t* position, bool dispatch);
};

struct FileReader {
    PyObject_HEAD
    FileReaderOps* ops;
    PyObject* counter;  // SpeedCounter (or subclass), or null (None)
    PyObject* source;   // the byte source, or null (None)
    // Private to the module (reader.cpp): the raw file below a buffered
    // source whose tell() was found to answer as the source's bookkeeping
    // does (`tell_answers` 1) or never to answer (0, a pipe), with its
    // descriptor and its dict's version then; null until one is checked,
    // and again whenever the source changes.
    PyObject* tell_raw;
    uint64_t tell_dict_version;
    int tell_fd;
    int tell_answers;
};

struct Iterator;
struct IteratorOps {
    // close() -> None.  Not Python-visible, so not overridable.
    PyObject* (*close)(Iterator* self);
};

struct Iterator {
    PyObject_HEAD
    IteratorOps* ops;
    PyObject* counter;  // SpeedCounter (or subclass), or null (None)
    PyObject* source;   // the wrapped iterable, or null (None)
};

// The types' tables come first, after the object header.
static_assert(offsetof(SpeedCounter, ops) == sizeof(PyObject));
static_assert(offsetof(FileReader, ops) == sizeof(PyObject));
static_assert(offsetof(Iterator, ops) == sizeof(PyObject));

// ---------------------------------------------------------------------------
// Entry points in __qorm_capi__, by name.

// "about": the number as text with three decimals and a unit suffix,
// 1024-based when `binary`.
using AboutFn = PyObject*(PyObject* number, int binary);
inline constexpr const char* about_sig = "PyObject *(PyObject *, int)";

// "format_time": whole seconds as hours:minutes:seconds.
using FormatTimeFn = PyObject*(uint64_t seconds);
inline constexpr const char* format_time_sig = "PyObject *(uint64_t)";

// "open", "view" and "pipe_view": the module functions; a null object
// argument stands for the parameter's default.
using OpenFn = PyObject*(PyObject* path, PyObject* header);
inline constexpr const char* open_sig = "PyObject *(PyObject *, PyObject *)";
using ViewFn = PyObject*(PyObject* source, PyObject* header, int64_t max_count, int env);
inline constexpr const char* view_sig = "PyObject *(PyObject *, PyObject *, int64_t, int)";
using PipeViewFn = PyObject*(PyObject* filepaths, PyObject* mode, PyObject* header, float refresh, int outfunc);
inline constexpr const char* pipe_view_sig = "PyObject *(PyObject *, PyObject *, PyObject *, float, int)";

// Constants: the capsule holds the value's address.
// "BACK_WHITE": the str appended to every progress line (the object itself).
inline constexpr const char* back_white_sig = "PyObject *";
// "DEFAULT_BUFFER_SIZE": 10485760, the chunk size of reads and copies.
inline constexpr const char* default_buffer_size_sig = "const int64_t *";
// "DEFAULT_REFRESH_INTERVAL": 0.5 seconds.
inline constexpr const char* default_refresh_interval_sig = "const float *";

// Line reading for a hot loop over a reader (the cleaning command's).
//
// "readline_raw": what `reader.readline()` does before it decodes: one line
// of the source (the position set and a redraw asked for as readline
// does), counted as one line when it is not empty.  Returns the line as
// exact, non-empty bytes, or None where readline returns None (the end of
// the source, a closed reader).  `reader` must be exactly a FileReader
// (TypeError otherwise): a subclass may override readline, so call it
// through Python.
using ReadlineRawFn = PyObject*(PyObject* reader);
inline constexpr const char* readline_raw_sig = "PyObject *(PyObject *)";

// "bytes_to_str_is_native": 1 while the module's attributes that its native
// paths stand in for are those of import (among them `bytes_to_str`, the
// module's own), so that compat's py3_bytes_to_str turns a line from
// readline_raw into exactly what readline returns; 0 when one was
// replaced: then decode through `progress.bytes_to_str` (and accept only
// str or None from it, as readline does).  Ask after each readline_raw,
// since a redraw may run Python code.  Never fails.
//
// Iterating a reader closes it at the first None; a loop over readline_raw
// does so by calling the reader's `close()`.
using BytesToStrIsNativeFn = int();
inline constexpr const char* bytes_to_str_is_native_sig = "int (void)";

}  // namespace qorm::progress
