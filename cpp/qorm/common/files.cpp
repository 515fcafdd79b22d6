// qorm.common.files: auxiliary functions for file I/O.
//
// Gzip-aware opening and checks, raw sizes and positions under file
// objects, whole-file loading, concatenation and waiting for files.  Every
// module attribute a function uses (`open`, `_open`, `get_ext`, `logger`,
// `time`, ...) is looked up when it is called.

#include <cstdint>

#include "host/host.hpp"
#include "host/kernel_copy.hpp"
#include "host/same_file.hpp"
#include "qorm/common/progress/copies.hpp"

using host::Ref;

namespace {

// ---------------------------------------------------------------------------
// What the import keeps.

host::ImmortalRef<> default_bs;  // DEFAULT_BUFFER_SIZE as bound at import: the loaders' default
host::ImmortalRef<> io_base;     // io.IOBase
host::ImmortalRef<> rawfile_fn;  // the module's own `rawfile`
const host::IoTypes* io_types = nullptr;  // the host's file types

// ---------------------------------------------------------------------------
// Small steps shared by the functions below.  Every function of the module
// holds a host::CallLevel while it runs: a program may rebind the module
// attributes they call to one another (files.open = files.castFile), and
// such a cycle goes from native call to native call.

// logger.<level>(message), the module's logger as it is bound now.
bool log_at(PyObject* level, const Ref& message) {
    return message && host::call_method(host::global(QSTR("logger")), level, message);
}
bool debug(const Ref& message) { return log_at(QSTR("debug"), message); }

// `if not quiet: logger.<level>(make())`: the message is made only when it
// is logged.
template <class Make>
bool say(PyObject* quiet, PyObject* level, Make make) {
    int silent = host::truth(quiet);
    if (silent != 0) return silent > 0;
    return log_at(level, make());
}

// os.path.<test>(path) put through the truth test: 1, 0, or -1.
int path_test(PyObject* test, PyObject* path) {
    Ref result = host::call(host::global(QSTR("os"), QSTR("path"), test), path);
    return host::truth(result);
}

// `a <op> b` put through the truth test: 1, 0, or -1.
int compare(PyObject* a, int op, PyObject* b) {
    Ref result = Ref::steal(PyObject_RichCompare(a, b, op));
    return host::truth(result);
}

template <class O>
Ref seek(const Ref& stream, const O& offset, long whence) {
    return host::call_method(stream, QSTR("seek"), offset, host::integer(whence));
}

// Writes every item of `iterable` to `out` with its `write`, looked up for
// each item.  The lines of a file of the host come and go without a
// Python frame: signals are handled here.
bool write_all(PyObject* iterable, PyObject* out) {
    Ref it = Ref::steal(PyObject_GetIter(iterable));
    if (!it) return false;
    host::SignalCheck signals(64);
    host::Iteration iteration(it);
    while (Ref item = iteration.next()) {
        if (!host::call_method(out, QSTR("write"), item) || !signals.tick()) return false;
    }
    return !iteration.failed();
}

// ---------------------------------------------------------------------------
// Opening and checking

PyObject* get_ext(PyObject*, const host::Args<"get_ext(filename, /)">& a) {
    host::CallLevel level;
    if (!level) return nullptr;
    Ref parts = host::call(host::global(QSTR("os"), QSTR("path"), QSTR("splitext")), a[0]);
    Ref second = host::integer(1);
    if (!parts || !second) return nullptr;
    return PyObject_GetItem(parts.get(), second.get());
}

// A line limit for the content probe: a gzip file without a newline is not
// decompressed whole to answer.  Any real first line answers the same.
constexpr long probe_limit = 65536;

// How much of a file the probe reads when the module's `gzip` is the
// host's: far more than a gzip writer puts before the compressed form of
// probe_limit bytes (a header, then at most a few bytes per 64 KiB block),
// so every real gzip file answers as a probe of the whole file would, and
// the cost no longer grows with the file.
constexpr Py_ssize_t probe_piece = Py_ssize_t(256) << 10;

// The attributes that the probe of a piece relies on: the module's `gzip`,
// its `open` and `GzipFile`, and the builtin `open` that gzip.open calls.
host::Pinned probe_pins;

// 1 when `data`, the first bytes of a file, starts as gzip data whose first
// line the host's gzip reader decompresses, 0 when not, -1 with the error
// of the probe.  A header that does not end within the piece (a name or a
// comment without its NUL byte, a header cut short) ends the host's reader
// in an error, as a file that ends there would: gzip writers put a name
// and a comment of a few bytes there.
int probe_piece_of(PyObject* data) {
    const char* p = PyBytes_AS_STRING(data);
    Py_ssize_t n = PyBytes_GET_SIZE(data);
    if (n == 0) return 1;  // the host reads an empty file as an empty stream
    // Anything without the magic is no gzip: no need to ask the host's reader.
    if (n < 2 || p[0] != '\x1f' || p[1] != '\x8b') return 0;
    Ref stream = host::call(host::type_object(io_types->bytes_io), data);
    Ref gz = stream ? host::call_kw(host::global(QSTR("gzip"), QSTR("GzipFile")), nullptr, {{"fileobj", stream.get()}})
                    : Ref{};
    if (!gz) return -1;
    Ref line = host::call_method(gz, QSTR("readline"), host::integer(probe_limit));
    return line ? 1 : -1;
}

// 1 when the path is a regular file that reads as gzip data, 0 when not,
// -1 with the error of the probe.  Only a regular file is probed: a FIFO,
// a pipe or a terminal opened a second time would hand the probe bytes that
// the caller's own opening then misses, so such a path counts as plain.
int probe(PyObject* filename) {
    int regular = path_test(QSTR("isfile"), filename);
    if (regular <= 0) return regular;
    // A trace or profile function would see gzip.open's Python code run.
    bool piece = !host::tracing() && probe_pins.intact();
    Ref f = piece ? host::call(probe_pins.value(host::builtins(), "open"), filename, QSTR("rb"))
                  : host::call(host::global(QSTR("gzip"), QSTR("open")), filename, QSTR("r"));
    if (!f) return -1;
    Ref got = piece ? host::call_method(f, QSTR("read"), host::integer(probe_piece))
                    : host::call_method(f, QSTR("readline"), host::integer(probe_limit));
    int answer = !got ? -1 : 1;
    if (piece && got) {
        if (!PyBytes_Check(got.get())) {
            host::raise_expected("bytes", got.get());
            answer = -1;
        } else {
            answer = probe_piece_of(got.get());
        }
    }
    host::Caught failure;  // kept while the probe's file is closed
    if (!host::call_method(f, QSTR("close"))) {
        failure.chain();
        return -1;
    }
    failure.restore();
    return answer;
}

PyObject* is_gzipped(PyObject*, const host::Args<"is_gzipped(filename, /)">& a) {
    host::CallLevel level;
    if (!level) return nullptr;
    int gzipped = probe(a[0]);
    if (gzipped < 0 && !host::drop_ordinary_error()) return nullptr;
    return host::boolean(gzipped == 1).release();
}

PyObject* open_file(PyObject*, const host::Args<"open(filename, mode='r')">& a) {
    host::CallLevel level;
    if (!level) return nullptr;
    auto& [filename, given_mode] = a;
    PyObject* mode = given_mode ? given_mode : QSTR("r");
    Ref ext = host::call_global(QSTR("get_ext"), filename);
    int gzipped = ext ? host::equal(ext.get(), QSTR(".gz")) : -1;
    if (gzipped == 0) {
        // Only a reading mode looks at the content.
        int reading = PySequence_Contains(mode, QSTR("r"));
        if (reading > 0) {
            Ref probed = host::call_global(QSTR("is_gzipped"), filename);
            gzipped = host::truth(probed);
        } else {
            gzipped = reading;
        }
    }
    if (gzipped < 0) return nullptr;
    if (gzipped) return host::call(host::global(QSTR("gzip"), QSTR("open")), filename, mode).release();

    int text = PySequence_Contains(mode, QSTR("t"));
    if (text < 0) return nullptr;
    Ref builtin_open = host::global(QSTR("_open"));
    if (!text) return host::call(builtin_open, filename, mode).release();
    Ref args = host::tuple(filename, mode);
    if (!args) return nullptr;
    return host::call_kw(builtin_open, args.get(), {{"encoding", QSTR("utf-8")}, {"errors", QSTR("backslashreplace")}})
        .release();
}

// text.find(letter) <op> 0
PyObject* find_letter(const Ref& text, PyObject* letter, int op) {
    Ref at = host::call_method(text, QSTR("find"), letter);
    Ref zero = host::integer(0);
    if (!at || !zero) return nullptr;
    return PyObject_RichCompare(at.get(), zero.get(), op);
}

PyObject* is_mode(PyObject*, const host::Args<"is_mode(fobj, mode)">& a) {
    host::CallLevel level;
    if (!level) return nullptr;
    auto& [fobj, mode] = a;
    PyObject* const words[][2] = {
        {QSTR("r"), QSTR("read")}, {QSTR("w"), QSTR("write")}, {QSTR("b"), QSTR("binary")}, {QSTR("t"), QSTR("text")}};
    constexpr int text_word = 3;
    for (int i = 0; i < 4; ++i) {
        int is = host::equal(mode, words[i][0]);
        if (is == 0) is = host::equal(mode, words[i][1]);
        if (is < 0) return nullptr;
        if (!is) continue;
        Ref opened = host::getattr(fobj, QSTR("mode"));
        if (i != text_word) return find_letter(opened, words[i][0], Py_GE);
        // Text unless it says binary.
        Ref has_t = Ref::steal(find_letter(opened, QSTR("t"), Py_GE));
        int t = host::truth(has_t);
        if (t < 0) return nullptr;
        if (t) return host::boolean(true).release();
        return find_letter(opened, QSTR("b"), Py_LT);
    }
    return host::none().release();
}

PyObject* cast_file(PyObject*, const host::Args<"castFile(anyFile, /)">& a) {
    host::CallLevel level;
    if (!level) return nullptr;
    Ref read = host::getattr(a[0], QSTR("read"));
    if (read) return Ref::borrow(a[0]).release();
    if (!host::drop_ordinary_error()) return nullptr;
    return host::call_global(QSTR("open"), a[0]).release();
}

PyObject* test_file(PyObject*, const host::Args<"testFile(path, /)">& a) {
    host::CallLevel level;
    if (!level) return nullptr;
    int regular = path_test(QSTR("isfile"), a[0]);
    if (regular < 0) return nullptr;
    if (regular) return host::boolean(true).release();
    PyErr_Format(PyExc_FileNotFoundError, "file does not exist: '%S'", a[0]);
    return nullptr;
}

// text followed by the path's str form in double quotes.
Ref quoted(const char* text, PyObject* path) { return Ref::steal(PyUnicode_FromFormat("%s\"%S\"", text, path)); }

PyObject* safe_make_dirs(PyObject*, const host::Args<"safeMakeDirs(dirpath, **options)">& a) {
    host::CallLevel level;
    if (!level) return nullptr;
    PyObject* dirpath = a[0];
    int present = path_test(QSTR("isdir"), dirpath);
    if (present < 0) return nullptr;
    if (present) return host::none().release();
    if (!debug(quoted("making directory: ", dirpath))) return nullptr;
    Ref args = host::tuple(dirpath);
    if (!args) return nullptr;
    Ref makedirs = host::global(QSTR("os"), QSTR("makedirs"));
    Ref made = makedirs ? host::call_with(makedirs.get(), args.get(), a.rest().get()) : Ref{};
    // A failed creation is only logged; an interrupt, an exit or a lack of
    // memory is not a failure of the creation and goes on.
    if (!made && (!host::drop_ordinary_error() || !debug(quoted("cannot make directory: ", dirpath)))) return nullptr;
    return host::none().release();
}

// ---------------------------------------------------------------------------
// Raw sizes and positions

// `obj.name`; any ordinary failure of the lookup counts as absence.
host::Maybe inner_stream(PyObject* obj, PyObject* name) {
    host::Maybe inner = host::lookup_attr(obj, name);
    if (inner.failed() && host::drop_ordinary_error()) return host::absent;
    return inner;
}

// isinstance(obj, FileType).  While FileType is io.IOBase, the host's
// concrete binary and string file types are known to be instances, and the
// abstract class's check (a call into Python) is skipped for them.
int is_file_type(PyObject* obj) {
    Ref file_type = host::global(QSTR("FileType"));
    if (!file_type) return -1;
    if (file_type.is(io_base.get())) {
        const host::IoTypes& io = *io_types;
        for (PyTypeObject* type : {io.file_io, io.bytes_io, io.string_io, io.buffered_reader, io.buffered_writer,
                                   io.buffered_random}) {
            if (Py_TYPE(obj) == type) return 1;
        }
    }
    return PyObject_IsInstance(obj, file_type.get());
}

// The raw stream under `f`: a gzip file's own file, the bottom of a stack of
// wrappers, or `f` itself when it is a file object.  The descent through
// `buffer` is bounded like a recursion, and running out of depth is an
// error of its own, never taken for a missing attribute.
PyObject* raw_file(PyObject* f) {
    Ref current = Ref::borrow(f);
    for (int depth = 0;; ++depth) {
        host::Maybe own = inner_stream(current.get(), QSTR("myfileobj"));
        if (own.failed()) return nullptr;
        if (own) return own.or_else(nullptr).release();
        host::Maybe below = inner_stream(current.get(), QSTR("buffer"));
        if (below.failed()) return nullptr;
        if (!below) break;
        if (depth >= Py_GetRecursionLimit()) {
            PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while looking for the raw stream");
            return nullptr;
        }
        current = below.or_else(nullptr);
    }
    int is_file = is_file_type(current.get());
    if (is_file < 0) return nullptr;
    if (is_file) return current.release();
    if (!debug(current)) return nullptr;
    int checked = host::assertions_on();
    if (checked <= 0) return checked < 0 ? nullptr : host::none().release();
    PyErr_SetNone(PyExc_AssertionError);
    return nullptr;
}

// rawfile(f) through the module attribute: the native step while it is the
// module's own function.
Ref raw_file_of(PyObject* f) {
    Ref fn = host::global(QSTR("rawfile"));
    if (!fn) return {};
    if (fn.is(rawfile_fn.get())) return Ref::steal(raw_file(f));
    return host::call(fn, f);
}

// An ordinary failure of a size query becomes -1 after a debug record of
// the exception's repr; anything else goes on.
PyObject* size_failed() {
    if (!host::ordinary_error()) return nullptr;
    host::Caught error;
    Ref text = Ref::steal(PyObject_Repr(error.value()));
    if (!debug(text)) {
        error.chain();
        return nullptr;
    }
    return host::integer(-1).release();
}

// The stream's end measured from where it is, and the stream put back
// there, also when the measurement fails after moving it.
PyObject* raw_size(PyObject* f) {
    Ref raw = raw_file_of(f);
    Ref pos = host::call_method(raw, QSTR("tell"));
    if (!pos) return size_failed();
    Ref size = seek(raw, host::integer(0), 2) ? host::call_method(raw, QSTR("tell")) : Ref{};
    if (!size) {
        host::Caught first;
        if (!seek(raw, pos, 0) && !host::drop_ordinary_error()) {
            first.chain();
            return nullptr;
        }
        first.restore();
        return size_failed();
    }
    if (!seek(raw, pos, 0)) return size_failed();
    return size.release();
}

PyObject* raw_tell(PyObject* f) { return host::call_method(raw_file_of(f), QSTR("tell")).release(); }

PyObject* rawfile_py(PyObject*, const host::Args<"rawfile(f, /)">& a) {
    host::CallLevel level;
    return level ? raw_file(a[0]) : nullptr;
}
PyObject* rawsize_py(PyObject*, const host::Args<"rawsize(f, /)">& a) {
    host::CallLevel level;
    return level ? raw_size(a[0]) : nullptr;
}
PyObject* rawtell_py(PyObject*, const host::Args<"rawtell(fileobj, /)">& a) {
    host::CallLevel level;
    return level ? raw_tell(a[0]) : nullptr;
}

PyObject* rawremain(PyObject*, const host::Args<"rawremain(f, /)">& a) {
    host::CallLevel level;
    if (!level) return nullptr;
    Ref size = host::call_global(QSTR("rawsize"), a[0]);
    if (!size) return nullptr;
    Ref pos = host::call_global(QSTR("rawtell"), a[0]);
    if (!pos) return nullptr;
    return PyNumber_Subtract(size.get(), pos.get());
}

// The content size of the file at `path`, or empty with the error.
Ref content_size(PyObject* path) {
    Ref f = host::call(host::global(QSTR("_open")), path, QSTR("rb"));
    if (!f) return {};
    Ref probed = host::call_global(QSTR("is_gzipped"), path);
    int gzipped = host::truth(probed);
    if (gzipped < 0) return {};
    Ref size;
    if (gzipped) {
        // The trailer: CRC-32, then ISIZE (the content's length modulo
        // 2^32), both little-endian.
        Ref trailer = seek(f, host::integer(-8), 2) ? host::call_method(f, QSTR("read"), host::integer(8)) : Ref{};
        if (!trailer) return {};
        if (!PyBytes_Check(trailer.get()) || PyBytes_GET_SIZE(trailer.get()) != 8) {
            PyErr_SetString(PyExc_EOFError, "no gzip trailer");
            return {};
        }
        const auto* b = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(trailer.get()));
        uint32_t isize = uint32_t(b[4]) | uint32_t(b[5]) << 8 | uint32_t(b[6]) << 16 | uint32_t(b[7]) << 24;
        size = Ref::steal(PyLong_FromUnsignedLong(isize));
    } else {
        size = seek(f, host::integer(0), 2) ? host::call_method(f, QSTR("tell")) : Ref{};
    }
    if (!size || !host::call_method(f, QSTR("close"))) return {};
    return size;
}

