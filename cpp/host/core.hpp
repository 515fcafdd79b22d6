// The core of the layer: interned names, calls and attributes, and the
// error model.
//
// The error model, used by every piece of the layer and by module code:
// - A step fails by returning false, an empty Ref or null, always with the
//   host's exception set; it never sets an exception and reports success.
// - A value that may be absent without an error is a `Maybe`: present,
//   absent (no exception) or failed (exception set).  Nothing tests
//   PyErr_Occurred() to tell "none" from "failed" in our own steps: the
//   host's calls that leave it open (an iterator's next item, a dict's
//   item) are asked through `next`, `Iteration` and `dict_item`.
// - No C++ exception is thrown or caught anywhere: the modules are built
//   with -fno-exceptions, and memory comes from the host (`Buffer`), whose
//   failure is a MemoryError like any other error.
// - Guards undo on scope exit what a step entered: `RecursionGuard` for
//   recursion driven by input, `SavedError` for an exception kept across a
//   release path.
// - Loops over input of unbounded size let the host handle signals
//   (`SignalCheck`).
#pragma once

#include "host/ref.hpp"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>

#include <pthread.h>

#if PY_VERSION_HEX >= 0x030D0000
// The host's method lookup: 3.13 still exports it, but declares it only
// among its internal headers.
extern "C" PyAPI_FUNC(int) _PyObject_GetMethod(PyObject* obj, PyObject* name, PyObject** method);
#endif

namespace host {

// ---------------------------------------------------------------------------
// Interned names.  QSTR("name") gives a borrowed, interned str that lives for
// the rest of the process; it is made once per use site.

#define QSTR(literal)                                                                                    \
    ([]() -> PyObject* {                                                                                 \
        static ::host::ImmortalRef<> interned_{::host::Ref::steal(PyUnicode_InternFromString(literal))}; \
        return interned_.get();                                                                          \
    }())

inline Ref str(const char* s) { return Ref::steal(PyUnicode_FromString(s)); }
inline Ref integer(long long v) { return Ref::steal(PyLong_FromLongLong(v)); }
inline PyObject* type_object(PyTypeObject* type) { return reinterpret_cast<PyObject*>(type); }

// ---------------------------------------------------------------------------
// Calls and attributes.  Callables, objects and arguments may be given as
// borrowed pointers or as Refs.  A null one means that its maker failed and
// left its error set: the call is not made and the failure is passed on, so
// steps chain without a test after each:
//
//     Ref exists = host::call(host::global(QSTR("os"), QSTR("path"), QSTR("exists")), path);

// The host's private functions that have no public form on every version
// the modules build for, each named in this one place: a class attribute
// found along the class order without running code (borrowed, or null with
// no exception set), the slot of an instance's attribute dict (null: none;
// on 3.11 on, taking it turns inline attribute values into a dict), a dict
// made with room for `n` items, and the sign of an exact int.
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) { return _PyType_Lookup(type, name); }
inline PyObject** dict_slot(PyObject* obj) { return _PyObject_GetDictPtr(obj); }
inline PyObject* new_presized_dict(Py_ssize_t n) { return _PyDict_NewPresized(n); }
inline int long_sign(PyObject* v) { return _PyLong_Sign(v); }

// Whether two exact ints are equal: the same object, or (from 3.12) two
// whose compact values compare, without a call; else the host's values,
// or its comparison for ints beyond a machine word.  Runs no code.
inline bool exact_longs_equal(PyObject* a, PyObject* b) {
    if (a == b) return true;
#if PY_VERSION_HEX >= 0x030C0000
    auto* la = reinterpret_cast<PyLongObject*>(a);
    auto* lb = reinterpret_cast<PyLongObject*>(b);
    if (PyUnstable_Long_IsCompact(la) && PyUnstable_Long_IsCompact(lb))
        return PyUnstable_Long_CompactValue(la) == PyUnstable_Long_CompactValue(lb);
#endif
    int overflow_a, overflow_b;
    long x = PyLong_AsLongAndOverflow(a, &overflow_a), y = PyLong_AsLongAndOverflow(b, &overflow_b);
    if (!overflow_a && !overflow_b) return x == y;
    return PyObject_RichCompareBool(a, b, Py_EQ) == 1;
}

