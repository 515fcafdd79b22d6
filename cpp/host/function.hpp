// Classes made at import the way a class statement makes them, from the
// host's own classes, with native functions as their methods.
//
// Their methods are objects of a native function type that binds like a
// Python function: looked up through an instance they bind to it (the
// instance arrives as the first argument, declared as `self`), and they
// carry a __qualname__ such as "Class.method", a __module__, a __doc__ and
// the __text_signature__ that help() and inspect.signature read.
#pragma once

#include "host/module.hpp"

namespace host {

namespace detail {

struct FunctionObject {
    PyObject_HEAD
    PyMethodDef* def;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* signature;  // "(a, b)", or null: none
    PyObject* dict;
};

// Splits a method table's doc into the text signature (the declaration's
// "(...)" when the doc starts with "name(" and the signature ends with
// ")\n--\n\n") and the docstring after it.
inline bool split_doc(const char* name, const char* doc, Ref* signature, Ref* text) {
    *signature = Ref();
    if (!doc) {
        *text = Ref::borrow(Py_None);
        return true;
    }
    size_t n = std::strlen(name);
    const char* end = std::strncmp(doc, name, n) == 0 && doc[n] == '(' ? std::strstr(doc, ")\n--\n\n") : nullptr;
    if (end) {
        *signature = Ref::steal(PyUnicode_FromStringAndSize(doc + n, end + 1 - (doc + n)));
        if (!*signature) return false;
        doc = end + 6;
    }
    *text = *doc ? str(doc) : Ref::borrow(Py_None);
    return bool(*text);
}

using FastKwFn = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

inline PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    PyMethodDef* def = f->def;
    PyObject* mod = the_module;
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    int flags = def->ml_flags & (METH_VARARGS | METH_KEYWORDS | METH_NOARGS | METH_O | METH_FASTCALL);
    switch (flags) {
        case METH_VARARGS | METH_KEYWORDS:
            return reinterpret_cast<PyCFunctionWithKeywords>(reinterpret_cast<void (*)()>(def->ml_meth))(
                mod, args, kwargs);
        case METH_FASTCALL | METH_KEYWORDS: {
            // A plain array of borrowed references: nothing the collector
            // sees, so it never counts them as references of their own.
            PyObject* small[16] = {};
            PyObject** stack = small;
            if (nargs + nkw > 16) {
                stack = static_cast<PyObject**>(PyMem_Malloc(sizeof(PyObject*) * size_t(nargs + nkw)));
                if (!stack) return PyErr_NoMemory();
            }
            for (Py_ssize_t i = 0; i < nargs; ++i) stack[i] = PyTuple_GET_ITEM(args, i);
            Ref kwnames;
            if (nkw) {
                kwnames = Ref::steal(PyTuple_New(nkw));
                if (kwnames) {
                    Py_ssize_t pos = 0, k = 0;
                    PyObject *key, *value;
                    while (PyDict_Next(kwargs, &pos, &key, &value)) {
                        Py_INCREF(key);
                        PyTuple_SET_ITEM(kwnames.get(), k, key);
                        stack[nargs + k] = value;
                        ++k;
                    }
                }
            }
            PyObject* result =
                nkw && !kwnames ? nullptr
                                : reinterpret_cast<FastKwFn>(reinterpret_cast<void (*)()>(def->ml_meth))(
                                      mod, stack, nargs, kwnames.get());
            if (stack != small) PyMem_Free(stack);
            return result;
        }
        case METH_O:
        case METH_NOARGS:
            if (nkw) {
                PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", def->ml_name);
                return nullptr;
            }
            if (flags == METH_O) {
                if (nargs != 1) {
                    PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)", def->ml_name,
                                 nargs);
                    return nullptr;
                }
                return def->ml_meth(mod, PyTuple_GET_ITEM(args, 0));
            }
            if (nargs != 0) {
                PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)", def->ml_name, nargs);
                return nullptr;
            }
            return def->ml_meth(mod, nullptr);
        default:
            PyErr_Format(PyExc_SystemError, "%.200s(): unsupported calling convention", def->ml_name);
            return nullptr;
    }
}

inline PyObject* function_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Ref::borrow(self).release();
    return PyMethod_New(self, obj);
}

inline int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->signature);
    Py_VISIT(f->dict);
    return 0;
}

inline int function_clear(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->dict);
    return 0;
}

inline void function_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    function_clear(self);
    PyObject_GC_Del(self);
}

inline PyObject* function_repr(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return PyUnicode_FromFormat("<function %S at %p>", f->qualname, self);
}

