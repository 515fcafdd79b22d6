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
// `logger.debug(msg)` and drops an Exception.  While both are still the
// module's own objects and the logger's `debug` and `isEnabledFor` are the
// host's, a logger that is not enabled for DEBUG drops the message unseen:
// the message is then neither made nor sent, and the logger only answers
// the host's test, once, as its `debug` would ask it.  A replaced
// `_safe_debug_print` or `logger` gets every trace.

struct TracePath {
    host::Pinned module_attrs;           // _safe_debug_print and logger as bound at import
    PyObject* logger = nullptr;          // that logger
    PyObject* debug = nullptr;           // the host's Logger.debug
    PyObject* is_enabled_for = nullptr;  // the host's Logger.isEnabledFor
};
TracePath own;  // strong references, for the life of the process

bool remember_trace_path(PyObject* m) {
    Ref logger_class = host::global(QSTR("logging"), QSTR("Logger"));
    if (!logger_class) return false;
    if (!PyType_Check(logger_class.get())) return true;  // no host logger class: every trace is sent
    auto* type = reinterpret_cast<PyTypeObject*>(logger_class.get());
    own.logger = host::getattr(m, QSTR("logger")).release();
    own.debug = Ref::borrow(_PyType_Lookup(type, QSTR("debug"))).release();
    own.is_enabled_for = Ref::borrow(_PyType_Lookup(type, QSTR("isEnabledFor"))).release();
    return own.logger && own.module_attrs.pin(m, "_safe_debug_print") && own.module_attrs.pin(m, "logger");
}

// 1 when a trace made now would be dropped unseen (see above), 0 when it is
// to be made and sent, -1 with an exception set.
int trace_dropped() {
    if (!own.module_attrs.intact() || !own.debug || !own.is_enabled_for || !PyFunction_Check(own.debug)) return 0;
    Ref logger = Ref::borrow(own.logger);
    host::Method debug, enabled_for;
    if (!debug.find(logger.get(), QSTR("debug")) || !enabled_for.find(logger.get(), QSTR("isEnabledFor")))
        return host::drop_ordinary_error() ? 0 : -1;
    if (!debug.is(own.debug) || !enabled_for.is(own.is_enabled_for)) return 0;
    // `debug` tests isEnabledFor(DEBUG), DEBUG as its own module holds it.
    PyObject* level = PyDict_GetItemWithError(PyFunction_GET_GLOBALS(own.debug), QSTR("DEBUG"));
    if (!level) return PyErr_Occurred() && !host::drop_ordinary_error() ? -1 : 0;
    Ref level_ref = Ref::borrow(level);
    Ref enabled = enabled_for.call(level_ref);
    int on = host::truth(enabled);
    if (on < 0) return host::drop_ordinary_error() ? 1 : -1;  // as _safe_debug_print drops it
    return !on;
}

// Sends the trace that `message()` makes through the module's
// `_safe_debug_print`, unless the module's logger would drop it unseen;
// false (with the exception set) only when the trace cannot be sent at all.
template <class Message>
bool trace(Message message) {
    int dropped = trace_dropped();
    if (dropped) return dropped > 0;
    Ref text = message();
    return text && host::call_global(QSTR("_safe_debug_print"), text);
}

bool trace(const char* message) {
    return trace([message] { return host::str(message); });
}

// ---------------------------------------------------------------------------
// The process environment.
//
// os.environ is a mapping written in Python that encodes the key at every
// step.  While it is the host's own mapping as it stood at import (the same
// class with the same methods, the same encoding functions, putenv and
// unsetenv, a dict of encoded data), a variable is read, written and
// removed here with the same effects, the key encoded once.  Anything else
// goes through the mapping's methods, and so does a step that fails here,
// so that the mapping raises its error as it always does.