PyObject* get_content_size(PyObject*, const host::Args<"getContentSize(path, /)">& a) {
    host::CallLevel level;
    if (!level) return nullptr;
    Ref size = content_size(a[0]);
    if (size) return size.release();
    if (!host::drop_ordinary_error()) return nullptr;
    return host::integer(-1).release();
}

// ---------------------------------------------------------------------------
// The native copy between the host's own file objects

// Moves bytes from one of the host's buffered readers to one of its writers
// (a buffered file or an in-memory stream) through the types' own readinto
// and write, in pieces that stay in the processor's cache: the same bytes
// arrive as through reads of many MiB, or line by line, at the speed of
// the memory.
class PieceCopy {
public:
    static constexpr Py_ssize_t piece = Py_ssize_t(128) << 10;

    bool start(PyTypeObject* writer_type) {
        Ref room = Ref::steal(PyByteArray_FromStringAndSize(nullptr, piece));
        whole_ = room ? Ref::steal(PyMemoryView_FromObject(room.get())) : Ref{};
        readinto_ = host::getattr(host::type_object(io_types->buffered_reader), QSTR("readinto"));
        write_ = host::getattr(host::type_object(writer_type), QSTR("write"));
        return whole_ && readinto_ && write_;
    }

    // Copies `want` bytes, fewer at the end of the input, or all of it when
    // `want` is negative.  The count copied, or -1 with an exception.
    // `blocked` is set when the reader has nothing for now (a non-blocking
    // stream); the caller goes on through Python from there.
    Py_ssize_t copy(PyObject* in, PyObject* out, Py_ssize_t want, bool* blocked) {
        Py_ssize_t copied = 0;
        while (want < 0 || copied < want) {
            Py_ssize_t ask = want < 0 || want - copied >= piece ? piece : want - copied;
            Ref room = ask == piece ? whole_ : Ref::steal(PySequence_GetSlice(whole_.get(), 0, ask));
            Ref got = host::call(readinto_, in, room);
            if (!got) return -1;
            if (got.is(Py_None)) {
                *blocked = true;
                break;
            }
            Py_ssize_t n = PyLong_AsSsize_t(got.get());
            if (n == -1 && PyErr_Occurred()) return -1;
            if (n <= 0) break;
            Ref part = n == ask ? room : Ref::steal(PySequence_GetSlice(whole_.get(), 0, n));
            // A signal handler's exception ends the copy with every byte
            // taken from the input in the output.
            if (!host::call(write_, out, part) || !host::SignalCheck::now()) return -1;
            copied += n;
        }
        return copied;
    }

private:
    Ref whole_;     // a memoryview over `piece` bytes of room
    Ref readinto_;  // io.BufferedReader.readinto
    Ref write_;     // the writer type's write
};

