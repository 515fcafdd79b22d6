// Fast paths that rely on module attributes keeping the objects they held
// at import, or on dicts and classes staying as they were when last read.
//
// A module may take a native shortcut only while nothing a Python caller
// could have changed would make the shortcut differ from the call it
// replaces.  For the objects involved that is `runs_type_methods`
// (core.hpp); for module attributes, `Pinned`: a set of attributes, each
// pinned to the object it held when the set was made.  Its answer is an
// identity check of every attribute, cached while none of their dicts
// changes: up to 3.11 by the version tags the host keeps on every dict (PEP
// 509), a load and a compare per dict; from 3.12 by the host's watchers
// (watch.hpp), one load and one compare for the whole set, and one per
// module for its class (a module's class may be swapped without any dict
// changing):
//
//     host::Pinned clock;                                  // at import
//     clock.pin(host::module(), "time") && clock.pin(time_module, "time");
//     ...
//     if (clock.intact()) { ...read the clock natively... } else { ...call time.time()... }
#pragma once

#include "host/function.hpp"
#include "host/module.hpp"
#include "host/watch.hpp"

namespace host {

// A tag of a dict's state: every change of a dict gives it a new one, and a
// new dict gets one that no dict had before, so a dict at the same address
// with the same tag is the same dict with the same items.  Up to 3.11 the
// version tag the host keeps on every dict (PEP 509); from 3.12 the dict's
// stamp, the dict watched from then on.
inline uint64_t dict_version(PyObject* dict) {
#if QORM_WATCHERS
    uint64_t stamp = watch::dict_stamp(dict);
    return stamp ? stamp : watch::fresh_stamp();
#else
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#endif
}

// Whether every change of `dict` moves its dict_version.  Not so on 3.13
// for a dict that shares its values with an object (an instance's, its
// attributes kept inline): a store through the object is not reported.
// While it shares them it holds exact str keys only (str_keys_only), so a
// cache may look its few items up again instead, running no code.
inline bool dict_versioned(PyObject* dict) {
#if PY_VERSION_HEX >= 0x030D0000
    return !reinterpret_cast<PyDictObject*>(dict)->ma_values;
#else
    (void)dict;
    return true;
#endif
}

// The state of a dict whose changes do not all move its dict_version (3.13:
// a dict that shares its values with an object), for a cache that must
// know it unchanged: the host's keys table and the values themselves, read
// from the host's private layout, checked once at import
// (check_shared_values_layout; unchecked or different, nothing is taken).
// The same keys table and the same values are the same items: a shared
// keys table only grows, each key keeping its place, and a dict that stops
// sharing leaves the values.  Elsewhere nothing is taken.
class SharedValues {
public:
    static constexpr int most = 32;  // values kept, at most

    // Takes the state of `dict` (an exact dict); false when it cannot.
    bool take(PyObject* dict) {
        values_ = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
        auto* d = reinterpret_cast<PyDictObject*>(dict);
        auto* v = reinterpret_cast<Layout*>(d->ma_values);
        if (layout() <= 0 || !v || v->capacity > most) return false;
        values_ = v;
        keys_ = d->ma_keys;
        count_ = v->capacity;
        std::memcpy(items_, v->values, sizeof(PyObject*) * count_);
        return true;
#else
        (void)dict;
        return false;
#endif
    }

    bool taken() const { return values_ != nullptr; }

    // Whether `dict`, held by the caller, is in the state taken: it shares
    // the same values, still holding what they held.
    bool same(PyObject* dict) const {
#if PY_VERSION_HEX >= 0x030D0000
        auto* d = reinterpret_cast<PyDictObject*>(dict);
        return values_ && reinterpret_cast<void*>(d->ma_values) == values_ && d->ma_keys == keys_ &&
               std::memcmp(static_cast<Layout*>(values_)->values, items_, sizeof(PyObject*) * count_) == 0;
#else
        (void)dict;
        return false;
#endif
    }

