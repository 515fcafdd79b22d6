// Fast paths that rely on module attributes keeping the objects they held
// at import, or on dicts and classes staying as they were when last read.
//
// A module may take a native shortcut only while nothing a Python caller
// could have changed would make the shortcut differ from the call it
// replaces.  For the objects involved that is `runs_type_methods`
// (core.hpp); for module attributes, `Pinned`: a set of attributes, each
// pinned to the object it held when the set was made.  Its answer is an
// identity check of every attribute, cached by the version tags the host
// keeps on every dict (PEP 509), so an unchanged set costs one load and one
// compare per dict:
//
//     host::Pinned clock;                                  // at import
//     clock.pin(host::module(), "time") && clock.pin(time_module, "time");
//     ...
//     if (clock.intact()) { ...read the clock natively... } else { ...call time.time()... }
#pragma once

#include "host/core.hpp"

namespace host {

// The version tag that the host keeps on every dict (PEP 509): every change
// of a dict gives it a new one, and a new dict gets one that no dict had
// before, so a dict at the same address with the same tag is the same dict
// with the same items.
inline uint64_t dict_version(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }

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
        if (dict == dict_ && key == key_ && dict_version(dict) == version_) {
            *value = value_;
            return value_ ? 1 : 0;
        }
        PyObject* found = PyDict_GetItemWithError(dict, key);
        if (!found && PyErr_Occurred()) return -1;
        dict_ = dict;
        key_ = key;
        version_ = dict_version(dict);
        value_ = found;
        *value = found;
        return found ? 1 : 0;
    }

private:
    PyObject* dict_ = nullptr;  // compared only
    PyObject* key_ = nullptr;
    uint64_t version_ = 0;
    PyObject* value_ = nullptr;
};

// An answer about a class, kept while the class is unchanged: the host
// gives a class a version tag once its attributes are looked up, takes it
// away whenever the class or one of its bases changes, and never gives a
// tag twice.  For the guards of fast paths on the class of an object (does
// it define a name, does it look attributes up its own way): one per place
// of asking.
template <class T>
class TypeAnswer {
public:
    // ask(type), a check that runs no code of the program (attribute
    // lookups on the class, its slots), or the answer it gave for the class
    // in the same state.
    template <class F>
    T get(PyTypeObject* type, F ask) {
        if (type == type_ && tag(type) == version_) return answer_;
        answer_ = ask(type);
        version_ = tag(type);  // the lookups gave the class its tag
        type_ = version_ ? type : nullptr;
        return answer_;
    }

private:
    static unsigned int tag(PyTypeObject* type) {
        return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
    }

    PyTypeObject* type_ = nullptr;  // compared only
    unsigned int version_ = 0;
    T answer_{};
};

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
        return true;
    }

    // How many attributes are pinned, and the object the i-th was pinned to.
    int size() const { return count_; }
    PyObject* value(int i) const { return entries_[i].value; }

    // Turns the set off for good: `intact()` answers false from now on (for
    // a fast path whose attributes could not all be pinned).
    void disable() { disabled_ = true; }

    // Every pinned attribute still holds its object (and every module is
    // still a plain module, whose attributes are its dict).  Never fails.
    // Pins of one module made one after the other are checked as one.
    bool intact() {
        if (disabled_) return false;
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
    }

private:
    struct Entry {
        PyObject* module = nullptr;
        PyObject* dict = nullptr;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        uint64_t seen = 0;
    };

    bool recheck() {
        bool ok = count_ > 0;
        for (int i = 0; i < count_; ++i) {
            Entry& e = entries_[i];
            e.seen = dict_version(e.dict);
            // Interned keys: each is found by identity.
            ok = ok && Py_TYPE(e.module) == &PyModule_Type && PyDict_GetItem(e.dict, e.key) == e.value;
        }
        checked_ = true;
        answer_ = ok;
        return ok;
    }

    Entry entries_[capacity];
    int count_ = 0;
    bool disabled_ = false;
    bool checked_ = false;
    bool answer_ = false;
};

}  // namespace host
