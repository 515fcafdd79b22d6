// The copies through the kernel (host/kernel_copy.hpp): a FileReader's
// source copied into a file for the file helpers' concatenation, and
// pipe_view's pieces.  Each piece is counted as the chunk of a read is:
// its bytes, the position, then a redraw when one is due.  A redraw may run
// Python code, so after each piece the copy goes on only while what it
// decided on still holds; else the copy through memory takes over from
// where the kernel stopped.
#include "qorm/common/progress/copies.hpp"

#include "host/kernel_copy.hpp"
#include "qorm/common/progress/internal.hpp"

namespace qorm::progress {

namespace {

// `size` as a piece size: an exact int above 0, else 0.
int64_t piece_size_of(PyObject* size) {
    if (!PyLong_CheckExact(size)) return 0;
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(size, &overflow);  // cannot fail on an int
    return overflow || n <= 0 ? 0 : int64_t(n);
}

// The piece counted on `c`: its bytes, the position (`at`, or unchanged
// when it is -1), and, when `view`, a redraw when one is due.
bool count_piece(SpeedCounter* c, int64_t moved, int64_t at, bool view = true) {
    SpeedCounterOps* ops = counter_ops(c);
    return Ref::steal(ops->add(c, uint64_t(moved), false, true)) &&
           (at < 0 || Ref::steal(ops->set_position(c, uint64_t(at), false, true))) &&
           (!view || Ref::steal(ops->view(c, false, true)));
}

// A piece that failed (an interrupt, say) left its bytes in the target:
// they are counted too, without a redraw, and the piece's own error is
// what the caller sees.  -1.
int count_failed_piece(SpeedCounter* c, int64_t moved, int64_t at) {
    if (moved > 0 && c) {
        host::SavedError failure;
        count_piece(c, moved, at, false);
    }
    return -1;
}

}  // namespace

int copy_reader_into(PyObject* reader, PyObject* target, PyObject* piece_arg) {
    if (!reader || !target || !piece_arg) {
        PyErr_BadInternalCall();
        return -1;
    }
    // A reader of the module's own whose chunks count as these pieces do:
    // its position is its source's tell(), which `files.rawtell` gives.
    int64_t piece = piece_size_of(piece_arg);
    if (piece <= 0 || Py_TYPE(reader) != reader_type() || !attributes_intact()) return 0;
    Ref held = Ref::borrow(reader);
    auto* r = reinterpret_cast<FileReader*>(reader);
    if (!r->source) return 0;
    Ref source = Ref::borrow(r->source);
    Ref counter = Ref::borrow(r->counter);
    if (counter && Py_TYPE(counter.get()) != counter_type()) return 0;
    host::KernelCopy copy;
    int can = copy.start(source.get(), target);
    if (can <= 0) return can;
    for (;;) {
        int64_t moved = 0;
        host::KernelCopy::Stop stop = copy.piece(piece, &moved);
        SpeedCounter* c = counter ? as_counter(counter.get()) : nullptr;
        if (stop == host::KernelCopy::failed) return count_failed_piece(c, moved, copy.source_position());
        if (moved > 0 && c && !count_piece(c, moved, copy.source_position())) return -1;
        if (stop != host::KernelCopy::full) return 1;
        if (r->source != source.get() || r->counter != counter.get() || !attributes_intact()) return 1;
        int same = copy.unchanged();
        if (same <= 0) return same < 0 ? -1 : 1;
    }
}

int pipe_in_kernel(PyObject* input, PyObject* out, SpeedCounter* c, int64_t piece_size) {
    host::KernelCopy copy;
    int can = copy.start(input, out);
    if (can <= 0) return can;
    for (;;) {
        int64_t moved = 0;
        host::KernelCopy::Stop stop = copy.piece(piece_size, &moved);
        int64_t at = int64_t(uint64_t(c->pos) + uint64_t(moved));
        if (stop == host::KernelCopy::failed) return count_failed_piece(c, moved, at);
        if (moved > 0 && !count_piece(c, moved, at)) return -1;
        if (stop != host::KernelCopy::full) return 1;
        // Each chunk is written to `files.bin_stdout` as bound now.
        Ref now = host::global(QSTR("files"), QSTR("bin_stdout"));
        if (!now) return host::drop_ordinary_error() ? 1 : -1;
        if (!now.is(out)) return 1;
        int same = copy.unchanged();
        if (same <= 0) return same < 0 ? -1 : 1;
    }
}

bool export_copies(PyObject* m) {
    return host::export_function(m, "copy_reader_into", copy_reader_into, copy_reader_into_sig);
}

}  // namespace qorm::progress