// ---------------------------------------------------------------------------
// Whole-file loading

// The `progress` argument, put through the truth test anew at each step.
struct Progress {
    PyObject* flag;  // borrowed: the call's argument
    int on() const { return host::truth(flag); }
};

bool counter_unbound() {
    PyErr_SetString(PyExc_UnboundLocalError, "local variable 'counter' referenced before assignment");
    return false;
}

// A gzip reader takes its mode from the buffer under it: over a buffer
// opened for writing it would be a writer, and would write its header over
// the loaded bytes.  Such a buffer is refused before anything is read.
bool check_readable(PyObject* out_buffer) {
    host::Maybe mode = host::lookup_attr(out_buffer, QSTR("mode"));
    if (mode.failed()) return false;
    if (!mode || !PyUnicode_Check(mode.get()) || PyUnicode_GET_LENGTH(mode.get()) == 0) return true;
    Py_UCS4 first = PyUnicode_ReadChar(mode.get(), 0);
    if (first != 'w' && first != 'a' && first != 'x') return true;
    PyErr_Format(PyExc_ValueError, "out_buffer must be readable to expand a gzip file, but its mode is '%S'",
                 mode.get());
    return false;
}

// A source read while it is written grows without end: a source that is
// out_buffer's own regular file is refused before anything is read.
bool refuse_source_as_output(PyObject* given, bool is_path, PyObject* out_buffer) {
    host::FileId out;
    int same = host::identify_file(out_buffer, &out) ? host::same_file(given, is_path, out) : -1;
    if (same > 0) PyErr_Format(PyExc_ValueError, "out_buffer is the input file %R", given);
    return same == 0;
}

