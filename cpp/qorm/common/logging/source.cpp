// Caller-source recovery: the source text of the arguments of the call that
// a stack entry points at.  Every file's lines and call nodes are cached for
// the life of the process in the module attributes `_cached_lines` and
// `_cached_calls`, read at each use.
#include "qorm/common/logging/source.hpp"

using host::Ref;

namespace qorm::logging {

namespace {

// ---------------------------------------------------------------------------
// Reading sources.

// os.path.exists(path): 1, 0, or -1 with an exception set.
int file_exists(PyObject* path) {
    Ref os = host::global(QSTR("os"));
    Ref os_path = os ? host::getattr(os.get(), QSTR("path")) : Ref();
    Ref exists = os_path ? host::call_method(os_path.get(), QSTR("exists"), Ref::borrow(path)) : Ref();
    return exists ? host::truth(exists.get()) : -1;
}

// `with open(path) as f: return f.<method>()`
Ref read_file(PyObject* path, PyObject* method) {
    Ref open = host::global(QSTR("open"));
    Ref file = open ? host::call(open.get(), Ref::borrow(path)) : Ref();
    if (!file) return {};
    Ref content = host::call_method(file.get(), method);
    if (!content) {
        host::SavedError pending;
        Ref closed = host::call_method(file.get(), QSTR("close"));
        if (!closed) PyErr_Clear();
        return {};
    }
    Ref closed = host::call_method(file.get(), QSTR("close"));
    if (!closed) return {};
    return content;
}

// The lines of the whole source that `frame` belongs to, numbered as in
// that source, for code that has no file on disk (an archive, code made at
// run time).  The host's inspection gives the whole module's lines even for
// a frame inside a function.
Ref frame_source_lines(PyObject* frame) {
    Ref inspect = host::global(QSTR("inspect"));
    Ref found = inspect ? host::call_method(inspect.get(), QSTR("findsource"), Ref::borrow(frame)) : Ref();
    Ref lines = found ? Ref::steal(PySequence_GetItem(found.get(), 0)) : Ref();
    // A copy: the host's line cache keeps the list it hands out.
    return lines ? Ref::steal(PySequence_List(lines.get())) : Ref();
}

Ref frame_source_text(PyObject* frame) {
    Ref lines = frame_source_lines(frame);
    Ref empty = host::str("");
    if (!lines || !empty) return {};
    return Ref::steal(PyUnicode_Join(empty.get(), lines.get()));
}

bool is_none(PyObject* o) { return !o || o == Py_None; }

// Null without an exception: no line.
Ref cached_line(PyObject* path, uint32_t lineno, PyObject* frame) {
    Ref cache = host::global(QSTR("_cached_lines"));
    if (!cache) return {};
    int known = PySequence_Contains(cache.get(), path);
    if (known < 0) return {};
    if (!known) {
        Ref lines;
        int exists = file_exists(path);
        if (exists < 0) return {};
        if (exists) {
            lines = read_file(path, QSTR("readlines"));
            if (!lines) return {};
        } else if (!is_none(frame)) {
            lines = frame_source_lines(frame);
            if (!lines) return {};
        }
        if (lines && PyObject_SetItem(cache.get(), path, lines.get()) < 0) return {};
    }
    Ref lines = Ref::steal(PyObject_GetItem(cache.get(), path));
    if (!lines) return {};
    Py_ssize_t count = PyObject_Size(lines.get());
    if (count < 0) return {};
    if (lineno < 1 || static_cast<Py_ssize_t>(lineno) > count) return {};
    return Ref::steal(PySequence_GetItem(lines.get(), static_cast<Py_ssize_t>(lineno) - 1));
}

// The sort key of call nodes, as a callable for list.sort.
PyObject* call_key_method(PyObject*, PyObject* call) { return get_call_key(call); }
PyMethodDef call_key_def = host::def_o("_get_call_key", call_key_method);

Ref call_key_function() {
    static PyObject* fn = nullptr;  // strong, for the life of the process
    if (!fn) fn = PyCFunction_NewEx(&call_key_def, nullptr, nullptr);
    return Ref::borrow(fn);
}

// Every call node of the source, sorted by where it starts.  The walk is
// breadth-first and the sort stable, so an enclosing call comes before a
// call that starts at the same place inside it.
Ref parse_calls(PyObject* path, PyObject* frame) {
    // Without a file and without a frame there is no source: reading the
    // path then fails with the host's own error.
    int exists = file_exists(path);
    if (exists < 0) return {};
    Ref source = exists || is_none(frame) ? read_file(path, QSTR("read")) : frame_source_text(frame);
    if (!source) return {};

    Ref ast = host::global(QSTR("ast"));
    if (!ast) return {};
    Ref tree = host::call_method(ast.get(), QSTR("parse"), source);
    Ref nodes = tree ? host::call_method(ast.get(), QSTR("walk"), tree) : Ref();
    Ref call_type = nodes ? host::getattr(ast.get(), QSTR("Call")) : Ref();
    Ref it = call_type ? Ref::steal(PyObject_GetIter(nodes.get())) : Ref();
    Ref calls = it ? Ref::steal(PyList_New(0)) : Ref();
    if (!calls) return {};
    while (Ref node = Ref::steal(PyIter_Next(it.get()))) {
        int is_call = PyObject_IsInstance(node.get(), call_type.get());
        if (is_call < 0) return {};
        if (is_call && PyList_Append(calls.get(), node.get()) < 0) return {};
    }
    if (PyErr_Occurred()) return {};

    Ref key = call_key_function();
    Ref sort = key ? host::getattr(calls.get(), QSTR("sort")) : Ref();
    if (!sort || !host::call_kw(sort.get(), nullptr, {{"key", key.get()}})) return {};
    return calls;
}

// Null without an exception: no call chosen.
Ref choose_call(PyObject* calls, uint32_t lineno) {
    Ref line = Ref::steal(PyLong_FromUnsignedLong(lineno));
    Ref it = line ? Ref::steal(PyObject_GetIter(calls)) : Ref();
    if (!it) return {};
    Ref previous;
    while (Ref call = Ref::steal(PyIter_Next(it.get()))) {
        Ref start = host::getattr(call.get(), QSTR("lineno"));
        if (!start) return {};
        int same = PyObject_RichCompareBool(start.get(), line.get(), Py_EQ);
        if (same < 0) return {};
        if (same) return call;
        int after = PyObject_RichCompareBool(start.get(), line.get(), Py_GT);
        if (after < 0) return {};
        if (after) return previous;  // null for the first call
        previous = call;
    }
    return {};
}

// The character position that a column offset in UTF-8 bytes stands for.
Py_ssize_t char_position(PyObject* line, Py_ssize_t byte_offset) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(line);
    int kind = PyUnicode_KIND(line);
    const void* data = PyUnicode_DATA(line);
    Py_ssize_t bytes = 0, pos = 0;
    while (pos < length) {
        Py_UCS4 c = PyUnicode_READ(kind, data, pos);
        Py_ssize_t width = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        if (bytes + width > byte_offset) break;
        bytes += width;
        ++pos;
    }
    return pos;
}

Ref seek_args_unguarded(PyObject* path, uint32_t lineno, PyObject* default_, PyObject* frame) {
    Ref call = Ref::steal(get_cached_calls(path, lineno, default_, frame));
    if (!call) return {};
    Ref ignored = Ref::steal(get_cached_line(path, lineno, default_, frame));
    if (!ignored) return {};

    Ref cache = host::global(QSTR("_cached_lines"));
    Ref lines = cache ? Ref::steal(PyObject_GetItem(cache.get(), path)) : Ref();
    Ref start = lines ? host::getattr(call.get(), QSTR("lineno")) : Ref();
    Ref make_feeder = start ? host::global(QSTR("_get_feeder")) : Ref();
    Ref feeder = make_feeder ? host::call(make_feeder.get(), lines, start) : Ref();
    if (!feeder) return {};
    // _get_feeder is a module attribute and may give back any object.
    if (!PyIter_Check(feeder.get())) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator", Py_TYPE(feeder.get())->tp_name);
        return {};
    }
    Ref first = Ref::steal(PyIter_Next(feeder.get()));
    if (!first) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
        return {};
    }
    if (!PyUnicode_Check(first.get())) {
        host::raise_expected("str", first.get());
        return {};
    }
    Ref column = host::getattr(call.get(), QSTR("col_offset"));
    if (!column) return {};
    Py_ssize_t byte_offset = PyNumber_AsSsize_t(column.get(), PyExc_OverflowError);
    if (byte_offset == -1 && PyErr_Occurred()) return {};
    Py_ssize_t pos = char_position(first.get(), byte_offset);
    Ref text = Ref::steal(PyUnicode_Substring(first.get(), pos, PyUnicode_GET_LENGTH(first.get())));
    if (!text) return {};

    Ref scanned = Ref::steal(parse_args(text.get(), feeder.get(), 0, 0));
    if (!scanned) return {};
    return Ref::steal(PySequence_GetItem(scanned.get(), 0));
}

