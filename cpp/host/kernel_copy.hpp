// Copies that the kernel makes between two of the host's binary files: the
// bytes go from descriptor to descriptor (copy_file_range, else sendfile,
// between regular files; splice where one end is a pipe) and never through
// our memory.
//
// A copy goes piece by piece.  Between two pieces the caller counts, draws,
// may run Python code and decides again whether to go on; each piece, and
// each return from signal handlers inside one, first takes up what such
// code did to the two files (read from the source, wrote to the target's
// buffer), as a copy through memory would see it.  Inside a piece
// the interpreter's lock is released around each system call; signals are
// handled every few MiB and at once when a call was interrupted, always
// with both objects' positions put right first, so a handler, and the
// exception it may raise, sees the files as a copy through memory would
// leave them.  Every piece ends with them put right too.
//
//     host::KernelCopy copy;
//     int can = copy.start(source, target);      // 1, 0 (not such files), -1
//     while (can > 0) {
//         int64_t moved = 0;
//         host::KernelCopy::Stop stop = copy.piece(piece_size, &moved);
//         if (stop == host::KernelCopy::failed) return false;
//         ...count `moved`...
//         if (stop != host::KernelCopy::full) break;
//     }
//     ...the rest through memory, from where the copy stopped...
//
// The kernel's end of the input is not taken as the end of the copy: the
// copy through memory that follows reads on from there, so it confirms the
// end (a file of a pseudo file system may show no size to the kernel),
// picks up what was appended meanwhile, and raises the host's own error
// for anything the kernel refused.
#pragma once

#include "host/io.hpp"
#include "host/module.hpp"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host {

// What a descriptor stands on, as far as the kernel's copies care.
enum class FdKind { other, regular, pipe };

inline FdKind fd_kind(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return FdKind::other;
    if (S_ISREG(st.st_mode)) return FdKind::regular;
    if (S_ISFIFO(st.st_mode)) return FdKind::pipe;
    return FdKind::other;
}

class KernelCopy {
public:
    // How a piece ended: `full` moved all that was asked; `end` met the end
    // of the input; `refused` the kernel cannot go on with these files;
    // `failed` an exception is set (a signal handler's, or the host's error
    // while putting a position right).  After `end` and `refused` the rest
    // goes through memory from where the piece stopped.
    enum Stop { full, end, refused, failed };

    // Signals are handled at least once per this many bytes moved.
    static constexpr int64_t signal_every = int64_t(4) << 20;

    // 1 when `source` and `target` are the host's own files for a kernel
    // copy (`host_file`, uses copy_source and copy_target: exactly an
    // io.BufferedReader over an io.FileIO, into an io.BufferedWriter over
    // one or an io.FileIO, each running its type's own methods), and their
    // descriptors are a pair the kernel can copy between (a regular file or a pipe into a regular file or a
    // pipe); the target's buffer is then written out, and a pipe's bytes
    // that the source has read ahead are passed on first.  0 when not (a
    // closed file included: the copy through memory raises its error);
    // -1 with an exception set.
    int start(PyObject* source, PyObject* target) {
        Ref in_raw, out_raw;
        int plain = files_of(source, target, &in_raw, &out_raw);
        if (plain <= 0) return plain;
        int in_fd = descriptor(in_raw);
        int out_fd = in_fd >= 0 ? descriptor(out_raw) : -1;
        if (out_fd < 0) return drop_ordinary_error() ? 0 : -1;
        in_kind_ = fd_kind(in_fd);
        out_kind_ = fd_kind(out_fd);
        if (in_kind_ == FdKind::other || out_kind_ == FdKind::other) return 0;
        if (out_kind_ == FdKind::pipe || in_kind_ == FdKind::pipe) {
            method_ = splice_bytes;
        } else {
            method_ = copy_range;
        }
        source_ = Ref::borrow(source);
        target_ = Ref::borrow(target);
        in_raw_ = std::move(in_raw);
        out_raw_ = std::move(out_raw);
        buffered_target_ = !out_raw_.is(target);
        return resume();
    }

