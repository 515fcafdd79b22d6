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

#if PY_VERSION_HEX < 0x030900A4
#define Py_SET_REFCNT(o, n) (Py_REFCNT(o) = (n))
#endif

namespace {

constexpr long layout_tag = 0x3b35c7c;
constexpr const char* release_where = "qorm.common.environ.StackHolder.__dealloc__";

PyTypeObject StackHolderType{};
extern StackHolderOps stack_holder_ops;

StackHolder* holder(PyObject* o) { return reinterpret_cast<StackHolder*>(o); }
PyObject* obj(StackHolder* h) { return reinterpret_cast<PyObject*>(h); }

// ---------------------------------------------------------------------------
// Small steps shared by the operations.

// Sends one trace through the module's `_safe_debug_print`; false (with the
// exception set) only when that function itself cannot be called.
bool trace(Ref message) {
    if (!message) return false;
    Ref print = host::global(QSTR("_safe_debug_print"));
    return print && host::call(print.get(), message);
}

// The module's `os.environ`, looked up now.
Ref process_environ() {
    Ref os = host::global(QSTR("os"));
    return os ? host::getattr(os.get(), QSTR("environ")) : Ref();
}

// The host's messages for an operation on a missing mapping or back log.
void raise_no_attribute(const char* attr) {
    PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%s'", attr);
}

// A back-log record is (name: str, existed: bool, old_val: str).  Records
// can come from a pickled state, so they are checked before use.
// logger.exception(e) for the pending Exception, logged with its traceback.
bool log_exception() {
    host::Caught caught;
    Ref logger = host::global(QSTR("logger"));
    if (logger && caught.log(logger.get())) return true;
    caught.chain();
    return false;
}

// Puts one record back into the process environment.  Putting an old value
// back lets a failure propagate; removing an added variable logs an
// Exception and goes on.
bool restore_record(PyObject* rec) {
    if (!qorm::environ::check_back_log_record(rec)) return false;
    PyObject* name = PyTuple_GET_ITEM(rec, 0);
    PyObject* old_val = PyTuple_GET_ITEM(rec, 2);
    int existed = host::truth(PyTuple_GET_ITEM(rec, 1));
    if (existed < 0) return false;

    if (existed) {
        if (!trace(Ref::steal(PyUnicode_FromFormat("record back %S='%S' to env", name, old_val)))) return false;
        Ref os = host::global(QSTR("os"));
        if (!os) return false;
        int os_ok = host::truth(os.get());
        if (os_ok < 0) return false;
        if (!os_ok) return true;
        Ref env = host::getattr(os.get(), QSTR("environ"));
        if (!env) return false;
        int nonempty = host::truth(env.get());
        if (nonempty < 0) return false;
        return !nonempty || PyObject_SetItem(env.get(), name, old_val) == 0;
    }

    if (!trace(Ref::steal(PyUnicode_FromFormat("unset key from env: %S", name)))) return false;
    bool done = [&] {
        Ref os = host::global(QSTR("os"));
        if (!os) return false;
        int os_ok = host::truth(os.get());
        if (os_ok <= 0) return os_ok == 0;
        Ref env = host::getattr(os.get(), QSTR("environ"));
        if (!env) return false;
        int nonempty = host::truth(env.get());
        if (nonempty <= 0) return nonempty == 0;
        return bool(host::call_method(env.get(), QSTR("pop"), Ref::borrow(name)));
    }();
    if (done) return true;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    return log_exception();
}

// ---------------------------------------------------------------------------
// Table dispatch.  An instance of a class defined in Python code has the
// operation looked up by name, so that an override runs; the native method
// found unchanged runs natively.

enum class Found { native, override_, error };

Found find_override(StackHolder* self, PyObject* name, PyCFunction native_method, Ref* out) {
    if (!(Py_TYPE(self)->tp_flags & Py_TPFLAGS_HEAPTYPE)) return Found::native;
    Ref meth = host::getattr(obj(self), name);
    if (!meth) return Found::error;
    if (PyCFunction_Check(meth.get()) && PyCFunction_GET_SELF(meth.get()) == obj(self) &&
        PyCFunction_GET_FUNCTION(meth.get()) == native_method)
        return Found::native;
    *out = std::move(meth);
    return Found::override_;
}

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

PyObject* meth_clear(PyObject* self, PyObject*);
PyObject* meth_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* meth_set(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* meth_unset(PyObject* self, PyObject* key);

template <class F>
PyCFunction as_cfunction(F* fn) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

PyObject* op_clear(StackHolder* self, bool dispatch) {
    if (dispatch) {
        Ref meth;
        switch (find_override(self, QSTR("clear"), as_cfunction(meth_clear), &meth)) {
            case Found::error: return nullptr;
            case Found::override_: return host::call(meth.get()).release();
            case Found::native: break;
        }
    }
    // Newest first, on a copy made before the walk.
    if (self->back_log && PyList_GET_SIZE(self->back_log) > 0) {
        Ref records = Ref::steal(PyList_GetSlice(self->back_log, 0, PyList_GET_SIZE(self->back_log)));
        if (!records) return nullptr;
        for (Py_ssize_t i = PyList_GET_SIZE(records.get()) - 1; i >= 0; --i) {
            if (!restore_record(PyList_GET_ITEM(records.get(), i))) return nullptr;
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
    if (dispatch) {
        Ref meth;
        switch (find_override(self, QSTR("get"), as_cfunction(meth_get), &meth)) {
            case Found::error: return nullptr;
            case Found::override_:
                return checked_text(deflt ? host::call(meth.get(), Ref::borrow(key), Ref::borrow(deflt))
                                          : host::call(meth.get(), Ref::borrow(key)));
            case Found::native: break;
        }
    }
    if (!self->env_layer) {
        raise_no_attribute("get");
        return nullptr;
    }
    Ref layer = Ref::borrow(self->env_layer);
    PyObject* found = PyDict_GetItemWithError(layer.get(), key);
    if (found) return checked_text(Ref::borrow(found));
    if (PyErr_Occurred()) return nullptr;
    return checked_text(deflt ? Ref::borrow(deflt) : Ref::steal(PyUnicode_FromString("")));
}

PyObject* op_set(StackHolder* self, PyObject* key, PyObject* value, bool dispatch) {
    if (dispatch) {
        Ref meth;
        switch (find_override(self, QSTR("set"), as_cfunction(meth_set), &meth)) {
            case Found::error: return nullptr;
            case Found::override_: return host::call(meth.get(), Ref::borrow(key), Ref::borrow(value)).release();
            case Found::native: break;
        }
    }
    if (self->affect_system) {
        if (!trace(Ref::steal(PyUnicode_FromFormat("setting %S='%S' in env", key, value)))) return nullptr;
        Ref env = process_environ();
        if (!env) return nullptr;
        int existed = PySequence_Contains(env.get(), key);
        if (existed < 0) return nullptr;
        Ref old_val = existed ? Ref::steal(PyObject_GetItem(env.get(), key)) : host::str("");
        if (!old_val) return nullptr;
        Ref record = host::tuple(Ref::borrow(key), host::boolean(existed), old_val);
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
    if (dispatch) {
        Ref meth;
        switch (find_override(self, QSTR("unset"), as_cfunction(meth_unset), &meth)) {
            case Found::error: return nullptr;
            case Found::override_: return host::call(meth.get(), Ref::borrow(key)).release();
            case Found::native: break;
        }
    }
    if (!self->back_log) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
        return nullptr;
    }
    // The oldest record of `key` holds the state from before this holder
    // first changed it.
    Ref records = Ref::steal(PyList_GetSlice(self->back_log, 0, PyList_GET_SIZE(self->back_log)));
    if (!records) return nullptr;
    Ref first;
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(records.get()); i < n; ++i) {
        PyObject* rec = PyList_GET_ITEM(records.get(), i);
        if (!qorm::environ::check_back_log_record(rec)) return nullptr;
        int same = PyObject_RichCompareBool(PyTuple_GET_ITEM(rec, 0), key, Py_EQ);
        if (same < 0) return nullptr;
        if (same) {
            first = Ref::borrow(rec);
            break;
        }
    }
    if (first) {
        if (!restore_record(first.get())) return nullptr;
        if (!self->back_log) {
            PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
            return nullptr;
        }
        Ref log = Ref::borrow(self->back_log);
        Ref current = Ref::steal(PyList_GetSlice(log.get(), 0, PyList_GET_SIZE(log.get())));
        Ref kept = Ref::steal(PyList_New(0));
        if (!current || !kept) return nullptr;
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(current.get()); i < n; ++i) {
            PyObject* rec = PyList_GET_ITEM(current.get(), i);
            if (!qorm::environ::check_back_log_record(rec)) return nullptr;
            int same = PyObject_RichCompareBool(PyTuple_GET_ITEM(rec, 0), key, Py_EQ);
            if (same < 0) return nullptr;
            if (!same && PyList_Append(kept.get(), rec) < 0) return nullptr;
        }
        if (PyList_SetSlice(log.get(), 0, PyList_GET_SIZE(log.get()), kept.get()) < 0) return nullptr;
    }
    if (!self->env_layer) {
        PyErr_SetString(PyExc_TypeError, "argument of type 'NoneType' is not iterable");
        return nullptr;
    }
    Ref layer = Ref::borrow(self->env_layer);
    int held = PyDict_Contains(layer.get(), key);
    if (held < 0) return nullptr;
    if (held && PyDict_DelItem(layer.get(), key) < 0) return nullptr;
    return host::none().release();
}

StackHolderOps stack_holder_ops = {op_clear, op_get, op_set, op_unset};

StackHolderOps* ops_of(StackHolder* self) { return self->ops ? self->ops : &stack_holder_ops; }

// ---------------------------------------------------------------------------
// Methods visible from Python.  get/set/clear/unset run the base behaviour
// whatever the class of the instance.

bool text_arg(PyObject* o, const char* name) { return host::arg_exact(o, &PyUnicode_Type, name); }

PyObject* meth_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr host::Sig sig{"get", 1, {"key", "default"}};
    PyObject* a[2];
    if (!host::parse(sig, args, nargs, kwnames, a)) return nullptr;
    if (!text_arg(a[0], "key") || (a[1] && !text_arg(a[1], "default"))) return nullptr;
    return op_get(holder(self), a[0], false, a[1]);
}

PyObject* meth_set(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr host::Sig sig{"set", 2, {"key", "value"}};
    PyObject* a[2];
    if (!host::parse(sig, args, nargs, kwnames, a)) return nullptr;
    if (!text_arg(a[0], "key") || !text_arg(a[1], "value")) return nullptr;
    return op_set(holder(self), a[0], a[1], false);
}

PyObject* meth_clear(PyObject* self, PyObject*) { return op_clear(holder(self), false); }

PyObject* meth_unset(PyObject* self, PyObject* key) {
    if (!text_arg(key, "key")) return nullptr;
    return op_unset(holder(self), key, false);
}

PyObject* meth_enter(PyObject* self, PyObject*) {
    Ref logger = host::global(QSTR("logger"));
    if (!logger || !host::call_method(logger.get(), QSTR("debug"), host::str("entering environ stack")))
        return nullptr;
    return Ref::borrow(self).release();
}

PyObject* meth_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr host::Sig sig{"__exit__", 3, {"exception_type", "exception_value", "traceback"}};
    PyObject* a[3];
    if (!host::parse(sig, args, nargs, kwnames, a)) return nullptr;
    if (!trace(host::str("exiting from environ stack"))) return nullptr;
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

PyObject* meth_setstate(PyObject* self, PyObject* state) {
    if (!apply_state(holder(self), state)) return nullptr;
    return host::none().release();
}

PyObject* meth_reduce(PyObject* self, PyObject*) {
    StackHolder* h = holder(self);
    Ref restore = host::global(QSTR("__restore_StackHolder"));
    if (!restore) return nullptr;
    Ref state = host::tuple(host::boolean(h->affect_system), host::slot_or_none(h->back_log),
                            host::slot_or_none(h->env_layer), host::integer(h->level));
    if (!state) return nullptr;
    return host::reduce_fields(self, restore.get(), layout_tag, std::move(state), h->back_log || h->env_layer);
}

// __restore_StackHolder(type, checksum, state)
PyObject* restore_stack_holder(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr host::Sig sig{"__restore_StackHolder", 3, {"type", "checksum", "state"}};
    PyObject* a[3];
    if (!host::parse(sig, args, nargs, kwnames, a)) return nullptr;
    // Only a StackHolder layout may have its fields written.
    Ref result = host::new_for_restore(
        a[0], a[1], layout_tag,
        "Incompatible checksums (%lld vs 0x3b35c7c = (affect_system, back_log, env_layer, level))", &StackHolderType);
    if (!result) return nullptr;
    if (a[2] != Py_None && !apply_state(holder(result.get()), a[2])) return nullptr;
    return result.release();
}

// ---------------------------------------------------------------------------
// The type's slots.

PyObject* get_affect_system(PyObject* self, void*) { return host::boolean(holder(self)->affect_system).release(); }
PyObject* get_level(PyObject* self, void*) { return host::integer(holder(self)->level).release(); }

PyObject* holder_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    holder(self)->ops = &stack_holder_ops;
    return self;
}