// The counter that shows the copy: sized by the file for a path.
Ref make_counter(PyObject* counter_class, PyObject* path) {
    if (!path) return host::call_kw(counter_class, nullptr, {{"header", QSTR("loading buffer")}});
    Ref size = host::call(host::global(QSTR("os"), QSTR("path"), QSTR("getsize")), path);
    Ref header = size ? host::format("loading file '{}'", path) : Ref{};
    if (!header) return {};
    return host::call_kw(counter_class, nullptr, {{"max_count", size.get()}, {"header", header.get()}});
}

// counter.set_count(out_buffer.tell(), True) when progress is on.
bool show_count(const Progress& progress, const Ref& counter, PyObject* out_buffer) {
    int on = progress.on();
    if (on <= 0) return on == 0;
    if (!counter) return counter_unbound();
    Ref count = host::call_method(out_buffer, QSTR("tell"));
    return bool(host::call_method(counter, QSTR("set_count"), count, Py_True));
}

PyObject* load(PyObject*,
               const host::Args<"load(filepath_or_buffer, out_buffer, progress=True, bs=DEFAULT_BUFFER_SIZE)">& a) {
    host::CallLevel level;
    if (!level) return nullptr;
    auto& [given, out_buffer, progress_flag, given_bs] = a;
    Progress progress{progress_flag ? progress_flag : Py_True};
    PyObject* bs = given_bs ? given_bs : default_bs.get();

    // The source: a path is opened as stored, never expanded.
    PyObject* path = PyUnicode_Check(given) ? given : nullptr;
    int gzipped = 0;
    Ref source = Ref::borrow(given);
    if (path) {
        Ref ext = host::call_global(QSTR("get_ext"), path);
        gzipped = ext ? host::equal(ext.get(), QSTR(".gz")) : -1;
        if (gzipped < 0 || (gzipped && !check_readable(out_buffer))) return nullptr;
        source = host::call(host::global(QSTR("_open")), path, QSTR("rb"));
        if (!source) return nullptr;
    }
    if (!refuse_source_as_output(given, path != nullptr, out_buffer)) return nullptr;

    Ref counter;
    int on = progress.on();
    if (on < 0) return nullptr;
    if (on) {
        Ref counter_class = host::import_from("qorm.common.progress", "SpeedCounter");
        if (!counter_class || !(counter = make_counter(counter_class.get(), path))) return nullptr;
    }

    // From one of the host's buffered files into an in-memory stream the
    // chunks are copied natively; the counter sees the same counts.  Whether
    // a chunk may go so is decided for each chunk, as a redraw between two
    // of them may run Python code.
    Py_ssize_t chunk_size = 0;
    if (PyLong_CheckExact(bs)) {
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(bs, &overflow);  // cannot fail on an int
        chunk_size = overflow || n <= 0 || n > PY_SSIZE_T_MAX ? 0 : Py_ssize_t(n);
    }
    PieceCopy copier;
    if (chunk_size > 0 && !copier.start(io_types->bytes_io)) return nullptr;
    for (;;) {
        int native = chunk_size > 0 ? host::host_file(source.get(), host::FileUse::chunk_copy) : 0;
        if (native > 0) native = host::host_file(out_buffer, host::FileUse::memory_output);
        if (native < 0) return nullptr;
        if (native) {
            bool blocked = false;
            Py_ssize_t n = copier.copy(source.get(), out_buffer, chunk_size, &blocked);
            if (n < 0 || (n > 0 && !show_count(progress, counter, out_buffer))) return nullptr;
            if (n == 0 && !blocked) break;
            // A stream with nothing for now goes on through Python.
            if (!blocked) continue;
            chunk_size = 0;
        }
        Ref chunk = host::call_method(source, QSTR("read"), bs);
        int more = host::truth(chunk);
        if (more < 0) return nullptr;
        if (!more) break;
        if (!host::call_method(out_buffer, QSTR("write"), chunk) || !show_count(progress, counter, out_buffer) ||
            !host::SignalCheck::now())
            return nullptr;
    }
    if (!host::call_method(source, QSTR("close")) || !host::call_method(out_buffer, QSTR("seek"), host::integer(0)))
        return nullptr;
    on = progress.on();
    if (on < 0 || (on && (!counter ? counter_unbound() : !host::call_method(counter, QSTR("reset")))))
        return nullptr;

    if (!gzipped) return Ref::borrow(out_buffer).release();
    // The reader owns the buffer, as a gzip file opened from a path owns its
    // file: closing the reader closes the buffer, and rawfile finds it.
    Ref reader = host::call_kw(host::global(QSTR("gzip"), QSTR("GzipFile")), nullptr, {{"fileobj", out_buffer}});
    if (!reader || PyObject_SetAttr(reader.get(), QSTR("myfileobj"), out_buffer) < 0) return nullptr;
    return reader.release();
}