// Getters and setters of the text attributes; a setter takes only str.
template <size_t Offset>
PyObject* get_text(PyObject* self, void*) {
    PyObject* v = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset);
    return Ref::borrow(v ? v : Py_None).release();
}
template <size_t Offset, bool AnyValue>
int set_text(PyObject* self, PyObject* value, void*) {
    if (!value || (!AnyValue && !PyUnicode_Check(value))) {
        PyErr_SetString(PyExc_TypeError, "attribute value must be set to a string object");
        return -1;
    }
    set_slot(*reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset), Ref::borrow(value));
    return 0;
}

inline PyGetSetDef function_getset[] = {
    {"__name__", get_text<offsetof(FunctionObject, name)>, set_text<offsetof(FunctionObject, name), false>,
     nullptr, nullptr},
    {"__qualname__", get_text<offsetof(FunctionObject, qualname)>,
     set_text<offsetof(FunctionObject, qualname), false>, nullptr, nullptr},
    {"__module__", get_text<offsetof(FunctionObject, module)>, set_text<offsetof(FunctionObject, module), true>,
     nullptr, nullptr},
    {"__doc__", get_text<offsetof(FunctionObject, doc)>, set_text<offsetof(FunctionObject, doc), true>, nullptr,
     nullptr},
    {"__text_signature__", get_text<offsetof(FunctionObject, signature)>, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

inline PyTypeObject function_type{};

inline PyTypeObject* ready_function_type() {
    if (function_type.tp_flags & Py_TPFLAGS_READY) return &function_type;
    reinterpret_cast<PyObject*>(&function_type)->ob_refcnt = 1;  // static: never freed
    function_type.tp_name = "native_function";
    function_type.tp_basicsize = sizeof(FunctionObject);
    function_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    function_type.tp_call = function_call;
    function_type.tp_descr_get = function_get;
    function_type.tp_traverse = function_traverse;
    function_type.tp_clear = function_clear;
    function_type.tp_dealloc = function_dealloc;
    function_type.tp_repr = function_repr;
    function_type.tp_getset = function_getset;
    function_type.tp_dictoffset = offsetof(FunctionObject, dict);
    if (PyType_Ready(&function_type) < 0) return nullptr;
    return &function_type;
}

}  // namespace detail

// A function object over `def` (a static PyMethodDef of this module, such
// as host::def<f>()) that binds like a Python function.  Its docstring and
// text signature come from `def->ml_doc`; the C function receives this
// module as its `self`.
inline Ref make_function(PyMethodDef* def, const char* qualname, PyObject* module_name) {
    PyTypeObject* type = detail::ready_function_type();
    if (!type) return {};
    Ref name = str(def->ml_name);
    Ref qual = str(qualname);
    Ref signature, doc;
    if (!name || !qual || !detail::split_doc(def->ml_name, def->ml_doc, &signature, &doc)) return {};
    auto* f = PyObject_GC_New(detail::FunctionObject, type);
    if (!f) return {};
    f->def = def;
    f->name = name.release();
    f->qualname = qual.release();
    f->module = Ref::borrow(module_name).release();
    f->doc = doc.release();
    f->signature = signature.release();
    f->dict = nullptr;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return Ref::steal(reinterpret_cast<PyObject*>(f));
}

// A class namespace that starts with __module__ and __qualname__, as a
// class statement's does.
inline Ref class_namespace(PyObject* module_name, const char* class_name) {
    Ref ns = Ref::steal(PyDict_New());
    Ref qual = str(class_name);
    if (!ns || !qual || PyDict_SetItemString(ns.get(), "__module__", module_name) < 0 ||
        PyDict_SetItemString(ns.get(), "__qualname__", qual.get()) < 0)
        return {};
    return ns;
}

// An ordinary class made the way a class statement makes it: the metaclass
// of the first base called with (name, bases, namespace), no keywords.  The
// namespace gets __module__ and __qualname__ first.
inline Ref make_class(PyObject* module_name, const char* name, PyObject* bases, PyObject* ns) {
    Ref qual = str(name);
    if (!qual) return {};
    if (PyDict_SetItemString(ns, "__module__", module_name) < 0 ||
        PyDict_SetItemString(ns, "__qualname__", qual.get()) < 0)
        return {};
    PyObject* meta = type_object(Py_TYPE(PyTuple_GET_ITEM(bases, 0)));
    return call(meta, qual, bases, ns);
}

// Puts each entry into a class namespace as the binding function
// "Class.method", in the order given.
inline bool add_methods(PyObject* ns, PyObject* module_name, const char* class_name,
                        std::initializer_list<PyMethodDef*> defs) {
    for (PyMethodDef* def : defs) {
        Ref qual = Ref::steal(PyUnicode_FromFormat("%s.%s", class_name, def->ml_name));
        Ref fn = qual ? make_function(def, PyUnicode_AsUTF8(qual.get()), module_name) : Ref();
        if (!fn || PyDict_SetItemString(ns, def->ml_name, fn.get()) < 0) return false;
    }
    return true;
}

}  // namespace host
