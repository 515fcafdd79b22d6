// The shared support layer of the qorm extension modules.
//
// Every extension module includes this one header.  It keeps the CPython
// plumbing out of the module files: owned references (ref.hpp), calls and
// attribute access, module globals read at call time, imports, argument
// parsing with the package's fixed messages, machine-integer conversion,
// ignored-exception reports, native tables published between modules,
// multi-phase module definition, and a native function type that binds like
// a Python function (for methods of classes made at import).
//
// Each extension module is its own shared object built with hidden
// visibility and -fno-gnu-unique, so the inline state below exists once per
// module.
#pragma once

#include "host/ref.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace host {

// ---------------------------------------------------------------------------
// Interned names.  QSTR("name") gives a borrowed, interned str that lives for
// the rest of the process; it is made once per use site.

#define QSTR(literal)                                                   \
    ([]() -> PyObject* {                                                \
        static PyObject* interned_ = PyUnicode_InternFromString(literal); \
        return interned_;                                               \
    }())

inline Ref str(const char* s) { return Ref::steal(PyUnicode_FromString(s)); }
inline Ref integer(long v) { return Ref::steal(PyLong_FromLong(v)); }

// ---------------------------------------------------------------------------
// Calls and attributes.  Every argument must be non-null: the caller checks
// the results it passes on.

template <class... A>
Ref call(PyObject* callable, const A&... args) {
    // A null argument means its maker failed and left its error pending.
    if (!callable || ((ptr(args) == nullptr) || ...)) return {};
    if constexpr (sizeof...(A) == 0) {
        return Ref::steal(PyObject_CallObject(callable, nullptr));
    } else {
        return Ref::steal(PyObject_CallFunctionObjArgs(callable, ptr(args)..., nullptr));
    }
}

// callable(*args, **kwargs) with a ready tuple and dict (dict may be null).
inline Ref call_with(PyObject* callable, PyObject* args, PyObject* kwargs) {
    return Ref::steal(PyObject_Call(callable, args, kwargs));
}

// callable(*args, name=value, ...): `args` is a tuple (null for none), the
// keywords are (name, value) pairs given in order; every value non-null.
inline Ref call_kw(PyObject* callable, PyObject* args,
                   std::initializer_list<std::pair<const char*, PyObject*>> keywords) {
    Ref empty;
    if (!args) {
        empty = Ref::steal(PyTuple_New(0));
        if (!empty) return {};
        args = empty.get();
    }
    Ref kwargs = Ref::steal(PyDict_New());
    if (!kwargs) return {};
    for (const auto& [name, value] : keywords) {
        if (PyDict_SetItemString(kwargs.get(), name, value) < 0) return {};
    }
    return call_with(callable, args, kwargs.get());
}

template <class... A>
Ref tuple(const A&... items) {
    if (((ptr(items) == nullptr) || ...)) return {};  // an item's maker failed
    return Ref::steal(PyTuple_Pack(sizeof...(A), ptr(items)...));
}

inline Ref getattr(PyObject* obj, PyObject* name) {
    if (!name) return {};
    return Ref::steal(PyObject_GetAttr(obj, name));
}
inline Ref getattr(PyObject* obj, const char* name) {
    return Ref::steal(PyObject_GetAttrString(obj, name));
}

template <class... A>
Ref call_method(PyObject* obj, PyObject* name, const A&... args) {
    Ref meth = getattr(obj, name);
    if (!meth) return {};
    return call(meth.get(), args...);
}

// super(cls, self).name(*args)
template <class... A>
Ref call_super(PyObject* cls, PyObject* self, PyObject* name, const A&... args) {
    Ref sup = call(reinterpret_cast<PyObject*>(&PySuper_Type), cls, self);
    if (!sup) return {};
    return call_method(sup.get(), name, args...);
}

// pattern.format(*args): the host's str.format, so every value is rendered
// through its own __format__ exactly as the host would.
template <class... A>
Ref format(const char* pattern, const A&... args) {
    Ref p = str(pattern);
    if (!p) return {};
    return call_method(p.get(), QSTR("format"), args...);
}

// Raises `exc` with pattern.format(*args) as its message.
template <class... A>
void raise_format(PyObject* exc, const char* pattern, const A&... args) {
    Ref message = format(pattern, args...);
    if (message) PyErr_SetObject(exc, message.get());
}

// Truth test: 1, 0, or -1 with an exception set.
inline int truth(PyObject* o) { return PyObject_IsTrue(o); }

