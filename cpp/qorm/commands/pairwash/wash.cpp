// pairWash: the cleaning command.
//
// The steps of a run: the target directory; the output names, and the
// refusal of an output that is an input or another output; the opening of
// every input and output; the cleaning loop over the tuples of lines; and
// the closing of every file, so that a failure to write is an error.
//
// The loop reads the inputs in big blocks and cleans each tuple natively
// (strip, decode, normalise, count words, append UTF-8 to the output) while
// the files are the host's own and the module attributes the loop would
// call are the ones the import bound.  Otherwise it takes the steps through
// those attributes, tuple by tuple.  It decides which, once per batch of
// tuples (see "The cleaning loop").  When the first input comes through the
// progress reader, the loop reads the reader's source in its place and
// moves its counter as the reader would.
#include "qorm/commands/pairwash/pairwash.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace qorm::pairwash {

namespace {

using host::Ref;
using text::Bytes;

constexpr size_t block_size = size_t(1) << 20;  // the unit of reading and of writing
constexpr int64_t counter_batch = 256;          // lines of the first input between two moves of its counter

// ---------------------------------------------------------------------------
// Small steps.

bool log(PyObject* level, const Ref& message) {
    return message && host::call_method(host::global(QSTR("logger")), level, message);
}

// pattern % value, as the host formats one value into a text.
Ref percent(const char* pattern, const Ref& value) {
    Ref p = host::str(pattern);
    return p && value ? Ref::steal(PyUnicode_Format(p.get(), value.get())) : Ref();
}

// Closes every file of the list; the first failure is raised once all
// were tried.
bool close_all(PyObject* files) {
    host::FirstError first;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(files); ++i) {
        Ref file = Ref::borrow(PyList_GET_ITEM(files, i));
        if (!host::call_method(file, QSTR("close"))) first.keep();
    }
    return first.raise();
}

// ---------------------------------------------------------------------------
// Output names.

// The output paths, one per input; logs the common parts of the input
// names and the distinguishing part of each.
Ref output_paths(PyObject* paths, Ref& tag, PyObject* target) {
    Ref basenames = Ref::steal(PyList_New(0));
    Ref items = Ref::steal(PyObject_GetIter(paths));
    if (!basenames || !items) return {};
    host::Iteration iteration(items);
    while (Ref path = iteration.next()) {
        Ref name = host::call(host::global(QSTR("os"), QSTR("path"), QSTR("basename")), path);
        if (!name || PyList_Append(basenames.get(), name.get()) < 0) return {};
    }
    if (iteration.failed()) return {};
    // reduce(f, basenames), the module's `reduce` and `f` looked up in turn.
    auto fold = [&](PyObject* name) {
        Ref reduce = host::global(QSTR("reduce"));
        Ref f = reduce ? host::global(name) : Ref();
        return f ? host::call(reduce, f, basenames) : Ref();
    };
    Ref prefix = fold(QSTR("getLongestCommonPrefix"));
    Ref suffix = prefix ? fold(QSTR("getLongestCommonSuffix")) : Ref();
    if (!suffix || !log(QSTR("info"), host::format("common prefix: '{}'", prefix)) ||
        !log(QSTR("info"), host::format("common suffix: '{}'", suffix)))
        return {};

    Ref outputs = Ref::steal(PyList_New(0));
    items = Ref::steal(PyObject_GetIter(paths));
    if (!outputs || !items) return {};
    host::Iteration again(items);
    for (long long i = 0;; ++i) {
        Ref path = again.next();
        if (!path) break;
        Ref dotted = host::call_method(tag, QSTR("startswith"), QSTR("."));
        int has_dot = host::truth(dotted);
        if (has_dot < 0) return {};
        if (!has_dot) {
            tag = Ref::steal(PyNumber_Add(QSTR("."), tag.get()));
            if (!tag) return {};
        }
        int has_suffix = host::truth(suffix.get());
        if (has_suffix < 0) return {};
        Ref name;
        if (has_suffix) {
            name = Ref::steal(PyNumber_Add(path.get(), tag.get()));
        } else {
            Ref get_diff = host::global(QSTR("getDiff"));
            Ref basename = get_diff ? host::call(host::global(QSTR("os"), QSTR("path"), QSTR("basename")), path) : Ref();
            Ref diff = basename ? host::call(get_diff, basename, prefix, suffix) : Ref();
            if (!diff || !log(QSTR("info"), host::format("suffix {}: {}", host::integer(i + 1), diff))) return {};
            Ref head = Ref::steal(PyNumber_Add(prefix.get(), tag.get()));
            name = head ? Ref::steal(PyNumber_Add(head.get(), diff.get())) : Ref();
        }
        Ref out = name ? host::call(host::global(QSTR("os"), QSTR("path"), QSTR("join")), target, name) : Ref();
        if (!out || PyList_Append(outputs.get(), out.get()) < 0) return {};
    }
    if (again.failed()) return {};
    return outputs;
}

// (st_dev, st_ino) of an existing path; absent when it cannot be taken.
host::Maybe file_identity(PyObject* path) {
    Ref st = host::call(host::global(QSTR("os"), QSTR("stat")), path);
    if (!st) {
        if (!PyErr_ExceptionMatches(PyExc_OSError)) return host::failed;
        PyErr_Clear();
        return host::absent;
    }
    Ref dev = host::getattr(st, QSTR("st_dev"));
    Ref ino = dev ? host::getattr(st, QSTR("st_ino")) : Ref();
    return host::tuple(dev, ino);
}

