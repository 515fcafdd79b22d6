// FileReader: reads a path or an open binary file and moves its own
// SpeedCounter with every read.  The total is the raw size of the file and
// the position its raw offset, both from the module's `files`.
//
// Reads, lines and the three generators call each other through the
// table, so a Python subclass's override runs on every path.  Every step
// re-reads the fields: an override, or the source, may close or re-state
// the reader in between.  A reader without a counter (a failed
// construction, an unpickled state, a source whose close failed) reads on
// without counting.
//
// The position: each read sets the counter's position to tell(), which is
// a query of the operating system for a file.  When nothing can tell when
// that query runs (an exact FileReader and SpeedCounter, `files.rawtell`
// and what it uses as bound at import, a plain file of the host as the
// source), the reads leave the position owed and the redraw that is due
// takes it (`position_owed`); so do close() and pickling.
#include "qorm/common/progress/internal.hpp"

namespace qorm::progress {

namespace {

using ReaderType = host::NativeType<FileReader, &FileReader::counter, &FileReader::source>;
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

// The source while the reader is open (held and true), else absent.
host::Maybe open_source(FileReader* r) {
    if (!r->source) return host::absent;
    Ref source = Ref::borrow(r->source);
    int open = host::truth(source.get());
    if (open < 0) return host::failed;
    if (!open) return host::absent;
    return source;
}

// Counting a read: its bytes when asked, then the position, then a redraw
// when one is due.
bool track(FileReader* r, PyObject* data, bool count_bytes) {
    if (!r->counter) return true;
    Ref held = Ref::borrow(r->counter);
    SpeedCounter* c = as_counter(held.get());
    if (count_bytes && !Ref::steal(counter_ops(c)->add(c, uint64_t(PyBytes_GET_SIZE(data)), false, true)))
        return false;
    int deferred = Py_TYPE(r) == reader_type() && Py_TYPE(c) == counter_type() && r->source && rawtell_is_native()
                       ? plain_file(r->source)
                       : 0;
    if (deferred < 0) return false;
    if (deferred) {
        r->position_owed = true;
        return bool(Ref::steal(view_owing(c, r)));
    }
    return settle_position(r, c) && Ref::steal(counter_ops(c)->view(c, false, true));
}

// What the reads left owed is taken before the counter is let go or shown.
bool settle(FileReader* r) {
    if (!r->position_owed) return true;
    if (!r->counter) {
        r->position_owed = false;
        return true;
    }
    Ref held = Ref::borrow(r->counter);
    return settle_position(r, as_counter(held.get()));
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
    host::Maybe source = open_source(r);
    if (source.failed()) return nullptr;
    if (!source) return host::none().release();
    if (!settle(r) || !reset_counter(r->counter)) return nullptr;
    host::clear_slot(r->counter);
    // A failing close keeps the source.
    if (!host::call_method(host::slot_or_none(r->source), QSTR("close"))) return nullptr;
    host::clear_slot(r->source);
    return host::none().release();
}

PyObject* op_read(FileReader* r, PyObject* size, bool dispatch) {
    Level level;
    if (!level) return nullptr;
    if (dispatch) {
        host::Maybe override = host::override_of<meth_read>(obj(r));
        if (override.failed()) return nullptr;
        if (override) return checked_bytes(host::call(override.get(), size)).release();
    }
    host::Maybe source = open_source(r);
    if (source.failed()) return nullptr;
    if (!source) return host::none().release();
    Ref chunk = checked_bytes(host::call_method(source.get(), QSTR("read"), size));
    if (!chunk) return nullptr;
    // A source with nothing to give yet (None) is not counted.
    if (chunk.get() != Py_None && !track(r, chunk.get(), true)) return nullptr;
    return chunk.release();
}

// source.readline(): a plain buffered reader's own method is called
// without looking it up.
Ref source_line(PyObject* source) {
    int own = plain_buffered_reader(source, QSTR("readline"));
    if (own < 0) return {};
    if (own) return host::call(buffered_readline(), source);
    return host::call_method(source, QSTR("readline"));
}

// _read_byte_line: one line of the source, counted in bytes when asked.
PyObject* op_read_line(FileReader* r, bool count_bytes) {
    Level level;
    if (!level) return nullptr;
    host::Maybe source = open_source(r);
    if (source.failed()) return nullptr;
    if (!source) return host::none().release();
    Ref line = checked_bytes(source_line(source.get()));
    if (!line) return nullptr;
    if (line.get() != Py_None && !track(r, line.get(), count_bytes)) return nullptr;
    return line.release();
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

// readline() up to its decoding: a non-empty line counted as one, or None.
Ref raw_line(FileReader* r) {
    Ref line = Ref::steal(ops_of(r)->read_line(r, false));
    if (!line || line.get() == Py_None) return line;
    if (PyBytes_GET_SIZE(line.get()) == 0) return host::none();
    if (r->counter) {
        Ref held = Ref::borrow(r->counter);
        SpeedCounter* c = as_counter(held.get());
        if (!Ref::steal(counter_ops(c)->add(c, 1, false, true))) return {};
    }
    return line;
}

// The line decoded by the module's `bytes_to_str`: compat's converter, or
// whatever replaced it.
Ref decoded(Ref line) {
    if (!line || line.get() == Py_None) return line;
    if (decoding_is_native()) return checked_text(Ref::steal(native_bytes_to_str(line.get())));
    return checked_text(host::call_global(QSTR("bytes_to_str"), line));
}

PyObject* op_readline(FileReader* r, bool dispatch) {
    Level level;
    if (!level) return nullptr;
    if (dispatch) {
        host::Maybe override = host::override_of<meth_readline>(obj(r));
        if (override.failed()) return nullptr;
        if (override) return checked_text(host::call(override.get())).release();
    }
    return decoded(raw_line(r)).release();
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

// One item of the reader, through its table.
Ref next_item(FileReader* r, Kind kind, PyObject* size) {
    switch (kind) {
        case Kind::chunks:
            return Ref::steal(ops_of(r)->read(r, size, true));
        case Kind::byte_lines:
            return Ref::steal(ops_of(r)->read_byte_line(r, true));
        case Kind::lines:
            return Ref::steal(ops_of(r)->readline(r, true));
    }
    return {};
}

bool ends(Kind kind, PyObject* item) {
    if (item == Py_None) return true;
    return kind != Kind::lines && PyBytes_GET_SIZE(item) == 0;
}

PyObject* generator_next(PyObject* self) {
    Generator* g = GeneratorType::cast(self);
    return generator_step(g->run, [g]() -> PyObject* {
        Ref held = Ref::borrow(g->reader);
        FileReader* r = reader(held.get());
        Ref item = next_item(r, g->kind, g->size);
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
    auto& [source, header_arg, refresh, force] = a;
    FileReader* r = reader(self);
    if (!settle(r)) return false;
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
    r->position_owed = false;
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
// Pickling: the owed position is taken first.

PyObject* meth_setstate(PyObject* self, const host::Args<"__setstate__(state, /)">& a) {
    FileReader* r = reader(self);
    if (!settle(r) || !apply_wrapper_state(self, r->counter, r->source, a[0])) return nullptr;
    return host::none().release();
}

PyObject* meth_reduce(PyObject* self, const host::Args<"__reduce__()">&) {
    FileReader* r = reader(self);
    if (!settle(r)) return nullptr;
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

bool settle_position(FileReader* r, SpeedCounter* c) {
    r->position_owed = false;
    int64_t position;
    if (!ops_of(r)->tell(r, &position, true)) return host::drop_ordinary_error();
    // set_position takes no negative position: dropped like its error.
    if (position < 0) return true;
    if (!Ref::steal(counter_ops(c)->set_position(c, uint64_t(position), false, true)))
        return host::drop_ordinary_error();
    return true;
}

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
    return raw_line(reader(r)).release();
}

int bytes_to_str_is_native() { return decoding_is_native(); }

}  // namespace qorm::progress
