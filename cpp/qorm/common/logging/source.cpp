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
    Ref exists = host::call_method(host::global(QSTR("os"), QSTR("path")), QSTR("exists"), path);
    return host::truth(exists);
}

// `with open(path) as f: return f.<method>()`
Ref read_file(PyObject* path, PyObject* method) {
    Ref file = host::call_global(QSTR("open"), path);
    if (!file) return {};
    Ref content = host::call_method(file, method);
    if (!content) {
        host::SavedError pending;
        if (!host::call_method(file, QSTR("close"))) PyErr_Clear();
        return {};
    }
    if (!host::call_method(file, QSTR("close"))) return {};
    return content;
}

// The lines of the whole source that `frame` belongs to, numbered as in
// that source, for code that has no file on disk (an archive, code made at
// run time).  The host's inspection gives the whole module's lines even for
// a frame inside a function.
Ref frame_source_lines(PyObject* frame) {
    Ref found = host::call_method(host::global(QSTR("inspect")), QSTR("findsource"), frame);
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

// cache[path] of the module attribute `cache_name`, read now.  A path that
// the cache does not hold yet gets what `make()` gives first; nothing when
// that is absent (the lookup then fails as the cache's lookup does).
template <class Make>
Ref cached(PyObject* cache_name, PyObject* path, Make make) {
    Ref cache = host::global(cache_name);
    if (!cache) return {};
    int known = PySequence_Contains(cache.get(), path);
    if (known < 0) return {};
    if (!known) {
        host::Maybe made = make();
        if (made.failed() || (made && PyObject_SetItem(cache.get(), path, made.get()) < 0)) return {};
    }
    return Ref::steal(PyObject_GetItem(cache.get(), path));
}

// The source lines of `path`: the file's, else those of the frame's
// source; absent without either.
host::Maybe source_lines(PyObject* path, PyObject* frame) {
    int exists = file_exists(path);
    if (exists < 0) return host::failed;
    if (exists) return read_file(path, QSTR("readlines"));
    if (!is_none(frame)) return frame_source_lines(frame);
    return host::absent;
}

// The line, absent when `lineno` lies outside the file's lines.
host::Maybe cached_line(PyObject* path, uint32_t lineno, PyObject* frame) {
    Ref lines = cached(QSTR("_cached_lines"), path, [&] { return source_lines(path, frame); });
    if (!lines) return host::failed;
    Py_ssize_t count = PyObject_Size(lines.get());
    if (count < 0) return host::failed;
    if (lineno < 1 || static_cast<Py_ssize_t>(lineno) > count) return host::absent;
    return Ref::steal(PySequence_GetItem(lines.get(), static_cast<Py_ssize_t>(lineno) - 1));
}

// The sort key of call nodes, as a callable for list.sort.
PyObject* call_key_method(PyObject*, const host::Args<"_get_call_key(call, /)">& a) { return get_call_key(a[0]); }

Ref call_key_function() {
    static host::ImmortalRef<> fn;
    if (!fn && !fn.keep(Ref::steal(PyCFunction_NewEx(host::def<call_key_method>(), nullptr, nullptr)))) return {};
    return Ref::borrow(fn.get());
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
    host::SignalCheck signals(1024);
    host::Iteration iteration(it);
    while (Ref node = iteration.next()) {
        if (!signals.tick()) return {};
        int is_call = PyObject_IsInstance(node.get(), call_type.get());
        if (is_call < 0) return {};
        if (is_call && PyList_Append(calls.get(), node.get()) < 0) return {};
    }
    if (iteration.failed()) return {};

    Ref key = call_key_function();
    if (!key || !host::call_kw(host::getattr(calls, QSTR("sort")), nullptr, {{"key", key.get()}})) return {};
    return calls;
}

// Where a call starts relative to `line`: -1 before it, 0 on it, 1 after
// it, or -2 with an exception set.  The comparisons are the host's
// `start == line`, then `start > line`.
int compare_start(PyObject* call, PyObject* line) {
    Ref start = host::getattr(call, QSTR("lineno"));
    if (!start) return -2;
    int same = PyObject_RichCompareBool(start.get(), line, Py_EQ);
    if (same != 0) return same < 0 ? -2 : 0;
    int after = PyObject_RichCompareBool(start.get(), line, Py_GT);
    if (after < 0) return -2;
    return after ? 1 : -1;
}

// The call chosen for `lineno` in the file's calls sorted by where they
// start: the first call that starts on the line; else, when a call starts
// after the line, the one before that call, if any; else none (absent).
//
// On the list the cache holds, a binary search finds the first call that
// does not start before the line: the same call as a walk from the front,
// which stops there too, at a cost of O(log n) reads of `lineno`.  Any
// other sequence or iterable is walked.
host::Maybe choose_call(PyObject* calls, uint32_t lineno) {
    Ref line = Ref::steal(PyLong_FromUnsignedLong(lineno));
    if (!line) return host::failed;
    if (PyList_CheckExact(calls)) {
        // The list may change while `lineno` is read: each step holds its
        // item and bounds itself by the current length.
        Py_ssize_t low = 0, high = PyList_GET_SIZE(calls);
        while (low < high) {
            Py_ssize_t mid = low + (high - low) / 2;
            if (mid >= PyList_GET_SIZE(calls)) {
                high = PyList_GET_SIZE(calls);
                continue;
            }
            Ref call = Ref::borrow(PyList_GET_ITEM(calls, mid));
            int where = compare_start(call.get(), line.get());
            if (where == -2) return host::failed;
            if (where < 0) {
                low = mid + 1;
            } else {
                high = mid;
            }
        }
        if (low >= PyList_GET_SIZE(calls)) return host::absent;
        Ref found = Ref::borrow(PyList_GET_ITEM(calls, low));
        int where = compare_start(found.get(), line.get());
        if (where == -2) return host::failed;
        if (where == 0) return found;
        // None before the first call (nor any left, should reading change
        // the list).
        if (where < 0 || low == 0 || low > PyList_GET_SIZE(calls)) return host::absent;
        return Ref::borrow(PyList_GET_ITEM(calls, low - 1));
    }

    Ref it = Ref::steal(PyObject_GetIter(calls));
    if (!it) return host::failed;
    Ref previous;
    host::SignalCheck signals(1024);
    host::Iteration iteration(it);
    while (Ref call = iteration.next()) {
        if (!signals.tick()) return host::failed;
        int where = compare_start(call.get(), line.get());
        if (where == -2) return host::failed;
        if (where == 0) return call;
        if (where > 0) return previous ? host::Maybe(previous) : host::absent;  // none before the first call
        previous = call;
    }
    if (iteration.failed()) return host::failed;
    return host::absent;
}

// The character position that a column offset in UTF-8 bytes stands for;
// -1 with the exception of a signal handler that ended the count.
Py_ssize_t char_position(PyObject* line, Py_ssize_t byte_offset) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(line);
    int kind = PyUnicode_KIND(line);
    const void* data = PyUnicode_DATA(line);
    Py_ssize_t bytes = 0, pos = 0;
    host::SignalCheck signals(size_t(1) << 16);
    while (pos < length) {
        if (!signals.tick()) return -1;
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
    Ref start = lines ? host::getattr(call, QSTR("lineno")) : Ref();
    Ref feeder = start ? host::call_global(QSTR("_get_feeder"), lines, start) : Ref();
    if (!feeder) return {};
    // _get_feeder is a module attribute and may give back any object.
    if (!PyIter_Check(feeder.get())) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator", Py_TYPE(feeder.get())->tp_name);
        return {};
    }
    host::Maybe first = host::next(feeder.get());
    if (!first) {
        if (!first.failed()) PyErr_SetNone(PyExc_StopIteration);
        return {};
    }
    if (!PyUnicode_Check(first.get())) {
        host::raise_expected("str", first.get());
        return {};
    }
    Ref column = host::getattr(call, QSTR("col_offset"));
    if (!column) return {};
    Py_ssize_t byte_offset = PyNumber_AsSsize_t(column.get(), PyExc_OverflowError);
    if (byte_offset == -1 && PyErr_Occurred()) return {};
    Py_ssize_t pos = char_position(first.get(), byte_offset);
    if (pos < 0) return {};
    Ref text = Ref::steal(PyUnicode_Substring(first.get(), pos, PyUnicode_GET_LENGTH(first.get())));
    if (!text) return {};

    Ref scanned = Ref::steal(parse_args(text.get(), feeder.get(), 0, 0));
    if (!scanned) return {};
    return Ref::steal(PySequence_GetItem(scanned.get(), 0));
}

