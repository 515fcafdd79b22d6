// qorm.common.environ: the process-wide stack of environment-variable layers.
//
// Every StackHolder puts one mapping on `env_stack` when it is initialised;
// `get_env` searches those mappings newest first, then the process
// environment.  A holder that affects the system also writes what it sets
// into os.environ and keeps a back log of what it replaced, so that
// `clear()` (on leaving a `with` block and at release) can put it back.
#include "qorm/common/environ.hpp"

using host::Ref;
using qorm::environ::StackHolder;
using qorm::environ::StackHolderOps;

namespace {

constexpr long layout_tag = 0x3b35c7c;

using HolderType = host::NativeType<StackHolder, &StackHolder::env_layer, &StackHolder::back_log>;
extern StackHolderOps stack_holder_ops;

StackHolder* holder(PyObject* o) { return HolderType::cast(o); }
PyObject* obj(StackHolder* h) { return reinterpret_cast<PyObject*>(h); }
// The instance's table; the type's own once a release has emptied it.
StackHolderOps* ops_of(StackHolder* self) { return host::table_of(obj(self), &stack_holder_ops); }

// ---------------------------------------------------------------------------
// Traces.
//
// Every trace goes through the module's `_safe_debug_print`, which calls
// `logger.debug(msg)` and drops an Exception.  Each operation that traces
// decides once, before its first trace, how its traces go (`Tracer`):
// - while no trace or profile function is set (it would see the calls of
//   `debug`), `_safe_debug_print` and `logger` are still the module's own
//   objects of import and the logger's `debug` and `isEnabledFor` are the
//   host's Logger methods, the operation holds that logger and asks it, per
//   trace, what its `debug` would ask: isEnabledFor(DEBUG).  A trace it
//   would drop is neither made nor sent; one it would emit goes to the
//   logger's `debug`, an Exception dropped as `_safe_debug_print` drops it;
// - otherwise every trace is made and sent through the module's
//   `_safe_debug_print`, looked up when the trace is sent.

struct TracePath {
    host::Pinned module_attrs;           // _safe_debug_print and logger as bound at import
    host::ImmortalRef<> debug;           // the host's Logger.debug
    host::ImmortalRef<> is_enabled_for;  // the host's Logger.isEnabledFor
};
TracePath own;

bool remember_trace_path(PyObject* m) {
    Ref logger_class = host::global(QSTR("logging"), QSTR("Logger"));
    if (!logger_class) return false;
    if (!PyType_Check(logger_class.get())) return true;  // no host logger class: every trace is sent
    auto* type = reinterpret_cast<PyTypeObject*>(logger_class.get());
    PyObject* debug = host::type_lookup(type, QSTR("debug"));
    PyObject* is_enabled_for = host::type_lookup(type, QSTR("isEnabledFor"));
    if (!debug || !is_enabled_for || !PyFunction_Check(debug)) return true;
    own.debug.keep(Ref::borrow(debug));
    own.is_enabled_for.keep(Ref::borrow(is_enabled_for));
    return own.module_attrs.pin(m, "_safe_debug_print") && own.module_attrs.pin(m, "logger");
}

class Tracer {
public:
    // Takes the decision; false only with an error that must not be
    // dropped (KeyboardInterrupt, MemoryError ...).
    bool decide() {
        if (!own.debug || host::tracing() || !own.module_attrs.intact()) return true;
        Ref logger = Ref::borrow(own.module_attrs.value(host::module(), "logger"));
        host::Method debug;
        if (!debug.find(logger.get(), QSTR("debug")) || !enabled_for_.find(logger.get(), QSTR("isEnabledFor")))
            return host::drop_ordinary_error();  // the trace goes the way Python code would take it
        if (!debug.is(own.debug.get()) || !enabled_for_.is(own.is_enabled_for.get())) return true;
        // `debug` asks isEnabledFor(DEBUG), DEBUG as its own module holds it.
        host::Maybe level = host::dict_item(PyFunction_GET_GLOBALS(own.debug.get()), QSTR("DEBUG"));
        if (!level) return !level.failed() || host::drop_ordinary_error();
        level_ = level.take();
        debug_ = std::move(debug);
        logger_ = std::move(logger);
        return true;
    }

