// Changes to dicts and classes as the host reports them (3.12 on): its dict
// watchers and type watchers, which the caches of pinned.hpp rely on
// instead of the version tags the earlier hosts keep on every dict and
// class.
//
// The host has a few watcher slots per interpreter, so the whole package
// uses one of each kind.  The first module imported makes the hub: it
// adds the two watchers and publishes the hub as a capsule in the
// interpreter's own dict, where every later module finds it (each module
// is a shared object of its own, with its own copy of this code; the hub's
// layout is named in the capsule's name).  The hub gives each watched dict
// or class a stamp, a number given anew at every change the host reports
// and never twice, so an object at the same address with the same stamp is
// the same object unchanged; and it keeps an epoch, moved by every such
// change, so a cache whose epoch is current knows with one load and one
// compare that nothing it watches changed.  A watched dict that is freed
// leaves the hub with its watcher's last report; a class, through a weak
// reference whose callback forgets it.  The interpreter's dict goes at the
// interpreter's end, after every module (they live as long as it): the
// capsule's destructor then clears both watchers and empties the hub, and
// from then on nothing is watched and every cache asks again.
#pragma once

#include "host/core.hpp"

#if PY_VERSION_HEX >= 0x030C0000
#define QORM_WATCHERS 1
#else
#define QORM_WATCHERS 0
#endif

#if QORM_WATCHERS

namespace host::watch {

struct Entry {
    PyObject* object;  // compared only; null: a free slot
    uint64_t stamp;
    PyObject* weak;  // a heap class's weak reference (strong), else null
};

struct Hub {
    int dict_watcher = -1;
    int type_watcher = -1;
    bool open = false;
    uint64_t epoch = 1;
    uint64_t next_stamp = 1;
    Entry* table = nullptr;  // open addressing in the host's raw memory
    size_t capacity = 0;     // 0 or a power of two
    size_t used = 0;
    PyObject* forget = nullptr;  // the weak references' callback (strong)
};

inline constexpr const char capsule_name[] = "qorm.host.watchers.v1";
// An epoch no cache is given while nothing is watched for it.
inline constexpr uint64_t never = ~uint64_t(0);

namespace detail {
inline Hub idle;           // until the module joins, or when it cannot
inline Hub own;            // the hub, when this module made it
inline Hub* hub = &idle;   // the package's

inline size_t slot_of(const Hub& h, PyObject* o) {
    uint64_t p = reinterpret_cast<uintptr_t>(o) >> 4;
    return size_t((p * 0x9E3779B97F4A7C15ull) >> 32) & (h.capacity - 1);
}

inline Entry* find(Hub& h, PyObject* o) {
    if (!h.capacity) return nullptr;
    for (size_t i = slot_of(h, o);; i = (i + 1) & (h.capacity - 1)) {
        if (h.table[i].object == o) return &h.table[i];
        if (!h.table[i].object) return nullptr;
    }
}

inline bool grow(Hub& h) {
    size_t capacity = h.capacity ? h.capacity * 2 : 64;
    auto* table = static_cast<Entry*>(PyMem_RawCalloc(capacity, sizeof(Entry)));
    if (!table) return false;
    Entry* old = h.table;
    size_t old_capacity = h.capacity;
    h.table = table;
    h.capacity = capacity;
    for (size_t i = 0; i < old_capacity; ++i) {
        if (!old[i].object) continue;
        size_t j = slot_of(h, old[i].object);
        while (table[j].object) j = (j + 1) & (capacity - 1);
        table[j] = old[i];
    }
    PyMem_RawFree(old);
    return true;
}

// A new entry for `o` (not in the table), or null when memory runs out.
inline Entry* insert(Hub& h, PyObject* o) {
    if ((h.used + 1) * 2 > h.capacity && !grow(h)) return nullptr;
    size_t i = slot_of(h, o);
    while (h.table[i].object) i = (i + 1) & (h.capacity - 1);
    h.table[i] = {o, h.next_stamp++, nullptr};
    ++h.used;
    return &h.table[i];
}

// Takes an entry out, moving up the ones that probed past it.
inline void remove(Hub& h, Entry* e) {
    size_t mask = h.capacity - 1, hole = size_t(e - h.table);
    h.table[hole] = {};
    --h.used;
    for (size_t i = (hole + 1) & mask; h.table[i].object; i = (i + 1) & mask) {
        size_t home = slot_of(h, h.table[i].object);
        // Movable when its home does not lie in (hole, i].
        if (((i - home) & mask) >= ((i - hole) & mask)) {
            h.table[hole] = h.table[i];
            h.table[i] = {};
            hole = i;
        }
    }
}

inline void changed(Hub& h, PyObject* o, bool gone) {
    Entry* e = find(h, o);
    if (!e) return;
    ++h.epoch;
    if (!gone) {
        e->stamp = h.next_stamp++;
        return;
    }
    PyObject* weak = e->weak;
    remove(h, e);
    Py_XDECREF(weak);  // a weak reference: runs no code
}

// The callbacks: registered by the module that made the hub, they reach
// it through that module's pointer.  They run no Python code and leave any
// pending exception as it is.
inline int on_dict(PyDict_WatchEvent event, PyObject* dict, PyObject*, PyObject*) {
    changed(*hub, dict, event == PyDict_EVENT_DEALLOCATED);
    return 0;
}

inline int on_type(PyTypeObject* type) {
    changed(*hub, type_object(type), false);
    return 0;
}

// A watched class is being freed (its weak reference is dead).
inline PyObject* forget(PyObject*, PyObject* weak) {
    Hub& h = *hub;
    for (size_t i = 0; i < h.capacity; ++i) {
        if (h.table[i].object && h.table[i].weak == weak) {
            ++h.epoch;
            remove(h, &h.table[i]);
            Py_DECREF(weak);  // the caller of the callback holds it too
            break;
        }
    }
    Py_RETURN_NONE;
}

inline PyMethodDef forget_def = {"forget", forget, METH_O, nullptr};

inline void close(Hub& h) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (h.dict_watcher >= 0 && PyDict_ClearWatcher(h.dict_watcher) < 0) PyErr_Clear();
    if (h.type_watcher >= 0 && PyType_ClearWatcher(h.type_watcher) < 0) PyErr_Clear();
    h.dict_watcher = h.type_watcher = -1;
    h.open = false;
    ++h.epoch;
    Entry* table = h.table;
    size_t capacity = h.capacity;
    h.table = nullptr;
    h.capacity = h.used = 0;
    for (size_t i = 0; i < capacity; ++i) Py_XDECREF(table[i].weak);
    PyMem_RawFree(table);
    Py_CLEAR(h.forget);
    PyErr_Restore(type, value, tb);
}

inline void close_capsule(PyObject* capsule) {
    if (auto* h = static_cast<Hub*>(PyCapsule_GetPointer(capsule, capsule_name))) close(*h);
    PyErr_Clear();
}
}  // namespace detail