// ---------------------------------------------------------------------------
// _get_feeder(lines, lineno): lines[lineno - 1], lines[lineno], ... up to
// the last line, with the bounds taken at the first step, behaving as the
// generator it stands for: its step cannot be re-entered, and a
// StopIteration raised in its body ends it with RuntimeError.

struct Feeder {
    PyObject_HEAD
    PyObject* lines;   // null once finished
    PyObject* lineno;
    Py_ssize_t next;
    Py_ssize_t end;
    bool started;
    bool running;
};

using FeederType = host::NativeType<Feeder, &Feeder::lines, &Feeder::lineno>;

void feeder_finish(Feeder* f) {
    host::clear_slot(f->lines);
    host::clear_slot(f->lineno);
}

// ValueError "generator already executing" for a call from inside a step.
bool not_running(Feeder* f) {
    if (!f->running) return true;
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    return false;
}

// A StopIteration leaving the body of a generator becomes RuntimeError
// "generator raised StopIteration", caused by it.
void stop_iteration_to_runtime_error() {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return;
    host::Caught stop;
    PyErr_SetString(PyExc_RuntimeError, "generator raised StopIteration");
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    PyException_SetCause(value, Ref::borrow(stop.value()).release());
    PyErr_Restore(type, value, tb);
    stop.chain();
}