    // Checks the host's layout (once; later calls answer at once): on an
    // object of a new class, its values as its attributes are set and
    // deleted.  False with an exception set when the check itself failed.
    static bool check_layout() {
#if PY_VERSION_HEX >= 0x030D0000
        if (layout() >= 0) return true;
        Ref cls = Ref::steal(PyObject_CallFunction(type_object(&PyType_Type), "s(O){}", "probe",
                                                   type_object(&PyBaseObject_Type)));
        Ref obj = cls ? Ref::steal(PyObject_CallNoArgs(cls.get())) : Ref();
        Ref a = Ref::steal(PyList_New(0)), b = Ref::steal(PyList_New(0)), c = Ref::steal(PyList_New(0));
        if (!obj || !a || !b || !c || PyObject_SetAttrString(obj.get(), "a", a.get()) < 0 ||
            PyObject_SetAttrString(obj.get(), "b", b.get()) < 0)
            return false;
        Ref dict = Ref::steal(PyObject_GenericGetDict(obj.get(), nullptr));
        if (!dict) return false;
        auto* v = reinterpret_cast<Layout*>(reinterpret_cast<PyDictObject*>(dict.get())->ma_values);
        bool known = v && v->capacity >= 2 && v->size == 2 && v->values[0] == a.get() && v->values[1] == b.get();
        if (known) {
            if (PyObject_SetAttrString(obj.get(), "a", c.get()) < 0 || PyObject_DelAttrString(obj.get(), "b") < 0)
                return false;
            known = reinterpret_cast<PyDictObject*>(dict.get())->ma_values == reinterpret_cast<PyDictValues*>(v) &&
                    v->size == 1 && v->values[0] == c.get() && v->values[1] == nullptr;
        }
        layout() = known;
#endif
        return true;
    }

private:
#if PY_VERSION_HEX >= 0x030D0000
    // The host's values of a dict that shares them (3.13).
    struct Layout {
        uint8_t capacity;
        uint8_t size;
        uint8_t embedded;
        uint8_t valid;
        PyObject* values[most];  // `capacity` of them
    };
    // 1 when checked and as above, 0 when it differs, -1 before the check.
    static int& layout() {
        static int known = -1;
        return known;
    }
    PyDictKeysObject* keys_ = nullptr;  // compared only
    int count_ = 0;
    PyObject* items_[most] = {};  // compared only
#endif
    void* values_ = nullptr;  // compared, and read while a dict shares them
};

// A dict lookup remembered while the dict stays as it was (dict_version):
// looking the key up again in the unchanged dict would give the same.  For
// hot paths that read a few names of dicts that seldom change (module
// globals, the builtins); one per place of reading.
class DictRead {
public:
    // dict[key] for an exact dict and a name that lives as long as the
    // process (QSTR): 1 with the value (borrowed: the dict holds it), 0 when
    // absent, -1 with an exception set.
    int get(PyObject* dict, PyObject* key, PyObject** value) {
#if QORM_WATCHERS
        if (dict == dict_ && key == key_) {
            if (seen_ == watch::epoch()) {
                *value = value_;
                return value_ ? 1 : 0;
            }
            uint64_t stamp = watch::dict_stamp(dict);
            if (stamp && stamp == stamp_) {
                seen_ = watch::epoch();
                *value = value_;
                return value_ ? 1 : 0;
            }
        }
        // Taken before the read: a key's __eq__ may change the dict.
        uint64_t epoch = watch::epoch();
        uint64_t stamp = watch::dict_stamp(dict);
#else
        if (dict == dict_ && key == key_ && dict_version(dict) == version_) {
            *value = value_;
            return value_ ? 1 : 0;
        }
#endif
        PyObject* found = PyDict_GetItemWithError(dict, key);
        if (!found && PyErr_Occurred()) return -1;
        dict_ = dict;
        key_ = key;
#if QORM_WATCHERS
        stamp_ = stamp;
        seen_ = stamp ? epoch : watch::never;
#else
        version_ = dict_version(dict);
#endif
        value_ = found;
        *value = found;
        return found ? 1 : 0;
    }

private:
    PyObject* dict_ = nullptr;  // compared only
    PyObject* key_ = nullptr;
#if QORM_WATCHERS
    uint64_t stamp_ = 0;
    uint64_t seen_ = watch::never;
#else
    uint64_t version_ = 0;
#endif
    PyObject* value_ = nullptr;
};

// An answer about a class, kept while the class is unchanged.  Up to 3.11
// the host gives a class a version tag once its attributes are looked up,
// takes it away whenever the class or one of its bases changes, and never
// gives a tag twice; from 3.12 the class is watched (watch.hpp), which the
// host tells of the same changes.  For the guards of fast paths on the
// class of an object (does it define a name, does it look attributes up
// its own way): one per place of asking.
template <class T>
class TypeAnswer {
public:
    // ask(type), a check that runs no code of the program (attribute
    // lookups on the class, its slots), or the answer it gave for the class
    // in the same state.
    template <class F>
    T get(PyTypeObject* type, F ask) {
#if QORM_WATCHERS
        if (type == type_) {
            if (seen_ == watch::epoch()) return answer_;
            uint64_t stamp = watch::type_stamp(type);
            if (stamp && stamp == stamp_) {
                seen_ = watch::epoch();
                return answer_;
            }
        }
        uint64_t epoch = watch::epoch();
        uint64_t stamp = watch::type_stamp(type);
        answer_ = ask(type);
        type_ = stamp ? type : nullptr;
        stamp_ = stamp;
        seen_ = stamp ? epoch : watch::never;
        return answer_;
#else
        if (type == type_ && tag(type) == version_) return answer_;
        answer_ = ask(type);
        version_ = tag(type);  // the lookups gave the class its tag
        type_ = version_ ? type : nullptr;
        return answer_;
#endif
    }

private:
#if QORM_WATCHERS
    uint64_t stamp_ = 0;
    uint64_t seen_ = watch::never;
#else
    static unsigned int tag(PyTypeObject* type) {
        return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
    }
    unsigned int version_ = 0;
#endif