// Joins this module to the package's hub, making it when it is the first;
// false with an exception set.  With no watcher slot left, nothing is
// watched and every cache asks again at each use.
inline bool join() {
    if (detail::hub != &detail::idle) return true;
    PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    if (!shared) {
        PyErr_SetString(PyExc_RuntimeError, "the interpreter keeps no dict");
        return false;
    }
    PyObject* found = PyDict_GetItemString(shared, capsule_name);  // borrowed
    if (found) {
        auto* h = static_cast<Hub*>(PyCapsule_GetPointer(found, capsule_name));
        if (!h) return false;
        detail::hub = h;
        return true;
    }
    Hub& h = detail::own;
    h.forget = PyCFunction_New(&detail::forget_def, nullptr);
    if (!h.forget) return false;
    h.dict_watcher = PyDict_AddWatcher(detail::on_dict);
    if (h.dict_watcher < 0) PyErr_Clear();
    h.type_watcher = PyType_AddWatcher(detail::on_type);
    if (h.type_watcher < 0) PyErr_Clear();
    h.open = true;
    Ref capsule = Ref::steal(PyCapsule_New(&h, capsule_name, detail::close_capsule));
    if (!capsule || PyDict_SetItemString(shared, capsule_name, capsule.get()) < 0) {
        detail::close(h);
        return false;
    }
    detail::hub = &h;
    return true;
}

// The epoch: it moves whenever a watched dict or class changes or goes.
inline uint64_t epoch() { return detail::hub->epoch; }

// The stamp of a dict, watched from now on; 0 when it cannot be watched.
inline uint64_t dict_stamp(PyObject* dict) {
    Hub& h = *detail::hub;
    if (!h.open || h.dict_watcher < 0 || !PyDict_Check(dict)) return 0;
    if (Entry* e = detail::find(h, dict)) return e->stamp;
#if PY_VERSION_HEX >= 0x030D0000
    // A dict that shares its values with an object (an instance's, its
    // attributes kept inline): stores through the object change them
    // without a report.  A dict never shares them again once it stops.
    if (reinterpret_cast<PyDictObject*>(dict)->ma_values) return 0;
#endif
    if (PyDict_Watch(h.dict_watcher, dict) < 0) {
        PyErr_Clear();
        return 0;
    }
    Entry* e = detail::insert(h, dict);
    return e ? e->stamp : 0;
}

// The stamp of a class, watched from now on; 0 when it cannot be (the
// host reports a change only of a class that has a version tag, so it is
// given one now, as a lookup would).
inline uint64_t type_stamp(PyTypeObject* type) {
    Hub& h = *detail::hub;
    if (!h.open || h.type_watcher < 0 || !PyUnstable_Type_AssignVersionTag(type)) return 0;
    if (Entry* e = detail::find(h, type_object(type))) return e->stamp;
    SavedError pending;
    if (PyType_Watch(h.type_watcher, type_object(type)) < 0) {
        PyErr_Clear();
        return 0;
    }
    PyObject* weak = nullptr;
    if (PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
        // Its address may be a new class's once it is freed.
        weak = PyWeakref_NewRef(type_object(type), h.forget);
        if (!weak) {
            PyErr_Clear();
            return 0;
        }
    }
    Entry* e = detail::insert(h, type_object(type));
    if (!e) {
        Py_XDECREF(weak);
        return 0;
    }
    e->weak = weak;
    return e->stamp;
}

// A stamp that no object has or will have.
inline uint64_t fresh_stamp() { return detail::hub->next_stamp++; }

}  // namespace host::watch

#endif