PyObject* load_to_buffer(PyObject*,
                         const host::Args<"load_to_buffer(filepath_or_buffer, progress=True, bs=DEFAULT_BUFFER_SIZE)">& a) {
    host::CallLevel level;
    if (!level) return nullptr;
    auto& [given, progress, bs] = a;
    Ref load_fn = host::global(QSTR("load"));
    if (!load_fn) return nullptr;
    Ref buffer = host::call(host::global(QSTR("io"), QSTR("BytesIO")));
    if (!buffer) return nullptr;
    return host::call(load_fn, given, buffer, progress ? progress : Py_True, bs ? bs : default_bs.get()).release();
}

PyObject* load_to_temp(
    PyObject*,
    const host::Args<"load_to_temp(filepath_or_buffer, progress=True, bs=DEFAULT_BUFFER_SIZE, named=True)">& a) {
    host::CallLevel level;
    if (!level) return nullptr;
    auto& [given, progress, bs, named] = a;
    int with_name = named ? host::truth(named) : 1;
    if (with_name < 0) return nullptr;
    Ref temp = host::call(host::global(QSTR("tempfile"), with_name ? QSTR("NamedTemporaryFile") : QSTR("TemporaryFile")));
    Ref buffer = with_name ? host::getattr(temp, QSTR("file")) : temp;
    if (!buffer) return nullptr;
    Ref reader = host::call_global(QSTR("load"), given, buffer, progress ? progress : Py_True, bs ? bs : default_bs.get());
    if (!reader) return nullptr;
    // A gzip reader built over the file is let go here: detached first, so
    // that its release does not close the file returned.
    if (!reader.is(buffer.get())) {
        host::Maybe owned = host::lookup_attr(reader.get(), QSTR("myfileobj"));
        if (owned.failed()) return nullptr;
        if (owned.get() == buffer.get() && PyObject_SetAttr(reader.get(), QSTR("myfileobj"), Py_None) < 0)
            return nullptr;
    }
    return temp.release();
}