// A class's attribute dict (from 3.12 the host keeps those of its own
// static types elsewhere, and tp_dict may be null); null when it has none.
inline Ref type_dict(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(PyType_GetDict(type));
#else
    return Ref::borrow(type->tp_dict);
#endif
}

// The arguments of a call in the fast convention (args[0..nargs) and the
// values of kwnames after them) as a tuple and a dict, the dict left empty
// when there are no keywords: what a call in the tuple convention takes.
inline bool call_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Ref* tuple, Ref* kwargs) {
    *tuple = Ref::steal(PyTuple_New(nargs));
    if (!*tuple) return false;
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple->get(), i, Ref::borrow(args[i]).release());
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw == 0) return true;
    *kwargs = Ref::steal(PyDict_New());
    if (!*kwargs) return false;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        if (PyDict_SetItem(kwargs->get(), PyTuple_GET_ITEM(kwnames, k), args[nargs + k]) < 0) return false;
    }
    return true;
}

// callable(*args[0..nargs), **kwnames) through the tp_call of callable's
// class, as a call of an object without the fast convention goes (for a
// class whose own fast constructor hands the calls it does not take back
// to the metaclass).
inline PyObject* call_tp_call(PyObject* callable, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ternaryfunc tp_call = Py_TYPE(callable)->tp_call;
    if (!tp_call) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not callable", Py_TYPE(callable)->tp_name);
        return nullptr;
    }
    Ref tuple, kwargs;
    if (!call_arguments(args, nargs, kwnames, &tuple, &kwargs)) return nullptr;
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject* result = tp_call(callable, tuple.get(), kwargs.get());
    Py_LeaveRecursiveCall();
    return result;
}