    PyTypeObject* type_ = nullptr;  // compared only
    T answer_{};
};

// Whether the call obj.name(...) runs F, a function of this module's that
// the class holds: 1 when it does, 0 when it does not, -1 with an
// exception set.  From 3.13 it is asked of the class once while the class
// is unchanged (a TypeAnswer: the generic attribute lookup and F under the
// name), then of the instance's attribute dict, which must not hold the
// name (a dict whose keys are all exact str: the lookup runs no code).
// Taking that dict makes one of the instance's inline values, which 3.13
// goes on reading in place; before 3.11 every instance has its dict, and
// in between taking it would slow the host's own reads, so there (and for
// any other dict) the method is looked up as the call looks it up.
template <auto F>
class OwnMethod {
public:
    int runs(PyObject* obj, PyObject* name) {
#if PY_VERSION_HEX >= 0x030D0000
        bool own = classes_.get(Py_TYPE(obj), [name](PyTypeObject* type) {
            return type->tp_getattro == PyObject_GenericGetAttr && is_function_of<F>(type_lookup(type, name));
        });
        if (!own) return 0;
        PyObject** slot = dict_slot(obj);
        PyObject* dict = slot ? *slot : nullptr;
        if (!dict) return 1;
        if (PyDict_CheckExact(dict) && str_keys_only(dict))
            return PyDict_GetItemWithError(dict, name) ? 0 : PyErr_Occurred() ? -1 : 1;
#endif
        Method m;
        if (!m.find(obj, name)) return -1;
        return m.is<F>() ? 1 : 0;
    }

private:
#if PY_VERSION_HEX >= 0x030D0000
    TypeAnswer<bool> classes_;
#endif
};

// An attribute that the instance's attribute dict holds: one whose class
// reads and stores attributes the generic way and defines nothing under
// the name, no descriptor (asked once while the class is unchanged, a
// TypeAnswer; one per place and name).  From 3.13, where taking the dict
// leaves the instance's inline values read in place (see OwnMethod), the
// attribute is read as the dict's item, and a store of the object that the
// dict already holds under the name, which would change nothing and run no
// code, is left out; both only where the dict's keys are all exact str.
// Elsewhere, the host's lookup and store.
class InstanceAttr {
public:
    // obj.name; empty with an exception set.
    Ref get(PyObject* obj, PyObject* name) {
#if PY_VERSION_HEX >= 0x030D0000
        if (PyObject* dict = plain_dict(obj, name)) {
            if (PyObject* value = PyDict_GetItemWithError(dict, name)) return Ref::borrow(value);
            if (PyErr_Occurred()) return {};
        }
#endif
        return getattr(obj, name);
    }

