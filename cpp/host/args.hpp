// Native functions and their arguments.
//
// A function declares its Python signature once, as the type of its
// argument pack; the declaration gives the name used in the method table
// and in the error messages, the number of slots, which parameters are
// required, and the text signature that help() and inspect.signature show:
//
//     PyObject* get_env(PyObject* module, const host::Args<"get_env(key, default=None, system=True)">& a) {
//         auto& [key, deflt, system] = a;          // three slots, checked by the compiler
//         ...
//     }
//     host::add_function<get_env>(m);              // "get_env", its calling convention, its signature
//
// Declarations:
// - `name(a, b=default, **rest)`: by position or keyword (the fast calling
//   convention); parameters without a default are required and come first;
//   `**rest` collects the keywords that name no parameter (`a.rest()`);
// - `name()`: no arguments; `name(a, /)`: exactly one positional argument.
//   These two take the host's own calling conventions and messages.
// Defaults are written as Python source (None, True, 'auto', 0, a module
// attribute's name): they are shown, never evaluated here.  An argument left
// out is a null slot.
//
// Entries:
// - host::def<f>() / host::def<f, "doc">(): the PyMethodDef of a function of
//   a module, or of a class made at import (whose methods name `self`);
// - host::method<f>() / host::method<f, "doc">(): a method of a native type
//   (its signature shows the instance as `$self`); host::static_method<f>()
//   a static one;
// - host::init<f>(): the tp_init of a native type from
//   `bool f(PyObject* self, const host::Args<"__init__(...)">& a)`;
//   host::init_method<f, "doc">() shows the same function as the class's
//   `__init__` method, with a docstring.
// The docstring stays exactly "doc" (None without one); the signature
// travels in front of it, where the host separates it again.
#pragma once

#include "host/core.hpp"

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>

namespace host {

// ---------------------------------------------------------------------------
// Declarations, read at compile time.

// A string literal as a template argument.
template <size_t L>
struct Text {
    char s[L]{};
    constexpr Text(const char (&v)[L]) {
        for (size_t i = 0; i < L; ++i) s[i] = v[i];
    }
    static constexpr size_t size = L - 1;
};

namespace detail {

inline constexpr int max_params = 16;
inline constexpr size_t max_name = 48;

template <size_t N>
struct Chars {
    char s[N]{};
};

struct Layout {
    size_t name_len = 0;
    size_t params_begin = 0, params_end = 0;  // the text between the parentheses
    int count = 0;                            // named parameters, `**rest` excluded
    int required = 0;
    bool var_kw = false;
    bool positional_only = false;  // declared with a trailing `/`
    bool well_formed = true;
    size_t begin[max_params]{}, len[max_params]{};
};

constexpr bool is_blank(char c) { return c == ' '; }

constexpr Layout layout(const char* s, size_t n) {
    Layout l;
    size_t open = 0;
    while (open < n && s[open] != '(') ++open;
    if (open == n || n == 0 || s[n - 1] != ')') {
        l.well_formed = false;
        return l;
    }
    l.name_len = open;
    l.params_begin = open + 1;
    l.params_end = n - 1;
    bool seen_default = false;
    size_t i = l.params_begin;
    while (i < l.params_end) {
        while (i < l.params_end && is_blank(s[i])) ++i;
        size_t start = i;
        int depth = 0;
        char quote = 0;
        while (i < l.params_end) {
            char c = s[i];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '\'' || c == '"') {
                quote = c;
            } else if (c == '(' || c == '[' || c == '{') {
                ++depth;
            } else if (c == ')' || c == ']' || c == '}') {
                --depth;
            } else if (c == ',' && depth == 0) {
                break;
            }
            ++i;
        }
        size_t end = i;
        while (end > start && is_blank(s[end - 1])) --end;
        if (end == start) {
            l.well_formed = false;
            return l;
        }
        if (s[start] == '/' && end == start + 1) {
            l.positional_only = true;
        } else if (s[start] == '*' && end > start + 1 && s[start + 1] == '*') {
            l.var_kw = true;
        } else if (l.positional_only || l.var_kw || s[start] == '*' || l.count == max_params) {
            l.well_formed = false;  // nothing may follow `/` or `**rest`; no `*args`
            return l;
        } else {
            size_t name_end = start;
            while (name_end < end && s[name_end] != '=' && !is_blank(s[name_end])) ++name_end;
            if (name_end - start >= max_name) {
                l.well_formed = false;
                return l;
            }
            bool has_default = name_end < end;
            if (!has_default) {
                if (seen_default) {
                    l.well_formed = false;
                    return l;
                }
                ++l.required;
            }
            seen_default = seen_default || has_default;
            l.begin[l.count] = start;
            l.len[l.count] = name_end - start;
            ++l.count;
        }
        if (i < l.params_end) ++i;  // the comma
    }
    return l;
}

enum class Convention { fast, noargs, one };

}  // namespace detail