// Whether two paths name one file: the same real path, or one inode (a
// hard link).  1, 0, or -1 with an exception set.
int same_file(PyObject* a, PyObject* b) {
    Ref realpath = host::global(QSTR("os"), QSTR("path"), QSTR("realpath"));
    Ref real_a = host::call(realpath, a);
    Ref real_b = real_a ? host::call(realpath, b) : Ref();
    int same = real_b ? host::equal(real_a.get(), real_b.get()) : -1;
    if (same != 0) return same;
    host::Maybe id_a = file_identity(a);
    if (!id_a) return id_a.failed() ? -1 : 0;
    host::Maybe id_b = file_identity(b);
    if (!id_b) return id_b.failed() ? -1 : 0;
    return host::equal(id_a.get(), id_b.get());
}

// ValueError pattern % (a, b) when a and b name one file: false (also on
// error), or true when they are two files.
bool refuse_same(PyObject* a, PyObject* b, const char* pattern, PyObject* first, PyObject* second) {
    int same = same_file(a, b);
    if (same < 0) return false;
    if (!same) return true;
    Ref message = percent(pattern, host::tuple(first, second));
    if (message) PyErr_SetObject(PyExc_ValueError, message.get());
    return false;
}

// Opening an output truncates it: refuse, before anything is opened, an
// output that is an input or an earlier output, however the paths spell
// them.
bool refuse_clashes(PyObject* inputs, PyObject* outputs) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(outputs); ++i) {
        Ref out = Ref::borrow(PyList_GET_ITEM(outputs, i));
        Ref items = Ref::steal(PyObject_GetIter(inputs));
        if (!items) return false;
        host::Iteration iteration(items);
        while (Ref src = iteration.next()) {
            if (!refuse_same(out.get(), src.get(), "output file '%s' is the input file '%s'", out.get(), src.get()))
                return false;
        }
        if (iteration.failed()) return false;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(outputs); ++i) {
        Ref out = Ref::borrow(PyList_GET_ITEM(outputs, i));
        for (Py_ssize_t j = 0; j < i && j < PyList_GET_SIZE(outputs); ++j) {
            Ref other = Ref::borrow(PyList_GET_ITEM(outputs, j));
            if (!refuse_same(out.get(), other.get(), "output files '%s' and '%s' are the same file", other.get(),
                             out.get()))
                return false;
        }
    }
    return true;
}