    // Sends the trace that `message()` makes; false (with the exception
    // set) only when the trace cannot be sent at all.
    template <class Message>
    bool operator()(Message message) {
        if (!logger_) {
            Ref text = message();
            return text && host::call_global(QSTR("_safe_debug_print"), text);
        }
        int on = host::truth(enabled_for_.call(level_));
        if (on < 0) return host::drop_ordinary_error();  // as _safe_debug_print drops it
        if (!on) return true;
        Ref text = message();
        if (!text) return false;
        if (!debug_.call(text)) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
            PyErr_Clear();
        }
        return true;
    }
    bool operator()(const char* message) {
        return (*this)([message] { return host::str(message); });
    }

private:
    Ref logger_;  // set: the host's Logger methods run on it, natively asked
    Ref level_;
    host::Method debug_, enabled_for_;
};

// One trace through a Tracer of its own.
bool trace(const char* message) {
    Tracer tracer;
    return tracer.decide() && tracer(message);
}

// ---------------------------------------------------------------------------
// The process environment: os.environ as the module attribute `os` holds
// it, used through its mapping methods.  It is read once per operation, and
// once per record put back (clear and unset, through environ_for_restore).

Ref process_environ() { return host::global(QSTR("os"), QSTR("environ")); }

// os.environ[key] when `key in os.environ`, absent when not.
host::Maybe find_variable(const Ref& env, PyObject* key) {
    int held = PySequence_Contains(env.get(), key);
    if (held <= 0) return held < 0 ? host::Maybe(host::failed) : host::Maybe(host::absent);
    return Ref::steal(PyObject_GetItem(env.get(), key));
}

// The host's messages for an operation on a missing mapping or back log.
void raise_no_attribute(const char* attr) {
    PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%s'", attr);
}

// logger.exception(e) for the pending Exception, logged with its traceback.
bool log_exception() {
    host::Caught caught;
    return caught.log_on(host::global(QSTR("logger")));
}

// os.environ for putting a record back while `os` is still there and the
// environment is not empty (at shutdown either may be gone); empty with
// `*usable` 0 when there is nothing to do, -1 when it failed.
Ref environ_for_restore(int* usable) {
    Ref os = host::global(QSTR("os"));
    *usable = os ? host::truth(os.get()) : -1;
    if (*usable <= 0) return {};
    Ref env = host::getattr(os, QSTR("environ"));
    *usable = env ? host::truth(env.get()) : -1;
    return *usable > 0 ? env : Ref();
}

// Puts one record back into the process environment.  Putting an old value
// back lets a failure propagate; removing an added variable logs an
// Exception and goes on.
bool restore_record(Tracer& trace, PyObject* rec) {
    if (!qorm::environ::check_back_log_record(rec)) return false;
    PyObject* name = PyTuple_GET_ITEM(rec, 0);
    PyObject* old_val = PyTuple_GET_ITEM(rec, 2);
    int existed = host::truth(PyTuple_GET_ITEM(rec, 1));
    if (existed < 0) return false;

    int usable;
    if (existed) {
        if (!trace([&] { return Ref::steal(PyUnicode_FromFormat("record back %S='%S' to env", name, old_val)); }))
            return false;
        Ref env = environ_for_restore(&usable);
        return usable <= 0 ? usable == 0 : PyObject_SetItem(env.get(), name, old_val) == 0;
    }

    if (!trace([&] { return Ref::steal(PyUnicode_FromFormat("unset key from env: %S", name)); })) return false;
    Ref env = environ_for_restore(&usable);
    if (usable == 0 || (usable > 0 && host::call_method(env, QSTR("pop"), name))) return true;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    return log_exception();
}