// ---------------------------------------------------------------------------
// _get_feeder(lines, lineno): lines[lineno - 1], lines[lineno], ... up to
// the last line, with the bounds taken at the first step as a generator
// would.

struct Feeder {
    PyObject_HEAD
    PyObject* lines;
    PyObject* lineno;
    Py_ssize_t next;
    Py_ssize_t end;
    int started;
};

PyTypeObject feeder_type{};

void feeder_finish(Feeder* f) {
    host::clear_slot(f->lines);
    host::clear_slot(f->lineno);
}

PyObject* feeder_next(PyObject* self) {
    auto* f = reinterpret_cast<Feeder*>(self);
    if (!f->lines) return nullptr;
    if (!f->started) {
        f->started = 1;
        Ref one = host::integer(1);
        Ref first = one ? Ref::steal(PyNumber_Subtract(f->lineno, one.get())) : Ref();
        Ref index = first ? Ref::steal(PyNumber_Index(first.get())) : Ref();
        // A start beyond the machine width yields nothing, or fails at its
        // first item when it lies below any sequence's start.
        int overflow = 0;
        Py_ssize_t start = index ? PyLong_AsLongLongAndOverflow(index.get(), &overflow) : -1;
        if (overflow) start = overflow > 0 ? PY_SSIZE_T_MAX : PY_SSIZE_T_MIN;
        Py_ssize_t end = (index && !(start == -1 && PyErr_Occurred())) ? PyObject_Size(f->lines) : -1;
        if (PyErr_Occurred()) {
            feeder_finish(f);
            return nullptr;
        }
        f->next = start;
        f->end = end;
    }
    if (f->next >= f->end) {
        feeder_finish(f);
        return nullptr;
    }
    Ref lines = Ref::borrow(f->lines);  // the slot may change while Python code runs
    Ref n = Ref::steal(PyLong_FromSsize_t(f->next++));
    Ref line = n ? Ref::steal(PyObject_GetItem(lines.get(), n.get())) : Ref();
    if (!line) feeder_finish(f);
    return line.release();
}