// Every input in mode "rb", then every output in mode "w", through the
// built-in open.
bool open_all(PyObject* paths, PyObject* out_paths, PyObject* files, PyObject* outputs) {
    Ref items = Ref::steal(PyObject_GetIter(paths));
    if (!items) return false;
    host::Iteration iteration(items);
    while (Ref path = iteration.next()) {
        Ref file = host::call(host::global(QSTR("open")), path, QSTR("rb"));
        if (!file || PyList_Append(files, file.get()) < 0) return false;
    }
    if (iteration.failed()) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(out_paths); ++i) {
        Ref path = Ref::borrow(PyList_GET_ITEM(out_paths, i));
        Ref file = host::call(host::global(QSTR("open")), path, QSTR("w"));
        if (!file || PyList_Append(outputs, file.get()) < 0) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// The host's file types, to recognise files that the loop may read and
// write itself.

host::ImmortalRef<> codecs_lookup;  // codecs.lookup

bool bind_io_types() {
    Ref codecs = host::io_types() ? host::import("codecs") : Ref();
    return codecs_lookup.keep(host::getattr(codecs, QSTR("lookup"))) && (host::check_text_layout() || host::drop_ordinary_error());
}


// A buffered binary file of the host, whose lines the loop reads in blocks
// in place of its line iteration (readinto1() is called as the host calls
// it).  1, 0, or -1 with an exception set.
int plain_input(PyObject* f) { return host::host_file(f, host::FileUse::line_blocks); }

// A text file of the host exactly as the command's own open makes it: strict
// UTF-8 with "\n" written as it is, through a buffered writer to a raw file
// of the host, each running its type's own write().  The loop writes the
// UTF-8 to the raw file itself, whose write() says exactly how much reached
// the file, also when a signal handler's exception follows.  The raw file,
// or absent for any other output, which goes through its write().
host::Maybe plain_output(PyObject* f) {
#ifdef _WIN32
    return host::absent;
#endif
    // The text file writes through its buffer's write(), which must be the
    // buffered writer's own for the loop to stand in for it.
    Ref raw;
    int plain = host::host_file(f, host::FileUse::text_output, &raw);
    if (plain <= 0) return plain < 0 ? host::Maybe(host::failed) : host::Maybe(host::absent);
    Ref encoding = host::getattr(f, QSTR("encoding"));
    Ref codec = encoding ? host::call(codecs_lookup, encoding) : Ref();
    Ref name = codec ? host::getattr(codec, QSTR("name")) : Ref();
    Ref errors = name ? host::getattr(f, QSTR("errors")) : Ref();
    if (!errors) return host::drop_ordinary_error() ? host::Maybe(host::absent) : host::Maybe(host::failed);
    // The line ends last, after every step that may have run Python code.
    bool utf8 = PyUnicode_Check(name.get()) &&
                PyUnicode_CompareWithASCIIString(name.get(), "utf-8") == 0 && PyUnicode_Check(errors.get()) &&
                PyUnicode_CompareWithASCIIString(errors.get(), "strict") == 0 && host::writes_newline_as_is(f);
    if (!utf8) return host::absent;
    return raw;
}

// Whether `line` encodes as `file` encodes its text: with the file's
// `encoding` and `errors` when both are str.  A file without them (an
// io.StringIO, a writer of the caller's) takes the line as its write()
// takes it.  False with the error.
bool encodes_for(PyObject* file, PyObject* line) {
    host::Maybe encoding = host::lookup_attr(file, QSTR("encoding"));
    if (encoding.failed()) return false;
    if (!encoding || !PyUnicode_Check(encoding.get())) return true;
    host::Maybe errors = host::lookup_attr(file, QSTR("errors"));
    if (errors.failed()) return false;
    if (!errors || !PyUnicode_Check(errors.get())) return true;
    return bool(host::call_method(line, QSTR("encode"), encoding.get(), errors.get()));
}

// ---------------------------------------------------------------------------
// The cleaning loop.
//
// It goes in batches of tuples.  Before each batch it decides, once, how
// the batch goes: whether its tuples are cleaned natively (the files and
// bounds allow it, and the module attributes the steps would call are the
// import's) or through the module attributes, and whether the first input
// is still read in its progress reader's place.  A batch ends after any
// step that may have run Python code (a block read, whose signal check may
// run a handler, and any other look at signals, such as those within a long
// line's cleaning; a warning logged; the reader's counter moved; an item from
// an iterator), and after a few hundred kilobytes of lines, with a look at
// signals: the next batch decides again.
//
// What a run leaves in its outputs is always a prefix of what the whole run
// writes, the same number of lines in each: a kept tuple goes into the
// bytes held for every output or for none; the held bytes of all outputs
// are written in one round, by writes that say how much they wrote; on an
// error the held bytes of every output are still written, and when an
// output could not take them all, every output is cut back to the tuples
// that all of them hold whole.

// One input, read in lockstep with the others.
struct Input {
    // blocks: a binary file read in blocks; reader: the progress reader's
    // source read in blocks in its place; lines: the progress reader's lines
    // through its native readline; objects: any iterator.
    enum class Kind { blocks, reader, lines, objects };
    Kind kind = Kind::objects;
    Ref file;  // blocks, reader: the binary file read in blocks
    Ref iter;  // objects: the iterator that zip would take
    host::Buffer<char> buf;
    size_t begin = 0, end = 0;  // unread bytes [begin, end)
    size_t searched = 0;        // no line end in [begin, searched)
    size_t scanned = 0;         // lines scanned up to here
    text::LineScan scan;
    bool eof = false;
    int64_t position = 0;   // reader: the raw offset after the last line taken
    bool positions = true;  // reader: the source tells its position
    int64_t uncounted = 0;  // reader: lines taken and not yet added to the counter
};

// One line of a tuple.
struct Item {
    Bytes raw;          // a line read in blocks, line end included
    bool from_reader;   // read in the progress reader's place (text with backslash escapes)
    bool scanned;       // `words` and `valid` known from the scan of its input
    int64_t words;
    bool valid;
    Ref holder;         // the bytes `raw` lies in, when it is no block's
    Ref object;         // or what an iterator gave
};

struct Output {
    Ref file;
    Ref raw;                      // the raw file the loop writes UTF-8 to, or none
    host::Buffer<char> pending;   // the tuples of this round, whole
    host::Buffer<size_t> ends;    // where each of them ends in `pending`
    size_t sent = 0;              // the bytes of `pending` written so far
    int64_t size = 0;             // where this round begins in the file (-1: no position)
};

struct Settings {
    Ref min, max;
    bool normalize = false;
    bool escape = false;
    Ref escape_value;  // what normalize() is given as `escape`
};

constexpr int64_t batch_work = int64_t(1) << 18;  // bytes of lines in a batch
constexpr int64_t tuple_work = 64;                // and what a tuple counts for besides

class Washer {
public:
    explicit Washer(const Settings& settings) : settings_(settings) {}

    bool start(PyObject* files, PyObject* outputs, PyObject* first);
    bool run();
    // Writes what the loop holds back; false with the write error.
    bool finish();
    // The same on an error path: every output is still written, and what
    // fails is dropped.
    void abandon();

private:
    bool between_batches();
    bool decide();
    int outputs_unchanged();
    bool leave_outputs();
    int take_tuple(int64_t* work);
    int reader_line_item(Item& item);
    int native_tuple();
    bool general_tuple();
    int warn();

    int next_line(Input& in, Item& item);
    int64_t read_block(Input& in);
    bool counter_due();
    bool sync_counter(bool at_end);
    bool end_of_reader();
    bool hand_over();

    Ref object_of(const Item& item);
    bool add_bytes(const Bytes* lines, size_t count, bool newline);
    bool add_objects(PyObject* row, size_t count);
    bool write_full();
    bool write_round();
    bool write_pending(Output& out);
    void cut_back();
    bool write_objects(PyObject* row, size_t count);

    const Settings& settings_;
    host::Array<Input> inputs_;
    host::Array<Item> items_;
    host::Array<Output> outputs_;
    host::Array<host::Buffer<char>> escaped_, normalized_;
    host::Array<Bytes> lines_;
    host::Array<int64_t> words_;
    host::Array<Ref> objects_;  // the tuple on the way through the module attributes
    size_t written_ = 0;  // outputs that receive a line of each tuple
    Ref reader_;          // the first input's progress reader
    bool outputs_direct_ = false;
    bool bounds_native_ = false;
    text::Bound min_, max_;
    text::ReplaceTable table_;
    NormalizeRoom room_;
    host::SignalCheck signals_{text::signal_slice};  // within long lines, and between partial writes
    // The batch: its decision, and whether a step of it may have run Python code.
    bool native_ = false;
    bool ran_python_ = false;
    bool held_ = false;  // a tuple was taken and is not yet cleaned
    long long number_ = 0;
};

bool Washer::start(PyObject* files, PyObject* outputs, PyObject* first) {
    size_t n = size_t(PyList_GET_SIZE(files));
    if (!inputs_.make(n) || !items_.make(n) || !escaped_.make(n) || !normalized_.make(n) || !lines_.make(n) ||
        !words_.make(n) || !objects_.make(n) || !outputs_.make(size_t(PyList_GET_SIZE(outputs))))
        return false;
    written_ = n < outputs_.size() ? n : outputs_.size();

    for (size_t k = 0; k < n; ++k) {
        Ref source = Ref::borrow(k == 0 ? first : PyList_GET_ITEM(files, Py_ssize_t(k)));
        Input& in = inputs_[k];
        Ref reader_source, counter;
        if (k == 0 && reader_fields(source.get(), &reader_source, &counter)) {
            // The progress reader: read in its place while its source is a
            // plain file and its lines and positions are what the loop
            // makes of them, else line by line through its readline.
            reader_ = source;
            in.kind = Input::Kind::lines;
            int plain = reader_source ? plain_input(reader_source.get()) : 0;
            if (plain < 0) return false;
            if (plain && reader_decodes_natively() && reader_tells_natively()) {
                // The reader's position is its source's: none for a source
                // that cannot tell (a pipe), whose position then never moves.
                in.kind = Input::Kind::reader;
                in.file = reader_source;
                Ref offset = host::call_method(reader_source, QSTR("tell"));
                long long pos = offset ? PyLong_AsLongLong(offset.get()) : -1;
                if (pos == -1 && PyErr_Occurred()) {
                    if (!host::drop_ordinary_error()) return false;
                    in.positions = false;
                }
                in.position = pos;
            }
        } else {
            int plain = plain_input(source.get());
            if (plain < 0) return false;
            if (plain) {
                in.kind = Input::Kind::blocks;
                in.file = source;
            } else {
                in.kind = Input::Kind::objects;
                in.iter = Ref::steal(PyObject_GetIter(source.get()));
                if (!in.iter) {
                    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
                        PyErr_Format(PyExc_TypeError, "zip argument #%zd must support iteration", Py_ssize_t(k + 1));
                    }
                    return false;
                }
            }
        }
        if (in.kind == Input::Kind::blocks || in.kind == Input::Kind::reader) {
            if (!in.buf.resize(block_size + text::LineScan::padding)) return false;
            std::memset(in.buf.data() + block_size, 0, text::LineScan::padding);
        }
    }

    outputs_direct_ = true;
    for (size_t k = 0; k < outputs_.size(); ++k) {
        Output& out = outputs_[k];
        out.file = Ref::borrow(PyList_GET_ITEM(outputs, Py_ssize_t(k)));
        host::Maybe raw = plain_output(out.file.get());
        if (raw.failed()) return false;
        out.raw = raw.or_else(nullptr);
        if (out.raw.is(Py_None)) out.raw.reset();
        outputs_direct_ = outputs_direct_ && out.raw;
    }
    if (!outputs_direct_) {
        for (Output& out : outputs_) out.raw.reset();
    }
    for (Output& out : outputs_) {
        // Whatever the text file's layers hold goes first.  Then where the
        // loop's bytes begin in the file; -1 for a file that has no position
        // (a pipe), which is never cut back.
        if (!out.raw) continue;
        if (!host::call_method(out.file, QSTR("flush"))) return false;
        Ref at = host::call_method(out.raw, QSTR("tell"));
        out.size = at ? PyLong_AsLongLong(at.get()) : -1;
        if (out.size < 0 && PyErr_Occurred() && !host::drop_ordinary_error()) return false;
    }
    bounds_native_ = min_.load(settings_.min.get()) && max_.load(settings_.max.get());
    return true;
}

