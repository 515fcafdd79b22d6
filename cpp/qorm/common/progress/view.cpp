// The module functions: `open` makes a FileReader for a path, `view` wraps
// whatever a caller holds (a path, an open file, any iterable) in a reader
// or an Iterator, and `pipe_view` copies files, or the standard input, to
// the standard output while a SpeedCounter counts bytes, lines or chunks.
// Each is also a native export with the same parameters.
#include "qorm/common/progress/internal.hpp"

#include "qorm/common/progress/copies.hpp"

#include "host/same_file.hpp"

namespace qorm::progress {

namespace {

// ---------------------------------------------------------------------------
// pipe_view's steps.

// A regular file read while it is written grows without end: an input (a
// path, or the standard input) that is the output's file is refused before
// anything is read.  The output is files.bin_stdout as bound at the start,
// when it is one of the host's files; a failing lookup is left to the write.
bool output_file(host::FileId* id) {
    *id = host::FileId{};
    Ref out = host::global(QSTR("files"), QSTR("bin_stdout"));
    return out ? host::identify_file(out.get(), id) : host::drop_ordinary_error();
}

bool refuse_output(PyObject* input, bool is_path, const host::FileId& out) {
    int same = host::same_file(input, is_path, out);
    if (same > 0) PyErr_Format(PyExc_ValueError, "standard output is the input file %R", input);
    return same == 0;
}

// What each chunk adds to the count.  A mode that is exactly a str is
// compared once; anything else is compared at every chunk, as the host's
// `==` would be.
enum class Counting { bytes, lines, chunks, compare };

Counting counting_of(PyObject* mode) {
    if (!PyUnicode_CheckExact(mode)) return Counting::compare;
    if (PyUnicode_CompareWithASCIIString(mode, "bytes") == 0) return Counting::bytes;
    if (PyUnicode_CompareWithASCIIString(mode, "lines") == 0) return Counting::lines;
    return Counting::chunks;
}

// The newline bytes of a buffer, counted in blocks the compiler vectorises.
uint64_t newlines(const char* p, size_t n) {
    uint64_t total = 0;
    while (n > 0) {
        size_t block = n < 255 ? n : 255;
        unsigned char seen = 0;
        for (size_t i = 0; i < block; ++i) seen += p[i] == '\n';
        total += seen;
        p += block;
        n -= block;
    }
    return total;
}

// The step of one chunk; `step` keeps its value in the chunks mode.
bool chunk_step(PyObject* mode, Counting counting, PyObject* chunk, uint64_t* step) {
    if (counting == Counting::compare) {
        int is_bytes = host::equal(mode, QSTR("bytes"));
        if (is_bytes < 0) return false;
        if (is_bytes) {
            counting = Counting::bytes;
        } else {
            int is_lines = host::equal(mode, QSTR("lines"));
            if (is_lines < 0) return false;
            counting = is_lines ? Counting::lines : Counting::chunks;
        }
    }
    switch (counting) {
        case Counting::bytes: {
            Py_ssize_t n = PyObject_Size(chunk);
            if (n < 0) return false;
            *step = uint64_t(n);
            return true;
        }
        case Counting::lines: {
            if (PyBytes_CheckExact(chunk)) {
                *step = newlines(PyBytes_AS_STRING(chunk), size_t(PyBytes_GET_SIZE(chunk)));
                return true;
            }
            Ref n = host::call_method(chunk, QSTR("count"), Ref::steal(PyBytes_FromStringAndSize("\n", 1)));
            return n && host::as_uint64(n.get(), step);
        }
        default:
            return true;
    }
}

// The sum of files.rawsize over the inputs, or 0 (logged at debug level)
// when it cannot be taken.
Ref total_size(PyObject* inputs) {
    Ref sum = host::integer(0);
    for (Py_ssize_t i = 0; sum && i < PyList_GET_SIZE(inputs); ++i) {
        Ref input = Ref::borrow(PyList_GET_ITEM(inputs, i));
        Ref size = host::call(host::global(QSTR("files"), QSTR("rawsize")), input);
        sum = size ? Ref::steal(PyNumber_Add(sum.get(), size.get())) : Ref();
    }
    if (sum) return sum;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return {};
    host::Caught caught;
    if (!host::call_method(host::global(QSTR("logger")), QSTR("debug"), caught.value())) {
        caught.chain();
        return {};
    }
    return host::integer(0);
}

// A chunk is read and written in pieces that stay in the processor's
// caches, with signals handled between them, where nothing but the timing
// of the redraws and of the signal handlers can tell the difference:
// counting bytes or lines (no count depends on how the input is cut), a
// plain buffered reader as input, a plain writer (or none) as output, the
// host's clock and the module's own `files`.  The chunk is still counted
// and drawn as one.
constexpr int64_t piece_size = 1 << 20;

// 1, 0, or -1 with an exception set; with 1, `*out` is the writer the
// chunk goes to (unless `quiet`).
int in_pieces(PyObject* input, Counting counting, bool quiet, Ref* out) {
    if ((counting != Counting::bytes && counting != Counting::lines) || !attributes_intact()) return 0;
    int own = host::host_file(input, host::FileUse::chunk_pieces);
    if (own <= 0 || quiet) return own;
    // A failing lookup is left to the write, which makes it again.
    *out = host::global(QSTR("files"), QSTR("bin_stdout"));
    if (!*out) return host::drop_ordinary_error() ? 0 : -1;
    return host::host_file(out->get(), host::FileUse::piece_output);
}

// What a chunk moved: its step, then the position, then a redraw when one
// is due (`view`).
bool count_chunk(SpeedCounter* c, uint64_t step, int64_t length, bool view = true) {
    SpeedCounterOps* ops = counter_ops(c);
    return Ref::steal(ops->add(c, step, false, true)) &&
           Ref::steal(ops->set_position(c, uint64_t(c->pos) + uint64_t(length), false, true)) &&
           (!view || Ref::steal(ops->view(c, false, true)));
}

// One chunk of the input read in pieces: each written (unless `quiet`) as
// it comes, until the chunk's size, or a short piece (the end of the input,
// or a non-blocking file with no more ready), ends it as a read of that
// size would have.  The whole chunk is then counted once.  When a piece
// fails (an interrupt between two pieces, a read or a write), what went
// out is counted without a redraw and the piece's error is what the caller
// sees.  1 after a chunk, 0 at the end of the input (the step then 0), -1
// with an exception set.
int chunk_in_pieces(PyObject* input, PyObject* out, SpeedCounter* c, PyObject* mode, Counting counting, bool quiet,
                    PyObject* piece_arg, uint64_t* step) {
    int64_t length = 0;
    uint64_t lines = 0;
    auto counted = [&]() { return counting == Counting::bytes ? uint64_t(length) : lines; };
    auto failed = [&]() {
        if (length > 0) {
            host::SavedError failure;
            count_chunk(c, counted(), length, false);
        }
        return -1;
    };
    while (length < default_buffer_size) {
        if (length > 0 && !host::SignalCheck::now()) return failed();
        Ref piece = host::call(buffered_read(), input, piece_arg);
        if (!piece) return failed();
        // Nothing ready on a non-blocking file: the chunk is what came before,
        // or None, stepped as the one read's None would be.
        if (piece.is(Py_None)) {
            if (length > 0) break;
            return chunk_step(mode, counting, piece.get(), step) ? 0 : -1;
        }
        Py_ssize_t n = PyBytes_GET_SIZE(piece.get());
        if (n == 0) break;
        if (!quiet && !host::call_method(out, QSTR("write"), piece)) return failed();
        length += n;
        if (counting == Counting::lines) lines += newlines(PyBytes_AS_STRING(piece.get()), size_t(n));
        if (n < piece_size) break;
    }
    *step = counted();
    if (length == 0) return 0;
    return count_chunk(c, *step, length) ? 1 : -1;
}

// Copies one input chunk by chunk: each chunk is written (unless `quiet`),
// counted, moves the position and asks for a redraw.  Counting bytes, the
// kernel copies what it can first (its pieces are chunks, counted as they
// are); the chunks read on from where it stopped.  Signals are handled
// after each chunk, and between the pieces of one: a file of the host is
// read and written without a Python frame.
bool copy_input(PyObject* input, SpeedCounter* c, PyObject* mode, Counting counting, bool quiet, uint64_t* step) {
    if (counting == Counting::bytes && !quiet) {
        Ref out = host::global(QSTR("files"), QSTR("bin_stdout"));
        // A failing lookup is left to the write, which makes it again.
        if (out ? pipe_in_kernel(input, out.get(), c, default_buffer_size) < 0 : !host::drop_ordinary_error())
            return false;
    }
    Ref chunk_size = host::integer(default_buffer_size);
    Ref piece = host::integer(piece_size);
    if (!chunk_size || !piece) return false;
    for (;;) {
        if (!host::SignalCheck::now()) return false;
        Ref out;
        int pieces = in_pieces(input, counting, quiet, &out);
        if (pieces < 0) return false;
        if (pieces) {
            // A chunk read in pieces goes to the writer decided on.
            int more = chunk_in_pieces(input, out.get(), c, mode, counting, quiet, piece.get(), step);
            if (more <= 0) return more == 0;
            continue;
        }
        Ref chunk = host::call_method(input, QSTR("read"), chunk_size);
        if (!chunk || !chunk_step(mode, counting, chunk.get(), step)) return false;
        int more = host::truth(chunk.get());
        if (more < 0) return false;
        if (!more) return true;
        // The read may have run Python code: the write looks up anew.
        if (!quiet && !host::call_method(host::global(QSTR("files"), QSTR("bin_stdout")), QSTR("write"), chunk))
            return false;
        Py_ssize_t n = PyObject_Size(chunk.get());
        if (n < 0 || !count_chunk(c, *step, n)) return false;
    }
}

// ---------------------------------------------------------------------------
// The Python-visible functions.

bool header_arg(PyObject* header) { return !header || host::arg_exact(header, &PyUnicode_Type, "header"); }

PyObject* open_fn(PyObject*, const host::Args<"open(path, header='')">& a) {
    if (!header_arg(a[1])) return nullptr;
    return open_native(a[0], a[1]);
}

PyObject* pipe_view_fn(PyObject*,
                       const host::Args<"pipe_view(filepaths, mode='bytes', header=None, refresh=0.5, outfunc=None)">& a) {
    auto& [filepaths, mode, header, refresh_arg, outfunc_arg] = a;
    float refresh = default_refresh_interval;
    int outfunc = outfunc_arg ? host::truth(outfunc_arg) : 0;
    if (!header_arg(header) || (refresh_arg && !as_float32(refresh_arg, &refresh)) || outfunc < 0) return nullptr;
    return pipe_view_native(filepaths, mode, header, refresh, outfunc);
}

PyObject* view_fn(PyObject*, const host::Args<"view(source, header=None, max_count=-1, env=True)">& a) {
    auto& [source, header, max_count_arg, env_arg] = a;
    int64_t max_count = -1;
    int env = env_arg ? host::truth(env_arg) : 1;
    if ((max_count_arg && !host::as_int64(max_count_arg, &max_count)) || env < 0) return nullptr;
    return view_native(source, header, max_count, env);
}

}  // namespace

// Each native form holds one level of recursion while it runs: it calls
// module attributes that a program may rebind to one of these functions
// (files.open = progress.pipe_view), a cycle without a Python frame.
PyObject* open_native(PyObject* path, PyObject* header) {
    host::CallLevel level;
    if (!level) return nullptr;
    if (!path) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    return new_reader(path, header).release();
}

PyObject* view_native(PyObject* source, PyObject* header_arg, int64_t max_count, int env) {
    host::CallLevel level;
    if (!level) return nullptr;
    if (!source) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    // Quiet mode hands back whatever was given.
    if (env) {
        Ref quiet = host::call(host::global(QSTR("logging"), QSTR("get_quiet_status")));
        int yes = host::truth(quiet);
        if (yes < 0) return nullptr;
        if (yes) return Ref::borrow(source).release();
    }
    // Already showing progress.
    if (PyObject_TypeCheck(source, reader_type()) || PyObject_TypeCheck(source, iterator_type()))
        return Ref::borrow(source).release();

    Ref file_type = host::global(QSTR("files"), QSTR("FileType"));
    if (!file_type) return nullptr;
    int is_file = PyUnicode_Check(source) || PyBytes_Check(source) ? 1 : PyObject_IsInstance(source, file_type.get());
    if (is_file < 0) return nullptr;
    Ref header = host::slot_or_none(header_arg);
    if (is_file) {
        int named = host::truth(header.get());
        if (named < 0) return nullptr;
        if (!named) header = host::format("reading file '{}'", source);
        return header ? new_reader(source, header.get()).release() : nullptr;
    }

    int iterable = is_iterable(source);
    if (iterable < 0) return nullptr;
    if (!iterable) {
        PyErr_Format(PyExc_TypeError, "view() expected file or iterable type, but %s found", Py_TYPE(source)->tp_name);
        return nullptr;
    }
    int named = host::truth(header.get());
    if (named < 0) return nullptr;
    if (!named) header = Ref::borrow(QSTR("iterating"));
    if (max_count < 0) {
        // Any ordinary failure of the lookup counts as no length.
        Ref length = host::getattr(source, QSTR("__len__"));
        if (!length && !host::drop_ordinary_error()) return nullptr;
        if (length) {
            Py_ssize_t n = PyObject_Size(source);
            if (n < 0) return nullptr;
            max_count = n;
        }
    }
    return new_iterator(source, header.get(), max_count).release();
}

PyObject* pipe_view_native(PyObject* filepaths, PyObject* mode_arg, PyObject* header, float refresh, int outfunc) {
    host::CallLevel level;
    if (!level) return nullptr;
    if (!filepaths) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    PyObject* mode = mode_arg ? mode_arg : QSTR("bytes");
    Counting counting = counting_of(mode);
    if (refresh < 0) refresh = default_refresh_interval;

    host::FileId output;
    if (!outfunc && !output_file(&output)) return nullptr;

    // Every input is opened before anything is read.
    Ref inputs = Ref::steal(PyList_New(0));
    Ref paths = inputs ? Ref::steal(PyObject_GetIter(filepaths)) : Ref();
    if (!paths) return nullptr;
    host::Iteration iteration(paths);
    while (Ref path = iteration.next()) {
        if (!refuse_output(path.get(), true, output)) return nullptr;
        Ref input = host::call(host::global(QSTR("files"), QSTR("open")), path, QSTR("rb"));
        if (!input || PyList_Append(inputs.get(), input.get()) < 0) return nullptr;
    }
    if (iteration.failed()) return nullptr;
    Ref total = host::integer(-1);
    if (PyList_GET_SIZE(inputs.get()) > 0) {
        total = total_size(inputs.get());
    } else {
        Ref stdin_ = host::global(QSTR("files"), QSTR("bin_stdin"));
        if (!stdin_ || !refuse_output(stdin_.get(), false, output) || PyList_Append(inputs.get(), stdin_.get()) < 0)
            return nullptr;
    }
    Ref interval = Ref::steal(PyFloat_FromDouble(refresh));
    Ref counter = total && interval ? new_counter(header ? header : Py_None, total.get(), interval.get(), nullptr)
                                    : Ref();
    if (!counter) return nullptr;
    SpeedCounter* c = as_counter(counter.get());

    uint64_t step = 1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(inputs.get()); ++i) {
        Ref input = Ref::borrow(PyList_GET_ITEM(inputs.get(), i));
        if (!copy_input(input.get(), c, mode, counting, outfunc != 0, &step)) return nullptr;
    }
    if (!reset_counter(counter.get())) return nullptr;
    return host::none().release();
}

bool bind_functions(PyObject* m) { return host::add_function<open_fn, pipe_view_fn, view_fn>(m) && export_copies(m); }

}  // namespace qorm::progress