int holder_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr host::Sig sig{"__init__", 0, {"affect_system"}};
    PyObject* a[1];
    if (!host::parse(sig, args, kwargs, a)) return -1;
    Ref flag = Ref::borrow(a[0] ? a[0] : Py_True);
    StackHolder* h = holder(self);

    if (!trace(host::str("initializing environ stack"))) return -1;
    Ref layer = Ref::steal(PyDict_New());
    if (!layer) return -1;
    host::set_slot(h->env_layer, layer);
    Ref stack = host::global(QSTR("env_stack"));
    if (!stack || !host::call_method(stack.get(), QSTR("append"), layer)) return -1;
    Ref log = Ref::steal(PyList_New(0));
    if (!log) return -1;
    host::set_slot(h->back_log, log);
    int affect = host::truth(flag.get());
    if (affect < 0) return -1;
    h->affect_system = affect;
    stack = host::global(QSTR("env_stack"));
    if (!stack) return -1;
    Py_ssize_t depth = PyObject_Size(stack.get());
    if (depth < 0) return -1;
    if (depth > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return -1;
    }
    h->level = static_cast<int32_t>(depth);
    return 0;
}

// The release steps: trace, then `clear` through the table.  A failure is
// reported as ignored; an exception pending on entry survives.
void release(PyObject* self) {
    host::SavedError saved;
    if (!trace(host::str("deallocating environ stack")) || !Ref::steal(ops_of(holder(self))->clear(holder(self), true)))
        host::report_ignored(release_where);
}