// Whether the process environment holds what `rec` put back: the old value,
// or no variable of the name.  Also when there is nothing to put back into
// (restore_record then leaves it alone).  1, 0, or -1 with an exception set.
int environ_holds(PyObject* rec) {
    PyObject* name = PyTuple_GET_ITEM(rec, 0);
    int existed = host::truth(PyTuple_GET_ITEM(rec, 1));
    int usable;
    Ref env = existed < 0 ? Ref() : environ_for_restore(&usable);
    if (existed < 0 || usable < 0) return -1;
    if (usable == 0) return 1;
    host::Maybe value = find_variable(env, name);
    if (value.failed()) return -1;
    if (!existed) return !value.present();
    return value ? PyObject_RichCompareBool(value.get(), PyTuple_GET_ITEM(rec, 2), Py_EQ) : 0;
}

// ---------------------------------------------------------------------------
// Table dispatch.  An instance of a class defined in Python code has the
// operation looked up by name, so that an override runs; the native method
// found unchanged runs natively (host::override_of).

// Results of `get` are str or None.
PyObject* checked_text(Ref value) {
    if (!value) return nullptr;
    if (value.get() != Py_None && !PyUnicode_CheckExact(value.get())) {
        host::raise_expected("unicode", value.get());
        return nullptr;
    }
    return value.release();
}

// ---------------------------------------------------------------------------
// The four operations.

PyObject* meth_clear(PyObject* self, const host::Args<"clear()">&);
PyObject* meth_get(PyObject* self, const host::Args<"get(key, default='')">& a);
PyObject* meth_set(PyObject* self, const host::Args<"set(key, value)">& a);
PyObject* meth_unset(PyObject* self, const host::Args<"unset(key, /)">& a);

PyObject* op_clear(StackHolder* self, bool dispatch) {
    host::CallLevel guard;
    if (!guard) return nullptr;
    if (dispatch) {
        host::Maybe override = host::override_of<meth_clear>(obj(self));
        if (override.failed()) return nullptr;
        if (override) return host::call(override.get()).release();
    }
    // Newest first, on a copy made before the walk.  Each record's trace
    // lets a pending signal's handler run (its message is made, or the
    // logger is asked in Python code).
    if (self->back_log && PyList_GET_SIZE(self->back_log) > 0) {
        Ref records = Ref::steal(PyList_GetSlice(self->back_log, 0, PyList_GET_SIZE(self->back_log)));
        if (!records) return nullptr;
        Tracer trace;
        if (!trace.decide()) return nullptr;
        for (Py_ssize_t i = PyList_GET_SIZE(records.get()) - 1; i >= 0; --i) {
            if (!restore_record(trace, PyList_GET_ITEM(records.get(), i))) return nullptr;
        }
    }
    // Both emptied in place: the mapping stays this holder's entry on env_stack.
    if (!self->env_layer) {
        raise_no_attribute("clear");
        return nullptr;
    }
    Ref layer = Ref::borrow(self->env_layer);
    PyDict_Clear(layer.get());
    if (!self->back_log) {
        raise_no_attribute("clear");
        return nullptr;
    }
    Ref log = Ref::borrow(self->back_log);
    if (PyList_SetSlice(log.get(), 0, PyList_GET_SIZE(log.get()), nullptr) < 0) return nullptr;
    return host::none().release();
}

PyObject* op_get(StackHolder* self, PyObject* key, bool dispatch, PyObject* deflt) {
    host::CallLevel guard;
    if (!guard) return nullptr;
    if (dispatch) {
        host::Maybe override = host::override_of<meth_get>(obj(self));
        if (override.failed()) return nullptr;
        if (override)
            return checked_text(deflt ? host::call(override.get(), key, deflt) : host::call(override.get(), key));
    }
    if (!self->env_layer) {
        raise_no_attribute("get");
        return nullptr;
    }
    Ref layer = Ref::borrow(self->env_layer);
    host::Maybe found = host::dict_item(layer.get(), key);
    if (found) return checked_text(found.take());
    if (found.failed()) return nullptr;
    return checked_text(deflt ? Ref::borrow(deflt) : Ref::steal(PyUnicode_FromString("")));
}