struct HostEnviron {
    PyTypeObject* type = nullptr;  // os._Environ; null: never taken natively
    PyObject* encode = nullptr;    // the instance's encodekey and encodevalue
    PyObject* decode = nullptr;    // its decodevalue
    PyObject* cell = nullptr;      // the cell holding their `encoding`
    PyObject* putenv = nullptr;
    PyObject* unsetenv = nullptr;
    host::Pinned os_attrs;          // putenv and unsetenv of os, where the class finds them (3.9 on)
    bool on_instance = false;       // 3.7: the instance holds putenv and unsetenv
};
HostEnviron host_environ;  // strong references, for the life of the process

// What the class and its bases define under these names, as found at
// import; a name the class does not define is null.
constexpr const char* environ_class_names[] = {
    "__getitem__", "__setitem__", "__delitem__", "__contains__", "__len__", "__bool__", "pop",
    "_data", "encodekey", "encodevalue", "decodevalue", "putenv", "unsetenv"};
constexpr int environ_class_count = sizeof environ_class_names / sizeof environ_class_names[0];
PyObject* environ_class_attrs[environ_class_count];  // strong, or null
PyObject* environ_class_name_objs[environ_class_count];  // interned

// The encoding cell of a function `encode(value)` made in os: `encoding`
// among its free variables.
PyObject* encoding_cell(PyObject* fn) {
    if (!PyFunction_Check(fn)) return nullptr;
    auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(fn));
    Ref names = host::getattr(reinterpret_cast<PyObject*>(code), QSTR("co_freevars"));
    PyObject* closure = PyFunction_GET_CLOSURE(fn);
    if (!names || !PyTuple_Check(names.get()) || !closure) {
        PyErr_Clear();
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.get()) && i < PyTuple_GET_SIZE(closure); ++i) {
        if (PyUnicode_Check(PyTuple_GET_ITEM(names.get(), i)) &&
            PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(names.get(), i), "encoding") == 0)
            return PyTuple_GET_ITEM(closure, i);
    }
    return nullptr;
}

// Notes what the host's os.environ is made of; leaves the native steps off
// (without an error) when it is not what they expect.
bool remember_host_environ() {
    Ref os = host::global(QSTR("os"));
    Ref env = host::getattr(os, QSTR("environ"));
    Ref cls = host::getattr(os, QSTR("_Environ"));
    if (!env || !cls) {
        PyErr_Clear();
        return true;
    }
    if (!PyType_Check(cls.get()) || Py_TYPE(env.get()) != reinterpret_cast<PyTypeObject*>(cls.get())) return true;
    auto* type = reinterpret_cast<PyTypeObject*>(cls.get());
    Ref encode = host::getattr(env, QSTR("encodekey"));
    Ref encode_value = encode ? host::getattr(env, QSTR("encodevalue")) : Ref();
    Ref decode = encode_value ? host::getattr(env, QSTR("decodevalue")) : Ref();
    if (!decode) {
        PyErr_Clear();
        return true;
    }
    PyObject* cell = encoding_cell(encode.get());
    if (!encode_value.is(encode.get()) || !cell || encoding_cell(decode.get()) != cell) return true;
    Ref putenv, unsetenv;
    PyObject** dict = _PyObject_GetDictPtr(env.get());
    if (dict && *dict && PyDict_GetItemString(*dict, "putenv")) {
        host_environ.on_instance = true;
        putenv = host::getattr(env, QSTR("putenv"));
        unsetenv = host::getattr(env, QSTR("unsetenv"));
    } else {
        // The class's methods find them among the globals of os.
        PyObject* setitem = _PyType_Lookup(type, QSTR("__setitem__"));
        if (!setitem || !PyFunction_Check(setitem) || !PyModule_CheckExact(os.get()) ||
            PyFunction_GET_GLOBALS(setitem) != PyModule_GetDict(os.get()))
            return true;
        putenv = host::getattr(os, QSTR("putenv"));
        unsetenv = host::getattr(os, QSTR("unsetenv"));
        if (putenv && unsetenv &&
            (!host_environ.os_attrs.pin(os.get(), "putenv") || !host_environ.os_attrs.pin(os.get(), "unsetenv")))
            return false;
    }
    if (!putenv || !unsetenv || !PyCFunction_Check(putenv.get()) || !PyCFunction_Check(unsetenv.get())) {
        PyErr_Clear();
        return true;
    }
    for (int i = 0; i < environ_class_count; ++i) {
        environ_class_name_objs[i] = PyUnicode_InternFromString(environ_class_names[i]);
        if (!environ_class_name_objs[i]) return false;
        environ_class_attrs[i] = Ref::borrow(_PyType_Lookup(type, environ_class_name_objs[i])).release();
    }
    host_environ.encode = encode.release();
    host_environ.decode = decode.release();
    host_environ.cell = Ref::borrow(cell).release();
    host_environ.putenv = putenv.release();
    host_environ.unsetenv = unsetenv.release();
    host_environ.type = reinterpret_cast<PyTypeObject*>(cls.release());
    return true;
}