// The body of one step: the next line, or null (without an exception at
// the end).
PyObject* feeder_step(Feeder* f) {
    if (!f->started) {
        f->started = true;
        Ref one = host::integer(1);
        Ref first = one ? Ref::steal(PyNumber_Subtract(f->lineno, one.get())) : Ref();
        Ref index = first ? Ref::steal(PyNumber_Index(first.get())) : Ref();
        if (!index) return nullptr;
        // A start beyond the machine width yields nothing, or fails at its
        // first item when it lies below any sequence's start.
        int overflow = 0;
        Py_ssize_t start = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
        if (overflow) start = overflow > 0 ? PY_SSIZE_T_MAX : PY_SSIZE_T_MIN;
        if (start == -1 && PyErr_Occurred()) return nullptr;
        Py_ssize_t end = PyObject_Size(f->lines);
        if (end < 0) return nullptr;
        f->next = start;
        f->end = end;
    }
    if (f->next >= f->end) return nullptr;
    Ref lines = Ref::borrow(f->lines);  // the slot may change while Python code runs
    Ref n = Ref::steal(PyLong_FromSsize_t(f->next++));
    return n ? PyObject_GetItem(lines.get(), n.get()) : nullptr;
}

PyObject* feeder_next(PyObject* self) {
    Feeder* f = FeederType::cast(self);
    if (!not_running(f)) return nullptr;
    if (!f->lines) return nullptr;
    f->running = true;
    PyObject* line = feeder_step(f);
    f->running = false;
    if (!line) {
        feeder_finish(f);
        stop_iteration_to_runtime_error();
    }
    return line;
}

// The rest of the generator protocol.  The feeder's body has no handler, so
// whatever is thrown into it ends it and propagates, and closing it just
// ends it.