// Runs before the collector breaks a cycle, so the holder still has its
// fields (and a Python subclass its attributes) when it restores.
void holder_finalize(PyObject* self) { release(self); }

int holder_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(holder(self)->env_layer);
    Py_VISIT(holder(self)->back_log);
    return 0;
}

void clear_fields(PyObject* self) {
    host::clear_slot(holder(self)->env_layer);
    host::clear_slot(holder(self)->back_log);
}

// The collector breaks a cycle here.  A subtype whose own finaliser (a
// Python __del__) replaced StackHolder's has not been released yet: release
// it now, while its fields still hold what to restore, and mark it done by
// dropping its table pointer, so that its dealloc does not release it again.
int holder_clear(PyObject* self) {
    if (Py_TYPE(self)->tp_finalize != holder_finalize && holder(self)->ops) {
        release(self);
        holder(self)->ops = nullptr;
    }
    clear_fields(self);
    return 0;
}

void holder_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    if (type->tp_finalize == holder_finalize) {
        if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    } else if (holder(self)->ops && (!type->tp_finalize || (type->tp_flags & Py_TPFLAGS_HEAPTYPE))) {
        // A subtype without this finaliser (a Python __del__, or a native
        // subtype that did not inherit the slot), not yet released by the
        // collector: release here, with the holder alive for the duration.
        Py_SET_REFCNT(self, 1);
        release(self);
        if (Py_REFCNT(self) != 1) {
            // Kept alive by the release: leave it to its new owner.  The
            // subtype's dealloc drops a reference to a heap type next.
            Py_SET_REFCNT(self, Py_REFCNT(self) - 1);
            if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) Py_INCREF(type);
            return;
        }
        Py_SET_REFCNT(self, 0);
    }
    PyObject_GC_UnTrack(self);
    clear_fields(self);
    type->tp_free(self);
}