// What a declaration says, for the parser and the entries below.
template <Text S>
struct Decl {
    static constexpr detail::Layout layout = detail::layout(S.s, S.size);
    static_assert(layout.well_formed,
                  "a declaration reads name(a, b=default, **rest), name() or name(a, /)");
    static_assert(!layout.positional_only || (layout.count == 1 && layout.required == 1 && !layout.var_kw),
                  "`/` is only for a single positional parameter: name(a, /)");
    static_assert(layout.name_len > 0 && layout.name_len < detail::max_name, "a function needs a name");

    static constexpr int count = layout.count;
    static constexpr int required = layout.required;
    static constexpr bool var_kw = layout.var_kw;
    static constexpr detail::Convention convention = layout.positional_only ? detail::Convention::one
                                                     : (count == 0 && !var_kw) ? detail::Convention::noargs
                                                                               : detail::Convention::fast;

    static constexpr detail::Chars<detail::max_name> name = [] {
        detail::Chars<detail::max_name> c;
        for (size_t i = 0; i < layout.name_len; ++i) c.s[i] = S.s[i];
        return c;
    }();
    struct Names {
        detail::Chars<detail::max_name> n[count > 0 ? count : 1];
        constexpr const char* operator[](int i) const { return n[i].s; }
    };
    static constexpr Names names = [] {
        Names all{};
        for (int p = 0; p < count; ++p)
            for (size_t i = 0; i < layout.len[p]; ++i) all.n[p].s[i] = S.s[layout.begin[p] + i];
        return all;
    }();
};

namespace detail {

// "name(params)\n--\n\n" followed by the docstring; with `self`, the
// instance shows as "$self" in front of the parameters.
template <Text S, bool Self, Text Doc>
struct DocString {
    static constexpr size_t params_len = Decl<S>::layout.params_end - Decl<S>::layout.params_begin;
    static constexpr size_t self_len = Self ? (params_len ? 7 : 5) : 0;  // "$self, " or "$self"
    static constexpr size_t length = Decl<S>::layout.name_len + 1 + self_len + params_len + 1 + 5 + Doc.size;
    static constexpr Chars<length + 1> text = [] {
        Chars<length + 1> c;
        size_t k = 0;
        auto put = [&](const char* p, size_t n) {
            for (size_t i = 0; i < n; ++i) c.s[k++] = p[i];
        };
        put(S.s, Decl<S>::layout.name_len + 1);
        if (Self) put(params_len ? "$self, " : "$self", self_len);
        put(S.s + Decl<S>::layout.params_begin, params_len);
        put(")\n--\n\n", 6);
        put(Doc.s, Doc.size);
        return c;
    }();
};

}  // namespace detail

// TypeError "%.200s() takes %.8s %zd positional argument%.1s (%zd given)".
inline void raise_arg_count(const char* func, Py_ssize_t min, Py_ssize_t max, Py_ssize_t given) {
    const char* how = given < min ? "at least" : "at most";
    Py_ssize_t expected = given < min ? min : max;
    if (min == max) how = "exactly";
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", func, how,
                 expected, expected == 1 ? "" : "s", given);
}

