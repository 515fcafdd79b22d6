// qorm.backends.scrivo: the host's standard logging module under a package
// name, exactly as `from logging import *` would bind it.
#include "host/host.hpp"

using host::Ref;

namespace {

bool exec_module(PyObject* m) {
    // Absolute: never the package's own logging module.
    Ref source = host::import("logging");
    if (!source) return false;

    host::Maybe all = host::lookup_attr(source.get(), QSTR("__all__"));
    if (all.failed()) return false;
    Ref names = Ref::borrow(all.get());
    if (!names) {
        host::Maybe dict = host::lookup_attr(source.get(), QSTR("__dict__"));
        if (dict.failed()) return false;
        if (!dict) {
            PyErr_SetString(PyExc_ImportError, "from-import-* object has no __dict__ and no __all__");
            return false;
        }
        Ref keys = Ref::steal(PyMapping_Keys(dict.get()));
        if (!keys) return false;
        names = Ref::steal(PyList_New(0));
        if (!names) return false;
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(keys.get()); i < n; ++i) {
            PyObject* key = PyList_GET_ITEM(keys.get(), i);
            if (PyUnicode_Check(key) && PyUnicode_GET_LENGTH(key) > 0 && PyUnicode_READ_CHAR(key, 0) == '_')
                continue;
            if (PyList_Append(names.get(), key) < 0) return false;
        }
    }

    // Fetch every value first, then bind them one by one.
    Ref fast = Ref::steal(PySequence_Fast(names.get(), "__all__ must be a sequence"));
    // A snapshot: fetching a value may run code (a module __getattr__) that
    // changes the list itself.
    if (fast) fast = Ref::steal(PySequence_Tuple(fast.get()));
    if (!fast) return false;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
    Ref values = Ref::steal(PyList_New(0));
    if (!values) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref value = host::getattr(source.get(), PySequence_Fast_GET_ITEM(fast.get(), i));
        if (!value || PyList_Append(values.get(), value.get()) < 0) return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (PyObject_SetAttr(m, PySequence_Fast_GET_ITEM(fast.get(), i), PyList_GET_ITEM(values.get(), i)) < 0)
            return false;
    }
    return true;
}

}  // namespace

QORM_MODULE(scrivo, nullptr, exec_module)
