// Pickling of native types whose state is their fields.
//
// __reduce__ gives (restore, (cls, tag, state)), or, when the fields are set
// or the instance has an attribute dict, (restore, (cls, tag, None), state)
// so that the host applies the state through __setstate__.  The state ends
// with the attribute dict of an instance of a Python subclass.  The restore
// function, a module function named like `__restore_<Class>`, checks the
// layout tag and the class before it writes any field (`state_slot` and
// `state_instance_slot` check each object field's type):
//
//     PyObject* restore_holder(PyObject*, const host::Args<"__restore_StackHolder(type, checksum, state)">& a) {
//         Ref self = host::new_for_restore(a[0], a[1], layout_tag, "Incompatible checksums (%lld vs 0x... = (...))",
//                                          holder_type.get());
//         ...apply a[2] to the fields...
//     }
#pragma once

#include "host/module.hpp"

namespace host {

inline PyObject* reduce_fields(PyObject* self, const Ref& restore, long tag, Ref state, bool fields_set) {
    if (!restore || !state) return nullptr;
    Maybe dict = lookup_attr(self, QSTR("__dict__"));
    if (dict.failed()) return nullptr;
    bool use_setstate = fields_set;
    if (dict && dict.get() != Py_None) {
        Ref last = tuple(dict.get());
        state = last ? Ref::steal(PySequence_Concat(state.get(), last.get())) : Ref();
        if (!state) return nullptr;
        use_setstate = true;
    }
    PyObject* cls = type_object(Py_TYPE(self));
    Ref tag_value = integer(tag);
    Ref args = use_setstate ? tuple(cls, tag_value, Py_None) : tuple(cls, tag_value, state);
    return use_setstate ? tuple(restore, args, state).release() : tuple(restore, args).release();
}

// The restore function's first steps: `given` must be the layout tag (else
// pickle.PickleError with `mismatch`, a pattern whose %lld is the tag
// given), and `cls` must be `base` or a subtype of it.  The instance is made
// by the nearest native constructor: no __init__, no Python-level __new__.
inline Ref new_for_restore(PyObject* cls, PyObject* given, long tag, const char* mismatch, PyTypeObject* base) {
    int64_t checksum;
    if (!as_int64(given, &checksum)) return {};
    if (checksum != tag) {
        Ref pickle_error = import_from("pickle", "PickleError");
        if (pickle_error) PyErr_Format(pickle_error.get(), mismatch, static_cast<long long>(checksum));
        return {};
    }
    const char* dot = std::strrchr(base->tp_name, '.');
    const char* base_name = dot ? dot + 1 : base->tp_name;
    if (!PyType_Check(cls)) {
        PyErr_Format(PyExc_TypeError, "%s.__new__(X): X is not a type object (%.200s)", base_name,
                     Py_TYPE(cls)->tp_name);
        return {};
    }
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    if (!PyType_IsSubtype(type, base)) {
        PyErr_Format(PyExc_TypeError, "%s.__new__(%.200s): %.200s is not a subtype of %s", base_name, type->tp_name,
                     type->tp_name, base_name);
        return {};
    }
    PyTypeObject* native = type;
    while (native->tp_flags & Py_TPFLAGS_HEAPTYPE) native = native->tp_base;
    Ref empty = Ref::steal(PyTuple_New(0));
    if (!empty) return {};
    Ref result = Ref::steal(native->tp_new(type, empty.get(), nullptr));
    if (result && !PyObject_TypeCheck(result.get(), base)) {
        raise_expected(base_name, result.get());
        return {};
    }
    return result;
}

// Element `index` of a state into an object field: exactly `type`, or None,
// which empties the field; another type raises "Expected <what>, got ...".
inline bool state_slot(PyObject* state, Py_ssize_t index, PyTypeObject* type, const char* what, PyObject*& slot) {
    Ref value = Ref::steal(PySequence_GetItem(state, index));
    if (!value) return false;
    if (value.get() == Py_None) {
        clear_slot(slot);
        return true;
    }
    if (Py_TYPE(value.get()) != type) {
        raise_expected(what, value.get());
        return false;
    }
    set_slot(slot, std::move(value));
    return true;
}

// The same for a field that holds an instance of `type` or of a subclass.
inline bool state_instance_slot(PyObject* state, Py_ssize_t index, PyTypeObject* type, const char* what,
                                PyObject*& slot) {
    Ref value = Ref::steal(PySequence_GetItem(state, index));
    if (!value) return false;
    if (value.get() != Py_None && !PyObject_TypeCheck(value.get(), type)) {
        raise_expected(what, value.get());
        return false;
    }
    set_slot(slot, value.get() == Py_None ? Ref() : std::move(value));
    return true;
}

// Element `index` of a state tuple, when there is one, updates the
// instance's attribute dict; an instance without one ignores it.
inline bool state_dict(PyObject* self, PyObject* state, Py_ssize_t index) {
    if (PyTuple_GET_SIZE(state) <= index) return true;
    Maybe dict = lookup_attr(self, QSTR("__dict__"));
    if (!dict) return !dict.failed();
    return bool(call_method(dict.get(), QSTR("update"), Ref::steal(PySequence_GetItem(state, index))));
}

}  // namespace host