namespace detail {

#if PY_VERSION_HEX < 0x03080000
// A host without vectorcall: the binding function type (function.hpp)
// registers itself here, so that native code calls it, and the methods made
// of it, with the arguments as an array (no tuple, no bound method).
inline PyTypeObject* array_call_type = nullptr;
inline PyObject* (*array_call)(PyObject* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) = nullptr;
#endif

// callable(*args[0..nargs)).  args[-1] belongs to the caller's array too: a
// bound method may put its instance there for the length of the call.
inline PyObject* vectorcall(PyObject* callable, PyObject** args, size_t nargs) {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_Vectorcall(callable, args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
#elif PY_VERSION_HEX >= 0x03080000
    return _PyObject_Vectorcall(callable, args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
#else
    // 3.7 calls a method descriptor (a type's method called with its
    // instance first) through tuples unless asked this way.
    if (Py_TYPE(callable) == &PyMethodDescr_Type)
        return _PyMethodDescr_FastCallKeywords(callable, args, static_cast<Py_ssize_t>(nargs), nullptr);
    if (array_call_type) {
        if (Py_TYPE(callable) == array_call_type) return array_call(callable, args, Py_ssize_t(nargs), nullptr);
        if (PyMethod_Check(callable) && Py_TYPE(PyMethod_GET_FUNCTION(callable)) == array_call_type) {
            // The caller's reference to the bound method keeps both parts.
            PyObject* saved = args[-1];
            args[-1] = PyMethod_GET_SELF(callable);
            PyObject* result = array_call(PyMethod_GET_FUNCTION(callable), args - 1, Py_ssize_t(nargs) + 1, nullptr);
            args[-1] = saved;
            return result;
        }
    }
    return _PyObject_FastCall(callable, args, Py_ssize_t(nargs));
#endif
}

// A class attribute that binds the way a function does, so that calling it
// with the instance in front is the same as calling the bound method.
inline bool binds_like_function(PyObject* descr) {
#if PY_VERSION_HEX >= 0x03080000
    return PyType_HasFeature(Py_TYPE(descr), Py_TPFLAGS_METHOD_DESCRIPTOR);
#else
    return PyFunction_Check(descr) || Py_TYPE(descr) == &PyMethodDescr_Type ||
           (array_call_type && Py_TYPE(descr) == array_call_type);
#endif
}

// obj.name as the host's method call looks it up: 1 with a function found
// on the class that binds like a Python function (unbound: it takes obj as
// its first argument, and no bound method is made), 0 with the attribute's
// value as plain attribute lookup gives it, -1 with an exception set.  From
// 3.9 the host's own lookup, which reads an instance's attributes where
// they are kept, inline or in a dict.
inline int get_method(PyObject* obj, PyObject* name, Ref* out) {
#if PY_VERSION_HEX >= 0x03090000
    PyObject* found = nullptr;
    int unbound = _PyObject_GetMethod(obj, name, &found);
    *out = Ref::steal(found);
    return found ? unbound : -1;
#else
    // The host's generic lookup: a data descriptor of the class would come
    // first, then the instance's own attribute, then the class attribute;
    // a function binds like neither of the first.
    PyTypeObject* type = Py_TYPE(obj);
    if (type->tp_getattro == PyObject_GenericGetAttr && PyUnicode_CheckExact(name)) {
        PyObject* descr = type_lookup(type, name);  // borrowed
        if (descr && binds_like_function(descr)) {
            Ref fn = Ref::borrow(descr);
            // The instance dict is held while it is searched: a key's
            // __eq__ may give the instance another dict, freeing this one.
            PyObject** slot = dict_slot(obj);
            Ref dict = Ref::borrow(slot ? *slot : nullptr);
            bool shadowed = dict && PyDict_GetItemWithError(dict.get(), name);
            if (!shadowed) {
                if (PyErr_Occurred()) return -1;
                *out = std::move(fn);
                return 1;
            }
        }
    }
    *out = Ref::steal(PyObject_GetAttr(obj, name));
    return *out ? 0 : -1;
#endif
}

// The call of a method that a lookup found for args[0]: fn(*args[0..nargs))
// when it is `unbound` (a function found on the class), else
// fn(*args[1..nargs)); args[-1] is the caller's as above.
inline PyObject* call_found(PyObject* fn, bool unbound, PyObject** args, size_t nargs) {
    return unbound ? vectorcall(fn, args, nargs) : vectorcall(fn, args + 1, nargs - 1);
}

// args[0].name(*args[1..nargs)), with args[-1] the caller's as above.
inline PyObject* vectorcall_method(PyObject* name, PyObject** args, size_t nargs) {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_VectorcallMethod(name, args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
#else
    Ref fn;
    int unbound = get_method(args[0], name, &fn);
    if (unbound < 0) return nullptr;
    return call_found(fn.get(), unbound, args, nargs);
#endif
}

}  // namespace detail

// callable(*args)
template <class C, class... A>
Ref call(const C& callable, const A&... args) {
    PyObject* fn = ptr(callable);
    if (!fn || ((ptr(args) == nullptr) || ...)) return {};
    PyObject* stack[] = {nullptr, ptr(args)...};
    return Ref::steal(detail::vectorcall(fn, stack + 1, sizeof...(A)));
}

// callable(*args, **kwargs) with a ready tuple and dict (dict may be null).
inline Ref call_with(PyObject* callable, PyObject* args, PyObject* kwargs) {
    return Ref::steal(PyObject_Call(callable, args, kwargs));
}

// callable(*args, name=value, ...): `args` is a tuple (null for none), the
// keywords are (name, value) pairs given in order; every value non-null.
template <class C>
Ref call_kw(const C& callable, PyObject* args, std::initializer_list<std::pair<const char*, PyObject*>> keywords) {
    if (!ptr(callable)) return {};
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
    return call_with(ptr(callable), args, kwargs.get());
}

template <class... A>
Ref tuple(const A&... items) {
    if (((ptr(items) == nullptr) || ...)) return {};
    return Ref::steal(PyTuple_Pack(sizeof...(A), ptr(items)...));
}

// obj.name, or the chain obj.name1.name2... of interned names.
template <class O, class... N>
Ref getattr(const O& obj, PyObject* name, N... more) {
    if (!ptr(obj) || !name) return {};
    Ref value = Ref::steal(PyObject_GetAttr(ptr(obj), name));
    if constexpr (sizeof...(N) == 0) {
        return value;
    } else {
        return getattr(value, more...);
    }
}
template <class O>
Ref getattr(const O& obj, const char* name) {
    if (!ptr(obj)) return {};
    return Ref::steal(PyObject_GetAttrString(ptr(obj), name));
}

// obj.name(*args); a function found on the class is called with obj in
// front, without a bound method.
template <class O, class... A>
Ref call_method(const O& obj, PyObject* name, const A&... args) {
    PyObject* self = ptr(obj);
    if (!self || !name || ((ptr(args) == nullptr) || ...)) return {};
    PyObject* stack[] = {nullptr, self, ptr(args)...};
    return Ref::steal(detail::vectorcall_method(name, stack + 1, 1 + sizeof...(A)));
}

namespace detail {

// What super(cls, obj).name finds for an instance `obj` of a subclass of
// `cls`: the first class after `cls` in type(obj).__mro__ whose own dict
// holds the name.  1 with the attribute as it stands in that dict, 0 when
// the lookup takes another way (obj a class, `cls` not in the order, the
// name not found or "__class__": the super object then decides), -1 with
// an exception set.
inline int super_lookup(PyObject* cls, PyObject* obj, PyObject* name, Ref* out) {
    if (!PyType_Check(cls) || PyType_Check(obj) || !PyUnicode_CheckExact(name) ||
        !PyType_IsSubtype(Py_TYPE(obj), reinterpret_cast<PyTypeObject*>(cls)) || name == QSTR("__class__") ||
        (!PyUnicode_CHECK_INTERNED(name) && PyUnicode_CompareWithASCIIString(name, "__class__") == 0))
        return 0;
    Ref mro = Ref::borrow(Py_TYPE(obj)->tp_mro);  // may be replaced while a dict is searched
    if (!mro) return 0;
    Py_ssize_t n = PyTuple_GET_SIZE(mro.get()), i = 0;
    while (i + 1 < n && PyTuple_GET_ITEM(mro.get(), i) != cls) ++i;
    for (++i; i < n; ++i) {
        Ref dict = type_dict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), i)));
        PyObject* found = dict ? PyDict_GetItemWithError(dict.get(), name) : nullptr;
        if (found) {
            *out = Ref::borrow(found);
            return 1;
        }
        if (PyErr_Occurred()) return -1;
    }
    return 0;
}