// Whether the class still has what it had at import, asked again only when
// the class or a base has changed since.
bool environ_class_unchanged() {
    static host::TypeAnswer<bool> unchanged;
    return unchanged.get(host_environ.type, [](PyTypeObject* type) {
        for (int i = 0; i < environ_class_count; ++i) {
            if (_PyType_Lookup(type, environ_class_name_objs[i]) != environ_class_attrs[i]) return false;
        }
        return true;
    });
}

// os.environ as the operations use it: the mapping's own methods, or the
// native steps while the mapping is the host's own (see above).  The first
// step that goes through the mapping's methods, which may run any code,
// ends the native steps for this view.
class ProcessEnviron {
public:
    // Reads `os.environ` from the module `os` given; false with an
    // exception set.
    bool open(PyObject* os) {
        env_ = host::getattr(os, QSTR("environ"));
        if (!env_) return false;
        data_ = host_data(env_.get(), &encoding_name_);
        encoding_ = data_ ? PyUnicode_AsUTF8(encoding_name_.get()) : nullptr;
        if (data_ && !encoding_) {
            data_.reset();
            if (!through_methods()) return false;
        }
        return true;
    }
    PyObject* get() const { return env_.get(); }

    // os.environ[key] when `key in os.environ`, absent when not.  The native
    // step finds and decodes the value once; through the mapping's methods
    // it is the test, then the item.
    host::Maybe find(PyObject* key) {
        PyObject* encoded;
        int native = encoded_key(key, &encoded);
        if (native < 0) return host::failed;
        if (native) {
            PyObject* value = PyDict_GetItemWithError(data_.get(), encoded);
            if (!value && !PyErr_Occurred()) return host::absent;
            if (Ref text = value ? decoded(value) : Ref()) return text;  // __getitem__ decodes what it finds
            if (!through_methods()) return host::failed;
        }
        data_.reset();
        int held = PySequence_Contains(env_.get(), key);
        if (held <= 0) return held < 0 ? host::Maybe(host::failed) : host::Maybe(host::absent);
        return Ref::steal(PyObject_GetItem(env_.get(), key));
    }

    // os.environ[key] = value; false with an exception set.
    bool set(PyObject* key, PyObject* value) {
        PyObject* encoded;
        int native = encoded_key(key, &encoded);
        if (native < 0) return false;
        if (native && PyUnicode_CheckExact(value)) {
            Ref encoded_value = encode(value);
            if (encoded_value && host::call(host_environ.putenv, encoded, encoded_value))
                return PyDict_SetItem(data_.get(), encoded, encoded_value.get()) == 0;
            if (!through_methods()) return false;
        }
        data_.reset();
        return PyObject_SetItem(env_.get(), key, value) == 0;
    }

    // The truth of os.environ: 1, 0, or -1 with an exception set.
    int nonempty() {
        if (data_) return PyDict_GET_SIZE(data_.get()) > 0;
        return host::truth(env_.get());
    }

