// The module: multi-phase definition, its globals read at call time,
// imports and module functions.
//
// Every module defines itself with
//
//     bool exec_module(PyObject* m) { ...import steps, each false on failure... }
//     QORM_MODULE(shortname, "docstring", exec_module)
//
// Its steps run once per process: importing it again (after it was dropped
// from sys.modules) gives back the same module object, and a reload runs
// nothing.  A failed import forgets the module, so a later import runs the
// steps afresh.  The modules keep process-wide state (this module object,
// interned names, static types), so only the main interpreter may import
// them: a sub-interpreter gets ImportError and shares nothing.
#pragma once

#include "host/args.hpp"
#include "host/watch.hpp"

namespace host {

namespace detail {
inline PyObject* the_module = nullptr;  // strong, for the life of the process
inline PyObject* builtins = nullptr;    // strong
inline bool exec_done = false;
inline const char* module_doc = nullptr;
inline bool (*module_exec_fn)(PyObject*) = nullptr;
}  // namespace detail

// This extension module (borrowed).  Set from the moment the host creates it.
inline PyObject* module() { return detail::the_module; }
// The host's builtins module (borrowed).
inline PyObject* builtins() { return detail::builtins; }

// A module attribute looked up at the time of the call, falling back to the
// builtins: rebinding the attribute changes what the next call uses.  With
// further names, the attribute chain of it: global(os, path, exists) is
// `os.path.exists` as the module sees it now.
inline Ref global(PyObject* name) {
    if (!name) return {};
    PyObject* d = PyModule_GetDict(detail::the_module);  // borrowed
    PyObject* v = PyDict_GetItemWithError(d, name);
    if (v) return Ref::borrow(v);
    if (PyErr_Occurred()) return {};
    if (detail::builtins) {
        Maybe builtin = lookup_attr(detail::builtins, name);
        if (builtin || builtin.failed()) return builtin.or_else(nullptr);
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return {};
}
template <class... N>
Ref global(PyObject* name, PyObject* attr, N... more) {
    return getattr(global(name), attr, more...);
}

// name(*args), the module attribute looked up now.  Nothing is looked up
// when an argument's maker failed, so no lookup runs with its error pending.
template <class... A>
Ref call_global(PyObject* name, const A&... args) {
    if (((ptr(args) == nullptr) || ...)) return {};
    return call(global(name), args...);
}

// Binds `value` as module attribute `name` (value may be empty: the error of
// whatever made it is passed on).
inline bool bind(PyObject* m, const char* name, const Ref& value) {
    return value && PyObject_SetAttrString(m, name, value.get()) == 0;
}

// Adds module-level native functions, each under its declared name; they
// report the module's name as __module__ and their own name as
// __qualname__.
inline bool add_function(PyObject* m, PyMethodDef* def) {
    Ref modname = getattr(m, "__name__");
    return modname && bind(m, def->ml_name, Ref::steal(PyCFunction_NewEx(def, m, modname.get())));
}
template <auto... F>
bool add_function(PyObject* m) {
    return (add_function(m, def<F>()) && ...);
}

// ---------------------------------------------------------------------------
// Imports.

inline Ref import(const char* dotted) { return Ref::steal(PyImport_ImportModule(dotted)); }

// `from package import name`, absolute.  A missing name fails with
// ImportError "cannot import name %S".
inline Ref import_from(const char* package, const char* name) {
    Ref pkg_name = str(package);
    Ref attr_name = str(name);
    if (!pkg_name || !attr_name) return {};
    Ref fromlist = Ref::steal(PyList_New(1));
    if (!fromlist) return {};
    PyList_SET_ITEM(fromlist.get(), 0, attr_name.new_ref());
    PyObject* globals = detail::the_module ? PyModule_GetDict(detail::the_module) : nullptr;
    Ref pkg = Ref::steal(PyImport_ImportModuleLevelObject(pkg_name.get(), globals, nullptr, fromlist.get(), 0));
    if (!pkg) return {};
    Maybe value = lookup_attr(pkg.get(), attr_name.get());
    if (value || value.failed()) return value.or_else(nullptr);
    PyErr_Format(PyExc_ImportError, "cannot import name %S", attr_name.get());
    return {};
}

// `import dotted` bound as the module attribute `as`.
inline bool bind_import(PyObject* m, const char* as, const char* dotted) { return bind(m, as, import(dotted)); }
// `from package import name as as`
inline bool bind_from(PyObject* m, const char* as, const char* package, const char* name) {
    return bind(m, as, import_from(package, name));
}

// ---------------------------------------------------------------------------
// Multi-phase module definition.

namespace detail {

inline PyObject* module_create(PyObject* spec, PyModuleDef*) {
    Ref name = getattr(spec, "name");
    if (!name) return nullptr;
    if (PyThreadState_Get()->interp != PyInterpreterState_Main()) {
        PyErr_Format(PyExc_ImportError,
                     "%U cannot be imported in a sub-interpreter: it keeps process-wide state of the main "
                     "interpreter",
                     name.get());
        return nullptr;
    }
    if (the_module) return Ref::borrow(the_module).release();
    Ref m = Ref::steal(PyModule_NewObject(name.get()));
    if (!m) return nullptr;
    if (module_doc && PyModule_SetDocString(m.get(), module_doc) < 0) return nullptr;
    if (!builtins) {
        builtins = PyImport_ImportModule("builtins");
        if (!builtins) return nullptr;
    }
    the_module = m.new_ref();
    return m.release();
}

inline int module_exec(PyObject* m) {
    if (exec_done) return 0;
#if QORM_WATCHERS
    if (!watch::join()) {
        Py_CLEAR(the_module);
        return -1;
    }
#endif
    if (!module_exec_fn(m)) {
        Py_CLEAR(the_module);
        return -1;
    }
    exec_done = true;
    return 0;
}

}  // namespace detail

// How a module stands toward the host's variants, in the slots each
// version reads: a sub-interpreter may not import it (module_create says
// why), and a free-threaded build keeps its lock on while it is loaded.
#if PY_VERSION_HEX >= 0x030C0000
#define QORM_MODULE_INTERPRETERS_SLOT \
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define QORM_MODULE_INTERPRETERS_SLOT
#endif
#if PY_VERSION_HEX >= 0x030D0000
#define QORM_MODULE_GIL_SLOT {Py_mod_gil, Py_MOD_GIL_USED},
#else
#define QORM_MODULE_GIL_SLOT
#endif

// Defines PyInit_<shortname>.  `exec_fn(PyObject* module)` runs the
// module's import steps: true, or false with an exception set.
#define QORM_MODULE(shortname, docstring, exec_fn)                                              \
    static PyModuleDef_Slot qorm_module_slots_[] = {                                            \
        {Py_mod_create, reinterpret_cast<void*>(::host::detail::module_create)},                \
        {Py_mod_exec, reinterpret_cast<void*>(::host::detail::module_exec)},                    \
        QORM_MODULE_INTERPRETERS_SLOT QORM_MODULE_GIL_SLOT {0, nullptr}};                       \
    static PyModuleDef qorm_module_def_ = {                                                     \
        PyModuleDef_HEAD_INIT, QORM_MODULE_NAME, nullptr, 0, nullptr, qorm_module_slots_,      \
        nullptr, nullptr, nullptr};                                                             \
    extern "C" __attribute__((visibility("default"))) PyObject* PyInit_##shortname(void) {      \
        ::host::detail::module_doc = (docstring);                                               \
        ::host::detail::module_exec_fn = (exec_fn);                                             \
        return PyModuleDef_Init(&qorm_module_def_);                                             \
    }

// The generation of the interpreter the module `sys` describes: 3 or 2 by
// sys.version_info.major, else 0 with SystemError "Unsupported python
// version: <sys.version>"; 0 with the exception set when a read fails.
inline int python_generation(PyObject* sys) {
    Ref major = getattr(sys, QSTR("version_info"), QSTR("major"));
    if (!major) return 0;
    for (int g : {3, 2}) {
        Ref value = integer(g);
        int eq = value ? PyObject_RichCompareBool(major.get(), value.get(), Py_EQ) : -1;
        if (eq != 0) return eq < 0 ? 0 : g;
    }
    Ref version = getattr(sys, QSTR("version"));
    if (version) PyErr_Format(PyExc_SystemError, "Unsupported python version: %S", version.get());
    return 0;
}

}  // namespace host