// super(cls, obj).name as a method call finds it: 1 with a function found
// in a class dict that binds like a Python function (to be called with obj
// in front), 0 with the attribute as the super object gives it, -1 with an
// exception set.  No super object is made when the first finds it.
inline int get_super_method(PyObject* cls, PyObject* obj, PyObject* name, Ref* out) {
    Ref attr;
    int found = super_lookup(cls, obj, name, &attr);
    if (found < 0) return -1;
    if (!found) {
        *out = getattr(call(type_object(&PySuper_Type), cls, obj), name);
        return *out ? 0 : -1;
    }
    if (binds_like_function(attr.get())) {
        *out = std::move(attr);
        return 1;
    }
    if (descrgetfunc get = Py_TYPE(attr.get())->tp_descr_get) {
        attr = Ref::steal(get(attr.get(), obj, type_object(Py_TYPE(obj))));
        if (!attr) return -1;
    }
    *out = std::move(attr);
    return 0;
}

}  // namespace detail

// super(cls, self).name(*args).  For an instance of a subclass of `cls`
// the attribute is found as the super object finds it, and a function
// among them is called with self in front; no super object is made.
template <class... A>
Ref call_super(PyObject* cls, PyObject* self, PyObject* name, const A&... args) {
    if (!cls || !self || !name || ((ptr(args) == nullptr) || ...)) return {};
    Ref fn;
    int unbound = detail::get_super_method(cls, self, name, &fn);
    if (unbound < 0) return {};
    PyObject* stack[] = {nullptr, self, ptr(args)...};
    return Ref::steal(detail::call_found(fn.get(), unbound, stack + 1, 1 + sizeof...(A)));
}

// pattern.format(*args): the host's str.format, so every value is rendered
// through its own __format__ exactly as the host would.
template <class... A>
Ref format(const char* pattern, const A&... args) {
    return call_method(str(pattern), QSTR("format"), args...);
}