    // Whether the two files still run their types' own methods, over the
    // same raw files: Python code run between two pieces may have changed
    // that.  1, 0, or -1 with an exception set.
    int unchanged() const {
        Ref in_raw, out_raw;
        int plain = files_of(source_.get(), target_.get(), &in_raw, &out_raw);
        if (plain <= 0) return plain;
        return in_raw.is(in_raw_.get()) && out_raw.is(out_raw_.get());
    }

    // The position in a regular source where the copy stands, else -1.
    int64_t source_position() const { return in_kind_ == FdKind::regular ? offset_ : -1; }

    // Moves up to `want` bytes (at least 1) and tells how many in `*moved`
    // (also when the piece failed: they are in the target).
    Stop piece(int64_t want, int64_t* moved) {
        *moved = 0;
        int64_t since_signals = 0;
        Stop stop = full;
        int go_on = resume();
        *moved += pending_;
        pending_ = 0;
        if (go_on < 0) return failed;
        if (go_on == 0) stop = refused;
        while (stop == full && *moved < want) {
            int in_fd = descriptor(in_raw_);
            int out_fd = in_fd >= 0 ? descriptor(out_raw_) : -1;
            if (out_fd < 0) {
                // Closed meanwhile (by a signal handler, or another thread):
                // the copy through memory raises the host's error.
                stop = drop_ordinary_error() ? refused : failed;
                break;
            }
            int64_t n = transfer(in_fd, out_fd, size_t(want - *moved));
            if (n > 0) {
                *moved += n;
                unsynced_ += n;
                since_signals += n;
                if (since_signals >= signal_every) {
                    since_signals = 0;
                    if (!sync() || !SignalCheck::now()) return failed;
                    stop = after_handlers(moved);
                    if (stop == failed) return failed;
                }
                continue;
            }
            if (n == 0) {
                stop = end;
                break;
            }
            int error = errno;
            if (error == EINTR) {
                if (!sync() || !SignalCheck::now()) return failed;
                stop = after_handlers(moved);
                if (stop == failed) return failed;
                continue;
            }
            if (error != EAGAIN && method_ == copy_range) {
                method_ = send_file;  // another file system, an older kernel
                continue;
            }
            stop = refused;
            break;
        }
        if (!sync() || (stop == full && !SignalCheck::now())) return failed;
        return stop;
    }

private:
    enum Method { copy_range, send_file, splice_bytes };

    // Takes up what Python code did while the copy stood still (between two
    // pieces, or in a signal handler): what it wrote to the target's buffer
    // goes out before the kernel writes on, a regular source is read on from
    // where its reader stands now, and a pipe's bytes that the reader holds
    // are passed on first.  1, 0 (the kernel cannot go on with these files:
    // the copy through memory takes over), or -1 with an exception set.
    int resume() {
        if (buffered_target_ && !call_method(target_, QSTR("flush"))) return -1;
        if (in_kind_ != FdKind::regular) return pass_read_ahead() ? 1 : -1;
        Ref at = call_method(source_, QSTR("tell"));
        long long pos = at ? PyLong_AsLongLong(at.get()) : -1;
        if (pos < 0) return PyErr_Occurred() ? (drop_ordinary_error() ? 0 : -1) : 0;
        offset_ = pos;
        return 1;
    }

    // resume() after signal handlers ran inside a piece, with what it
    // passed on counted in `*moved`: `full` to go on, `refused` or `failed`.
    Stop after_handlers(int64_t* moved) {
        int go_on = resume();
        *moved += pending_;
        pending_ = 0;
        return go_on < 0 ? failed : go_on == 0 ? refused : full;
    }