// The host's `a == b` (a on the left) put through the truth test:
// 1, 0, or -1 with an exception set.  No identity shortcut.
inline int equal(PyObject* a, PyObject* b) {
    Ref result = Ref::steal(PyObject_RichCompare(a, b, Py_EQ));
    return result ? PyObject_IsTrue(result.get()) : -1;
}

// ---------------------------------------------------------------------------
// Errors.

// TypeError "Expected %.16s, got %.200s" for a result or field of the wrong type.
inline void raise_expected(const char* what, PyObject* got) {
    PyErr_Format(PyExc_TypeError, "Expected %.16s, got %.200s", what, Py_TYPE(got)->tp_name);
}

// An exception pending on entry, put back on exit (release paths).
class SavedError {
public:
    SavedError() { PyErr_Fetch(&type_, &value_, &tb_); }
    ~SavedError() { PyErr_Restore(type_, value_, tb_); }
    SavedError(const SavedError&) = delete;
    SavedError& operator=(const SavedError&) = delete;

private:
    PyObject* type_;
    PyObject* value_;
    PyObject* tb_;
};

// The pending exception, taken as `except Exception as e` takes it.  It can
// be logged through a logger's `exception` method, which finds it as the
// exception being handled (and so logs its traceback); a failure raised
// while handling it gets it as its context.
class Caught {
public:
    Caught() {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        if (type) PyErr_NormalizeException(&type, &value, &tb);
        type_ = Ref::steal(type);
        value_ = Ref::steal(value);
        tb_ = Ref::steal(tb);
        if (tb_ && value_) PyException_SetTraceback(value_.get(), tb_.get());
    }

    explicit operator bool() const { return bool(type_); }
    PyObject* value() const { return value_ ? value_.get() : Py_None; }

    // logger.exception(e); false with the logging failure pending.
    bool log(PyObject* logger) {
        if (!type_) return true;
        PyObject *saved_type, *saved_value, *saved_tb;
        PyErr_GetExcInfo(&saved_type, &saved_value, &saved_tb);
        PyErr_SetExcInfo(type_.new_ref(), value_.new_ref(), tb_.new_ref());
        Ref logged = call_method(logger, QSTR("exception"), Ref::borrow(value()));
        PyErr_SetExcInfo(saved_type, saved_value, saved_tb);
        return bool(logged);
    }

    // Gives the exception now pending (raised while handling this one) this
    // one as its __context__.
    void chain() {
        if (!value_ || !PyErr_Occurred()) return;
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        if (value && value != value_.get()) PyException_SetContext(value, value_.new_ref());
        PyErr_Restore(type, value, tb);
    }

private:
    Ref type_, value_, tb_;
};

// Reports the pending exception as ignored in the operation `where` (a dotted
// name): first its full traceback through sys.excepthook, as an uncaught
// exception is shown, then the host's notice of an exception ignored in
// `where`.  Never ends the process (SystemExit included) and leaves no
// exception set.
inline void report_ignored(const char* where) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return;
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    PyObject* v = value ? value : Py_None;
    PyObject* t = tb ? tb : Py_None;
    // What the host records for an uncaught exception.
    PySys_SetObject("last_type", type);
    PySys_SetObject("last_value", v);
    PySys_SetObject("last_traceback", t);
    PyObject* hook = PySys_GetObject("excepthook");  // borrowed
    if (hook) {
        Ref shown = call(hook, Ref::borrow(type), Ref::borrow(v), Ref::borrow(t));
        if (!shown) PyErr_Clear();
    } else {
        PyErr_Display(type, v, t);
    }
    Ref where_text = str(where);
    if (!where_text) PyErr_Clear();
    PyErr_Restore(type, value, tb);
    PyErr_WriteUnraisable(where_text ? where_text.get() : Py_None);
    PyErr_Clear();
}

// ---------------------------------------------------------------------------
// The module object and its globals.

namespace detail {
inline PyObject* the_module = nullptr;  // strong, for the life of the process
inline PyObject* builtins = nullptr;    // strong
inline bool exec_done = false;
inline const char* module_doc = nullptr;
inline int (*module_exec_fn)(PyObject*) = nullptr;
}  // namespace detail

// This extension module (borrowed).  Set from the moment the host creates it.
inline PyObject* module() { return detail::the_module; }