// Raises `exc` with pattern.format(*args) as its message.
template <class... A>
void raise_format(PyObject* exc, const char* pattern, const A&... args) {
    Ref message = format(pattern, args...);
    if (message) PyErr_SetObject(exc, message.get());
}

// Truth test: 1, 0, or -1 with an exception set.
inline int truth(PyObject* o) { return PyObject_IsTrue(o); }
// The truth of a result that may have failed (empty: -1, its error pending).
inline int truth(const Ref& value) { return value ? PyObject_IsTrue(value.get()) : -1; }

// Whether calling the methods `names` on `obj` runs `type`'s own: `obj` is
// exactly of `type` and its instance dict holds none of the names.  The
// guard of a fast path that takes one of the host's own types (whose
// attribute lookup is the generic one) natively; anything else goes through
// Python.  1, 0, or -1 with an exception set.
inline int runs_type_methods(PyObject* obj, PyTypeObject* type, PyObject* const* names, size_t count) {
    if (Py_TYPE(obj) != type) return 0;
    PyObject** slot = dict_slot(obj);
    // Held while it is searched: a key's __eq__ may replace it.
    Ref dict = Ref::borrow(slot ? *slot : nullptr);
    if (!dict) return 1;
    for (size_t i = 0; i < count; ++i) {
        int own = PyDict_Contains(dict.get(), names[i]);
        if (own != 0) return own < 0 ? -1 : 0;
    }
    return 1;
}
inline int runs_type_methods(PyObject* obj, PyTypeObject* type, std::initializer_list<PyObject*> names) {
    return runs_type_methods(obj, type, names.begin(), names.size());
}

// Whether looking an exact str up in `dict` (an exact dict) runs no code
// of the program: every key is an exact str, so a key met in the search is
// compared by the host's str comparison, never by an `__eq__`.  A split
// table (the attribute dict of an instance whose class shares its keys)
// holds nothing else: the host makes it a plain table before it takes any
// other key.  Else the keys are walked; a caller that must know it often
// keeps the answer with the dict's version tag.
inline bool str_keys_only(PyObject* dict) {
    if (reinterpret_cast<PyDictObject*>(dict)->ma_values) return true;
    Py_ssize_t pos = 0;
    PyObject* key;
    while (PyDict_Next(dict, &pos, &key, nullptr)) {
        if (!PyUnicode_CheckExact(key)) return false;
    }
    return true;
}

// The host's `a == b` (a on the left) put through the truth test:
// 1, 0, or -1 with an exception set.  No identity shortcut.
inline int equal(PyObject* a, PyObject* b) {
    Ref result = Ref::steal(PyObject_RichCompare(a, b, Py_EQ));
    return result ? PyObject_IsTrue(result.get()) : -1;
}

// ---------------------------------------------------------------------------
// Values that may be absent.

struct Absent {};
inline constexpr Absent absent{};
struct Failed {};
inline constexpr Failed failed{};

// The result of a step that may find nothing without failing: a value,
// `absent` (no exception set), or `failed` (exception set).  A Maybe made
// from a Ref is present when the Ref holds a value and failed when it is
// empty, so a step may pass on the result of another as it is.
class Maybe {
public:
    Maybe(Ref value) noexcept : value_(std::move(value)), failed_(!value_) {}
    Maybe(Absent) noexcept {}
    Maybe(Failed) noexcept : failed_(true) {}

    bool failed() const noexcept { return failed_; }
    bool present() const noexcept { return bool(value_); }
    explicit operator bool() const noexcept { return present(); }
    PyObject* get() const noexcept { return value_.get(); }

    // Hands over the value: empty when absent or failed.
    Ref take() noexcept { return std::move(value_); }
    // Hands over the value; or, when absent, `fallback` (null means None);
    // a failure stays a failure (an empty Ref).
    Ref or_else(PyObject* fallback) {
        if (failed_) return {};
        if (value_) return std::move(value_);
        return Ref::borrow(fallback ? fallback : Py_None);
    }

private:
    Ref value_;
    bool failed_ = false;
};

