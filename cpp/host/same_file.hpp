// Which regular file a path names, or one of the host's files is open on:
// its device and inode.  A copy whose input is the very file it writes
// reads back what it has just written and grows until the disk is full
// (and opening the output for writing empties the input first); the
// helpers that copy files into a target compare the two before they start.
//
//     host::FileId out;
//     if (!host::identify_file(target, &out)) return false;
//     int same = host::same_file(name, true, out);   // 1, 0, or -1
//     if (same > 0) ...refuse...
//
// Only regular files have an identity here: a pipe, a terminal or a device
// read while it is written is no such loop.
#pragma once

#include "host/io.hpp"
#include "host/module.hpp"

#include <climits>

#include <sys/stat.h>

namespace host {

struct FileId {
    bool known = false;  // a regular file
    dev_t dev = 0;
    ino_t ino = 0;

    static FileId of(const struct stat& st) {
        FileId id;
        if (S_ISREG(st.st_mode)) id = {true, st.st_dev, st.st_ino};
        return id;
    }
    bool same(const FileId& other) const { return known && other.known && dev == other.dev && ino == other.ino; }
};

// What a path (str, bytes or path-like) names, symbolic links followed.
// Unknown for a name that is no path or names no regular file: the open
// that follows raises the host's error for it.  False with an exception
// set only for a failure that is not ordinary (a path-like's __fspath__
// is Python code).
inline bool identify_path(PyObject* path, FileId* id) {
    *id = FileId{};
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(path, &encoded)) return drop_ordinary_error();
    Ref name = Ref::steal(encoded);
    struct stat st;
    int rc;
    Py_BEGIN_ALLOW_THREADS
    rc = stat(PyBytes_AS_STRING(name.get()), &st);
    Py_END_ALLOW_THREADS
    if (rc == 0) *id = FileId::of(st);
    return true;
}

// What one of the host's binary files (exactly a buffered file or an
// io.FileIO) is open on.  Unknown for any other object and for a closed
// file.  False with an exception set only for a failure that is not
// ordinary.
inline bool identify_file(PyObject* file, FileId* id) {
    *id = FileId{};
    const IoTypes* io = io_types();
    if (!io) return false;
    PyTypeObject* type = Py_TYPE(file);
    if (type != io->buffered_reader && type != io->buffered_writer && type != io->buffered_random &&
        type != io->file_io)
        return true;
    Ref fd = call_method(file, QSTR("fileno"));
    long n = fd ? PyLong_AsLong(fd.get()) : -1;
    if (n < 0 || n > INT_MAX) return !PyErr_Occurred() || drop_ordinary_error();
    struct stat st;
    if (fstat(int(n), &st) == 0) *id = FileId::of(st);
    return true;
}

// Whether `input`, a path (`is_path`) or else one of the host's files, is
// the regular file `out`: 1, 0, or -1 with an exception set.  Nothing is
// asked of `input` when `out` is no regular file.
inline int same_file(PyObject* input, bool is_path, const FileId& out) {
    if (!out.known) return 0;
    FileId in;
    if (!(is_path ? identify_path(input, &in) : identify_file(input, &in))) return -1;
    return in.same(out);
}

}  // namespace host