PyObject* op_set(StackHolder* self, PyObject* key, PyObject* value, bool dispatch) {
    host::CallLevel guard;
    if (!guard) return nullptr;
    if (dispatch) {
        host::Maybe override = host::override_of<meth_set>(obj(self));
        if (override.failed()) return nullptr;
        if (override) return host::call(override.get(), key, value).release();
    }
    if (self->affect_system) {
        Tracer trace;
        if (!trace.decide() ||
            !trace([&] { return Ref::steal(PyUnicode_FromFormat("setting %S='%S' in env", key, value)); }))
            return nullptr;
        Ref env = process_environ();
        if (!env) return nullptr;
        host::Maybe found = find_variable(env, key);
        if (found.failed()) return nullptr;
        bool existed = found.present();
        Ref old_val = existed ? found.or_else(nullptr) : host::str("");
        if (!old_val) return nullptr;
        Ref record = host::tuple(key, host::boolean(existed), old_val);
        if (!record) return nullptr;
        if (!self->back_log) {
            raise_no_attribute("append");
            return nullptr;
        }
        if (PyList_Append(self->back_log, record.get()) < 0) return nullptr;
        if (PyObject_SetItem(env.get(), key, value) < 0) return nullptr;
    }
    if (!self->env_layer) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object does not support item assignment");
        return nullptr;
    }
    Ref layer = Ref::borrow(self->env_layer);
    if (PyDict_SetItem(layer.get(), key, value) < 0) return nullptr;
    return host::none().release();
}

PyObject* op_unset(StackHolder* self, PyObject* key, bool dispatch) {
    host::CallLevel guard;
    if (!guard) return nullptr;
    if (dispatch) {
        host::Maybe override = host::override_of<meth_unset>(obj(self));
        if (override.failed()) return nullptr;
        if (override) return host::call(override.get(), key).release();
    }
    if (!self->back_log) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
        return nullptr;
    }
    // The oldest record of `key` holds the state from before this holder
    // first changed it.
    Ref records = Ref::steal(PyList_GetSlice(self->back_log, 0, PyList_GET_SIZE(self->back_log)));
    if (!records) return nullptr;
    host::SignalCheck signals(1024);
    Ref first;
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(records.get()); i < n; ++i) {
        if (!signals.tick()) return nullptr;
        PyObject* rec = PyList_GET_ITEM(records.get(), i);
        if (!qorm::environ::check_back_log_record(rec)) return nullptr;
        int same = PyObject_RichCompareBool(PyTuple_GET_ITEM(rec, 0), key, Py_EQ);
        if (same < 0) return nullptr;
        if (same) {
            first = Ref::borrow(rec);
            break;
        }
    }
    // Once `first` is put back in os.environ, the exception of a signal's
    // handler waits until the back log and the layer agree with it; a later
    // failure gives way to that exception.
    host::FirstError interrupt;
    auto fail = [&interrupt]() -> PyObject* {
        interrupt.keep();
        interrupt.raise();
        return nullptr;
    };
    if (first) {
        Tracer trace;
        if (!trace.decide() || !restore_record(trace, first.get())) {
            // A failure to put an old value back leaves everything as it was.
            if (host::ordinary_error()) return nullptr;
            // A handler's exception raised by the Python code of os.environ
            // may come after the variable was put back: then it waits as
            // above.  Else the records and the layer's value stay, as
            // os.environ still has the holder's value; so too when a second
            // exception leaves that untold.
            interrupt.keep();
            int restored = environ_holds(first.get());
            if (restored <= 0) return fail();
        }
        if (!self->back_log) {
            PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
            return fail();
        }
        Ref log = Ref::borrow(self->back_log);
        Ref current = Ref::steal(PyList_GetSlice(log.get(), 0, PyList_GET_SIZE(log.get())));
        Ref kept = Ref::steal(PyList_New(0));
        if (!current || !kept) return fail();
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(current.get()); i < n; ++i) {
            if (!signals.tick()) interrupt.keep();
            PyObject* rec = PyList_GET_ITEM(current.get(), i);
            if (!qorm::environ::check_back_log_record(rec)) return fail();
            int same = PyObject_RichCompareBool(PyTuple_GET_ITEM(rec, 0), key, Py_EQ);
            if (same < 0) return fail();
            if (!same && PyList_Append(kept.get(), rec) < 0) return fail();
        }
        if (PyList_SetSlice(log.get(), 0, PyList_GET_SIZE(log.get()), kept.get()) < 0) return fail();
    }
    if (!self->env_layer) {
        PyErr_SetString(PyExc_TypeError, "argument of type 'NoneType' is not iterable");
        return fail();
    }
    Ref layer = Ref::borrow(self->env_layer);
    int held = PyDict_Contains(layer.get(), key);
    if (held < 0) return fail();
    if (held && PyDict_DelItem(layer.get(), key) < 0) return fail();
    if (!interrupt.raise()) return nullptr;
    return host::none().release();
}