// obj.name when the object has it: absent when the lookup raises
// AttributeError (which the host then need not even create), failed with
// the exception set for any other error.  `getattr(obj, name, None)` without
// the None.
inline Maybe lookup_attr(PyObject* obj, PyObject* name) {
    PyObject* value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    int found = PyObject_GetOptionalAttr(obj, name, &value);
#else
    int found = _PyObject_LookupAttr(obj, name, &value);
#endif
    if (found < 0) return failed;
    if (found == 0) return absent;
    return Ref::steal(value);
}

// dict[key] of a dict (its own lookup, no __missing__): the value, with a
// reference of its own, absent, or failed (a key's __hash__ or __eq__
// raised).
inline Maybe dict_item(PyObject* dict, PyObject* key) {
    PyObject* found = PyDict_GetItemWithError(dict, key);  // borrowed
    if (found) return Ref::borrow(found);
    if (PyErr_Occurred()) return failed;
    return absent;
}

// ---------------------------------------------------------------------------
// Iteration.  The host's protocol gives null both at the end and on a
// failure; these steps tell the two apart, so the code that iterates never
// asks.

// The next item of the iterator `it`: present, absent at its end, or failed.
inline Maybe next(PyObject* it) {
    PyObject* item = PyIter_Next(it);
    if (item) return Ref::steal(item);
    if (PyErr_Occurred()) return failed;
    return absent;
}

// The items of an iterator in a loop: `next()` gives the next item, or an
// empty Ref once there is none, and then `failed()` says whether the
// iterator raised (its exception set) rather than ended.  Each item is let
// go before the next is asked for, as in a Python loop.
//
//     host::Iteration items(it);
//     while (Ref item = items.next()) { ... }
//     if (items.failed()) return {};
class Iteration {
public:
    explicit Iteration(PyObject* it) noexcept : it_(it) {}
    explicit Iteration(const Ref& it) noexcept : it_(it.get()) {}

    Ref next() {
        PyObject* item = PyIter_Next(it_);
        if (!item) failed_ = PyErr_Occurred() != nullptr;
        return Ref::steal(item);
    }
    bool failed() const noexcept { return failed_; }

private:
    PyObject* it_;  // borrowed: the caller holds the iterator
    bool failed_ = false;
};

// ---------------------------------------------------------------------------
// Errors.

// TypeError "Expected %.16s, got %.200s" for a result or field of the wrong type.
inline void raise_expected(const char* what, PyObject* got) {
    PyErr_Format(PyExc_TypeError, "Expected %.16s, got %.200s", what, Py_TYPE(got)->tp_name);
}

// Whether the pending exception is an ordinary failure, one that a step may
// drop or turn into a default: an Exception other than MemoryError.
inline bool ordinary_error() {
    return PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_MemoryError);
}

// Clears the pending exception when it is an ordinary failure that a step
// may drop for a default: an Exception other than MemoryError.  Anything
// else (KeyboardInterrupt, SystemExit, MemoryError ...) stays set and the
// answer is false.
inline bool drop_ordinary_error() {
    if (!ordinary_error()) return false;
    PyErr_Clear();
    return true;
}

// An exception pending on entry, put back on exit (release paths).
class SavedError {
public:
    SavedError() noexcept { PyErr_Fetch(&type_, &value_, &tb_); }
    ~SavedError() { PyErr_Restore(type_, value_, tb_); }
    SavedError(const SavedError&) = delete;
    SavedError& operator=(const SavedError&) = delete;

private:
    PyObject* type_;
    PyObject* value_;
    PyObject* tb_;
};

// The first of several failures, kept while the other steps of a round
// are still tried (every file of a list closed, every output written):
//
//     host::FirstError first;
//     for (...) if (!step()) first.keep();
//     return first.raise();   // false with the first failure set again
class FirstError {
public:
    // Takes the pending exception: kept when it is the first, else dropped.
    void keep() {
        if (type_) {
            PyErr_Clear();
            return;
        }
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        type_ = Ref::steal(type);
        value_ = Ref::steal(value);
        tb_ = Ref::steal(tb);
    }
    // True when nothing failed; else false with the first failure set.
    bool raise() {
        if (!type_) return true;
        PyErr_Restore(type_.release(), value_.release(), tb_.release());
        return false;
    }

private:
    Ref type_, value_, tb_;
};