// ---------------------------------------------------------------------------
// The parsed arguments: one borrowed reference per declared parameter, null
// for one left out.

template <Text S>
class Args {
public:
    using D = Decl<S>;
    static constexpr int count = D::count;

    Args() noexcept = default;
    explicit Args(PyObject* only) noexcept { slots_[0] = only; }
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;

    PyObject* operator[](int i) const noexcept { return slots_[i]; }
    template <size_t I>
    PyObject* get() const noexcept {
        static_assert(I < size_t(count), "no such parameter");
        return slots_[I];
    }
    // The slot, or `fallback` when the argument was left out.
    PyObject* or_(int i, PyObject* fallback) const noexcept { return slots_[i] ? slots_[i] : fallback; }
    // The keywords that name no parameter, for a `**rest` declaration; an
    // empty Ref when there were none.
    const Ref& rest() const noexcept {
        static_assert(D::var_kw, "declare **rest to collect further keywords");
        return rest_;
    }

    // The fast calling convention (METH_FASTCALL | METH_KEYWORDS).
    bool parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        if (nargs > count) {
            raise_arg_count(D::name.s, D::required, count, nargs);
            return false;
        }
        for (Py_ssize_t i = 0; i < nargs; ++i) slots_[i] = args[i];
        for (int i = int(nargs); i < count; ++i) slots_[i] = nullptr;
        if (kwnames) {
            for (Py_ssize_t k = 0, n = PyTuple_GET_SIZE(kwnames); k < n; ++k) {
                if (!place(nargs, PyTuple_GET_ITEM(kwnames, k), args[nargs + k])) return false;
            }
        }
        return check_required();
    }

    // A tuple and a dict (tp_init, tp_new, METH_VARARGS | METH_KEYWORDS).
    bool parse(PyObject* args, PyObject* kwargs) {
        Py_ssize_t nargs = PyTuple_GET_SIZE(args);
        if (nargs > count) {
            raise_arg_count(D::name.s, D::required, count, nargs);
            return false;
        }
        for (Py_ssize_t i = 0; i < nargs; ++i) slots_[i] = PyTuple_GET_ITEM(args, i);
        for (int i = int(nargs); i < count; ++i) slots_[i] = nullptr;
        if (kwargs) {
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            while (PyDict_Next(kwargs, &pos, &key, &value)) {
                if (!place(nargs, key, value)) return false;
            }
        }
        return check_required();
    }

private:
    static int find(PyObject* key) {
        static ImmortalRef<> interned[count > 0 ? count : 1];
        for (int i = 0; i < count; ++i) {
            if (!interned[i]) interned[i].keep(Ref::steal(PyUnicode_InternFromString(D::names[i])));
            if (interned[i].get() == key) return i;
        }
        for (int i = 0; i < count; ++i) {
            if (PyUnicode_CompareWithASCIIString(key, D::names[i]) == 0) return i;
        }
        return -1;
    }

    bool place(Py_ssize_t nargs, PyObject* key, PyObject* value) {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", D::name.s);
            return false;
        }
        int i = find(key);
        if (i >= 0 && i < nargs) {
            PyErr_Format(PyExc_TypeError, "%.200s() got multiple values for keyword argument '%U'", D::name.s, key);
            return false;
        }
        if (i >= 0) {
            slots_[i] = value;
            return true;
        }
        if constexpr (D::var_kw) {
            if (!rest_) {
                rest_ = Ref::steal(PyDict_New());
                if (!rest_) return false;
            }
            return PyDict_SetItem(rest_.get(), key, value) == 0;
        }
        PyErr_Format(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%U'", D::name.s, key);
        return false;
    }

    bool check_required() const {
        for (int i = 0; i < D::required; ++i) {
            if (!slots_[i]) {
                raise_arg_count(D::name.s, D::required, count, i);
                return false;
            }
        }
        return true;
    }

    PyObject* slots_[count > 0 ? count : 1] = {};
    Ref rest_;
};