// ---------------------------------------------------------------------------
// Concatenation

// Lines iterated from one of the host's buffered readers and written one
// by one to one of its buffered writers make the same bytes as pieces
// moved natively, in far fewer calls.  1 copied, 0 left to the line copy
// (from where the pieces stopped), -1 failed.
int copy_natively(PyObject* in, PyObject* out) {
    int native = host::host_file(in, host::FileUse::line_copy);
    if (native > 0) native = host::host_file(out, host::FileUse::buffered_output);
    if (native <= 0) return native;
    PieceCopy copier;
    bool blocked = false;
    if (!copier.start(io_types->buffered_writer) || copier.copy(in, out, -1, &blocked) < 0) return -1;
    return blocked ? 0 : 1;
}

// As much of `in` as the kernel copies into `out`, when both are files of
// the host on descriptors it can copy between; the copy through memory
// reads on from where it stopped.  False with an exception.
bool copy_in_kernel(PyObject* in, PyObject* out) {
    host::KernelCopy copy;
    int can = copy.start(in, out);
    if (can <= 0) return can == 0;
    int64_t moved;
    return copy.piece(INT64_MAX, &moved) != host::KernelCopy::failed;
}

// One input without progress: opened with the module's `open` (gzip content
// is expanded), its lines written to `out`, closed.
bool copy_file(PyObject* name, PyObject* out) {
    Ref in = host::call_global(QSTR("open"), name, QSTR("rb"));
    if (!in || !copy_in_kernel(in.get(), out)) return false;
    int copied = copy_natively(in.get(), out);
    if (copied < 0 || (copied == 0 && !write_all(in.get(), out))) return false;
    return bool(host::call_method(in, QSTR("close")));
}

// Whether `view` handed back a path instead of a reader, as it does in
// quiet mode: the input itself, or any str, bytes or path-like object.
int handed_back_path(PyObject* reader, PyObject* name) {
    if (reader == name || PyUnicode_Check(reader) || PyBytes_Check(reader)) return 1;
    host::Maybe fspath = host::lookup_attr(host::type_object(Py_TYPE(reader)), QSTR("__fspath__"));
    return fspath.failed() ? -1 : fspath.present();
}

// The progress module's copy of its own reader's source through the kernel
// (found at the first copy with progress; a progress module without it
// leaves every copy to the reader's chunks).
qorm::progress::CopyReaderIntoFn* copy_reader_into = nullptr;

// As much of a progress reader's source as the kernel copies into `out`,
// in pieces of `bs` bytes counted and drawn as the reader's chunks are;
// the reader's chunks give the rest.  False with an exception.
bool reader_in_kernel(PyObject* reader, PyObject* out, PyObject* bs) {
    if (!copy_reader_into && !host::import_function(qorm::progress::module_name, "copy_reader_into",
                                                    &copy_reader_into, qorm::progress::copy_reader_into_sig))
        return host::drop_ordinary_error();
    return copy_reader_into(reader, out, bs) >= 0;
}