// One level of native recursion that input drives (nested sequences, a
// structure converted level by level).  It counts against the host's
// recursion limit, and it also stops when the thread's C stack runs low,
// whatever limit the program set: both end in RecursionError "maximum
// recursion depth exceeded<where>".
//
//     host::RecursionGuard guard(" while phrasing type names");
//     if (!guard) return nullptr;
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where) noexcept : entered_(enter(where)) {}
    ~RecursionGuard() {
        if (entered_) Py_LeaveRecursiveCall();
    }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
    explicit operator bool() const noexcept { return entered_; }

private:
    // The lowest address this thread's stack may reach before a guard
    // refuses to go deeper: a quarter of the stack (at most 256 KiB) stays
    // free for the calls between two guards and for raising the error.
    static const char* stack_floor() noexcept {
        thread_local const char* floor = nullptr;
        if (!floor) {
            pthread_attr_t attr;
            void* base = nullptr;
            size_t size = 0;
            if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                pthread_attr_getstack(&attr, &base, &size);
                pthread_attr_destroy(&attr);
            }
            size_t reserve = size / 4 < (size_t(256) << 10) ? size / 4 : (size_t(256) << 10);
            floor = static_cast<const char*>(base) + reserve;
        }
        return floor;
    }
    static bool enter(const char* where) noexcept {
        if (static_cast<const char*>(__builtin_frame_address(0)) < stack_floor()) {
            PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
            return false;
        }
        return Py_EnterRecursiveCall(where) == 0;
    }

    bool entered_;
};

// One level of recursion for a call into code a caller may supply (a
// subclass's method, a conversion's __int__, a module attribute rebound to
// another native function): that code may call back into the module
// without end.
struct CallLevel : RecursionGuard {
    CallLevel() : RecursionGuard(" while calling a Python object") {}
};

// Signals in native loops.  A loop over input of unbounded size (the
// lines of a file, the pieces of a copy, the items of an iterator) lets the
// host handle a pending signal every few milliseconds of work, so that
// Ctrl-C arrives at once: the handler runs there, as Python code, and its
// exception (KeyboardInterrupt) ends the loop at a point where what the
// caller sees is consistent.  `tick(work)` counts work in the loop's own
// units; once `budget` of them are done it asks the host.  The host's check
// is a load and a compare while no signal is pending, so a budget need only
// keep it out of the innermost steps:
//
//     host::SignalCheck signals(1024);          // lines
//     while (...) {
//         if (!signals.tick()) return false;     // the handler's exception
//         ...one line...
//     }
//
// A handler is Python code: after a tick the loop holds only objects it
// owns (Refs), as after any call into Python.
class SignalCheck {
public:
    explicit SignalCheck(size_t budget) noexcept : budget_(budget ? budget : 1) {}
    // False with the exception of a handler that raised.
    bool tick(size_t work = 1) {
        done_ += work;
        if (done_ < budget_) return true;
        done_ = 0;
        return check();
    }
    // Asks the host at once, counted.
    bool check() {
        ++looks_;
        return now();
    }
    // How often it asked the host: a look may have run a signal handler,
    // which is Python code, so a change tells a loop that what it decided
    // before a step may no longer hold after it.
    uint64_t looks() const { return looks_; }
    // Asks the host at once.
    static bool now() { return PyErr_CheckSignals() == 0; }

private:
    size_t budget_;
    size_t done_ = 0;
    uint64_t looks_ = 0;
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
    // The exception's class, value and traceback; None for what is missing.
    PyObject* type() const { return type_ ? type_.get() : Py_None; }
    PyObject* value() const { return value_ ? value_.get() : Py_None; }
    PyObject* traceback() const { return tb_ ? tb_.get() : Py_None; }

    // The test of an `except cls:` clause: 1 when the exception is an
    // instance of `cls` (a class or a tuple of classes), 0 when not, -1 with
    // the host's TypeError when `cls` is not made of exception classes.
    int matches(PyObject* cls) const {
        bool valid = PyExceptionClass_Check(cls);
        if (PyTuple_Check(cls)) {
            valid = true;
            for (Py_ssize_t i = 0; valid && i < PyTuple_GET_SIZE(cls); ++i)
                valid = PyExceptionClass_Check(PyTuple_GET_ITEM(cls, i));
        }
        if (!valid) {
            PyErr_SetString(PyExc_TypeError,
                            "catching classes that do not inherit from BaseException is not allowed");
            return -1;
        }
        return type_ && PyErr_GivenExceptionMatches(type_.get(), cls);
    }