// A module attribute looked up at the time of the call, falling back to the
// builtins: rebinding the attribute changes what the next call uses.
inline Ref global(PyObject* name) {
    if (!name) return {};
    PyObject* d = PyModule_GetDict(detail::the_module);  // borrowed
    PyObject* v = PyDict_GetItemWithError(d, name);
    if (v) return Ref::borrow(v);
    if (PyErr_Occurred()) return {};
    if (detail::builtins) {
        v = PyObject_GetAttr(detail::builtins, name);
        if (v) return Ref::steal(v);
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return {};
        PyErr_Clear();
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return {};
}

// Binds `value` as module attribute `name` (value may be null: the error of
// whatever made it is passed on).
inline bool bind(PyObject* m, const char* name, const Ref& value) {
    return value && PyObject_SetAttrString(m, name, value.get()) == 0;
}

// Method definitions for the host's calling conventions.
using FastKwFn = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
using VarKwFn = PyObject* (*)(PyObject*, PyObject*, PyObject*);

inline PyMethodDef def_fastkw(const char* name, FastKwFn fn, const char* doc = nullptr) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_FASTCALL | METH_KEYWORDS,
            doc};
}
inline PyMethodDef def_varkw(const char* name, VarKwFn fn, const char* doc = nullptr) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_VARARGS | METH_KEYWORDS,
            doc};
}
inline PyMethodDef def_o(const char* name, PyCFunction fn, const char* doc = nullptr) {
    return {name, fn, METH_O, doc};
}
inline PyMethodDef def_noargs(const char* name, PyCFunction fn, const char* doc = nullptr) {
    return {name, fn, METH_NOARGS, doc};
}
inline constexpr PyMethodDef def_end = {nullptr, nullptr, 0, nullptr};

// Adds a module-level native function; it reports the module's name as
// __module__ and its own name as __qualname__.
inline bool add_function(PyObject* m, PyMethodDef* def) {
    Ref modname = getattr(m, "__name__");
    if (!modname) return false;
    return bind(m, def->ml_name, Ref::steal(PyCFunction_NewEx(def, m, modname.get())));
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
    Ref value = getattr(pkg.get(), attr_name.get());
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name %S", attr_name.get());
    }
    return value;
}

// ---------------------------------------------------------------------------
// Argument parsing with the package's messages.
//
// A Sig names a function's parameters in order; the first `required` of
// them have no default.  parse() fills `out[i]` with a borrowed reference
// for every parameter given, by position or keyword, and leaves absent ones
// null.  With `var_kw`, keywords that name no parameter go to `*extra`.

struct Sig {
    static constexpr int max_params = 12;
    const char* func;
    int required;
    int count = 0;
    bool var_kw;
    const char* names[max_params] = {};

    constexpr Sig(const char* func_name, int nrequired, std::initializer_list<const char*> params,
                  bool var_keywords = false)
        : func(func_name), required(nrequired), var_kw(var_keywords) {
        for (const char* p : params) names[count++] = p;
    }
};

// TypeError "%.200s() takes %.8s %zd positional argument%.1s (%zd given)".
inline void raise_arg_count(const char* func, Py_ssize_t min, Py_ssize_t max, Py_ssize_t given) {
    const char* how;
    Py_ssize_t expected;
    if (given < min) {
        how = "at least";
        expected = min;
    } else {
        how = "at most";
        expected = max;
    }
    if (min == max) how = "exactly";
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", func, how,
                 expected, expected == 1 ? "" : "s", given);
}

namespace detail {

inline int find_param(const Sig& sig, PyObject* key) {
    for (int i = 0; i < sig.count; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, sig.names[i]) == 0) return i;
    }
    return -1;
}

// Places one keyword argument; false with an exception set.
inline bool place_keyword(const Sig& sig, Py_ssize_t nargs, PyObject* key, PyObject* value, PyObject** out,
                          Ref* extra) {
    if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.func);
        return false;
    }
    int i = find_param(sig, key);
    if (i >= 0 && i < nargs) {
        PyErr_Format(PyExc_TypeError, "%.200s() got multiple values for keyword argument '%U'", sig.func, key);
        return false;
    }
    if (i >= 0) {
        out[i] = value;
        return true;
    }
    if (sig.var_kw && extra) {
        if (!*extra) {
            *extra = Ref::steal(PyDict_New());
            if (!*extra) return false;
        }
        return PyDict_SetItem(extra->get(), key, value) == 0;
    }
    PyErr_Format(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%U'", sig.func, key);
    return false;
}