// One input through a progress reader, in chunks of DEFAULT_BUFFER_SIZE as
// the attribute is bound now.
bool copy_with_progress(PyObject* view, PyObject* name, PyObject* out) {
    Ref header = host::format("  transfering from: {}", name);
    Ref args = header ? host::tuple(name) : Ref{};
    if (!args) return false;
    Ref reader = host::call_kw(view, args.get(), {{"header", header.get()}});
    if (!reader) return false;
    int quiet = handed_back_path(reader.get(), name);
    if (quiet != 0) return quiet > 0 && copy_file(reader.get(), out);
    Ref bs = host::global(QSTR("DEFAULT_BUFFER_SIZE"));
    if (!bs || !reader_in_kernel(reader.get(), out, bs.get())) return false;
    Ref chunks = host::call_method(reader, QSTR("read_byte_chunks"), bs);
    return chunks && write_all(chunks.get(), out) && host::call_method(reader, QSTR("close"));
}

// Opening the target empties it, and an input that is the target's file
// would be read while it is written, without end: such an input (by any
// path to it, a link or a symbolic link) is refused.  True when there is
// none, or when the target is no regular file.
bool refuse_target_among(PyObject* names, PyObject* target, const host::FileId& out) {
    if (!out.known) return true;
    host::SignalCheck signals(64);
    // A path-like's __fspath__ may change the list: its length is read anew.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names); ++i) {
        Ref name = Ref::borrow(PyList_GET_ITEM(names, i));
        int same = host::same_file(name.get(), true, out);
        if (same > 0) PyErr_Format(PyExc_ValueError, "output file %R is the input file %R", target, name.get());
        if (same != 0 || !signals.tick()) return false;
    }
    return true;
}

PyObject* concat_into(PyObject*, const host::Args<"concat_into(filenames, target, progress=True)">& a) {
    host::CallLevel level;
    if (!level) return nullptr;
    auto& [filenames, target, progress_flag] = a;
    // Only a list is a list of names; anything else is one name.
    Ref names = PyList_CheckExact(filenames) ? Ref::borrow(filenames) : Ref::steal(Py_BuildValue("[O]", filenames));
    if (!names) return nullptr;
    // Before the target is emptied; a target that the open makes may still
    // be where an input's symbolic link points.
    host::FileId before, made;
    if (!host::identify_path(target, &before) || !refuse_target_among(names.get(), target, before)) return nullptr;
    Ref out = host::call_global(QSTR("open"), target, QSTR("wb"));
    if (!out || (!before.known && (!host::identify_path(target, &made) ||
                                   !refuse_target_among(names.get(), target, made))))
        return nullptr;
    int progress = host::truth(progress_flag ? progress_flag : Py_True);
    if (progress < 0) return nullptr;
    Ref view;
    if (progress) {
        view = host::import_from("qorm.common.progress", "view");
        if (!view) return nullptr;
    }
    if (progress && !log_at(QSTR("info"), host::format("writing into: {}", target))) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
        Ref name = Ref::borrow(PyList_GET_ITEM(names.get(), i));
        if (!(progress ? copy_with_progress(view.get(), name.get(), out.get()) : copy_file(name.get(), out.get())))
            return nullptr;
    }
    if (!host::call_method(out, QSTR("close"))) return nullptr;
    return host::none().release();
}

// ---------------------------------------------------------------------------
// Waiting for files

bool pause_for(PyObject* seconds) { return bool(host::call(host::global(QSTR("time"), QSTR("sleep")), seconds)); }
Ref now() { return host::call(host::global(QSTR("time"), QSTR("time"))); }

// "<format>" % path
Ref percent(const char* format, PyObject* path) {
    Ref text = host::str(format);
    return text ? Ref::steal(PyNumber_Remainder(text.get(), path)) : Ref{};
}

PyObject* wait_file(PyObject*,
                    const host::Args<"wait_file(filepath, interval=1, timeout=0, delay=0, quiet=False)">& a) {
    host::CallLevel level;
    if (!level) return nullptr;
    auto& [filepath, given_interval, given_timeout, given_delay, given_quiet] = a;
    Ref zero = host::integer(0);
    Ref one = host::integer(1);
    if (!zero || !one) return nullptr;
    PyObject* interval = given_interval ? given_interval : one.get();
    PyObject* timeout = given_timeout ? given_timeout : zero.get();
    PyObject* delay = given_delay ? given_delay : zero.get();
    PyObject* quiet = given_quiet ? given_quiet : Py_False;

    int negative = compare(interval, Py_LT, zero.get());
    if (negative < 0) return nullptr;
    if (negative) interval = one.get();
    int pause_first = compare(delay, Py_GT, zero.get());
    if (pause_first < 0 || (pause_first && !pause_for(delay))) return nullptr;

    int present = path_test(QSTR("exists"), filepath);
    if (present < 0 ||
        (!present && !say(quiet, QSTR("info"), [&] { return percent("waiting for file: %s", filepath); })))
        return nullptr;
    Ref start = now();
    if (!start) return nullptr;
    while (!(present = path_test(QSTR("exists"), filepath))) {
        if (!pause_for(interval)) return nullptr;
        Ref t = now();
        Ref elapsed = t ? Ref::steal(PyNumber_Subtract(t.get(), start.get())) : Ref{};
        if (!elapsed) return nullptr;
        int limited = compare(timeout, Py_GT, zero.get());
        int over = limited > 0 ? compare(elapsed.get(), Py_GT, timeout) : limited;
        if (over < 0) return nullptr;
        if (over) {
            bool told = say(quiet, QSTR("error"), [&] {
                return Ref::steal(PyUnicode_FromFormat("waiting file (%S) was timed out (%S seconds)", filepath, timeout));
            });
            return told ? host::boolean(false).release() : nullptr;
        }
    }
    if (present < 0 || !say(quiet, QSTR("info"), [&] { return percent("file exists: %s", filepath); })) return nullptr;
    return host::boolean(true).release();
}