    // step(), a callable that returns a Ref, run as the body of the
    // exception's `except` block: sys.exc_info() gives the exception, and
    // one that the step raises gets it as its __context__.
    template <class F>
    Ref handle(F step) {
        PyObject *saved_type, *saved_value, *saved_tb;
        PyErr_GetExcInfo(&saved_type, &saved_value, &saved_tb);
        PyErr_SetExcInfo(type_.new_ref(), value_.new_ref(), tb_.new_ref());
        Ref result = step();
        PyErr_SetExcInfo(saved_type, saved_value, saved_tb);
        return result;
    }

    // logger.exception(e); false with the logging failure pending.
    bool log(PyObject* logger) {
        if (!type_) return true;
        return bool(handle([&] { return call_method(logger, QSTR("exception"), value()); }));
    }

    // log() on a logger read after catching (empty: reading it failed, its
    // error pending); a failure either way is pending with this exception as
    // its context.
    bool log_on(const Ref& logger) {
        if (logger && log(logger.get())) return true;
        chain();
        return false;
    }

    // Sets the exception pending again, as a bare `raise` in its handler
    // does; the Caught is empty afterwards.
    void restore() {
        if (!type_) return;
        PyErr_Restore(type_.release(), value_.release(), tb_.release());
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

// `raise exc`: an exception instance is raised as it is, an exception class
// is called without arguments first; anything else is the host's
// TypeError.  As in an `except` block, the exception being handled becomes
// the new one's __context__.  Always leaves an exception set.
inline void raise(PyObject* exc) {
    if (PyExceptionInstance_Check(exc)) {
        PyErr_SetObject(type_object(Py_TYPE(exc)), exc);
    } else if (PyExceptionClass_Check(exc)) {
        Ref value = call(exc);
        if (!value) return;
        if (!PyExceptionInstance_Check(value.get())) {
            PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %R",
                         exc, Py_TYPE(value.get()));
            return;
        }
        PyErr_SetObject(exc, value.get());
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    }
}

// Whether `assert` statements run (`python -O` turns them off): 1, 0, or -1
// with an exception set.  From 3.12 the host's flag is read as
// sys.flags.optimize.
inline int assertions_on() {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* flags = PySys_GetObject("flags");  // borrowed
    if (!flags) return 1;
    int optimized = truth(getattr(flags, QSTR("optimize")));
    return optimized < 0 ? -1 : !optimized;
#else
    return !Py_OptimizeFlag;
#endif
}

// Whether this thread has a trace or profile function (sys.settrace,
// sys.setprofile): a native stand-in for Python code then lets that code
// run, so that debuggers and profilers see it.
inline bool tracing() {
    PyThreadState* t = PyThreadState_Get();
    return t->c_tracefunc || t->c_profilefunc;
}

// Reports the pending exception as ignored in the operation `where` (a dotted
// name): first its full traceback through sys.excepthook, as an uncaught
// exception is shown, then the host's notice of an exception ignored in
// `where`.  Never ends the process (SystemExit included) and leaves no
// exception set.
inline void report_ignored(const char* where) {
    Caught caught;
    if (!caught) return;
    // What the host records for an uncaught exception.
    PySys_SetObject("last_type", caught.type());
    PySys_SetObject("last_value", caught.value());
    PySys_SetObject("last_traceback", caught.traceback());
    PyObject* hook = PySys_GetObject("excepthook");  // borrowed
    if (hook) {
        if (!call(hook, caught.type(), caught.value(), caught.traceback())) PyErr_Clear();
    } else {
        PyErr_Display(caught.type(), caught.value(), caught.traceback());
    }
    Ref where_text = str(where);
    if (!where_text) PyErr_Clear();
    caught.restore();
    PyErr_WriteUnraisable(where_text ? where_text.get() : Py_None);
    PyErr_Clear();
}

}  // namespace host
