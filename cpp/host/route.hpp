// Routes: the one decision of an entry point that has a native path.
//
// An entry point states once what its native path needs, and asks once per
// call (or per piece of a long loop, after a step that may have run Python
// code) which way the call goes:
//
//     host::Route scores_route{"getNumber", "numbers.toNumber"};  // the attributes it calls
//     ...at import: scores_route.pin(module)...
//     switch (scores_route.decide(host::exact(field, &PyUnicode_Type))) {
//     case host::Way::native: return scores_native(field);    // typed inputs it owns
//     case host::Way::visible: return scores_visible(field);  // the Python steps
//     case host::Way::failed: return nullptr;
//     }
//
// The needs a route knows:
// - the module attributes the native path stands in for, named as the
//   Python code names them ("getNumber", or "numbers.toNumber" for an
//   attribute of a module held in an attribute), pinned at import to the
//   objects they held (`Pinned`);
// - for the objects of the call, given to `decide`: an exact type
//   (`exact`, `exact_or_none`), a class made at import that still finds
//   what it found then (`ClassNeed`), one of the host's own objects that
//   runs its type's methods (`own_methods`; `own_file` for one of its
//   files, for a use of io.hpp's table), and no trace or profile
//   function where the native path stands in for Python code (`untraced`).
// Then the native path runs on its own; it asks nothing again.
#pragma once

#include "host/io.hpp"
#include "host/pinned.hpp"

#include <cstring>
#include <initializer_list>

namespace host {

enum class Way { native, visible, failed };

// The answer of one need of a call: 1 when it holds, 0 when not, -1 with an
// exception set.
struct Holds {
    int answer;
};

// `o` is exactly of `type` (its own operations run).
inline Holds exact(PyObject* o, PyTypeObject* type) { return {Py_TYPE(o) == type}; }
// The same, or None.
inline Holds exact_or_none(PyObject* o, PyTypeObject* type) { return {o == Py_None || Py_TYPE(o) == type}; }
// `o` is exactly of the host's type `type` and runs its methods `names`
// (none in the instance's dict).
inline Holds own_methods(PyObject* o, PyTypeObject* type, std::initializer_list<PyObject*> names) {
    return {runs_type_methods(o, type, names)};
}
// `o` is one of the host's own files that `use` takes, running its type's
// own methods (`host_file`, io.hpp).
inline Holds own_file(PyObject* o, FileUse use) { return {host_file(o, use)}; }
// No trace or profile function is set.
inline Holds untraced() { return {!tracing()}; }

// A class made at import whose instances a native path reads and writes as
// the class's own code does: an instance exactly of the class, which has the
// host's generic attribute access and finds each of its attributes `names`
// as it found them at import (a property of a base, a function of its own).
// The answer is kept while the class is unchanged (TypeAnswer).
class ClassNeed {
public:
    static constexpr int capacity = 8;

    ClassNeed() = default;
    ClassNeed(const ClassNeed&) = delete;
    ClassNeed& operator=(const ClassNeed&) = delete;

    // At import, once the class is made; false with an exception.  The need
    // keeps references of its own for the life of the process.
    bool pin(PyTypeObject* type, std::initializer_list<const char*> names) {
        if (names.size() > size_t(capacity)) {
            PyErr_SetString(PyExc_SystemError, "too many attributes for a class need");
            return false;
        }
        for (const char* name : names) {
            Ref key = Ref::steal(PyUnicode_InternFromString(name));
            if (!key) return false;
            PyObject* found = type_lookup(type, key.get());  // borrowed
            if (!found) {
                PyErr_Format(PyExc_SystemError, "%.200s has no attribute %.200s", type->tp_name, name);
                return false;
            }
            names_[count_] = key.release();
            found_[count_++] = Ref::borrow(found).release();
        }
        type_ = reinterpret_cast<PyTypeObject*>(Ref::borrow(reinterpret_cast<PyObject*>(type)).release());
        return true;
    }

    Holds of(PyObject* instance) {
        PyTypeObject* type = Py_TYPE(instance);
        return {type == type_ && answer_.get(type, [this](PyTypeObject* t) { return unchanged(t); })};
    }

private:
    bool unchanged(PyTypeObject* type) const {
        if (type->tp_getattro != PyObject_GenericGetAttr || type->tp_setattro != PyObject_GenericSetAttr) return false;
        for (int i = 0; i < count_; ++i) {
            if (type_lookup(type, names_[i]) != found_[i]) return false;
        }
        return true;
    }

    PyTypeObject* type_ = nullptr;
    PyObject* names_[capacity] = {};
    PyObject* found_[capacity] = {};
    int count_ = 0;
    TypeAnswer<bool> answer_;
};

class Route {
public:
    // The module attributes the native path stands in for (none: it needs
    // only what its call's objects show).
    template <class... Names>
    explicit Route(const Names*... names) : names_{names...}, count_(int(sizeof...(Names))) {
        static_assert(sizeof...(Names) <= Pinned::capacity, "more attributes than a route can pin");
        for (int& pin : pins_) pin = -1;
    }

    Route(const Route&) = delete;
    Route& operator=(const Route&) = delete;

    // At import, once `module` holds every attribute: pins each to what it
    // holds; false with an exception.  "name.attr" pins both; when `name`
    // holds no module, nothing can stand in for it and the route is visible
    // for good.
    bool pin(PyObject* module) {
        for (int i = 0; i < count_; ++i) {
            const char* dot = std::strchr(names_[i], '.');
            if (!dot) {
                if (!pinned_.pin(module, names_[i])) return false;
                pins_[i] = pinned_.size() - 1;
                continue;
            }
            char outer[64];
            size_t n = size_t(dot - names_[i]);
            if (n >= sizeof outer) {
                PyErr_SetString(PyExc_SystemError, "route attribute name too long");
                return false;
            }
            std::memcpy(outer, names_[i], n);
            outer[n] = 0;
            if (!pinned_.pin(module, outer)) return false;
            PyObject* inner = pinned_.value(pinned_.size() - 1);
            if (!PyModule_Check(inner)) {
                pinned_.disable();
                return true;
            }
            if (!pinned_.pin(inner, dot + 1)) return false;
            pins_[i] = pinned_.size() - 1;
        }
        return true;
    }

    // The object the attribute `name` (as declared) was pinned to, which the
    // native path may use while the route holds; null when it was not
    // pinned.  Borrowed: the route holds it for the life of the process.
    PyObject* pinned(const char* name) const {
        for (int i = 0; i < count_; ++i) {
            if (pins_[i] >= 0 && std::strcmp(names_[i], name) == 0) return pinned_.value(pins_[i]);
        }
        return nullptr;
    }

    // Native while every attribute still holds the object of import and
    // every need of the call holds; failed when a need's check failed.
    template <class... Needs>
    Way decide(const Needs&... needs) {
        bool failed = false, hold = count_ == 0 || pinned_.intact();
        for (Holds h : {Holds{1}, needs...}) {
            failed = failed || h.answer < 0;
            hold = hold && h.answer > 0;
        }
        if (failed) return Way::failed;
        return hold ? Way::native : Way::visible;
    }

private:
    const char* names_[Pinned::capacity] = {};
    int pins_[Pinned::capacity];  // each name's pin in `pinned_`, or -1
    int count_;
    Pinned pinned_;
};

// native() or visible() as the way says; an empty result (null, false, an
// empty Ref) when the decision failed.
template <class Native, class Visible>
auto follow(Way way, Native&& native, Visible&& visible) -> decltype(native()) {
    if (way == Way::native) return native();
    if (way == Way::visible) return visible();
    return {};
}

}  // namespace host