StackHolderOps stack_holder_ops = {op_clear, op_get, op_set, op_unset};

// ---------------------------------------------------------------------------
// Methods visible from Python.  get/set/clear/unset run the base behaviour
// whatever the class of the instance.

bool text_arg(PyObject* o, const char* name) { return host::arg_exact(o, &PyUnicode_Type, name); }

PyObject* meth_get(PyObject* self, const host::Args<"get(key, default='')">& a) {
    if (!text_arg(a[0], "key") || (a[1] && !text_arg(a[1], "default"))) return nullptr;
    return op_get(holder(self), a[0], false, a[1]);
}

PyObject* meth_set(PyObject* self, const host::Args<"set(key, value)">& a) {
    if (!text_arg(a[0], "key") || !text_arg(a[1], "value")) return nullptr;
    return op_set(holder(self), a[0], a[1], false);
}

PyObject* meth_clear(PyObject* self, const host::Args<"clear()">&) { return op_clear(holder(self), false); }

PyObject* meth_unset(PyObject* self, const host::Args<"unset(key, /)">& a) {
    if (!text_arg(a[0], "key")) return nullptr;
    return op_unset(holder(self), a[0], false);
}

PyObject* meth_enter(PyObject* self, const host::Args<"__enter__()">&) {
    host::CallLevel guard;
    if (!guard) return nullptr;
    if (!host::call_method(host::global(QSTR("logger")), QSTR("debug"), QSTR("entering environ stack")))
        return nullptr;
    return Ref::borrow(self).release();
}

PyObject* meth_exit(PyObject* self, const host::Args<"__exit__(exception_type, exception_value, traceback)">&) {
    host::CallLevel guard;
    if (!guard) return nullptr;
    if (!trace("exiting from environ stack")) return nullptr;
    Ref cleared = Ref::steal(ops_of(holder(self))->clear(holder(self), true));
    if (!cleared) return nullptr;
    return host::none().release();
}

// ---------------------------------------------------------------------------
// Pickling.  The state is (affect_system, back_log, env_layer, level), plus
// the attribute dictionary of a Python-level subclass.

bool apply_state(StackHolder* self, PyObject* state) {
    return qorm::environ::apply_holder_state(self, state) && host::state_dict(obj(self), state, 4);
}

PyObject* meth_setstate(PyObject* self, const host::Args<"__setstate__(state, /)">& a) {
    host::CallLevel guard;
    if (!guard) return nullptr;
    if (!apply_state(holder(self), a[0])) return nullptr;
    return host::none().release();
}