bool Washer::run() {
    for (;;) {
        if (!between_batches()) return false;
        int64_t work = 0;
        do {
            // A look at signals within a step may have run a handler.
            uint64_t looks = signals_.looks();
            if (!held_) {
                int got = take_tuple(&work);
                if (got <= 0) return got == 0;
                held_ = true;
                if (signals_.looks() != looks) ran_python_ = true;
                if (ran_python_) break;  // the batch ends before the tuple is cleaned
            }
            held_ = false;
            int done = native_ ? native_tuple() : 0;
            if (done == 0) done = general_tuple() ? 1 : -1;
            if (done < 0) return false;
            ++number_;
            if (signals_.looks() != looks) ran_python_ = true;
        } while (!ran_python_ && work < batch_work && !counter_due());
    }
}

// Between two batches: signals, the reader's counter, and the decision.
bool Washer::between_batches() {
    if (!host::SignalCheck::now()) return false;
    if (counter_due() && !sync_counter(false)) return false;
    return decide();
}

// How the next batch goes.  Reading first: the reader takes over again when
// its source, its decoding or its position is no longer what the loop
// makes of it (that runs Python code); then the outputs, which go through
// their write() from the first batch on which one of them is no longer what
// the loop writes natively (the held bytes are written first, which may run
// Python code: the reading is decided again); then the cleaning, which runs
// none.
bool Washer::decide() {
    for (;;) {
        if (inputs_.size() && inputs_[0].kind == Input::Kind::reader) {
            Ref source, counter;
            if (!reader_fields(reader_.get(), &source, &counter) || !source.is(inputs_[0].file.get()) ||
                !reader_decodes_natively() || !reader_tells_natively()) {
                if (!hand_over()) return false;
            }
        }
        if (!outputs_direct_) break;
        int same = outputs_unchanged();
        if (same < 0) return false;
        if (same) break;
        if (!leave_outputs()) return false;
    }
    native_ = outputs_direct_ && bounds_native_ && pins.cleaning.intact();
    if (native_ && settings_.normalize) {
        int usable = pins.normalize_step.intact() ? normalize_is_native(settings_.escape, table_) : 0;
        if (usable < 0) return false;
        native_ = usable;
    }
    ran_python_ = false;
    return true;
}

// Whether every output is still the file whose raw file the loop writes:
// 1, 0, or -1 with an exception set.
int Washer::outputs_unchanged() {
    for (Output& out : outputs_) {
        host::Maybe raw = plain_output(out.file.get());
        if (raw.failed()) return -1;
        if (!raw || raw.get() != out.raw.get()) return 0;
    }
    return 1;
}

// The outputs go through their write() for the rest of the run, once what
// the loop holds for them is written.
bool Washer::leave_outputs() {
    if (!write_round()) return false;
    for (Output& out : outputs_) out.raw.reset();
    outputs_direct_ = false;
    return true;
}

