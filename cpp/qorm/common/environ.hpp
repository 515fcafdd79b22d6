// The native layout of qorm.common.environ.StackHolder, shared with the
// modules that derive native types from it (qorm.common.logging's
// LoggingConfig).  Both sides compile against this header; the deriving
// module checks at import that the type it finds is at least this large and
// copies the published operation table.
#pragma once

#include "host/host.hpp"

namespace qorm::environ {

struct StackHolder;

// The table of overridable operations, in slot order.  A deriving type
// copies these four entries and appends its own after them.
//
// Every operation returns a new reference, or null with an exception set.
// With `dispatch` true, an instance whose class is defined in Python code
// has the operation looked up by name on the instance, so that a Python
// override runs (its result is returned); otherwise, and with `dispatch`
// false, the native operation runs.  The Python-visible methods of
// StackHolder call with `dispatch` false; native callers (__exit__, the
// release, LoggingConfig.set_debug ...) call with `dispatch` true.
struct StackHolderOps {
    // clear() -> None
    PyObject* (*clear)(StackHolder* self, bool dispatch);
    // get(key, default='') -> str or None; `deflt` null means ''.
    PyObject* (*get)(StackHolder* self, PyObject* key, bool dispatch, PyObject* deflt);
    // set(key, value) -> None
    PyObject* (*set)(StackHolder* self, PyObject* key, PyObject* value, bool dispatch);
    // unset(key) -> None
    PyObject* (*unset)(StackHolder* self, PyObject* key, bool dispatch);
};

// Instance layout.  `ops` is set by tp_new to the table of the instance's
// native type; the four fields follow in their fixed order.
//
// StackHolder is a host::NativeType whose release runs `clear` through the
// table.  A deriving native type names StackHolder as its `.base`: it keeps
// that release, and its own fields go after it.
struct StackHolder {
    PyObject_HEAD
    StackHolderOps* ops;
    int affect_system;    // flag
    int32_t level;        // length of env_stack after this holder's layer was appended
    PyObject* env_layer;  // dict, or null (None)
    PyObject* back_log;   // list of (name, existed, old_val), or null (None)
};

// The layer's native types keep their table as the first field.
static_assert(offsetof(StackHolder, ops) == sizeof(PyObject));

inline constexpr const char* module_name = "qorm.common.environ";
inline constexpr const char* type_name = "StackHolder";

// A back-log record is (name: str, existed: bool, old_val: str).  Records
// can come from a pickle or from a list handed out by __reduce__, so they
// are checked wherever they are used; false with TypeError.
inline bool check_back_log_record(PyObject* rec) {
    if (PyTuple_Check(rec) && PyTuple_GET_SIZE(rec) == 3 && PyUnicode_Check(PyTuple_GET_ITEM(rec, 0)) &&
        PyLong_Check(PyTuple_GET_ITEM(rec, 1)) && PyUnicode_Check(PyTuple_GET_ITEM(rec, 2)))
        return true;
    if (PyTuple_Check(rec) && PyTuple_GET_SIZE(rec) == 3) {
        PyErr_Format(PyExc_TypeError, "back log records must be (str, bool, str) tuples, got (%.200s, %.200s, %.200s)",
                     Py_TYPE(PyTuple_GET_ITEM(rec, 0))->tp_name, Py_TYPE(PyTuple_GET_ITEM(rec, 1))->tp_name,
                     Py_TYPE(PyTuple_GET_ITEM(rec, 2))->tp_name);
    } else if (PyTuple_Check(rec)) {
        PyErr_Format(PyExc_TypeError, "back log records must be (str, bool, str) tuples, got a tuple of %zd items",
                     PyTuple_GET_SIZE(rec));
    } else {
        PyErr_Format(PyExc_TypeError, "back log records must be (str, bool, str) tuples, got %.200s",
                     Py_TYPE(rec)->tp_name);
    }
    return false;
}

// Applies the four fields of a pickled state, in state order:
// (affect_system, back_log, env_layer, level).  The state must be exactly a
// tuple ("Expected tuple, got ..."; None fails with the host's TypeError for
// indexing it); the back log a list of valid records or None; the layer a
// dict or None; the level a 32-bit integer.  What a deriving type keeps
// after these four it applies itself.
inline bool apply_holder_state(StackHolder* self, PyObject* state) {
    if (state != Py_None && !PyTuple_CheckExact(state)) {
        host::raise_expected("tuple", state);
        return false;
    }
    host::Ref flag = host::Ref::steal(PySequence_GetItem(state, 0));
    if (!flag) return false;
    int affect = host::truth(flag.get());
    if (affect < 0) return false;
    self->affect_system = affect;

    host::Ref log = host::Ref::steal(PySequence_GetItem(state, 1));
    if (!log) return false;
    if (log.get() != Py_None && PyList_CheckExact(log.get())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(log.get()); ++i) {
            if (!check_back_log_record(PyList_GET_ITEM(log.get(), i))) return false;
        }
    }
    if (!host::state_slot(state, 1, &PyList_Type, "list", self->back_log) ||
        !host::state_slot(state, 2, &PyDict_Type, "dict", self->env_layer))
        return false;

    host::Ref level = host::Ref::steal(PySequence_GetItem(state, 3));
    int32_t value;
    if (!level || !host::as_int32(level.get(), &value)) return false;
    self->level = value;
    return true;
}

}  // namespace qorm::environ
