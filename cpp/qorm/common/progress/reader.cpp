// FileReader: reads a path or an open binary file and moves its own
// SpeedCounter with every read.  The total is the raw size of the file and
// the position its raw offset, both from the module's `files`.
//
// Reads, lines and the three generators call each other through the
// table, so a Python subclass's override runs on every path.  Each read
// takes its own references to the source and the counter: an override, the
// source, a redraw or a signal handler may close or re-state the reader
// meanwhile.  A reader without a counter (a failed construction, an
// unpickled state, a source whose close failed) reads on without counting.
//
// The position: each read sets the counter's position to tell(), which for
// a file is a query of the operating system.  A native read (below) of a
// buffered reader takes it from the reader's own bookkeeping instead, once
// one call of tell() agreed with it (host/buffered.hpp).
#include "qorm/common/progress/internal.hpp"

namespace qorm::progress {

namespace {

using ReaderType = host::NativeType<FileReader, &FileReader::counter, &FileReader::source, &FileReader::tell_raw>;
extern FileReaderOps file_reader_ops;

FileReader* reader(PyObject* o) { return ReaderType::cast(o); }
PyObject* obj(FileReader* r) { return reinterpret_cast<PyObject*>(r); }
FileReaderOps* ops_of(FileReader* r) { return host::table_of(obj(r), &file_reader_ops); }

// Exact bytes or None from a read, an override or the source; else
// TypeError "Expected bytes, got ...".  Passes an empty Ref on.
Ref checked_bytes(Ref value) {
    if (value && value.get() != Py_None && !PyBytes_CheckExact(value.get())) {
        host::raise_expected("bytes", value.get());
        return {};
    }
    return value;
}

// Exact str or None; else TypeError "Expected str, got ...".
Ref checked_text(Ref value) {
    if (value && value.get() != Py_None && !PyUnicode_CheckExact(value.get())) {
        host::raise_expected("str", value.get());
        return {};
    }
    return value;
}

// ---------------------------------------------------------------------------
// One read, and how it runs.
//
// A read (of a chunk or a line) decides once, before it reads, whether it
// may run natively: when the reader and its counter run the module's own
// operations (exactly a FileReader, exactly a SpeedCounter or none), the
// module's attributes are those of import (the clock, `files.rawtell` and
// what it uses, `bytes_to_str`) and the source is one of the host's plain
// binary files.  Then it reads through the source type's own method,
// counts in the counter's fields, takes the position as the source's type
// answers it, reads the clock and decodes natively.  Otherwise every step
// goes through the tables and the module's attributes as they stand.  The read owns its source and counter
// throughout: the source, an override, a redraw or a signal handler may
// close or re-state the reader meanwhile.

struct Read {
    Ref source;
    Ref counter;  // none: the read is not counted
    bool native = false;
};

// Takes the reader's source and counter and decides how the read runs.
// False with an exception set.
bool route(FileReader* r, Read* read) {
    read->source = host::slot_or_none(r->source);
    read->counter = Ref::borrow(r->counter);
    if (Py_TYPE(r) != reader_type() || (read->counter && Py_TYPE(read->counter.get()) != counter_type()) ||
        !attributes_intact())
        return true;
    int plain = host::host_file(read->source.get(), host::FileUse::reader_source);
    read->native = plain > 0;
    return plain >= 0;
}

// The source is still held and true (a closed reader reads nothing): 1,
// 0, or -1 with an exception set.
int source_open(const Read& read) {
    if (read.source.is(Py_None)) return 0;
    return host::truth(read.source.get());
}

// route() and source_open() at the start of a read.
int begin_read(FileReader* r, Read* read) { return route(r, read) ? source_open(*read) : -1; }

// The source's own read(size) in a native read.
Ref native_chunk(PyObject* source, PyObject* size) {
    if (Py_TYPE(source) == buffered_reader_type()) return host::call(buffered_read(), source, size);
    return host::call_method(source, QSTR("read"), size);
}

// A line of the source: its bytes (or None), or, when the line was decoded
// straight from the source's buffer, its text and no bytes.
struct Line {
    Ref bytes;
    Ref text;
    Py_ssize_t size = 0;
    bool none() const { return !text && bytes.is(Py_None); }
};

// The source's next line as its readline() gives it.  A native read of a
// host buffered reader takes a line that lies whole in its buffer from
// there, and with `decode` decodes it there when it is well-formed UTF-8,
// before anything can run that may touch the buffer (the text is the one
// the line's bytes would decode to after the redraw).
bool source_line(const Read& read, bool decode, Line* line) {
    PyObject* source = read.source.get();
    if (!read.native) {
        line->bytes = checked_bytes(host::call_method(source, QSTR("readline")));
    } else if (Py_TYPE(source) == buffered_reader_type()) {
        host::BufferedLine taken;
        int found = host::take_buffered_line(source, &taken);
        if (found < 0) return false;
        if (found) {
            line->size = taken.size;
            if (decode) {
                host::Maybe text = host::decode_utf8(taken.data, taken.size);
                if (text.failed()) return false;
                if (text) {
                    line->text = text.or_else(nullptr);
                    return true;
                }
            }
            line->bytes = Ref::steal(PyBytes_FromStringAndSize(taken.data, taken.size));
            return bool(line->bytes);
        }
        line->bytes = checked_bytes(host::call(buffered_readline(), source));
    } else {
        line->bytes = checked_bytes(host::call_method(source, QSTR("readline")));
    }
    if (!line->bytes) return false;
    if (!line->bytes.is(Py_None)) line->size = PyBytes_GET_SIZE(line->bytes.get());
    return true;
}

// Sets the counter's position from tell() through the tables, as each read
// does; failures of the Exception family are dropped.  False only for
// other failures.
bool position_from_tell(FileReader* r, SpeedCounter* c) {
    int64_t position;
    if (!ops_of(r)->tell(r, &position, true)) return host::drop_ordinary_error();
    // set_position takes no negative position: dropped like its error.
    if (position < 0) return true;
    if (!Ref::steal(counter_ops(c)->set_position(c, uint64_t(position), false, true)))
        return host::drop_ordinary_error();
    return true;
}

// What the reader found its source's tell() to answer for a raw file is
// forgotten whenever the source changes.
void forget_tell(FileReader* r) {
    r->tell_fd = -1;
    r->tell_dict_version = 0;
    r->tell_answers = 0;
    host::clear_slot(r->tell_raw);
}

void keep_tell(FileReader* r, const host::RawFile& raw, bool answers) {
    host::set_slot(r->tell_raw, Ref::borrow(raw.raw));
    r->tell_fd = raw.fd;
    r->tell_dict_version = raw.dict_version;
    r->tell_answers = answers;
}

// The position after a native read, set on its counter (exactly a
// SpeedCounter): what the source's own tell() answers, which `files.rawtell`
// asks of one of the host's plain binary files.  A buffered reader's
// answer is read from its bookkeeping once one call of its tell() agreed
// with it for the raw file below (the same object, descriptor and dict,
// whose tell() is its type's own); a raw file found to have no position
// (a pipe) is not asked again.  Failures of the Exception family are dropped
// and the position stays.  False only for other failures.
bool native_position(FileReader* r, PyObject* source, SpeedCounter* c) {
    host::RawFile raw;
    long long kept = 0;
    int known = Py_TYPE(source) == buffered_reader_type() ? host::buffered_position(source, &raw, &kept) : 0;
    if (known < 0) return false;
    if (known && raw.same(r->tell_raw, r->tell_fd, r->tell_dict_version)) {
        if (r->tell_answers) c->pos = kept;
        return true;
    }
    Ref checked = Ref::borrow(raw.raw);  // tell() runs the host's code only
    Ref answer = own_source_tell(source);
    int64_t told;
    if (!answer || !host::as_int64(answer.get(), &told)) {
        if (!host::drop_ordinary_error()) return false;
        if (known && host::has_no_position(raw.fd)) {
            int own = host::raw_tell_is_own(raw);
            if (own < 0) return false;
            if (own) keep_tell(r, raw, false);
        }
        return true;
    }
    if (known && told == kept) {
        int own = host::raw_tell_is_own(raw);
        if (own < 0) return false;
        if (own) keep_tell(r, raw, true);
    }
    if (told >= 0) c->pos = told;
    return true;
}

// Counting what a read gave (`length` bytes): its bytes when asked, then
// the position, then a redraw when one is due.
bool track(FileReader* r, const Read& read, Py_ssize_t length, bool count_bytes) {
    uint64_t size = uint64_t(length);
    if (!read.native) {
        // The counter as it stands after the read.
        if (!r->counter) return true;
        Ref held = Ref::borrow(r->counter);
        SpeedCounter* c = as_counter(held.get());
        return (!count_bytes || Ref::steal(counter_ops(c)->add(c, size, false, true))) && position_from_tell(r, c) &&
               Ref::steal(counter_ops(c)->view(c, false, true));
    }
    if (!read.counter) return true;
    SpeedCounter* c = as_counter(read.counter.get());
    if (count_bytes) c->count = int64_t(uint64_t(c->count) + size);
    return native_position(r, read.source.get(), c) && Ref::steal(native_view(c));
}

// ---------------------------------------------------------------------------
// The table.

PyObject* meth_close(PyObject* self, const host::Args<"close()">&);
PyObject* meth_read(PyObject* self, const host::Args<"read(size, /)">& a);
PyObject* meth_read_byte_line(PyObject* self, const host::Args<"read_byte_line()">&);
PyObject* meth_readline(PyObject* self, const host::Args<"readline()">&);
PyObject* meth_tell(PyObject* self, const host::Args<"tell()">&);

PyObject* op_close(FileReader* r, bool dispatch) {
    Level level;
    if (!level) return nullptr;
    if (dispatch) {
        host::Maybe override = host::override_of<meth_close>(obj(r));
        if (override.failed()) return nullptr;
        if (override) return host::call(override.get()).release();
    }
    if (!r->source) return host::none().release();
    Ref source = Ref::borrow(r->source);
    int open = host::truth(source.get());
    if (open <= 0) return open < 0 ? nullptr : host::none().release();
    if (!reset_counter(r->counter)) return nullptr;
    host::clear_slot(r->counter);
    // A failing close keeps the source.
    if (!host::call_method(host::slot_or_none(r->source), QSTR("close"))) return nullptr;
    host::clear_slot(r->source);
    forget_tell(r);
    return host::none().release();
}

// read(size) after the dispatch.
PyObject* read_body(FileReader* r, PyObject* size) {
    Read read;
    int open = begin_read(r, &read);
    if (open <= 0) return open < 0 ? nullptr : host::none().release();
    Ref chunk = checked_bytes(read.native ? native_chunk(read.source.get(), size)
                                          : host::call_method(read.source, QSTR("read"), size));
    if (!chunk) return nullptr;
    // A source with nothing to give yet (None) is not counted.
    if (chunk.get() != Py_None && !track(r, read, PyBytes_GET_SIZE(chunk.get()), true)) return nullptr;
    return chunk.release();
}

PyObject* op_read(FileReader* r, PyObject* size, bool dispatch) {
    Level level;
    if (!level) return nullptr;
    if (dispatch) {
        host::Maybe override = host::override_of<meth_read>(obj(r));
        if (override.failed()) return nullptr;
        if (override) return checked_bytes(host::call(override.get(), size)).release();
    }
    return read_body(r, size);
}

// _read_byte_line with a read begun: one line of the source, counted in
// bytes when asked.
bool read_line(FileReader* r, const Read& read, bool count_bytes, bool decode, Line* line) {
    return source_line(read, decode, line) && (line->none() || track(r, read, line->size, count_bytes));
}

// _read_byte_line: a read begun, then its line.
PyObject* read_line_body(FileReader* r, bool count_bytes) {
    Read read;
    int open = begin_read(r, &read);
    if (open <= 0) return open < 0 ? nullptr : host::none().release();
    Line line;
    if (!read_line(r, read, count_bytes, false, &line)) return nullptr;
    return line.bytes.release();
}

PyObject* op_read_line(FileReader* r, bool count_bytes) {
    Level level;
    if (!level) return nullptr;
    return read_line_body(r, count_bytes);
}

PyObject* op_read_byte_line(FileReader* r, bool dispatch) {
    Level level;
    if (!level) return nullptr;
    if (dispatch) {
        host::Maybe override = host::override_of<meth_read_byte_line>(obj(r));
        if (override.failed()) return nullptr;
        if (override) return checked_bytes(host::call(override.get())).release();
    }
    return checked_bytes(Ref::steal(ops_of(r)->read_line(r, true))).release();
}

// readline() up to its decoding (done already for a line decoded in the
// source's buffer, when `decode`): a non-empty line counted as one, or
// None (the end, or a closed reader).  False with an exception set.
bool raw_line(FileReader* r, Read* read, bool decode, Line* line) {
    int open = begin_read(r, read);
    if (open <= 0) {
        line->bytes = host::none();
        return open == 0;
    }
    if (!read_line(r, *read, false, decode && read->native, line)) return false;
    if (line->none()) return true;
    if (line->size == 0) {
        line->bytes = host::none();
        return true;
    }
    if (read->native) {
        if (read->counter) {
            SpeedCounter* c = as_counter(read->counter.get());
            c->count = int64_t(uint64_t(c->count) + 1);
        }
    } else if (r->counter) {
        Ref held = Ref::borrow(r->counter);
        SpeedCounter* c = as_counter(held.get());
        if (!Ref::steal(counter_ops(c)->add(c, 1, false, true))) return false;
    }
    return true;
}

// readline() after the dispatch: the line decoded by the module's
// `bytes_to_str`, natively as compat's converter decodes, or through
// whatever the attribute holds now.
PyObject* readline_body(FileReader* r) {
    Read read;
    Line line;
    if (!raw_line(r, &read, true, &line)) return nullptr;
    if (line.text) return line.text.release();
    if (line.none()) return line.bytes.release();
    if (read.native)
        return host::decode_utf8_escaped(PyBytes_AS_STRING(line.bytes.get()), line.size).release();
    return checked_text(host::call_global(QSTR("bytes_to_str"), line.bytes)).release();
}

PyObject* op_readline(FileReader* r, bool dispatch) {
    Level level;
    if (!level) return nullptr;
    if (dispatch) {
        host::Maybe override = host::override_of<meth_readline>(obj(r));
        if (override.failed()) return nullptr;
        if (override) return checked_text(host::call(override.get())).release();
    }
    return readline_body(r);
}

bool op_tell(FileReader* r, int64_t* position, bool dispatch) {
    Level level;
    if (!level) return false;
    if (dispatch) {
        host::Maybe override = host::override_of<meth_tell>(obj(r));
        if (override.failed()) return false;
        if (override) {
            Ref answer = host::call(override.get());
            return answer && host::as_int64(answer.get(), position);
        }
    }
    Ref answer = host::call(host::global(QSTR("files"), QSTR("rawtell")), host::slot_or_none(r->source));
    return answer && host::as_int64(answer.get(), position);
}

FileReaderOps file_reader_ops = {op_close, op_read, op_read_line, op_read_byte_line, op_readline, op_tell};

// ---------------------------------------------------------------------------
// Generators: a new one for each call, reading from its first step and
// closing the reader at the end.

enum class Kind { chunks, byte_lines, lines };

struct Generator {
    PyObject_HEAD
    PyObject* reader;
    PyObject* size;  // read_byte_chunks' size
    Kind kind;
    GeneratorRun run;
};

using GeneratorType = host::NativeType<Generator, &Generator::reader, &Generator::size>;

Ref new_generator(PyObject* self, Kind kind, PyObject* size) {
    PyTypeObject* type = GeneratorType::get();
    Ref g = Ref::steal(type->tp_alloc(type, 0));
    if (!g) return {};
    Generator* gen = GeneratorType::cast(g.get());
    host::set_slot(gen->reader, Ref::borrow(self));
    host::set_slot(gen->size, Ref::borrow(size));
    gen->kind = kind;
    return g;
}

// One item of the reader, through its table; an exact FileReader's
// operations are the module's own, and its steps are taken directly.
Ref next_item(FileReader* r, Kind kind, PyObject* size) {
    bool own = Py_TYPE(r) == reader_type();
    switch (kind) {
        case Kind::chunks:
            return Ref::steal(own ? read_body(r, size) : ops_of(r)->read(r, size, true));
        case Kind::byte_lines:
            return Ref::steal(own ? checked_bytes(Ref::steal(read_line_body(r, true))).release()
                                  : ops_of(r)->read_byte_line(r, true));
        case Kind::lines:
            return Ref::steal(own ? readline_body(r) : ops_of(r)->readline(r, true));
    }
    return {};
}

bool ends(Kind kind, PyObject* item) {
    if (item == Py_None) return true;
    return kind != Kind::lines && PyBytes_GET_SIZE(item) == 0;
}

PyObject* generator_next(PyObject* self) {
    Generator* g = GeneratorType::cast(self);
    size_t work = g->kind == Kind::chunks ? GeneratorRun::signal_budget : 1;
    return generator_step(g->run, work, [g]() -> PyObject* {
        Ref held = Ref::borrow(g->reader);
        Ref size = Ref::borrow(g->size);
        FileReader* r = reader(held.get());
        Ref item = next_item(r, g->kind, size.get());
        if (!item || !ends(g->kind, item.get())) return item.release();
        // The end: close through the table.
        Ref closed = Ref::steal(ops_of(r)->close(r, true));
        return nullptr;
    });
}

// ---------------------------------------------------------------------------
// Methods seen from Python.

PyObject* meth_close(PyObject* self, const host::Args<"close()">&) { return op_close(reader(self), false); }

PyObject* meth_read(PyObject* self, const host::Args<"read(size, /)">& a) {
    return op_read(reader(self), a[0], false);
}

PyObject* meth_read_byte_line(PyObject* self, const host::Args<"read_byte_line()">&) {
    return op_read_byte_line(reader(self), false);
}

PyObject* meth_readline(PyObject* self, const host::Args<"readline()">&) { return op_readline(reader(self), false); }

PyObject* meth_tell(PyObject* self, const host::Args<"tell()">&) {
    int64_t position;
    if (!op_tell(reader(self), &position, false)) return nullptr;
    return host::integer(position).release();
}

PyObject* meth_read_byte_chunks(PyObject* self, const host::Args<"read_byte_chunks(bs=10485760)">& a) {
    Ref size = a[0] ? Ref::borrow(a[0]) : host::integer(default_buffer_size);
    return size ? new_generator(self, Kind::chunks, size.get()).release() : nullptr;
}

PyObject* meth_read_byte_lines(PyObject* self, const host::Args<"read_byte_lines()">&) {
    return new_generator(self, Kind::byte_lines, Py_None).release();
}

PyObject* reader_iter(PyObject* self) { return new_generator(self, Kind::lines, Py_None).release(); }

PyObject* meth_exit(PyObject* self, const host::Args<"__exit__(exception_type, exception_value, traceback)">&) {
    FileReader* r = reader(self);
    if (!Ref::steal(ops_of(r)->close(r, true))) return nullptr;
    return host::none().release();
}

// ---------------------------------------------------------------------------
// Construction and release.

bool reader_init(PyObject* self, const host::Args<"__init__(source, header='', refresh=0.5, force=False)">& a) {
    Level level;
    if (!level) return false;
    auto& [source, header_arg, refresh, force] = a;
    FileReader* r = reader(self);
    Ref header = Ref::borrow(header_arg ? header_arg : empty_text());
    if (PyUnicode_Check(source)) {
        // A path: opened here, through files.open, so gzip reads decompressed.
        int given = host::truth(header.get());
        if (given < 0) return false;
        if (!given) {
            Ref one = host::tuple(source);
            header = one ? Ref::steal(PyUnicode_Format(QSTR("reading file '%s'"), one.get())) : Ref();
            if (!header) return false;
        }
        Ref file = host::call(host::global(QSTR("files"), QSTR("open")), source, QSTR("rb"));
        if (!file) return false;
        host::set_slot(r->source, std::move(file));
    } else {
        Ref file_type = host::global(QSTR("files"), QSTR("FileType"));
        int is_file = file_type ? PyObject_IsInstance(source, file_type.get()) : -1;
        if (is_file < 0) return false;
        if (!is_file) {
            PyErr_Format(PyExc_TypeError, "FileReader() expected iterable str or file type, but given %s found",
                         Py_TYPE(source)->tp_name);
            return false;
        }
        host::set_slot(r->source, Ref::borrow(source));
    }
    forget_tell(r);
    Ref held = host::slot_or_none(r->source);
    Ref total = host::call(host::global(QSTR("files"), QSTR("rawsize")), held);
    Ref counter = total ? new_counter(header.get(), total.get(), refresh, force) : Ref();
    if (!counter) return false;
    host::set_slot(r->counter, std::move(counter));
    return true;
}

// The release: close through the table, so a subclass's close runs.
bool release_reader(FileReader* r) { return bool(Ref::steal(ops_of(r)->close(r, true))); }

// ---------------------------------------------------------------------------
// Pickling.

PyObject* meth_setstate(PyObject* self, const host::Args<"__setstate__(state, /)">& a) {
    FileReader* r = reader(self);
    if (!apply_wrapper_state(self, r->counter, r->source, a[0])) return nullptr;
    forget_tell(r);
    return host::none().release();
}

PyObject* meth_reduce(PyObject* self, const host::Args<"__reduce__()">&) {
    FileReader* r = reader(self);
    return reduce_wrapper(self, QSTR("__restore_FileReader"), r->counter, r->source);
}

PyObject* restore_reader(PyObject*, const host::Args<"__restore_FileReader(type, checksum, state)">& a) {
    auto& [type, checksum, state] = a;
    return restore_wrapper<ReaderType>(type, checksum, state);
}

PyMethodDef reader_methods[] = {
    host::method<meth_close>(),
    host::method<meth_read>(),
    host::method<meth_read_byte_line>(),
    host::method<meth_readline>(),
    host::method<meth_tell>(),
    host::method<meth_read_byte_chunks>(),
    host::method<meth_read_byte_lines>(),
    host::method<enter_self>(),
    host::method<meth_exit>(),
    host::method<meth_reduce>(),
    host::method<meth_setstate>(),
    host::end_of_methods,
};

}  // namespace

bool ready_reader_types() {
    return ReaderType::ready({
               .name = "qorm.common.progress.FileReader",
               .init = host::init<reader_init>(),
               .methods = reader_methods,
               .table = &file_reader_ops,
               .release = release_reader,
               .iter = reader_iter,
           }) &&
           ready_generator_type<GeneratorType>("qorm.common.progress.FileReader_generator", generator_next);
}

PyTypeObject* reader_type() { return ReaderType::get(); }

Ref new_reader(PyObject* source, PyObject* header) {
    PyTypeObject* type = ReaderType::get();
    Ref self = Ref::steal(type->tp_new(type, nullptr, nullptr));
    if (!self) return {};
    host::Args<"__init__(source, header='', refresh=0.5, force=False)"> args;
    PyObject* argv[] = {source, header};
    if (!args.parse(argv, header ? 2 : 1, nullptr) || !reader_init(self.get(), args)) return {};
    return self;
}

bool decorate_reader_methods() {
    PyTypeObject* type = ReaderType::get();
    const std::pair<const char*, const char*> decorated[] = {{"read_byte_chunks", "buf"}, {"read_byte_lines", "line"}};
    for (const auto& [method, keyword] : decorated) {
        // plainshim.locals(<keyword>=bytes), looked up at each of the two calls.
        Ref decorator = host::call_kw(host::global(QSTR("plainshim"), QSTR("locals")), nullptr,
                                      {{keyword, host::type_object(&PyBytes_Type)}});
        Ref found = Ref::borrow(PyDict_GetItemString(type->tp_dict, method));
        if (!found) PyErr_Format(PyExc_AttributeError, "FileReader has no method %s", method);
        Ref result = found ? host::call(decorator, found) : Ref();
        if (!result || PyDict_SetItemString(type->tp_dict, method, result.get()) < 0) return false;
        PyType_Modified(type);
    }
    return true;
}

PyMethodDef* restore_reader_def() { return host::def<restore_reader>(); }

PyObject* readline_raw(PyObject* r) {
    if (!r || Py_TYPE(r) != ReaderType::get()) {
        PyErr_Format(PyExc_TypeError, "readline_raw() expects a FileReader, got %.200s",
                     r ? Py_TYPE(r)->tp_name : "NULL");
        return nullptr;
    }
    Level level;
    if (!level) return nullptr;
    Read read;
    Line line;
    if (!raw_line(reader(r), &read, false, &line)) return nullptr;
    return line.bytes.release();
}

int bytes_to_str_is_native() { return attributes_intact(); }

}  // namespace qorm::progress