// The reader reads again: its source goes back to where the loop stands
// (the end of the last line taken), and the loop takes its lines from there.
bool Washer::hand_over() {
    Input& in = inputs_[0];
    if (!sync_counter(false)) return false;
    if (!host::call_method(in.file, QSTR("seek"), host::integer(in.position))) return false;
    in.kind = Input::Kind::lines;
    in.begin = in.end = in.searched = in.scanned = 0;
    return true;
}

bool Washer::counter_due() {
    return inputs_.size() && inputs_[0].kind == Input::Kind::reader && inputs_[0].uncounted >= counter_batch;
}

// Brings the reader's counter to where line-by-line reading would have it.
// The reader's readline does, per line: set the position after the line,
// let the counter draw when a redraw is due, count the line; at the end of
// the source, the position and the redraw only.  The loop does so for the
// last line taken (or the end) and counts the lines before it at once: the
// counts, the position and the lines drawn are the same, and a redraw that
// fell due meanwhile comes at most a batch of lines later.
bool Washer::sync_counter(bool at_end) {
    Input& in = inputs_[0];
    Ref source, c;
    if (!reader_fields(reader_.get(), &source, &c) || !c) {
        in.uncounted = 0;
        return true;
    }
    if (!in.uncounted && !at_end) return true;
    ran_python_ = true;
    int64_t before = at_end ? in.uncounted : in.uncounted - 1;
    in.uncounted = 0;
    if (before && !host::call_method(c, QSTR("add"), host::integer(before))) return false;
    if (in.positions && !host::call_method(c, QSTR("set_position"), host::integer(in.position)) &&
        !host::drop_ordinary_error())
        return false;
    if (!host::call_method(c, QSTR("view"))) return false;
    return at_end || host::call_method(c, QSTR("add"), host::integer(1));
}

// The first input has ended: the reader counts, draws and closes.
bool Washer::end_of_reader() {
    if (!sync_counter(true)) return false;
    ran_python_ = true;
    return bool(host::call_method(reader_, QSTR("close")));
}

int64_t Washer::read_block(Input& in) {
    size_t room = in.buf.size() - text::LineScan::padding - in.end;
    Ref view = Ref::steal(PyMemoryView_FromMemory(in.buf.data() + in.end, Py_ssize_t(room), PyBUF_WRITE));
    if (!view) return -1;
    Ref got = host::call_method(in.file, QSTR("readinto1"), view);
    if (!got) {
        host::SavedError keep;
        if (!host::call_method(view, QSTR("release"))) PyErr_Clear();
        return -1;
    }
    if (!host::call_method(view, QSTR("release"))) return -1;
    if (got.is(Py_None)) return 0;  // nothing ready on a non-blocking file: taken as its end
    Py_ssize_t n = PyLong_AsSsize_t(got.get());
    if (n == -1 && PyErr_Occurred()) return -1;
    if (n < 0 || size_t(n) > room) {
        PyErr_Format(PyExc_OSError, "readinto1() returned %zd for a buffer of %zu bytes", n, room);
        return -1;
    }
    return n;
}

// The next line of an input read in blocks: 1 with the line (line end
// included, valid until the next read of this input) and, from one scan of
// the lines read, its word count and whether it decodes; 0 at its end, -1
// on error.
int Washer::next_line(Input& in, Item& item) {
    for (;;) {
        char* data = in.buf.data();
        if (in.searched < in.begin) in.searched = in.begin;
        const char* nl = static_cast<const char*>(
            in.searched < in.end ? std::memchr(data + in.searched, '\n', in.end - in.searched) : nullptr);
        size_t line_end = nl ? size_t(nl - data) + 1 : in.end;
        if (nl || (in.eof && in.begin < in.end)) {
            if (line_end > in.scanned) {
                // Every whole line read so far, at once.
                size_t upto = in.end;
                if (nl) {
                    const char* last = static_cast<const char*>(memrchr(nl, '\n', size_t(data + in.end - nl)));
                    upto = size_t(last - data) + 1;
                }
                if (!in.scan.scan(data, in.begin, upto, signals_)) return -1;
                in.scanned = upto;
            }
            item.raw = Bytes(data + in.begin, line_end - in.begin);
            item.scanned = true;
            item.words = in.scan.words(in.begin, line_end);
            item.valid = in.scan.valid(in.begin, line_end);
            in.position += int64_t(line_end - in.begin);
            in.begin = line_end;
            return 1;
        }
        in.searched = in.end;
        if (in.eof) return 0;
        if (in.begin) {
            // What is left is part of one line, never scanned.
            std::memmove(data, data + in.begin, in.end - in.begin);
            in.end -= in.begin;
            in.searched -= in.begin;
            in.begin = in.scanned = 0;
        }
        size_t room = in.buf.size() - text::LineScan::padding - in.end;
        if (room < block_size / 2) {
            size_t size = in.buf.size() + block_size;
            if (!in.buf.resize(size)) return -1;
            std::memset(in.buf.data() + size - text::LineScan::padding, 0, text::LineScan::padding);
        }
        // A read may run a signal handler (at EINTR), and so may the look
        // at signals before it, which keeps a huge line interruptible.
        ran_python_ = true;
        if (!host::SignalCheck::now()) return -1;
        int64_t got = read_block(in);
        if (got < 0) return -1;
        if (got == 0) in.eof = true;
        in.end += size_t(got);
    }
}