// ---------------------------------------------------------------------------
// Definitions.

constexpr const char* class_doc =
    "Class to manage layer on the stack of environment variables\n"
    "\n"
    "    Returns:\n"
    "        [type] -- [description]\n"
    "    ";

constexpr const char* get_doc =
    "Get configuration\n"
    "\n"
    "        Arguments:\n"
    "            key {[str]} -- name of variable\n"
    "            default {[str]} -- default variable\n"
    "\n"
    "        Returns:\n"
    "            [str] -- configured value\n"
    "        ";

constexpr const char* set_doc =
    "Set new configuration\n"
    "\n"
    "        Arguments:\n"
    "            key {[str]} -- name of variable\n"
    "            value {[str]} -- value of variable (must be string)\n"
    "        ";

PyMethodDef holder_methods[] = {
    host::def_noargs("clear", meth_clear),
    host::def_fastkw("get", meth_get, get_doc),
    host::def_fastkw("set", meth_set, set_doc),
    host::def_o("unset", meth_unset),
    host::def_noargs("__enter__", meth_enter),
    host::def_fastkw("__exit__", meth_exit),
    host::def_noargs("__reduce__", meth_reduce),
    host::def_o("__setstate__", meth_setstate),
    host::def_end,
};

PyGetSetDef holder_getset[] = {
    {"affect_system", get_affect_system, nullptr, nullptr, nullptr},
    {"level", get_level, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

bool ready_type() {
    host::prepare_type(StackHolderType, "qorm.common.environ.StackHolder", sizeof(StackHolder));
    StackHolderType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_FINALIZE;
    StackHolderType.tp_doc = class_doc;
    StackHolderType.tp_new = holder_new;
    StackHolderType.tp_init = holder_init;
    StackHolderType.tp_finalize = holder_finalize;
    StackHolderType.tp_dealloc = holder_dealloc;
    StackHolderType.tp_traverse = holder_traverse;
    StackHolderType.tp_clear = holder_clear;
    StackHolderType.tp_free = PyObject_GC_Del;
    StackHolderType.tp_methods = holder_methods;
    StackHolderType.tp_getset = holder_getset;
    return PyType_Ready(&StackHolderType) == 0 && host::publish_vtable(&StackHolderType, &stack_holder_ops);
}

// ---------------------------------------------------------------------------
// Module functions.

// _safe_debug_print(msg): logger.debug(msg), swallowing every Exception.
PyObject* safe_debug_print(PyObject*, PyObject* msg) {
    Ref logger = host::global(QSTR("logger"));
    if (!logger || !host::call_method(logger.get(), QSTR("debug"), Ref::borrow(msg))) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
        PyErr_Clear();
    }
    return host::none().release();
}

// get_env(key, default=None, system=True)
PyObject* get_env(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr host::Sig sig{"get_env", 1, {"key", "default", "system"}};
    PyObject* a[3];
    if (!host::parse(sig, args, nargs, kwnames, a)) return nullptr;
    PyObject* key = a[0];
    Ref deflt = host::slot_or_none(a[1]);

    // Newest layer first, on a copy taken now.
    Ref stack = host::global(QSTR("env_stack"));
    Ref layers = stack ? Ref::steal(PySequence_List(stack.get())) : Ref();
    if (!layers || PyList_Reverse(layers.get()) < 0) return nullptr;
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(layers.get()); i < n; ++i) {
        PyObject* layer = PyList_GET_ITEM(layers.get(), i);
        int held = PySequence_Contains(layer, key);
        if (held < 0) return nullptr;
        if (held) return PyObject_GetItem(layer, key);
    }

    int system = a[2] ? host::truth(a[2]) : 1;
    if (system < 0) return nullptr;
    if (system) {
        Ref env = process_environ();
        if (!env) return nullptr;
        int held = PySequence_Contains(env.get(), key);
        if (held < 0) return nullptr;
        if (held) return PyObject_GetItem(env.get(), key);
    }
    return deflt.release();
}

