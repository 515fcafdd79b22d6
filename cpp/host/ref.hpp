// Owned references.
//
// `Ref` owns one strong reference (or none).  Module code holds every new
// reference in a `Ref` and never calls Py_DECREF itself; a plain `PyObject*`
// in module code is always a borrowed reference.  An empty `Ref` returned by
// a step means that the step failed and left its exception set.
//
// A Ref is exactly a pointer: no check on copy or destruction.  That is
// safe because our code is built without C++ exceptions
// (-fno-exceptions): when the host ends a daemon thread at exit while it is
// inside one of our calls, the forced unwind finds no cleanup in our frames,
// so no destructor touches an object without the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace host {

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref& operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    // Takes over a new reference (null allowed: an empty Ref, error pending).
    static Ref steal(PyObject* p) noexcept {
        Ref r;
        r.p_ = p;
        return r;
    }
    // Adds a reference of its own to a borrowed pointer.
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return steal(p);
    }

    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    // Hands the reference to the caller (a function returning a new reference).
    [[nodiscard]] PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    // A further new reference for the caller; the Ref keeps its own.
    [[nodiscard]] PyObject* new_ref() const noexcept {
        Py_XINCREF(p_);
        return p_;
    }
    void reset() noexcept { Py_CLEAR(p_); }

    bool is(PyObject* other) const noexcept { return p_ == other; }

private:
    PyObject* p_ = nullptr;
};

inline PyObject* ptr(PyObject* p) noexcept { return p; }
inline PyObject* ptr(const Ref& r) noexcept { return r.get(); }

// Fields of native objects are raw pointers; these keep the reference
// counting of such a slot in one place.
inline void set_slot(PyObject*& slot, Ref value) noexcept {
    PyObject* old = slot;
    slot = value.release();
    Py_XDECREF(old);
}
inline void clear_slot(PyObject*& slot) noexcept { Py_CLEAR(slot); }
// Lets go of a strong reference held in a raw pointer (an array of owned
// pointers): the object may go, and its __del__ run, here.
inline void discard(PyObject* owned) noexcept { Py_XDECREF(owned); }
// A strong reference to what a slot holds, or to None when it is empty.
inline Ref slot_or_none(PyObject* slot) noexcept { return Ref::borrow(slot ? slot : Py_None); }

// A strong reference kept for the rest of the process (an object found at
// import, a constant made once): never let go, not even when the process
// ends, after the host has gone.  Empty until kept; a reference kept before
// stays alive too (a module executed again), as readers may still hold it.
// Reads are plain loads: use it as a borrowed pointer.
template <class T = PyObject>
class ImmortalRef {
public:
    constexpr ImmortalRef() noexcept = default;
    explicit ImmortalRef(Ref value) noexcept : p_(reinterpret_cast<T*>(value.release())) {}
    ImmortalRef(const ImmortalRef&) = delete;
    ImmortalRef& operator=(const ImmortalRef&) = delete;

    T* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // Keeps the reference (empty: nothing changes); false when empty.
    bool keep(Ref value) noexcept {
        if (!value) return false;
        p_ = reinterpret_cast<T*>(value.release());
        return true;
    }

private:
    T* p_ = nullptr;
};

inline PyObject* ptr(const ImmortalRef<>& r) noexcept { return r.get(); }

inline Ref none() noexcept { return Ref::borrow(Py_None); }
inline Ref boolean(bool v) noexcept { return Ref::borrow(v ? Py_True : Py_False); }

}  // namespace host