// Takes the next tuple, as zip takes it from the inputs in order: 1, or 0
// when an input has ended, or -1 on error.  `work` grows by its size.
int Washer::take_tuple(int64_t* work) {
    *work += tuple_work;
    for (size_t k = 0; k < inputs_.size(); ++k) {
        Input& in = inputs_[k];
        Item& item = items_[k];
        item.object.reset();
        item.holder.reset();
        if (in.kind == Input::Kind::objects) {
            ran_python_ = true;
            host::Maybe step = host::next(in.iter.get());
            item.object = step.take();
            if (!item.object) return step.failed() ? -1 : 0;
            continue;
        }
        if (in.kind == Input::Kind::lines) {
            int got = reader_line_item(item);
            if (got <= 0) return got;
            if (item.holder) *work += int64_t(item.raw.size());
            continue;
        }
        int got = next_line(in, item);
        if (got < 0) return -1;
        if (got == 0) return in.kind == Input::Kind::reader && !end_of_reader() ? -1 : 0;
        item.from_reader = in.kind == Input::Kind::reader;
        in.uncounted += item.from_reader;
        *work += int64_t(item.raw.size());
    }
    return 1;
}

// The next line of the progress reader as its readline gives it: 1, or 0
// at its end (which, as iteration does, closes the reader), or -1 on error.
int Washer::reader_line_item(Item& item) {
    ran_python_ = true;  // a redraw may have run Python code
    Ref line = reader_line(reader_.get());
    if (!line) return -1;
    if (!line.is(Py_None)) {
        if (reader_decodes_natively()) {
            item.holder = line;
            item.raw = Bytes(PyBytes_AS_STRING(line.get()), size_t(PyBytes_GET_SIZE(line.get())));
            item.from_reader = true;
            item.scanned = false;
            return 1;
        }
        // The module's bytes_to_str as it stands, taken only when it gives
        // str (or None, the end), as readline takes it.
        item.object = host::call(host::getattr(originals.progress, QSTR("bytes_to_str")), line);
        if (!item.object) return -1;
        if (!item.object.is(Py_None)) {
            if (PyUnicode_Check(item.object.get())) return 1;
            host::raise_expected("str", item.object.get());
            return -1;
        }
        item.object.reset();
    }
    return host::call_method(reader_, QSTR("close")) ? 0 : -1;
}

// The error of a tuple, logged as "<error> (Line <n>)": 1, or -1 when it
// ends the run (it is no Exception, or logging it failed).
int Washer::warn() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
    host::Caught error;
    ran_python_ = true;
    if (log(QSTR("warning"), host::format("{} (Line {})", error.value(), host::integer(number_)))) return 1;
    error.chain();
    return -1;
}

// The tuple cleaned natively: 1 when done (written, dropped or warned
// about), 0 when it needs the steps through the attributes (an item that
// is no exact bytes or str, or a str without UTF-8; nothing is done then),
// -1 on error.
int Washer::native_tuple() {
    size_t n = inputs_.size();
    enum Kind { escaped, decoded, bytes };
    host::Buffer<Kind, 8> kinds;
    if (!kinds.resize(n)) return -1;
    Kind* kind = kinds.data();
    for (size_t k = 0; k < n; ++k) {
        const Item& item = items_[k];
        PyObject* o = item.object.get();
        if (!o) {
            lines_[k] = item.raw;
            kind[k] = item.from_reader ? escaped : bytes;
        } else if (PyBytes_CheckExact(o)) {
            lines_[k] = Bytes(PyBytes_AS_STRING(o), size_t(PyBytes_GET_SIZE(o)));
            kind[k] = bytes;
        } else if (PyUnicode_CheckExact(o)) {
            int got = text::utf8_of(o, &lines_[k]);
            if (got <= 0) return got;
            kind[k] = decoded;
        } else {
            return 0;
        }
    }

    for (size_t k = 0; k < n; ++k) {
        const Item& item = items_[k];
        Bytes raw = lines_[k];
        int64_t words = item.words;
        // Stripping leaves the word count and the validity as they are.
        int valid = item.scanned && !item.object ? int(item.valid) : text::scan_utf8(raw, &words, signals_);
        if (valid < 0) return warn();
        if (kind[k] == bytes) {
            // bytes.strip(), then the strict decoding of compat.to_unicode
            Bytes line;
            if (!text::strip_bytes(raw, &line, signals_)) return warn();
            if (!valid) {
                Ref never = Ref::steal(PyUnicode_DecodeUTF8(line.data(), Py_ssize_t(line.size()), "strict"));
                if (never) PyErr_SetString(PyExc_SystemError, "invalid UTF-8 decoded");
                return warn();
            }
            lines_[k] = line;
        } else if (valid) {
            if (!text::strip_text(raw, &lines_[k], signals_)) return warn();
        } else {
            // the reader's backslash escapes, then str.strip()
            escaped_[k].clear();
            if (!text::escape_invalid(raw, escaped_[k], signals_)) return warn();
            if (!text::strip_text(escaped_[k].view(), &lines_[k], signals_)) return warn();
            if (!text::count_words(lines_[k], &words, signals_)) return warn();
        }
        words_[k] = words;
    }
    if (settings_.normalize) {
        for (size_t k = 0; k < n; ++k) {
            normalized_[k].clear();
            if (!normalize_utf8(lines_[k], settings_.escape, table_, room_, normalized_[k], &words_[k], signals_))
                return warn();
            lines_[k] = normalized_[k].view();
        }
    }
    for (size_t k = 0; k < n; ++k) {
        if (min_.below(words_[k]) || max_.above(words_[k])) return 1;
    }
    if (!add_bytes(lines_.begin(), written_, true)) return warn();
    return write_full() ? 1 : -1;
}

Ref Washer::object_of(const Item& item) {
    if (item.object) return item.object;
    if (item.from_reader) {
        return Ref::steal(PyUnicode_DecodeUTF8(item.raw.data(), Py_ssize_t(item.raw.size()), "backslashreplace"));
    }
    return Ref::steal(PyBytes_FromStringAndSize(item.raw.data(), Py_ssize_t(item.raw.size())));
}