// push(Class=StackHolder, **args): the default is the class as it stood
// when the module was set up.
PyObject* push(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr host::Sig sig{"push", 0, {"Class"}, true};
    PyObject* a[1];
    Ref variables;
    if (!host::parse(sig, args, nargs, kwnames, a, &variables)) return nullptr;
    PyObject* cls = a[0] ? a[0] : reinterpret_cast<PyObject*>(&StackHolderType);

    Ref env = host::call(cls);
    if (!env) return nullptr;
    if (variables) {
        Ref items = Ref::steal(PyDict_Items(variables.get()));
        if (!items) return nullptr;
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.get()); i < n; ++i) {
            PyObject* item = PyList_GET_ITEM(items.get(), i);
            Ref text = Ref::steal(PyObject_Str(PyTuple_GET_ITEM(item, 1)));
            if (!text ||
                !host::call_method(env.get(), QSTR("set"), Ref::borrow(PyTuple_GET_ITEM(item, 0)), text))
                return nullptr;
        }
    }
    return env.release();
}

PyMethodDef safe_debug_print_def = host::def_o("_safe_debug_print", safe_debug_print);
PyMethodDef get_env_def = host::def_fastkw("get_env", get_env);
PyMethodDef push_def = host::def_fastkw("push", push);
PyMethodDef restore_def = host::def_fastkw("__restore_StackHolder", restore_stack_holder);

int exec_module(PyObject* m) {
    if (!host::bind(m, "os", host::import("os"))) return -1;
    Ref logging = host::import_from("qorm.backends", "scrivo");
    if (!host::bind(m, "logging", logging)) return -1;
    if (!host::bind(m, "plainshim", host::import_from("qorm.backends", "plainshim"))) return -1;
    Ref get_logger = host::getattr(logging.get(), QSTR("getLogger"));
    if (!get_logger || !host::bind(m, "logger", host::call(get_logger.get(), host::str(QORM_MODULE_NAME))))
        return -1;
    if (!host::bind(m, "env_stack", Ref::steal(PyList_New(0)))) return -1;

    if (!host::add_function(m, &safe_debug_print_def)) return -1;
    if (!host::add_function(m, &get_env_def)) return -1;
    if (!ready_type()) return -1;
    if (!host::bind(m, "StackHolder", Ref::borrow(reinterpret_cast<PyObject*>(&StackHolderType)))) return -1;
    if (!host::add_function(m, &push_def)) return -1;
    if (!host::add_function(m, &restore_def)) return -1;
    return 0;
}

}  // namespace

QORM_MODULE(environ, "this module provides globally shared stack of environment", exec_module)