    // os.environ.pop(key); false with an exception set.  A variable that is
    // missing is left to the mapping, whose KeyError is the one raised.
    bool pop(PyObject* key) {
        PyObject* encoded;
        int native = encoded_key(key, &encoded);
        if (native < 0) return false;
        if (native) {
            PyObject* value = PyDict_GetItemWithError(data_.get(), encoded);
            Ref text = value ? decoded(value) : Ref();
            if (text && host::call(host_environ.unsetenv, encoded)) return PyDict_DelItem(data_.get(), encoded) == 0;
            if (!through_methods()) return false;
        }
        data_.reset();
        return bool(host::call_method(env_, QSTR("pop"), key));
    }

private:
    // The mapping's data dict while it is the host's own mapping, and the
    // name of the codec its functions use; empty otherwise.  Both are held:
    // code that a collection runs in between may rebind them.
    static Ref host_data(PyObject* env, Ref* encoding) {
        if (!host_environ.type || Py_TYPE(env) != host_environ.type ||
            host_environ.type->tp_getattro != PyObject_GenericGetAttr || !environ_class_unchanged())
            return {};
        PyObject** dict = _PyObject_GetDictPtr(env);
        if (!dict || !*dict) return {};
        PyObject* attrs = *dict;
        auto attr = [attrs](PyObject* name) {
            PyObject* value = PyDict_GetItemWithError(attrs, name);
            if (!value) PyErr_Clear();  // not the host's mapping: its methods decide
            return value;
        };
        if (attr(QSTR("encodekey")) != host_environ.encode || attr(QSTR("encodevalue")) != host_environ.encode ||
            attr(QSTR("decodevalue")) != host_environ.decode)
            return {};
        if (host_environ.on_instance ? attr(QSTR("putenv")) != host_environ.putenv ||
                                           attr(QSTR("unsetenv")) != host_environ.unsetenv
                                     : !host_environ.os_attrs.intact())
            return {};
        // The host's own codecs only, which run no code of the program.
        PyObject* name = PyCell_GET(host_environ.cell);
        if (!name || !PyUnicode_CheckExact(name) || (PyUnicode_CompareWithASCIIString(name, "utf-8") != 0 &&
                                                      PyUnicode_CompareWithASCIIString(name, "ascii") != 0))
            return {};
        PyObject* data = attr(QSTR("_data"));
        if (!data || !PyDict_CheckExact(data)) return {};
        *encoding = Ref::borrow(name);
        return Ref::borrow(data);
    }

    // value.encode(encoding, 'surrogateescape'), as the mapping's function
    // encodes an exact str.
    Ref encode(PyObject* text) const {
        return Ref::steal(PyUnicode_AsEncodedString(text, encoding_, "surrogateescape"));
    }
    Ref decoded(PyObject* value) const {
        if (!PyBytes_CheckExact(value)) return {};
        return Ref::steal(
            PyUnicode_Decode(PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value), encoding_, "surrogateescape"));
    }

    // A native step left undone: an ordinary failure is dropped, and the
    // mapping's methods then meet it again and raise it as they do.  False
    // with anything else (KeyboardInterrupt, MemoryError ...) still set.
    static bool through_methods() { return !PyErr_Occurred() || host::drop_ordinary_error(); }

    // The encoded form of an exact str key, kept for the next steps
    // (borrowed in `*out`): 1 with it, 0 when the step goes through the
    // mapping's methods, -1 with an exception set.
    int encoded_key(PyObject* key, PyObject** out) {
        if (!data_ || !PyUnicode_CheckExact(key)) return 0;
        if (!key_.is(key)) {
            key_.reset();
            encoded_ = encode(key);
            if (!encoded_) return through_methods() ? 0 : -1;
            key_ = Ref::borrow(key);
        }
        *out = encoded_.get();
        return 1;
    }

    Ref env_;
    Ref data_;  // the mapping's data dict; empty: through its methods
    Ref encoding_name_;
    const char* encoding_ = nullptr;  // the text of encoding_name_
    Ref key_, encoded_;
};

// The host's messages for an operation on a missing mapping or back log.
void raise_no_attribute(const char* attr) {
    PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%s'", attr);
}