// The rest of the generator protocol.  The feeder's body has no handler, so
// whatever is thrown into it ends it and propagates, and closing it just
// ends it.

// send(value)
PyObject* feeder_send(PyObject* self, PyObject* value) {
    auto* f = reinterpret_cast<Feeder*>(self);
    if (f->lines && !f->started && value != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
        return nullptr;
    }
    PyObject* line = feeder_next(self);
    if (!line && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return line;
}

// throw(type[, value[, traceback]])
PyObject* feeder_throw(PyObject* self, PyObject* args) {
    PyObject* type;
    PyObject* value = Py_None;
    PyObject* tb = Py_None;
    if (!PyArg_UnpackTuple(args, "throw", 1, 3, &type, &value, &tb)) return nullptr;
    feeder_finish(reinterpret_cast<Feeder*>(self));
    if (tb != Py_None && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    if (PyExceptionInstance_Check(type)) {
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(type)), type);
    } else if (PyExceptionClass_Check(type)) {
        PyErr_SetObject(type, value);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(type)->tp_name);
        return nullptr;
    }
    if (tb != Py_None) {
        PyObject *t, *v, *old_tb;
        PyErr_Fetch(&t, &v, &old_tb);
        PyErr_NormalizeException(&t, &v, &old_tb);
        Ref replaced = Ref::steal(old_tb);
        PyErr_Restore(t, v, Ref::borrow(tb).release());
    }
    return nullptr;
}

// close()
PyObject* feeder_close(PyObject* self, PyObject*) {
    feeder_finish(reinterpret_cast<Feeder*>(self));
    return host::none().release();
}