    // Both files as start() takes them, and their raw files: 1, 0, or -1
    // with an exception set.
    static int files_of(PyObject* source, PyObject* target, Ref* in_raw, Ref* out_raw) {
        int plain = host_file(source, FileUse::copy_source, in_raw);
        return plain > 0 ? host_file(target, FileUse::copy_target, out_raw) : plain;
    }

    // raw.fileno(), or -1 with an exception set.
    static int descriptor(const Ref& raw) {
        Ref fd = call_method(raw, QSTR("fileno"));
        if (!fd) return -1;
        long n = PyLong_AsLong(fd.get());
        if (n < 0 || n > INT32_MAX) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "invalid file descriptor");
            return -1;
        }
        return int(n);
    }

    // One system call without the interpreter's lock: the count moved, 0
    // at the end of the input, -1 with errno.
    int64_t transfer(int in_fd, int out_fd, size_t n) {
        bool at_offset = in_kind_ == FdKind::regular;
        loff_t off = offset_;
        ssize_t done;
        Py_BEGIN_ALLOW_THREADS
        switch (method_) {
            case copy_range:
                done = copy_file_range(in_fd, &off, out_fd, nullptr, n, 0);
                break;
            case send_file: {
                off_t sent_from = off;
                done = sendfile(out_fd, in_fd, &sent_from, n);
                break;
            }
            default:
                done = splice(in_fd, at_offset ? &off : nullptr, out_fd, nullptr, n, SPLICE_F_MOVE);
                break;
        }
        Py_END_ALLOW_THREADS
        if (done > 0 && at_offset) offset_ += done;
        return done;
    }

    // Both objects' positions where the copy stands: the source's at what
    // was taken from it, the target's at the end of what was written.
    bool sync() {
        if (unsynced_ == 0) return true;
        unsynced_ = 0;
        if (in_kind_ == FdKind::regular && !call_method(source_, QSTR("seek"), integer(offset_), integer(0)))
            return false;
        return out_kind_ != FdKind::regular || !buffered_target_ ||
               bool(call_method(target_, QSTR("seek"), integer(0), integer(1)));
    }

    // A pipe read from its descriptor must not overtake what the source
    // already holds: those bytes are written out first.  peek() hands over
    // all that is buffered (or makes one read when nothing is), read() of as
    // many takes exactly those.
    bool pass_read_ahead() {
        Ref ahead = call_method(source_, QSTR("peek"), integer(1));
        if (!ahead) return false;
        Py_ssize_t n = PyObject_Size(ahead.get());
        if (n <= 0) return n == 0;
        Ref data = call_method(source_, QSTR("read"), integer(n));
        if (!data || !write_all(data)) return false;
        pending_ += n;
        return true;
    }

    // data written whole to the target (a raw file may take part of it).
    bool write_all(const Ref& data) {
        Py_ssize_t size = PyBytes_GET_SIZE(data.get());
        for (Py_ssize_t done = 0; done < size;) {
            Ref rest = done ? Ref::steal(PyBytes_FromStringAndSize(PyBytes_AS_STRING(data.get()) + done, size - done))
                            : data;
            Ref n = call_method(target_, QSTR("write"), rest);
            if (!n) return false;
            Py_ssize_t wrote = n.is(Py_None) ? 0 : PyLong_AsSsize_t(n.get());
            if (wrote <= 0) {
                errno = EAGAIN;
                if (!PyErr_Occurred()) PyErr_SetFromErrno(PyExc_BlockingIOError);
                return false;
            }
            done += wrote;
        }
        return !buffered_target_ || bool(call_method(target_, QSTR("flush")));
    }

    Ref source_, target_, in_raw_, out_raw_;
    bool buffered_target_ = true;
    FdKind in_kind_ = FdKind::other;
    FdKind out_kind_ = FdKind::other;
    Method method_ = copy_range;
    int64_t offset_ = 0;    // the next byte of a regular source
    int64_t unsynced_ = 0;  // moved since the positions were last put right
    int64_t pending_ = 0;   // read ahead and written at the start, counted with the first piece
};

}  // namespace host