    // obj.name = value; false with an exception set.
    bool set(PyObject* obj, PyObject* name, PyObject* value) {
#if PY_VERSION_HEX >= 0x030D0000
        if (PyObject* dict = plain_dict(obj, name)) {
            if (PyDict_GetItemWithError(dict, name) == value) return true;
            if (PyErr_Occurred()) return false;
        }
#endif
        return PyObject_SetAttr(obj, name, value) == 0;
    }

private:
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* plain_dict(PyObject* obj, PyObject* name) {
        bool plain = classes_.get(Py_TYPE(obj), [name](PyTypeObject* type) {
            return type->tp_getattro == PyObject_GenericGetAttr && type->tp_setattro == PyObject_GenericSetAttr &&
                   !type_lookup(type, name);
        });
        PyObject** slot = plain ? dict_slot(obj) : nullptr;
        PyObject* dict = slot ? *slot : nullptr;
        return dict && PyDict_CheckExact(dict) && str_keys_only(dict) ? dict : nullptr;
    }

    TypeAnswer<bool> classes_;
#endif
};

// super(cls, self).name(*args) as call_super makes it, for one class that
// the module made at import (`bind`, kept for the rest of the process) and
// one name, with the function found kept while type(self) is unchanged (a
// TypeAnswer: the classes after `cls` in its order are its bases, whose
// changes are its own).  Kept only where finding it runs no code of the
// program (every dict searched has exact str keys only) and finds a
// function that binds like a Python function; any other lookup, or another
// class, goes through call_super at each call.
class SuperMethod {
public:
    void bind(Ref cls, PyObject* name) {
        cls_.keep(std::move(cls));
        name_ = name;
    }

    template <class... A>
    Ref call(PyObject* cls, PyObject* self, const A&... args) {
        if (!cls || !self || ((ptr(args) == nullptr) || ...)) return {};
        if (!cls_ || cls != cls_.get()) return call_super(cls, self, name_, args...);
        PyObject* found = found_.get(Py_TYPE(self), [&](PyTypeObject*) { return find(self); });
        if (!found) return call_super(cls, self, name_, args...);
        Ref fn = Ref::borrow(found);  // the call may change the class
        PyObject* stack[] = {nullptr, self, ptr(args)...};
        return Ref::steal(detail::call_found(fn.get(), true, stack + 1, 1 + sizeof...(A)));
    }

private:
    // The function that call_super would call with self in front, held by
    // a dict of the class's order; null when the lookup is not to be kept.
    PyObject* find(PyObject* self) const {
        PyTypeObject* type = Py_TYPE(self);
        if (PyType_Check(self) || !PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(cls_.get()))) return nullptr;
        type_lookup(type, name_);  // gives the class the version tag that keeps the answer, up to 3.11
        PyObject* mro = type->tp_mro;
        if (!mro) return nullptr;
        Py_ssize_t n = PyTuple_GET_SIZE(mro), i = 0;
        while (i + 1 < n && PyTuple_GET_ITEM(mro, i) != cls_.get()) ++i;
        for (++i; i < n; ++i) {
            Ref dict = type_dict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i)));
            if (!dict || !PyDict_CheckExact(dict.get()) || !str_keys_only(dict.get())) return nullptr;
            // A str looked up among str keys neither fails nor runs code.
            PyObject* attr = PyDict_GetItemWithError(dict.get(), name_);
            if (attr) return detail::binds_like_function(attr) ? attr : nullptr;
        }
        return nullptr;
    }

    ImmortalRef<> cls_;
    PyObject* name_ = nullptr;  // lives as long as the process (QSTR)
    TypeAnswer<PyObject*> found_;
};

// global(name), with the read of the module's dict remembered (DictRead).
inline Ref global(PyObject* name, DictRead& read) {
    PyObject* found;
    int in_dict = name ? read.get(PyModule_GetDict(module()), name, &found) : 0;
    if (in_dict) return in_dict < 0 ? Ref() : Ref::borrow(found);
    return global(name);
}

// module.name, with the read of the module's dict remembered (DictRead): an
// exact module's attribute is the item of its dict when it has one.
// Anything else is the host's attribute lookup.
inline Ref module_attr(PyObject* module, PyObject* name, DictRead& read) {
    if (PyModule_CheckExact(module)) {
        PyObject* dict = PyModule_GetDict(module);
        PyObject* found;
        int in_dict = dict && PyDict_CheckExact(dict) ? read.get(dict, name, &found) : 0;
        if (in_dict) return in_dict < 0 ? Ref() : Ref::borrow(found);
    }
    return getattr(module, name);
}

class Pinned {
public:
    static constexpr int capacity = 8;

    Pinned() = default;
    Pinned(const Pinned&) = delete;
    Pinned& operator=(const Pinned&) = delete;

