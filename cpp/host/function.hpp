// Classes made at import the way a class statement makes them, from the
// host's own classes, with native functions as their methods.
//
// Their methods are objects of a native function type that binds like a
// Python function: looked up through an instance they bind to it (the
// instance arrives as the first argument, declared as `self`), and they
// carry a __qualname__ such as "Class.method", a __module__, a __doc__ and
// the __text_signature__ that help() and inspect.signature read.
//
// Calls build no argument tuple where the host allows it: the type takes the
// host's fast calling convention (vectorcall, 3.8 on), and, as the host's
// functions do, it lets a method call (`obj.method(...)`, from Python or
// through host::call_method) pass the instance in front of the arguments
// without making a bound method.  A host without vectorcall (3.7) calls the
// type with a tuple, whose items are handed on as they lie; native code
// calls it, and the methods made of it, with an array (core.hpp).
#pragma once

#include "host/module.hpp"

#if PY_VERSION_HEX >= 0x03080000
#define QORM_HOST_VECTORCALL 1
#if PY_VERSION_HEX >= 0x03090000
#define QORM_TPFLAGS_VECTORCALL Py_TPFLAGS_HAVE_VECTORCALL
#else
#define QORM_TPFLAGS_VECTORCALL _Py_TPFLAGS_HAVE_VECTORCALL
#endif
#else
#define QORM_HOST_VECTORCALL 0
#endif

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
#if QORM_HOST_VECTORCALL
    vectorcallfunc vectorcall;
#endif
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

// The C function of `def` called with this module as its `self`: the
// positional arguments args[0..nargs), then the values of the keywords
// that `kwnames` (a tuple, or null) names.  Counts one level of native
// recursion, as the host does for its own functions.
inline PyObject* function_invoke(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyMethodDef* def = reinterpret_cast<FunctionObject*>(self)->def;
    PyObject* mod = the_module;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    CallLevel guard;
    if (!guard) return nullptr;
    int flags = def->ml_flags & (METH_VARARGS | METH_KEYWORDS | METH_NOARGS | METH_O | METH_FASTCALL);
    switch (flags) {
        case METH_FASTCALL | METH_KEYWORDS:
            return reinterpret_cast<FastKwFn>(reinterpret_cast<void (*)()>(def->ml_meth))(mod, args, nargs,
                                                                                           nkw ? kwnames : nullptr);
        case METH_VARARGS | METH_KEYWORDS: {
            Ref tuple, kwargs;
            if (!call_arguments(args, nargs, kwnames, &tuple, &kwargs)) return nullptr;
            return reinterpret_cast<PyCFunctionWithKeywords>(reinterpret_cast<void (*)()>(def->ml_meth))(
                mod, tuple.get(), kwargs.get());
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
                return def->ml_meth(mod, args[0]);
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

#if QORM_HOST_VECTORCALL
inline PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return function_invoke(self, args, PyVectorcall_NARGS(nargsf), kwnames);
}
#else
// A call with a tuple and a dict: the tuple's items are the positional
// arguments as they lie; only keywords need an array of their own.
inline PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    if (nkw == 0) return function_invoke(self, &PyTuple_GET_ITEM(args, 0), nargs, nullptr);
    // A plain array of borrowed references: nothing the collector sees, so
    // it never counts them as references of their own.
    PyObject* small[16] = {};
    PyObject** stack = small;
    if (nargs + nkw > 16) {
        stack = static_cast<PyObject**>(PyMem_Malloc(sizeof(PyObject*) * size_t(nargs + nkw)));
        if (!stack) return PyErr_NoMemory();
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) stack[i] = PyTuple_GET_ITEM(args, i);
    Ref kwnames = Ref::steal(PyTuple_New(nkw));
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
    PyObject* result = kwnames ? function_invoke(self, stack, nargs, kwnames.get()) : nullptr;
    if (stack != small) PyMem_Free(stack);
    return result;
}
#endif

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
#if QORM_HOST_VECTORCALL
    // The host may call it with the instance in front instead of binding it.
    function_type.tp_flags |= QORM_TPFLAGS_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    function_type.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    function_type.tp_call = PyVectorcall_Call;
#else
    function_type.tp_call = function_call;
#endif
    function_type.tp_descr_get = function_get;
    function_type.tp_traverse = function_traverse;
    function_type.tp_clear = function_clear;
    function_type.tp_dealloc = function_dealloc;
    function_type.tp_repr = function_repr;
    function_type.tp_getset = function_getset;
    function_type.tp_dictoffset = offsetof(FunctionObject, dict);
    if (PyType_Ready(&function_type) < 0) return nullptr;
#if !QORM_HOST_VECTORCALL
    array_call = function_invoke;
    array_call_type = &function_type;
#endif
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
#if QORM_HOST_VECTORCALL
    f->vectorcall = detail::function_vectorcall;
#endif
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return Ref::steal(reinterpret_cast<PyObject*>(f));
}

// Whether `fn` is the binding function that this module made over
// host::def<F>() (with make_function or add_methods).
template <auto F>
bool is_function_of(PyObject* fn) {
    return fn && Py_TYPE(fn) == &detail::function_type && reinterpret_cast<detail::FunctionObject*>(fn)->def == def<F>();
}

// A method as the call `obj.name(...)` finds it, for hot paths that run a
// method of their own class natively when it is not overridden:
//
//     host::Method filter;
//     if (!filter.find(rule, QSTR("filter"))) return nullptr;
//     Ref passed = filter.is<filter_filter>() ? passes(rule, record) : filter.call(record);
//
// is<F>() holds when the call would run the binding function that this
// module made over host::def<F>(), found on the class of `obj` with no
// override in a subclass and no instance attribute of that name; the work
// of F may then be done directly, with the same effects.  Anything else is
// called through the host as host::call_method calls it.
class Method {
public:
    // Looks the method up; false with an exception set.
    bool find(PyObject* obj, PyObject* name) {
        self_ = obj;
        int unbound = detail::get_method(obj, name, &fn_);
        unbound_ = unbound > 0;
        return unbound >= 0;
    }

    // Whether the call would run `function` (a function found on the class).
    bool is(PyObject* function) const { return unbound_ && fn_.is(function); }

    template <auto F>
    bool is() const {
        return unbound_ && is_function_of<F>(fn_.get());
    }

    // obj.name(*args)
    template <class... A>
    Ref call(const A&... args) const {
        if (((ptr(args) == nullptr) || ...)) return {};
        PyObject* stack[] = {nullptr, self_, ptr(args)...};
        return Ref::steal(detail::call_found(fn_.get(), unbound_, stack + 1, 1 + sizeof...(A)));
    }

private:
    PyObject* self_ = nullptr;  // borrowed: the caller holds it
    Ref fn_;
    bool unbound_ = false;
};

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
// namespace is one made by class_namespace for the same names.
inline Ref make_class(const char* name, PyObject* bases, PyObject* ns) {
    Ref qual = str(name);
    if (!qual) return {};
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