PyObject* watchfor(PyObject*, const host::Args<"watchfor(filepaths, interval=1, timeout=0, delay=0, quiet=False)">& a) {
    host::CallLevel level;
    if (!level) return nullptr;
    auto& [filepaths, interval, timeout, delay, quiet] = a;
    Ref zero = host::integer(0);
    Ref one = host::integer(1);
    // One path given as text; anything else is a sequence of paths.
    Ref paths = PyUnicode_Check(filepaths) ? Ref::steal(Py_BuildValue("(O)", filepaths)) : Ref::borrow(filepaths);
    Ref it = paths ? Ref::steal(PyObject_GetIter(paths.get())) : Ref{};
    if (!it || !zero || !one) return nullptr;
    host::Iteration iteration(it);
    while (Ref path = iteration.next()) {
        if (!host::call_global(QSTR("wait_file"), path, interval ? interval : one.get(), timeout ? timeout : zero.get(),
                               delay ? delay : zero.get(), quiet ? quiet : Py_False))
            return nullptr;
    }
    if (iteration.failed()) return nullptr;
    return host::none().release();
}

// ---------------------------------------------------------------------------
// The module

bool bind_file_types(PyObject* m) {
    Ref io = host::global(QSTR("io"));
    Ref base = host::getattr(io, QSTR("IOBase"));
    if (!host::bind(m, "file", base) || !host::bind(m, "FileType", base)) return false;
    io_base.keep(base);
    io_types = host::io_types();
    return io_types != nullptr;
}

bool add_functions(PyObject* m) {
    using host::add_function;
    using host::def;
    return add_function(m, def<concat_into, "concatenate and copy files into target file (expanding for compressed ones)">()) &&
           add_function(m, def<cast_file,
                               "try to convert any argument to file like object\n"
                               "    * if given file like object, then return itself\n"
                               "    * otherwise (e.g. given file path string), try to open it and return file object">()) &&
           add_function(m, def<get_content_size, "get the file content size (expanded size for compressed one)">()) &&
           add_function(m, def<get_ext, "get the extension of given file">()) &&
           add_function(m, def<is_gzipped, "check whether the given file is compressed by gzip or not">()) &&
           add_function(m, def<is_mode>()) &&
           add_function(m, def<load, "load all the content of given file (expand if compressed)">()) &&
           add_function(m, def<load_to_buffer>()) && add_function(m, def<load_to_temp>()) &&
           add_function(m, def<safe_make_dirs, "make directories recursively for given path, don't throw exception if "
                                               "directory exists but if file exists">()) &&
           add_function(m, def<open_file, "open the plain/compressed file transparently">()) &&
           add_function(m, def<rawfile_py>()) && add_function(m, def<rawsize_py>()) &&
           add_function(m, def<rawremain>()) &&
           add_function(m, def<rawtell_py, "get the current position of the opend file, return raw (not expanded) "
                                           "position for compressed">()) &&
           add_function(m, def<test_file, "test file existence">()) && add_function(m, def<wait_file>()) &&
           add_function(m, def<watchfor>());
}

bool exec_module(PyObject* m) {
    if (!host::bind_import(m, "gzip", "gzip") || !host::bind_import(m, "io", "io")) return false;
    // `import os.path` binds the package `os`.
    if (!host::bind(m, "os", Ref::steal(PyImport_ImportModuleLevel("os.path", nullptr, nullptr, nullptr, 0))))
        return false;
    for (const char* name : {"sys", "tempfile", "time"}) {
        if (!host::bind_import(m, name, name)) return false;
    }
    Ref logging = host::import_from("qorm.common", "logging");
    if (!host::bind(m, "logging", logging) ||
        !host::bind(m, "logger", host::call_method(logging, QSTR("getLogger"), host::global(QSTR("__name__")))))
        return false;

    Ref bs = host::integer(10485760);
    if (!host::bind(m, "DEFAULT_BUFFER_SIZE", bs)) return false;
    default_bs.keep(bs);
    if (!host::bind(m, "_open", host::getattr(host::builtins(), QSTR("open")))) return false;

    // The binary layers of the standard streams, as they are now.
    Ref sys = host::global(QSTR("sys"));
    if (!host::bind(m, "bin_stdin", host::getattr(sys, QSTR("stdin"), QSTR("buffer"))) ||
        !host::bind(m, "bin_stdout", host::getattr(sys, QSTR("stdout"), QSTR("buffer"))) ||
        !host::bind(m, "bin_stderr", host::getattr(sys, QSTR("stderr"), QSTR("buffer"))))
        return false;

    if (!bind_file_types(m) || !add_functions(m)) return false;
    // The probe of a piece while gzip and the builtin open are the host's;
    // anything else probes through them.
    Ref gzip = host::global(QSTR("gzip"));
    if (!gzip || !probe_pins.pin(m, "gzip") || !probe_pins.pin(gzip.get(), "open") ||
        !probe_pins.pin(gzip.get(), "GzipFile") || !probe_pins.pin(host::builtins(), "open"))
        return false;
    Ref own_rawfile = host::getattr(m, QSTR("rawfile"));
    if (!own_rawfile) return false;
    rawfile_fn.keep(std::move(own_rawfile));
    return true;
}

}  // namespace

QORM_MODULE(files, "Auxiliary functions for file I/O", exec_module)