inline bool check_required(const Sig& sig, PyObject** out) {
    for (int i = 0; i < sig.required; ++i) {
        if (!out[i]) {
            raise_arg_count(sig.func, sig.required, sig.count, i);
            return false;
        }
    }
    return true;
}

}  // namespace detail

// Vectorcall form (METH_FASTCALL | METH_KEYWORDS).
inline bool parse(const Sig& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out,
                  Ref* extra = nullptr) {
    for (int i = 0; i < sig.count; ++i) out[i] = nullptr;
    if (nargs > sig.count) {
        raise_arg_count(sig.func, sig.required, sig.count, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            if (!detail::place_keyword(sig, nargs, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out, extra))
                return false;
        }
    }
    return detail::check_required(sig, out);
}

// Tuple-and-dict form (tp_init, tp_new, METH_VARARGS | METH_KEYWORDS).
inline bool parse(const Sig& sig, PyObject* args, PyObject* kwargs, PyObject** out, Ref* extra = nullptr) {
    for (int i = 0; i < sig.count; ++i) out[i] = nullptr;
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs > sig.count) {
        raise_arg_count(sig.func, sig.required, sig.count, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
    if (kwargs) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!detail::place_keyword(sig, nargs, key, value, out, extra)) return false;
        }
    }
    return detail::check_required(sig, out);
}

// A parameter declared as exactly `type` (or None): a subclass instance is
// refused like any other type.
inline bool arg_exact(PyObject* obj, PyTypeObject* type, const char* name, bool none_ok = true) {
    if (Py_TYPE(obj) == type || (none_ok && obj == Py_None)) return true;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 type->tp_name, Py_TYPE(obj)->tp_name);
    return false;
}

// ---------------------------------------------------------------------------
// Machine numbers.  An argument held as a machine integer goes through the
// host's __int__: a float is truncated toward zero, an object without
// __int__ raises TypeError "an integer is required", and a value beyond the
// width raises OverflowError.  The same on every supported interpreter.

inline Ref as_int_object(PyObject* obj) {
    if (PyLong_Check(obj)) return Ref::borrow(obj);
    PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
    if (!nb || !nb->nb_int) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return {};
    }
    Ref result = Ref::steal(nb->nb_int(obj));
    if (result && !PyLong_Check(result.get())) {
        PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(result.get())->tp_name);
        return {};
    }
    return result;
}

inline bool as_int64(PyObject* obj, int64_t* out) {
    Ref value = as_int_object(obj);
    if (!value) return false;
    long v = PyLong_AsLong(value.get());
    if (v == -1 && PyErr_Occurred()) return false;
    *out = v;
    return true;
}

inline bool as_int32(PyObject* obj, int32_t* out) {
    int64_t v;
    if (!as_int64(obj, &v)) return false;
    if (v < INT32_MIN || v > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return false;
    }
    *out = static_cast<int32_t>(v);
    return true;
}

inline bool as_uint32(PyObject* obj, uint32_t* out) {
    Ref value = as_int_object(obj);
    if (!value) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    if (overflow < 0 || v < 0) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative value to unsigned int");
        return false;
    }
    if (overflow > 0 || v > static_cast<long long>(UINT32_MAX)) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to unsigned int");
        return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

// ---------------------------------------------------------------------------
// Native tables published between extension modules.
//
// A module exports native functions in its attribute __qorm_capi__, a dict
// of capsules named by the function's C signature; an importer names the
// signature it expects, so a mismatch is an error, not a crash.  A native
// type carries its table of overridable operations in its own dict under
// __qorm_vtable__.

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

template <class F>
bool import_function(const char* module_name, const char* name, F** out, const char* signature) {
    Ref mod = import(module_name);
    if (!mod) return false;
    Ref table = getattr(mod.get(), "__qorm_capi__");
    PyObject* cap = table && PyDict_Check(table.get()) ? PyDict_GetItemString(table.get(), name) : nullptr;
    if (!cap) {
        PyErr_Clear();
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
inline void* find_vtable(PyTypeObject* type) {
    PyObject* cap = type->tp_dict ? PyDict_GetItemString(type->tp_dict, "__qorm_vtable__") : nullptr;
    void* table = cap ? PyCapsule_GetPointer(cap, vtable_capsule) : nullptr;
    if (!table) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "%.200s has no usable table of native operations", type->tp_name);
    }
    return table;
}