    // Pins the attribute `name` of `module` (a module object) to the value it
    // has now; false with AttributeError when it has none.  The set keeps
    // references of its own for the life of the process.
    bool pin(PyObject* module, const char* name) {
        if (count_ == capacity) {
            PyErr_SetString(PyExc_SystemError, "too many pinned attributes");
            return false;
        }
        PyObject* dict = PyModule_GetDict(module);  // borrowed
        if (!dict) return false;
        Ref key = Ref::steal(PyUnicode_InternFromString(name));
        if (!key) return false;
        PyObject* value = PyDict_GetItemWithError(dict, key.get());
        if (!value) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_AttributeError, "module has no attribute '%s'", name);
            return false;
        }
        Entry& e = entries_[count_++];
        e.module = Ref::borrow(module).release();
        e.dict = Ref::borrow(dict).release();
        e.key = key.release();
        e.value = Ref::borrow(value).release();
        checked_ = false;
#if QORM_WATCHERS
        seen_ = watch::never;
#endif
        return true;
    }

    // How many attributes are pinned, and the object the i-th was pinned to
    // (for `Route`, which keeps where each of its names went).
    int size() const { return count_; }
    PyObject* value(int i) const { return entries_[i].value; }
    // The object that `module.name` was pinned to, which a fast path may use
    // while the set is intact; null when it was not pinned.  Borrowed: the
    // set holds it for the life of the process.
    PyObject* value(PyObject* module, const char* name) const {
        for (int i = 0; i < count_; ++i) {
            const Entry& e = entries_[i];
            if (e.module == module && PyUnicode_CompareWithASCIIString(e.key, name) == 0) return e.value;
        }
        return nullptr;
    }

    // Turns the set off for good: `intact()` answers false from now on (for
    // a fast path whose attributes could not all be pinned).
    void disable() { disabled_ = true; }

    // Every pinned attribute still holds its object (and every module is
    // still a plain module, whose attributes are its dict).  Never fails.
    // Pins of one module made one after the other are checked as one.
    bool intact() {
        if (disabled_) return false;
#if QORM_WATCHERS
        if (seen_ != watch::epoch()) return settle();
        for (int i = 0; i < count_; ++i) {
            if (Py_TYPE(entries_[i].module) != &PyModule_Type) return false;
        }
        return answer_;
#else
        if (!checked_) return recheck();
        PyObject* last = nullptr;
        for (int i = 0; i < count_; ++i) {
            const Entry& e = entries_[i];
            if (e.dict == last) continue;  // the next pin of the same module
            last = e.dict;
            if (Py_TYPE(e.module) != &PyModule_Type) return false;
            if (dict_version(e.dict) != e.seen) return recheck();
        }
        return answer_;
#endif
    }

private:
    struct Entry {
        PyObject* module = nullptr;
        PyObject* dict = nullptr;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        uint64_t seen = 0;  // the dict's version tag, or its stamp, when last read
    };

#if QORM_WATCHERS
    // Something watched changed: the answer stands while this set's dicts
    // keep their stamps.
    bool settle() {
        uint64_t epoch = watch::epoch();
        bool same = checked_;
        for (int i = 0; same && i < count_; ++i) {
            uint64_t stamp = watch::dict_stamp(entries_[i].dict);
            same = stamp && stamp == entries_[i].seen;
        }
        if (!same) return recheck();
        seen_ = epoch;
        return intact();
    }
#endif

    bool recheck() {
#if QORM_WATCHERS
        uint64_t epoch = watch::epoch();  // before the reads, which may change a dict
        bool watched = true;
#endif
        bool ok = count_ > 0;
        for (int i = 0; i < count_; ++i) {
            Entry& e = entries_[i];
#if QORM_WATCHERS
            e.seen = watch::dict_stamp(e.dict);
            watched = watched && e.seen;
#else
            e.seen = dict_version(e.dict);
#endif
            // Interned keys: each is found by identity.
            ok = ok && Py_TYPE(e.module) == &PyModule_Type && PyDict_GetItem(e.dict, e.key) == e.value;
        }
        checked_ = true;
        answer_ = ok;
#if QORM_WATCHERS
        seen_ = watched ? epoch : watch::never;
#endif
        return ok;
    }

    Entry entries_[capacity];
#if QORM_WATCHERS
    uint64_t seen_ = watch::never;  // the epoch at which the answer was last known to stand
#endif
    int count_ = 0;
    bool disabled_ = false;
    bool checked_ = false;
    bool answer_ = false;
};

}  // namespace host
