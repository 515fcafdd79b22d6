// Native entry points and tables between extension modules.
//
// A module exports native functions in its attribute __qorm_capi__, a dict
// of capsules named by the function's C signature (or, for a constant, by
// its pointer type: `export_pointer`); an importer names the signature it
// expects, so a mismatch is an error, not a crash.  A native
// type carries its table of overridable operations in its own dict under
// __qorm_vtable__ (see type.hpp, which publishes it).
#pragma once

#include "host/module.hpp"

namespace host {

template <class F>
bool export_function(PyObject* m, const char* name, F* fn, const char* signature) {
    Ref table = Ref::borrow(PyDict_GetItemString(PyModule_GetDict(m), "__qorm_capi__"));
    if (!table) {
        table = Ref::steal(PyDict_New());
        if (!table || PyObject_SetAttrString(m, "__qorm_capi__", table.get()) < 0) return false;
    }
    Ref cap = Ref::steal(PyCapsule_New(reinterpret_cast<void*>(fn), signature, nullptr));
    return cap && PyDict_SetItemString(table.get(), name, cap.get()) == 0;
}

// A constant for native readers: the capsule holds `p` itself and is named
// by the C type of the pointer ("const int64_t *"; "PyObject *" for an
// object the module keeps alive for the life of the process).
template <class T>
bool export_pointer(PyObject* m, const char* name, const T* p, const char* signature) {
    return export_function(m, name, const_cast<T*>(p), signature);
}

template <class F>
bool import_function(const char* module_name, const char* name, F** out, const char* signature) {
    // A failed import, or any failure other than a missing table, is the
    // caller's error as it stands.
    Ref module = import(module_name);
    if (!module) return false;
    Ref table = getattr(module.get(), "__qorm_capi__");
    if (!table) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
    }
    PyObject* cap = table && PyDict_Check(table.get()) ? PyDict_GetItemString(table.get(), name) : nullptr;
    if (!cap) {
        PyErr_Format(PyExc_ImportError, "%.200s does not export expected C function %.200s", module_name, name);
        return false;
    }
    if (!PyCapsule_IsValid(cap, signature)) {
        PyErr_Format(PyExc_TypeError, "C function %.200s.%.200s has wrong signature (expected %.500s, got %.500s)",
                     module_name, name, signature, PyCapsule_GetName(cap));
        return false;
    }
    *out = reinterpret_cast<F*>(PyCapsule_GetPointer(cap, signature));
    return *out != nullptr;
}

inline constexpr const char* vtable_capsule = "qorm.vtable";

inline bool publish_vtable(PyTypeObject* type, void* table) {
    Ref cap = Ref::steal(PyCapsule_New(table, vtable_capsule, nullptr));
    if (!cap || PyDict_SetItemString(type->tp_dict, "__qorm_vtable__", cap.get()) < 0) return false;
    PyType_Modified(type);
    return true;
}

// The table published with `type` itself (not inherited), or null with
// ImportError.
template <class Ops>
Ops* find_vtable(PyTypeObject* type) {
    PyObject* cap = type->tp_dict ? PyDict_GetItemString(type->tp_dict, "__qorm_vtable__") : nullptr;
    void* table = cap ? PyCapsule_GetPointer(cap, vtable_capsule) : nullptr;
    if (!table) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "%.200s has no usable table of native operations", type->tp_name);
    }
    return static_cast<Ops*>(table);
}

// A native type of another module whose instance layout this module
// extends: `module_name.class_name` must be a type; instances smaller than
// `size` fail with ValueError, larger ones only warn.
inline PyTypeObject* import_type(const char* module_name, const char* class_name, Py_ssize_t size) {
    Ref type = getattr(import(module_name), class_name);
    if (!type) return nullptr;
    if (!PyType_Check(type.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, class_name);
        return nullptr;
    }
    Py_ssize_t actual = reinterpret_cast<PyTypeObject*>(type.get())->tp_basicsize;
    if (actual < size) {
        PyErr_Format(PyExc_ValueError,
                     "%.200s.%.200s size changed, may indicate binary incompatibility. "
                     "Expected %zd from C header, got %zd from PyObject",
                     module_name, class_name, size, actual);
        return nullptr;
    }
    if (actual > size &&
        PyErr_WarnFormat(nullptr, 0,
                         "%.200s.%.200s size changed, may indicate binary incompatibility. "
                         "Expected %zd from C header, got %zd from PyObject",
                         module_name, class_name, size, actual) < 0)
        return nullptr;
    // Kept for the life of the process, as a static type's base is.
    return reinterpret_cast<PyTypeObject*>(type.release());
}

}  // namespace host