// A native type from another module whose instance layout this module
// extends.  It must be a type; instances smaller than `size` fail with
// ValueError, larger ones only warn.
inline Ref import_type(PyObject* module_obj, const char* module_name, const char* class_name, Py_ssize_t size) {
    Ref type = getattr(module_obj, class_name);
    if (!type) return {};
    if (!PyType_Check(type.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, class_name);
        return {};
    }
    Py_ssize_t actual = reinterpret_cast<PyTypeObject*>(type.get())->tp_basicsize;
    if (actual < size) {
        PyErr_Format(PyExc_ValueError,
                     "%.200s.%.200s size changed, may indicate binary incompatibility. "
                     "Expected %zd from C header, got %zd from PyObject",
                     module_name, class_name, size, actual);
        return {};
    }
    if (actual > size &&
        PyErr_WarnFormat(nullptr, 0,
                         "%.200s.%.200s size changed, may indicate binary incompatibility. "
                         "Expected %zd from C header, got %zd from PyObject",
                         module_name, class_name, size, actual) < 0)
        return {};
    return type;
}

// ---------------------------------------------------------------------------
// Pickling of native types whose state is their fields.
//
// __reduce__ gives (restore, (cls, tag, state)), or, when the fields are set
// or the instance has an attribute dict, (restore, (cls, tag, None), state)
// so that the host applies the state through __setstate__.  The state ends
// with the attribute dict of an instance of a Python subclass.  The restore
// function checks the layout tag and the class before it writes any field.

inline PyObject* reduce_fields(PyObject* self, PyObject* restore, long tag, Ref state, bool fields_set) {
    if (!restore || !state) return nullptr;
    Ref dict = getattr(self, QSTR("__dict__"));
    if (!dict) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
    }
    bool use_setstate = fields_set;
    if (dict && dict.get() != Py_None) {
        Ref last = tuple(dict);
        state = last ? Ref::steal(PySequence_Concat(state.get(), last.get())) : Ref();
        if (!state) return nullptr;
        use_setstate = true;
    }
    Ref cls = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self)));
    Ref tag_value = integer(tag);
    Ref args = !tag_value ? Ref() : use_setstate ? tuple(cls, tag_value, none()) : tuple(cls, tag_value, state);
    if (!args) return nullptr;
    return use_setstate ? tuple(Ref::borrow(restore), args, state).release()
                        : tuple(Ref::borrow(restore), args).release();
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

// Element `index` of a state tuple, when there is one, updates the
// instance's attribute dict; an instance without one ignores it.
inline bool state_dict(PyObject* self, PyObject* state, Py_ssize_t index) {
    if (PyTuple_GET_SIZE(state) <= index) return true;
    Ref dict = getattr(self, QSTR("__dict__"));
    if (!dict) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    Ref extra = Ref::steal(PySequence_GetItem(state, index));
    return extra && call_method(dict.get(), QSTR("update"), extra);
}

// ---------------------------------------------------------------------------
// Multi-phase module definition.
//
// The module's steps run once per process: importing it again (after it was
// dropped from sys.modules) gives back the same module object, and a reload
// runs nothing.  A failed import forgets the module, so a later import runs
// the steps afresh.

namespace detail {

inline PyObject* module_create(PyObject* spec, PyModuleDef*) {
    if (the_module) return Ref::borrow(the_module).release();
    Ref name = getattr(spec, "name");
    if (!name) return nullptr;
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
    if (module_exec_fn(m) < 0) {
        Py_CLEAR(the_module);
        return -1;
    }
    exec_done = true;
    return 0;
}

}  // namespace detail

// Defines PyInit_<shortname>.  `exec_fn(PyObject* module)` runs the
// module's import steps and returns 0, or -1 with an exception set.
#define QORM_MODULE(shortname, docstring, exec_fn)                                              \
    static PyModuleDef_Slot qorm_module_slots_[] = {                                            \
        {Py_mod_create, reinterpret_cast<void*>(::host::detail::module_create)},                \
        {Py_mod_exec, reinterpret_cast<void*>(::host::detail::module_exec)},                    \
        {0, nullptr}};                                                                          \
    static PyModuleDef qorm_module_def_ = {                                                     \
        PyModuleDef_HEAD_INIT, QORM_MODULE_NAME, nullptr, 0, nullptr, qorm_module_slots_,      \
        nullptr, nullptr, nullptr};                                                             \
    extern "C" __attribute__((visibility("default"))) PyObject* PyInit_##shortname(void) {      \
        ::host::detail::module_doc = (docstring);                                               \
        ::host::detail::module_exec_fn = (exec_fn);                                             \
        return PyModuleDef_Init(&qorm_module_def_);                                             \
    }

