// Module attributes that usually keep the value they had at import.
//
// A hot path that calls a module attribute looked up at call time (so that
// rebinding it takes effect) can run its native form while the attribute
// still holds the module's own object.  `Watched` answers that question
// without a lookup while the module's dict has not changed since the last
// answer: every change to a dict gives it a new version tag (PEP 509), so
// an unchanged tag means an unchanged attribute.  For an attribute of an
// attribute (numbers.toNumber), the inner object's dict is watched too while
// it is a plain module.
//
//     host::Watched get_number("getNumber");
//     get_number.expect();                       // at import: the module's own
//     host::Maybe fn = get_number.replaced();    // per call
//     if (fn.failed()) return nullptr;
//     if (fn) return host::call(fn.get(), text); // rebound: call what it holds now
//     ...native form...
#pragma once

#include "host/module.hpp"

#include <cstdint>

namespace host {

class Watched {
public:
    // The module attribute `name`, or its attribute `attr`.
    explicit Watched(const char* name, const char* attr = nullptr) : name_text_(name), attr_text_(attr) {}
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;

    // At import: the object the attribute holds as the module made it, taken
    // now (a strong reference, kept for the life of the process).  False
    // with an exception.
    bool expect() {
        if (!name_) name_ = PyUnicode_InternFromString(name_text_);
        if (attr_text_ && !attr_) attr_ = PyUnicode_InternFromString(attr_text_);
        if (!name_ || (attr_text_ && !attr_)) return false;
        Ref original = attr_ ? global(name_, attr_) : global(name_);
        if (!original) return false;
        Py_XDECREF(original_);
        original_ = original.release();
        known_ = false;
        return true;
    }
    PyObject* original() const { return original_; }

    // Absent while the attribute still holds the original object; else the
    // object it holds now; failed when the lookup fails.
    Maybe replaced() {
        PyObject* globals = PyModule_GetDict(module());
        if (known_ && version(globals) == globals_version_ && (!attr_ || version(inner_dict_) == inner_version_))
            return absent;
        known_ = false;
        Ref now = attr_ ? global(name_, attr_) : global(name_);
        if (!now) return failed;
        if (!now.is(original_)) return now;
        // Still the original: remember the versions that vouch for it.
        globals_version_ = version(globals);
        if (attr_) {
            PyObject* inner = PyDict_GetItemWithError(globals, name_);  // held by the module's dict
            if (!inner || !PyModule_CheckExact(inner)) {
                PyErr_Clear();
                return absent;
            }
            inner_dict_ = PyModule_GetDict(inner);  // alive while the module's dict is unchanged
            inner_version_ = version(inner_dict_);
        }
        known_ = true;
        return absent;
    }

private:
    static uint64_t version(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }

    const char* name_text_;
    const char* attr_text_;
    // Strong references for the life of the process: a watcher lives in
    // static storage, whose destructors run after the host has finished.
    PyObject* name_ = nullptr;
    PyObject* attr_ = nullptr;
    PyObject* original_ = nullptr;
    bool known_ = false;
    uint64_t globals_version_ = 0;
    PyObject* inner_dict_ = nullptr;
    uint64_t inner_version_ = 0;
};

}  // namespace host