// ---------------------------------------------------------------------------
// Entries: the host's calling conventions around a function that takes its
// parsed arguments.

template <auto F>
struct Entry;

template <Text S, PyObject* (*F)(PyObject*, const Args<S>&)>
struct Entry<F> {
    using D = Decl<S>;

    static PyObject* fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        Args<S> a;
        if (!a.parse(args, nargs, kwnames)) return nullptr;
        return F(self, a);
    }
    static PyObject* one(PyObject* self, PyObject* arg) {
        Args<S> a(arg);
        return F(self, a);
    }
    static PyObject* noargs(PyObject* self, PyObject*) {
        Args<S> a;
        return F(self, a);
    }

    static constexpr int flags = D::convention == detail::Convention::fast     ? METH_FASTCALL | METH_KEYWORDS
                                 : D::convention == detail::Convention::one    ? METH_O
                                                                               : METH_NOARGS;
    static PyCFunction function() {
        if constexpr (D::convention == detail::Convention::fast) {
            return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast));
        } else if constexpr (D::convention == detail::Convention::one) {
            return one;
        } else {
            return noargs;
        }
    }

    // The function's name as an interned str.
    static PyObject* name() {
        static ImmortalRef<> interned{Ref::steal(PyUnicode_InternFromString(D::name.s))};
        return interned.get();
    }

    template <bool Self, Text Doc>
    static constexpr const char* doc() {
        return detail::DocString<S, Self, Doc>::text.s;
    }
};

// The entry of a function of a module, or of a class made at import.
template <auto F, Text Doc = "">
PyMethodDef* def() {
    using E = Entry<F>;
    static PyMethodDef d = {E::D::name.s, E::function(), E::flags, E::template doc<false, Doc>()};
    return &d;
}

// The entry of a method of a native type, for its method table.
template <auto F, Text Doc = "">
PyMethodDef method() {
    using E = Entry<F>;
    return {E::D::name.s, E::function(), E::flags, E::template doc<true, Doc>()};
}

// The entry of a static method of a native type: its signature shows no
// instance, and the function's `self` is the type.
template <auto F, Text Doc = "">
PyMethodDef static_method() {
    PyMethodDef d = *def<F, Doc>();
    d.ml_flags |= METH_STATIC;
    return d;
}

inline constexpr PyMethodDef end_of_methods = {nullptr, nullptr, 0, nullptr};

// The initialiser of a native type, and the signature its class shows.
struct Init {
    initproc fn = nullptr;
    const char* signature = nullptr;  // "(a, b=default)"
    // The same initialiser taking the host's fast calling convention.
    bool (*fast)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) = nullptr;
};

template <auto F>
struct InitEntry;

template <Text S, bool (*F)(PyObject*, const Args<S>&)>
struct InitEntry<F> {
    using D = Decl<S>;
    static int init(PyObject* self, PyObject* args, PyObject* kwargs) {
        Args<S> a;
        if (!a.parse(args, kwargs)) return -1;
        return F(self, a) ? 0 : -1;
    }
    static bool fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        Args<S> a;
        return a.parse(args, nargs, kwnames) && F(self, a);
    }
    static constexpr detail::Chars<S.size + 1> signature = [] {
        detail::Chars<S.size + 1> c;
        for (size_t i = D::layout.name_len; i < S.size; ++i) c.s[i - D::layout.name_len] = S.s[i];
        return c;
    }();
};

template <auto F>
Init init() {
    return {InitEntry<F>::init, InitEntry<F>::signature.s, InitEntry<F>::fast};
}

// The initialiser of a native type as the method `__init__` of its class,
// with a docstring: `Class.__init__(self, ...)` from a Python subclass runs
// it, and help() shows its text.  It replaces the host's slot wrapper
// (METH_COEXIST); the class keeps `host::init<F>()` as its tp_init.
template <auto F>
struct InitMethod;