// ---------------------------------------------------------------------------
// Static types.  Declare one as `PyTypeObject T{};` (all slots empty), then
// prepare it, fill its slots and PyType_Ready it in the module's steps.

inline void prepare_type(PyTypeObject& type, const char* name, Py_ssize_t basicsize) {
    reinterpret_cast<PyObject*>(&type)->ob_refcnt = 1;
    type.tp_name = name;
    type.tp_basicsize = basicsize;
}

// ---------------------------------------------------------------------------
// Native functions that bind like Python functions.
//
// Classes that the modules build at import from the host's own classes get
// their methods as objects of this type: looked up through an instance they
// bind to it (the instance arrives as the first argument), and they carry a
// __qualname__ such as "Class.method", a __module__ and a __doc__.

namespace detail {

struct FunctionObject {
    PyObject_HEAD
    PyMethodDef* def;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* dict;
};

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
            PyObject* small[16];
            PyObject** stack = small;
            Ref heap;  // keeps a larger argument array alive
            if (nargs + nkw > 16) {
                heap = Ref::steal(PyTuple_New(nargs + nkw));
                if (!heap) return nullptr;
                stack = &PyTuple_GET_ITEM(heap.get(), 0);
            }
            for (Py_ssize_t i = 0; i < nargs; ++i) stack[i] = PyTuple_GET_ITEM(args, i);
            Ref kwnames;
            if (nkw) {
                kwnames = Ref::steal(PyTuple_New(nkw));
                if (!kwnames) return nullptr;
                Py_ssize_t pos = 0, k = 0;
                PyObject *key, *value;
                while (PyDict_Next(kwargs, &pos, &key, &value)) {
                    Py_INCREF(key);
                    PyTuple_SET_ITEM(kwnames.get(), k, key);
                    stack[nargs + k] = value;
                    ++k;
                }
            }
            PyObject* result = reinterpret_cast<FastKwFn>(reinterpret_cast<void (*)()>(def->ml_meth))(
                mod, stack, nargs, kwnames.get());
            if (heap) {
                // The array borrowed its items: empty it before it goes.
                for (Py_ssize_t i = 0; i < nargs + nkw; ++i) PyTuple_SET_ITEM(heap.get(), i, nullptr);
            }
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
    Py_VISIT(f->dict);
    return 0;
}

inline int function_clear(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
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
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

inline PyTypeObject function_type{};

inline PyTypeObject* ready_function_type() {
    if (function_type.tp_flags & Py_TPFLAGS_READY) return &function_type;
    prepare_type(function_type, "native_function", sizeof(FunctionObject));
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

// A function object over `def` (a static PyMethodDef of this module) that
// binds like a Python function.  `def->ml_doc` becomes __doc__ (None when
// null); the C function receives this module as its `self`.
inline Ref make_function(PyMethodDef* def, const char* qualname, PyObject* module_name) {
    PyTypeObject* type = detail::ready_function_type();
    if (!type) return {};
    Ref name = str(def->ml_name);
    Ref qual = str(qualname);
    Ref doc = def->ml_doc ? str(def->ml_doc) : none();
    if (!name || !qual || !doc) return {};
    auto* f = PyObject_GC_New(detail::FunctionObject, type);
    if (!f) return {};
    f->def = def;
    f->name = name.release();
    f->qualname = qual.release();
    f->module = Ref::borrow(module_name).release();
    f->doc = doc.release();
    f->dict = nullptr;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return Ref::steal(reinterpret_cast<PyObject*>(f));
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
    PyObject* meta = reinterpret_cast<PyObject*>(Py_TYPE(PyTuple_GET_ITEM(bases, 0)));
    return call(meta, qual, Ref::borrow(bases), Ref::borrow(ns));
}

// Puts `def` into a class namespace as the binding function "Class.method".
inline bool add_method(PyObject* ns, PyObject* module_name, const char* class_name, PyMethodDef* def) {
    Ref qual = Ref::steal(PyUnicode_FromFormat("%s.%s", class_name, def->ml_name));
    if (!qual) return false;
    Ref fn = make_function(def, PyUnicode_AsUTF8(qual.get()), module_name);
    return fn && PyDict_SetItemString(ns, def->ml_name, fn.get()) == 0;
}

}  // namespace host