// The tuple through the module attributes, as the module's statements take
// it; false when the run ends with the error.
bool Washer::general_tuple() {
    size_t n = inputs_.size();
    for (size_t k = 0; k < n; ++k) {
        objects_[k] = object_of(items_[k]);
        if (!objects_[k]) return false;
    }
    ran_python_ = true;
    bool writing = false;  // a write began: an error ends the run
    auto clean = [&]() -> bool {
        // [compat.to_unicode(line.strip()) for line in lines]
        for (size_t k = 0; k < n; ++k) {
            Ref to_unicode = host::getattr(host::global(QSTR("compat")), QSTR("to_unicode"));
            Ref stripped = to_unicode ? host::call_method(objects_[k], QSTR("strip")) : Ref();
            objects_[k] = host::call(to_unicode, stripped);
            if (!objects_[k]) return false;
        }
        if (settings_.normalize) {
            for (size_t k = 0; k < n; ++k) {
                objects_[k] = host::call(host::global(QSTR("normalize")), objects_[k], settings_.escape_value);
                if (!objects_[k]) return false;
            }
        }
        Ref lines = Ref::steal(PyList_New(Py_ssize_t(n)));
        if (!lines) return false;
        for (size_t k = 0; k < n; ++k) PyList_SET_ITEM(lines.get(), Py_ssize_t(k), objects_[k].new_ref());
        Ref keep = host::call(host::global(QSTR("checkLength")), lines, settings_.min, settings_.max);
        int kept = host::truth(keep);
        if (kept <= 0) return kept == 0;

        // For each output k in order: line k of the list as checkLength
        // left it (taken at once, as code that runs may change the list),
        // then "\n".
        Ref row = Ref::steal(PyList_AsTuple(lines.get()));
        if (!row) return false;
        size_t count = size_t(PyTuple_GET_SIZE(row.get()));
        if (count > written_) count = written_;

        // Every line is encoded for its output before any is written, so a
        // line that an output cannot take leaves the outputs aligned.
        for (size_t k = 0; k < count; ++k) {
            if (!encodes_for(outputs_[k].file.get(), PyTuple_GET_ITEM(row.get(), Py_ssize_t(k)))) return false;
        }
        if (outputs_direct_) {
            // Only UTF-8 of str goes to the held bytes, for every output or none.
            if (!add_objects(row.get(), count)) return false;
            writing = true;
            return write_full();
        }
        writing = true;
        return write_objects(row.get(), count);
    };
    if (clean()) return true;
    return !writing && warn() > 0;
}

// The UTF-8 of the lines row[0, count) (str, as a text file takes them),
// each followed by "\n", held for the outputs, for all of them or (on an
// error) for none.
bool Washer::add_objects(PyObject* row, size_t count) {
    for (size_t k = 0; k < count; ++k) {
        PyObject* line = PyTuple_GET_ITEM(row, Py_ssize_t(k));
        if (!PyUnicode_Check(line)) {
            PyErr_Format(PyExc_TypeError, "write() argument must be str, not %.100s", Py_TYPE(line)->tp_name);
            return false;
        }
        Py_ssize_t len;
        const char* utf8 = PyUnicode_AsUTF8AndSize(line, &len);
        if (!utf8) return false;
        lines_[k] = Bytes(utf8, size_t(len));
    }
    return add_bytes(lines_.begin(), count, true);
}

// lines[0, count) (each followed by "\n" when `newline`) added to the bytes
// held for the outputs: to all of them, or on MemoryError to none.
bool Washer::add_bytes(const Bytes* lines, size_t count, bool newline) {
    for (size_t k = 0; k < count; ++k) {
        Output& out = outputs_[k];
        size_t mark = out.pending.size();
        if (out.pending.append(lines[k]) && (!newline || out.pending.push('\n')) && out.ends.push(out.pending.size()))
            continue;
        // MemoryError: the tuple is held for none of the outputs.
        out.pending.truncate(mark);
        while (k-- > 0) {
            Output& back = outputs_[k];
            back.ends.truncate(back.ends.size() - 1);
            back.pending.truncate(back.ends.empty() ? 0 : back.ends[back.ends.size() - 1]);
        }
        return false;
    }
    return true;
}

// A round once an output holds a block's worth.
bool Washer::write_full() {
    for (Output& out : outputs_) {
        if (out.pending.size() >= block_size) return write_round();
    }
    return true;
}

// Writes the held bytes of every output; once all are written, the next
// round begins.  Every round thus leaves each output with the same tuples.
bool Washer::write_round() {
    for (Output& out : outputs_) {
        if (out.raw && !write_pending(out)) return false;
    }
    for (Output& out : outputs_) {
        if (out.size >= 0) out.size += int64_t(out.pending.size());
        out.pending.clear();
        out.ends.clear();
        out.sent = 0;
    }
    return true;
}

// Writes the rest of the bytes held for an output to its raw file.  The raw
// file's write() gives the count it wrote, or fails having written nothing,
// so `sent` stays true also when the write ends in an error (a signal
// handler's exception between two partial writes, a full disk).
bool Washer::write_pending(Output& out) {
    size_t done = out.sent, size = out.pending.size();
    bool ok = true;
    while (done < size) {
        Ref view = Ref::steal(PyMemoryView_FromMemory(out.pending.data() + done, Py_ssize_t(size - done), PyBUF_READ));
        if (!view) {
            ok = false;
            break;
        }
        Ref wrote = host::call_method(out.raw, QSTR("write"), view);
        {
            host::SavedError keep;
            if (!host::call_method(view, QSTR("release"))) PyErr_Clear();
        }
        if (!wrote) {
            ok = false;
            break;
        }
        Py_ssize_t n = wrote.is(Py_None) ? 0 : PyLong_AsSsize_t(wrote.get());
        if (n == -1 && PyErr_Occurred()) {
            ok = false;
            break;
        }
        if (wrote.is(Py_None) || n < 0 || size_t(n) > size - done) {
            PyErr_SetString(PyExc_BlockingIOError, "write could not complete without blocking");
            ok = false;
            break;
        }
        done += size_t(n);
        // After a partial write, signals come first, as the host's buffered
        // writer lets them.
        if (done < size && !signals_.check()) {
            ok = false;
            break;
        }
    }
    out.sent = done;
    return ok;
}