// logger.exception(e) for the pending Exception, logged with its traceback.
bool log_exception() {
    host::Caught caught;
    return caught.log_on(host::global(QSTR("logger")));
}

// Opens os.environ for putting a record back while `os` is still there and
// the environment is not empty (at shutdown either may be gone): 1 opened,
// 0 nothing to do, -1 failed.
int open_for_restore(ProcessEnviron& env) {
    Ref os = host::global(QSTR("os"));
    if (!os) return -1;
    int os_ok = host::truth(os.get());
    if (os_ok <= 0) return os_ok;
    if (!env.open(os.get())) return -1;
    return env.nonempty();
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
        if (!trace([&] { return Ref::steal(PyUnicode_FromFormat("record back %S='%S' to env", name, old_val)); }))
            return false;
        ProcessEnviron env;
        int usable = open_for_restore(env);
        return usable <= 0 ? usable == 0 : env.set(name, old_val);
    }

    if (!trace([&] { return Ref::steal(PyUnicode_FromFormat("unset key from env: %S", name)); })) return false;
    bool done = [&] {
        ProcessEnviron env;
        int usable = open_for_restore(env);
        return usable <= 0 ? usable == 0 : env.pop(name);
    }();
    if (done) return true;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    return log_exception();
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
    if (dispatch) {
        host::Maybe override = host::override_of<meth_clear>(obj(self));
        if (override.failed()) return nullptr;
        if (override) return host::call(override.get()).release();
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
    PyObject* found = PyDict_GetItemWithError(layer.get(), key);
    if (found) return checked_text(Ref::borrow(found));
    if (PyErr_Occurred()) return nullptr;
    return checked_text(deflt ? Ref::borrow(deflt) : Ref::steal(PyUnicode_FromString("")));
}

PyObject* op_set(StackHolder* self, PyObject* key, PyObject* value, bool dispatch) {
    if (dispatch) {
        host::Maybe override = host::override_of<meth_set>(obj(self));
        if (override.failed()) return nullptr;
        if (override) return host::call(override.get(), key, value).release();
    }
    if (self->affect_system) {
        if (!trace([&] { return Ref::steal(PyUnicode_FromFormat("setting %S='%S' in env", key, value)); }))
            return nullptr;
        Ref os = host::global(QSTR("os"));
        ProcessEnviron env;
        if (!os || !env.open(os.get())) return nullptr;
        host::Maybe found = env.find(key);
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
        if (!env.set(key, value)) return nullptr;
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
    if (!host::call_method(host::global(QSTR("logger")), QSTR("debug"), QSTR("entering environ stack")))
        return nullptr;
    return Ref::borrow(self).release();
}

PyObject* meth_exit(PyObject* self, const host::Args<"__exit__(exception_type, exception_value, traceback)">&) {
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
    if (!host::call_method(host::global(QSTR("logger")), QSTR("debug"), a[0])) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
        PyErr_Clear();
    }
    return host::none().release();
}

PyObject* get_env(PyObject*, const host::Args<"get_env(key, default=None, system=True)">& a) {
    auto& [key, deflt, system_arg] = a;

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

    int system = system_arg ? host::truth(system_arg) : 1;
    if (system < 0) return nullptr;
    if (system) {
        Ref os = host::global(QSTR("os"));
        ProcessEnviron env;
        if (!os || !env.open(os.get())) return nullptr;
        host::Maybe found = env.find(key);
        if (found.failed()) return nullptr;
        if (found) return found.or_else(nullptr).release();
    }
    return host::slot_or_none(deflt).release();
}

// The default class is StackHolder as it stood when the module was set up.
PyObject* push(PyObject*, const host::Args<"push(Class=StackHolder, **args)">& a) {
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
           host::add_function<push, restore_stack_holder>(m) && remember_trace_path(m) && remember_host_environ();
}

}  // namespace

QORM_MODULE(environ, "this module provides globally shared stack of environment", exec_module)