PyObject* feeder_send(PyObject* self, const host::Args<"send(value, /)">& a) {
    Feeder* f = FeederType::cast(self);
    if (!not_running(f)) return nullptr;
    if (f->lines && !f->started && a[0] != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
        return nullptr;
    }
    PyObject* line = feeder_next(self);
    if (!line && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return line;
}

// throw(type[, value[, traceback]])
PyObject* feeder_throw(PyObject* self, PyObject* args) {
    Feeder* f = FeederType::cast(self);
    PyObject* type;
    PyObject* value = Py_None;
    PyObject* tb = Py_None;
    if (!PyArg_UnpackTuple(args, "throw", 1, 3, &type, &value, &tb)) return nullptr;
#if PY_VERSION_HEX >= 0x030C0000
    if (PyTuple_GET_SIZE(args) > 1 &&
        PyErr_WarnEx(PyExc_DeprecationWarning,
                     "the (type, exc, tb) signature of throw() is deprecated, use the single-arg signature instead.",
                     1) < 0)
        return nullptr;
#endif
    if (!not_running(f)) return nullptr;
    // Thrown into the body, not into a finished generator (nor, from 3.12,
    // into one not started, which the host ends before its body runs).
    bool inside = f->lines != nullptr;
#if PY_VERSION_HEX >= 0x030C0000
    inside = inside && f->started;
#endif
    feeder_finish(f);
    if (tb != Py_None && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    if (PyExceptionInstance_Check(type)) {
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        PyErr_SetObject(host::type_object(Py_TYPE(type)), type);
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
    if (inside) stop_iteration_to_runtime_error();
    return nullptr;
}

PyObject* feeder_close(PyObject* self, const host::Args<"close()">&) {
    Feeder* f = FeederType::cast(self);
    if (!not_running(f)) return nullptr;
    feeder_finish(f);
    return host::none().release();
}

PyMethodDef feeder_methods[] = {
    host::method<feeder_send>(),
    {"throw", feeder_throw, METH_VARARGS, nullptr},
    host::method<feeder_close>(),
    host::end_of_methods,
};

PyObject* get_feeder(PyObject*, const host::Args<"_get_feeder(lines, lineno)">& a) {
    PyObject* self = FeederType::get()->tp_alloc(FeederType::get(), 0);
    if (!self) return nullptr;
    Feeder* f = FeederType::cast(self);
    f->lines = Ref::borrow(a[0]).release();
    f->lineno = Ref::borrow(a[1]).release();
    return self;
}

}  // namespace

bool bind_get_feeder(PyObject* m) {
    return FeederType::ready({
               .name = "qorm.common.logging.feeder",
               .subclassable = false,
               .instantiable = false,
               .methods = feeder_methods,
               .iter = PyObject_SelfIter,
               .iternext = feeder_next,
           }) &&
           host::add_function<get_feeder>(m);
}

// ---------------------------------------------------------------------------
// The native operations.

PyObject* get_cached_line(PyObject* path, uint32_t lineno, PyObject* default_, PyObject* frame) {
    if (!path) path = Py_None;
    host::Maybe line = cached_line(path, lineno, frame);
    // An ordinary failure gives the default too; KeyboardInterrupt,
    // SystemExit and MemoryError propagate.
    if (line.failed() && !host::drop_ordinary_error()) return nullptr;
    if (line.failed()) return Ref::borrow(default_ ? default_ : Py_None).release();
    return line.or_else(default_).release();
}

PyObject* get_cached_calls(PyObject* path, uint32_t lineno, PyObject* default_, PyObject* frame) {
    if (!path) path = Py_None;
    Ref calls = cached(QSTR("_cached_calls"), path, [&] { return host::Maybe(parse_calls(path, frame)); });
    if (!calls) return nullptr;
    return choose_call(calls.get(), lineno).or_else(default_).release();
}

PyObject* get_call_key(PyObject* call) {
    if (!call) call = Py_None;
    Ref lineno = host::getattr(call, QSTR("lineno"));
    Ref column = lineno ? host::getattr(call, QSTR("col_offset")) : Ref();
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
    if (!caught.log_on(host::global(QSTR("logger")))) return nullptr;
    return Ref::borrow(default_ ? default_ : Py_None).release();
}

}  // namespace qorm::logging