template <Text S, bool (*F)(PyObject*, const Args<S>&)>
struct InitMethod<F> {
    static PyObject* call(PyObject* self, const Args<S>& a) {
        if (!F(self, a)) return nullptr;
        Py_INCREF(Py_None);
        return Py_None;
    }
};

template <auto F, Text Doc = "">
PyMethodDef init_method() {
    PyMethodDef d = method<InitMethod<F>::call, Doc>();
    d.ml_flags |= METH_COEXIST;
    return d;
}

// ---------------------------------------------------------------------------
// Parameter conversions.

// A parameter declared as exactly `type` (or None): a subclass instance is
// refused like any other type.
inline bool arg_exact(PyObject* obj, PyTypeObject* type, const char* name, bool none_ok = true) {
    if (Py_TYPE(obj) == type || (none_ok && obj == Py_None)) return true;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 type->tp_name, Py_TYPE(obj)->tp_name);
    return false;
}

// Machine numbers (as_int64, as_int32, as_uint32, as_uint64).  An argument
// held as a machine integer goes through the host's __int__: a float is truncated toward zero, an object without
// __int__ raises TypeError "an integer is required", and a value beyond the
// width raises OverflowError.  The same on every supported interpreter.

inline Ref as_int_object(PyObject* obj) {
    if (PyLong_Check(obj)) return Ref::borrow(obj);
    PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
    if (!nb || !nb->nb_int) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return {};
    }
    CallLevel level;  // __int__ may be the caller's code
    if (!level) return {};
    Ref result = Ref::steal(nb->nb_int(obj));
    if (result && !PyLong_Check(result.get())) {
        PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(result.get())->tp_name);
        return {};
    }
    return result;
}

// Through the host's 64-bit conversion: `long` is narrower on some platforms.
inline bool as_int64(PyObject* obj, int64_t* out) {
    Ref value = as_int_object(obj);
    if (!value) return false;
    long long v = PyLong_AsLongLong(value.get());
    if (v == -1 && PyErr_Occurred()) return false;
    *out = static_cast<int64_t>(v);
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

// The host's unsigned 64-bit conversion through __int__: a value below zero
// raises OverflowError "can't convert negative value to unsigned long", one
// of 2**64 or more the host's OverflowError.
inline bool as_uint64(PyObject* obj, uint64_t* out) {
    Ref value = as_int_object(obj);
    if (!value) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    if (overflow < 0 || (overflow == 0 && v < 0)) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative value to unsigned long");
        return false;
    }
    if (overflow == 0) {
        *out = static_cast<uint64_t>(v);
        return true;
    }
    unsigned long long u = PyLong_AsUnsignedLongLong(value.get());
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    *out = static_cast<uint64_t>(u);
    return true;
}

// ---------------------------------------------------------------------------
// Tables of overridable operations: the Python-level override of a native
// method.

// On an instance of a class defined in Python, the attribute named like the
// native method `F` when it is not that method itself: the override that a
// call through the table runs.  Absent on instances of native classes and
// when the class does not override the method; failed when looking it up
// fails.
template <auto F>
Maybe override_of(PyObject* self) {
    if (!(Py_TYPE(self)->tp_flags & Py_TPFLAGS_HEAPTYPE)) return absent;
    Ref meth = getattr(self, Entry<F>::name());
    if (!meth) return failed;
    if (PyCFunction_Check(meth.get()) && PyCFunction_GET_SELF(meth.get()) == self &&
        PyCFunction_GET_FUNCTION(meth.get()) == Entry<F>::function())
        return absent;
    return meth;
}

}  // namespace host

// Structured bindings over the slots: `auto& [a, b] = args;` must name each
// declared parameter.
template <host::Text S>
struct std::tuple_size<host::Args<S>> : std::integral_constant<size_t, size_t(host::Args<S>::count)> {};
template <size_t I, host::Text S>
struct std::tuple_element<I, host::Args<S>> {
    using type = PyObject*;
};
