// The progress module's copies through the kernel (copies.cpp): a reader's
// source copied into a file for the file helpers' concatenation, and the
// pieces of pipe_view.  The entry point below is in __qorm_capi__:
//
//     qorm::progress::CopyReaderIntoFn* copy_reader_into;
//     host::import_function(qorm::progress::module_name, "copy_reader_into", &copy_reader_into,
//                           qorm::progress::copy_reader_into_sig);
#pragma once

#include "qorm/common/progress.hpp"

namespace qorm::progress {

// "copy_reader_into": copies what is left of an exact FileReader's source
// into `target` (a file of the host) through the kernel, in pieces of
// `piece_size` bytes (exactly an int), each counted and drawn as the
// reader's `read(piece_size)` counts and draws a chunk.  It stops where the
// kernel stops (the end of the input, a refusal) or when a redraw changed
// what it relies on, with the source's and the target's positions where
// the copy stands: the reader's own chunks give the rest.  1 when it went
// that far, 0 when the reader, its source or the target is not one it
// takes (nothing done), -1 with an exception set (a signal handler's
// included; the positions are right then too).
using CopyReaderIntoFn = int(PyObject* reader, PyObject* target, PyObject* piece_size);
inline constexpr const char* copy_reader_into_sig = "int (PyObject *, PyObject *, PyObject *)";

// ---- within the module

int copy_reader_into(PyObject* reader, PyObject* target, PyObject* piece_size);

// pipe_view's copy of one input into `out` through the kernel, in pieces of
// `piece_size` bytes each counted in bytes on `c` (its count, its position
// and a redraw), while the module's `files.bin_stdout` stays `out`.  Where
// it stops, the copy through memory goes on.  1 when it went that far, 0
// when the input or `out` is not one it takes, -1 with an exception set.
int pipe_in_kernel(PyObject* input, PyObject* out, SpeedCounter* c, int64_t piece_size);

bool export_copies(PyObject* m);

}  // namespace qorm::progress