PyObject* meth_reduce(PyObject* self, const host::Args<"__reduce__()">&) {
    StackHolder* h = holder(self);
    Ref state = host::tuple(host::boolean(h->affect_system), host::slot_or_none(h->back_log),
                            host::slot_or_none(h->env_layer), host::integer(h->level));
    return host::reduce_fields(self, host::global(QSTR("__restore_StackHolder")), layout_tag, std::move(state),
                               h->back_log || h->env_layer);
}

PyObject* restore_stack_holder(PyObject*, const host::Args<"__restore_StackHolder(type, checksum, state)">& a) {
    host::CallLevel guard;
    if (!guard) return nullptr;
    auto& [type, checksum, state] = a;
    // Only a StackHolder layout may have its fields written.
    Ref result = host::new_for_restore(
        type, checksum, layout_tag,
        "Incompatible checksums (%lld vs 0x3b35c7c = (affect_system, back_log, env_layer, level))", HolderType::get());
    if (!result) return nullptr;
    if (state != Py_None && !apply_state(holder(result.get()), state)) return nullptr;
    return result.release();
}

// ---------------------------------------------------------------------------
// The type's slots.

PyObject* get_affect_system(PyObject* self, void*) { return host::boolean(holder(self)->affect_system).release(); }
PyObject* get_level(PyObject* self, void*) { return host::integer(holder(self)->level).release(); }

bool holder_init(PyObject* self, const host::Args<"__init__(affect_system=True)">& a) {
    host::CallLevel guard;
    if (!guard) return false;
    PyObject* flag = a.or_(0, Py_True);
    StackHolder* h = holder(self);

    if (!trace("initializing environ stack")) return false;
    Ref layer = Ref::steal(PyDict_New());
    if (!layer) return false;
    host::set_slot(h->env_layer, layer);
    if (!host::call_method(host::global(QSTR("env_stack")), QSTR("append"), layer)) return false;
    Ref log = Ref::steal(PyList_New(0));
    if (!log) return false;
    host::set_slot(h->back_log, log);
    int affect = host::truth(flag);
    if (affect < 0) return false;
    h->affect_system = affect;
    Ref stack = host::global(QSTR("env_stack"));
    if (!stack) return false;
    Py_ssize_t depth = PyObject_Size(stack.get());
    if (depth < 0) return false;
    if (depth > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return false;
    }
    h->level = static_cast<int32_t>(depth);
    return true;
}

// The release: trace, then `clear` through the table.
bool release_holder(StackHolder* self) {
    return trace("deallocating environ stack") && Ref::steal(ops_of(self)->clear(self, true));
}

// ---------------------------------------------------------------------------
// Definitions.

constexpr const char* class_doc =
    "Class to manage layer on the stack of environment variables\n"
    "\n"
    "    Returns:\n"
    "        [type] -- [description]\n"
    "    ";

PyMethodDef holder_methods[] = {
    host::method<meth_clear>(),
    host::method<meth_get,
                 "Get configuration\n"
                 "\n"
                 "        Arguments:\n"
                 "            key {[str]} -- name of variable\n"
                 "            default {[str]} -- default variable\n"
                 "\n"
                 "        Returns:\n"
                 "            [str] -- configured value\n"
                 "        ">(),
    host::method<meth_set,
                 "Set new configuration\n"
                 "\n"
                 "        Arguments:\n"
                 "            key {[str]} -- name of variable\n"
                 "            value {[str]} -- value of variable (must be string)\n"
                 "        ">(),
    host::method<meth_unset>(),
    host::method<meth_enter>(),
    host::method<meth_exit>(),
    host::method<meth_reduce>(),
    host::method<meth_setstate>(),
    host::end_of_methods,
};