PyMethodDef feeder_methods[] = {
    host::def_o("send", feeder_send),
    {"throw", feeder_throw, METH_VARARGS, nullptr},
    host::def_noargs("close", feeder_close),
    host::def_end,
};

int feeder_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<Feeder*>(self);
    Py_VISIT(f->lines);
    Py_VISIT(f->lineno);
    return 0;
}

int feeder_clear(PyObject* self) {
    feeder_finish(reinterpret_cast<Feeder*>(self));
    return 0;
}

void feeder_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    feeder_finish(reinterpret_cast<Feeder*>(self));
    PyObject_GC_Del(self);
}

PyTypeObject* ready_feeder_type() {
    if (feeder_type.tp_flags & Py_TPFLAGS_READY) return &feeder_type;
    host::prepare_type(feeder_type, "qorm.common.logging.feeder", sizeof(Feeder));
    feeder_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    feeder_type.tp_iter = PyObject_SelfIter;
    feeder_type.tp_iternext = feeder_next;
    feeder_type.tp_methods = feeder_methods;
    feeder_type.tp_traverse = feeder_traverse;
    feeder_type.tp_clear = feeder_clear;
    feeder_type.tp_dealloc = feeder_dealloc;
    if (PyType_Ready(&feeder_type) < 0) return nullptr;
    return &feeder_type;
}

PyObject* get_feeder(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr host::Sig sig{"_get_feeder", 2, {"lines", "lineno"}};
    PyObject* a[2];
    if (!host::parse(sig, args, nargs, kwnames, a)) return nullptr;
    PyTypeObject* type = ready_feeder_type();
    if (!type) return nullptr;
    auto* f = PyObject_GC_New(Feeder, type);
    if (!f) return nullptr;
    f->lines = Ref::borrow(a[0]).release();
    f->lineno = Ref::borrow(a[1]).release();
    f->next = f->end = 0;
    f->started = 0;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return reinterpret_cast<PyObject*>(f);
}

}  // namespace

PyMethodDef get_feeder_def = host::def_fastkw("_get_feeder", get_feeder);

// ---------------------------------------------------------------------------
// The native operations.

PyObject* get_cached_line(PyObject* path, uint32_t lineno, PyObject* default_, PyObject* frame) {
    if (!path) path = Py_None;
    Ref line = cached_line(path, lineno, frame);
    if (line) return line.release();
    // Whatever went wrong, the answer is the default.
    PyErr_Clear();
    return Ref::borrow(default_ ? default_ : Py_None).release();
}

PyObject* get_cached_calls(PyObject* path, uint32_t lineno, PyObject* default_, PyObject* frame) {
    if (!path) path = Py_None;
    Ref cache = host::global(QSTR("_cached_calls"));
    if (!cache) return nullptr;
    int known = PySequence_Contains(cache.get(), path);
    if (known < 0) return nullptr;
    if (!known) {
        Ref calls = parse_calls(path, frame);
        if (!calls || PyObject_SetItem(cache.get(), path, calls.get()) < 0) return nullptr;
    }
    Ref calls = Ref::steal(PyObject_GetItem(cache.get(), path));
    if (!calls) return nullptr;
    Ref chosen = choose_call(calls.get(), lineno);
    if (chosen) return chosen.release();
    if (PyErr_Occurred()) return nullptr;
    return Ref::borrow(default_ ? default_ : Py_None).release();
}

PyObject* get_call_key(PyObject* call) {
    if (!call) call = Py_None;
    Ref lineno = host::getattr(call, QSTR("lineno"));
    Ref column = lineno ? host::getattr(call, QSTR("col_offset")) : Ref();
    if (!column) return nullptr;
    return host::tuple(lineno, column).release();
}

PyObject* seek_args(PyObject* path, uint32_t lineno, PyObject* default_, PyObject* frame) {
    if (!path) path = Py_None;
    Ref args = seek_args_unguarded(path, lineno, default_, frame);
    if (args) return args.release();
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    // Logged with its traceback on the module's logger; the caller gets the
    // default.
    host::Caught caught;
    Ref logger = host::global(QSTR("logger"));
    if (!logger || !caught.log(logger.get())) {
        caught.chain();
        return nullptr;
    }
    return Ref::borrow(default_ ? default_ : Py_None).release();
}

}  // namespace qorm::logging