// After a round that some output could not finish: every output is cut
// back to the tuples of the round that all of them hold whole, so that all
// hold the same lines (an output that cannot be cut, such as a pipe, keeps
// what it got).
void Washer::cut_back() {
    size_t whole = SIZE_MAX;
    for (Output& out : outputs_) {
        if (!out.raw) continue;
        const size_t* ends = out.ends.data();
        size_t n = size_t(std::upper_bound(ends, ends + out.ends.size(), out.sent) - ends);
        whole = n < whole ? n : whole;
    }
    for (Output& out : outputs_) {
        if (!out.raw) continue;
        size_t keep = whole ? out.ends[whole - 1] : 0;
        if (out.sent <= keep || out.size < 0) continue;
        Ref at = host::integer(out.size + int64_t(keep));
        if (!host::call_method(out.raw, QSTR("truncate"), at) || !host::call_method(out.raw, QSTR("seek"), at))
            PyErr_Clear();
    }
}

// The lines row[0, count) written to the outputs through their write(),
// each line and then "\n"; when one fails, the others still get their
// line, so that they stay aligned, and the first failure is raised.
bool Washer::write_objects(PyObject* row, size_t count) {
    host::FirstError first;
    for (size_t k = 0; k < count; ++k) {
        const Ref& file = outputs_[k].file;
        PyObject* line = PyTuple_GET_ITEM(row, Py_ssize_t(k));
        if (!host::call_method(file, QSTR("write"), line) || !host::call_method(file, QSTR("write"), QSTR("\n")))
            first.keep();
    }
    return first.raise();
}

bool Washer::finish() {
    if (inputs_.size() && inputs_[0].kind == Input::Kind::reader && !sync_counter(false)) return false;
    return write_round();
}

void Washer::abandon() {
    host::SavedError keep;
    bool all = true;
    for (Output& out : outputs_) {
        if (out.raw && !write_pending(out)) {
            PyErr_Clear();
            all = false;
        }
    }
    if (!all) cut_back();
}

// ---------------------------------------------------------------------------
// pairWash

PyObject* pair_wash(PyObject*, const host::Args<"pairWash(**args)">& a) {
    // A run may call back into the module (a rebound attribute, a log
    // handler): each run takes a level of the recursion guard.
    host::CallLevel guard;
    if (!guard) return nullptr;
    const Ref& args = a.rest();
    auto get = [&](const char* key) {
        PyObject* v = args ? PyDict_GetItemString(args.get(), key) : nullptr;
        return Ref::borrow(v ? v : Py_None);
    };
    Ref paths = get("srcFilePaths");
    Ref tag = get("outTag");
    Settings settings;
    settings.min = get("min");
    settings.max = get("max");
    Ref target = get("target_directory");

    Ref isdir = host::call(host::global(QSTR("os"), QSTR("path"), QSTR("isdir")), target);
    int exists = host::truth(isdir);
    if (exists < 0) return nullptr;
    if (!exists && (!log(QSTR("info"), percent("Making directory: %s", target)) ||
                    !host::call(host::global(QSTR("os"), QSTR("makedirs")), target)))
        return nullptr;

    Ref out_paths = output_paths(paths.get(), tag, target.get());
    if (!out_paths || !refuse_clashes(paths.get(), out_paths.get())) return nullptr;
    Ref joined = Ref::steal(PyUnicode_Join(QSTR(" "), out_paths.get()));
    if (!log(QSTR("info"), percent("writing cleaned corpora into: %s ...", joined))) return nullptr;

    int normalize = host::truth(get("normalize").get());
    if (normalize < 0) return nullptr;
    settings.normalize = normalize;
    if (normalize) {
        settings.escape_value = get("escape");
        int escape = host::truth(settings.escape_value.get());
        if (escape < 0) return nullptr;
        settings.escape = escape;
    }

    Ref files = Ref::steal(PyList_New(0));
    Ref outputs = Ref::steal(PyList_New(0));
    if (!files || !outputs) return nullptr;
    Washer washer(settings);
    Ref first;
    bool ok = open_all(paths.get(), out_paths.get(), files.get(), outputs.get());
    if (ok) {
        Ref source = Ref::borrow(PyList_GET_SIZE(files.get()) ? PyList_GET_ITEM(files.get(), 0) : nullptr);
        if (!source) PyErr_SetString(PyExc_IndexError, "list index out of range");
        first = source ? host::call_kw(host::global(QSTR("progress"), QSTR("view")), host::tuple(source).get(),
                                       {{"header", QSTR("processing")}})
                       : Ref();
        ok = first && washer.start(files.get(), outputs.get(), first.get()) && washer.run() && washer.finish();
    }
    if (ok) {
        ok = close_all(outputs.get());
    } else {
        host::SavedError keep;
        washer.abandon();
        if (!close_all(outputs.get())) PyErr_Clear();
    }
    // The inputs are closed in any case; the reader lets go of the first
    // one as the command returns.
    if (ok) {
        ok = close_all(files.get());
    } else {
        // A failure to close replaces the pending error, which becomes its context.
        host::Caught error;
        if (close_all(files.get())) {
            error.restore();
        } else {
            error.chain();
        }
    }
    return ok ? host::none().release() : nullptr;
}

}  // namespace

bool bind_pair_wash(PyObject* m) { return bind_io_types() && host::add_function<pair_wash>(m); }

}  // namespace qorm::pairwash