PyGetSetDef holder_getset[] = {
    {"affect_system", get_affect_system, nullptr, nullptr, nullptr},
    {"level", get_level, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

bool ready_type() {
    return HolderType::ready({
        .name = "qorm.common.environ.StackHolder",
        .doc = class_doc,
        .init = host::init<holder_init>(),
        .methods = holder_methods,
        .getset = holder_getset,
        .table = &stack_holder_ops,
        .release = release_holder,
    });
}

// ---------------------------------------------------------------------------
// Module functions.

// logger.debug(msg), swallowing every Exception.
PyObject* safe_debug_print(PyObject*, const host::Args<"_safe_debug_print(msg, /)">& a) {
    host::CallLevel guard;
    if (!guard) return nullptr;
    if (!host::call_method(host::global(QSTR("logger")), QSTR("debug"), a[0])) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
        PyErr_Clear();
    }
    return host::none().release();
}

PyObject* get_env(PyObject*, const host::Args<"get_env(key, default=None, system=True)">& a) {
    host::CallLevel guard;
    if (!guard) return nullptr;
    auto& [key, deflt, system_arg] = a;

    // Newest layer first, on a copy taken now.
    Ref stack = host::global(QSTR("env_stack"));
    Ref layers = stack ? Ref::steal(PySequence_List(stack.get())) : Ref();
    if (!layers || PyList_Reverse(layers.get()) < 0) return nullptr;
    host::SignalCheck signals(1024);  // the stack only grows
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(layers.get()); i < n; ++i) {
        if (!signals.tick()) return nullptr;
        PyObject* layer = PyList_GET_ITEM(layers.get(), i);
        int held = PySequence_Contains(layer, key);
        if (held < 0) return nullptr;
        if (held) return PyObject_GetItem(layer, key);
    }

    int system = system_arg ? host::truth(system_arg) : 1;
    if (system < 0) return nullptr;
    if (system) {
        Ref env = process_environ();
        if (!env) return nullptr;
        host::Maybe found = find_variable(env, key);
        if (found.failed()) return nullptr;
        if (found) return found.or_else(nullptr).release();
    }
    return host::slot_or_none(deflt).release();
}

// The default class is StackHolder as it stood when the module was set up.
PyObject* push(PyObject*, const host::Args<"push(Class=StackHolder, **args)">& a) {
    host::CallLevel guard;
    if (!guard) return nullptr;
    Ref env = host::call(a.or_(0, HolderType::object()));
    if (!env) return nullptr;
    if (const Ref& variables = a.rest()) {
        Ref items = Ref::steal(PyDict_Items(variables.get()));
        if (!items) return nullptr;
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.get()); i < n; ++i) {
            PyObject* item = PyList_GET_ITEM(items.get(), i);
            Ref text = Ref::steal(PyObject_Str(PyTuple_GET_ITEM(item, 1)));
            if (!text || !host::call_method(env, QSTR("set"), PyTuple_GET_ITEM(item, 0), text)) return nullptr;
        }
    }
    return env.release();
}

bool exec_module(PyObject* m) {
    if (!host::bind_import(m, "os", "os")) return false;
    Ref logging = host::import_from("qorm.backends", "scrivo");
    if (!host::bind(m, "logging", logging)) return false;
    if (!host::bind_from(m, "plainshim", "qorm.backends", "plainshim")) return false;
    if (!host::bind(m, "logger", host::call_method(logging, QSTR("getLogger"), QSTR(QORM_MODULE_NAME)))) return false;
    if (!host::bind(m, "env_stack", Ref::steal(PyList_New(0)))) return false;

    return host::add_function<safe_debug_print, get_env>(m) && ready_type() &&
           host::bind(m, "StackHolder", Ref::borrow(HolderType::object())) &&
           host::add_function<push, restore_stack_holder>(m) && remember_trace_path(m);
}

}  // namespace

QORM_MODULE(environ, "this module provides globally shared stack of environment", exec_module)
