// Native types: static types with fixed fields, collected by the host's
// cycle collector, optionally with a table of overridable operations and a
// release that runs through it.
//
//     struct Counter {
//         PyObject_HEAD
//         CounterOps* ops;     // the table, always the first field
//         PyObject* header;    // object fields: null stands for None
//         int64_t count;
//     };
//     using CounterType = host::NativeType<Counter, &Counter::header>;
//
//     CounterType::ready({
//         .name = "qorm.common.progress.SpeedCounter",
//         .init = host::init<counter_init>(),
//         .methods = counter_methods,
//         .table = &counter_ops,
//         .release = release_counter,   // bool(Counter*): false with an exception set
//     });
//
// What the helper provides from the list of object fields:
// - tp_new makes a zeroed instance (through the native base's tp_new, when
//   there is one), installs the type's table in its first field and, with
//   `.defaults`, fills the fields' starting values;
// - tp_traverse and tp_clear visit and drop the fields (the native base's
//   first), so instances caught in reference cycles are collected;
// - with a table, the table is published as __qorm_vtable__;
// - with a release: it runs once per instance before the fields go, from
//   tp_finalize (so an instance in a cycle still has its fields and a
//   Python subclass its attributes when it releases); a Python subclass
//   with its own __del__ replaces that finaliser, and then the release runs
//   from tp_clear when the collector breaks a cycle, or from tp_dealloc.
//   A failure is reported as an exception ignored in "<type name>.__dealloc__";
//   an exception pending before the release survives it; an instance that
//   the release made reachable again is left alive.  A release that ran
//   outside the finaliser empties the table pointer, so module code reads
//   the table through host::table_of with the type's own table as fallback.
// - the class shows its initialiser's parameters to help() and
//   inspect.signature, in front of its docstring;
// - `.iter`, `.iternext` and `.length` fill the host's slots of the same
//   meaning (iter(), next(), len());
// - calling the class itself takes the host's fast calling convention (3.9
//   on): the instance is made and initialised without an argument tuple;
// - `.str` is str() of an instance;
// - `.drop` frees memory that an instance holds of its own, as it goes.
//
// A native type derived from another (`.base`) extends the base's layout,
// and its instance struct starts with the base's.  The base keeps its
// release; the derived type adds object fields, methods and a longer table
// (its first entries the base's).
#pragma once

#include "host/native.hpp"

#include <cstdio>

#if PY_VERSION_HEX < 0x030900A4
#define Py_SET_REFCNT(o, n) (Py_REFCNT(o) = (n))
#endif

namespace host {

template <class T>
struct TypeSpec {
    const char* name = nullptr;    // the full dotted name
    const char* doc = nullptr;     // the class docstring, or none
    PyTypeObject* base = nullptr;  // a native base type whose layout heads T; null: object
    bool subclassable = true;
    bool instantiable = true;      // calling the class makes an instance
    Init init{};
    PyMethodDef* methods = nullptr;
    PyGetSetDef* getset = nullptr;
    void* table = nullptr;                // the type's table of operations
    bool (*release)(T* self) = nullptr;   // false with an exception set
    // Fills a new instance's fields before any initialiser runs (also for
    // instances of derived types, native or Python); false with an
    // exception set, and the instance is dropped.
    bool (*defaults)(T* self) = nullptr;
    // Frees what an instance holds beyond its object fields (memory of its
    // own), as the instance goes, after its fields.
    void (*drop)(T* self) = nullptr;
    getiterfunc iter = nullptr;
    iternextfunc iternext = nullptr;
    lenfunc length = nullptr;  // len(instance)
    reprfunc str = nullptr;  // str() of an instance
};

// The table pointer of an instance: its first field.
inline void*& table_slot(PyObject* self) {
    return *reinterpret_cast<void**>(reinterpret_cast<char*>(self) + sizeof(PyObject));
}
// The instance's table, or `fallback` once a release has emptied it.
template <class Ops>
Ops* table_of(PyObject* self, Ops* fallback) {
    void* t = table_slot(self);
    return t ? static_cast<Ops*>(t) : fallback;
}

template <class T, PyObject* T::*... Fields>
class NativeType {
public:
    static PyTypeObject* get() { return &type_; }
    static PyObject* object() { return type_object(&type_); }
    static T* cast(PyObject* o) { return reinterpret_cast<T*>(o); }

    // Makes the type ready (once); false with an exception set.
    static bool ready(const TypeSpec<T>& spec) {
        if (type_.tp_flags & Py_TPFLAGS_READY) return true;
        spec_ = spec;
        reinterpret_cast<PyObject*>(&type_)->ob_refcnt = 1;  // static: never freed
        type_.tp_name = spec.name;
        type_.tp_basicsize = sizeof(T);
        type_.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_FINALIZE;
        if (spec.subclassable) type_.tp_flags |= Py_TPFLAGS_BASETYPE;
        type_.tp_doc = class_doc(spec);
        type_.tp_base = spec.base;
        type_.tp_new = spec.instantiable ? new_instance : nullptr;
        type_.tp_init = spec.init.fn;
        type_.tp_traverse = traverse;
        type_.tp_clear = clear;
        type_.tp_dealloc = dealloc;
        type_.tp_free = PyObject_GC_Del;
        if (spec.release) type_.tp_finalize = finalize;
        type_.tp_methods = spec.methods;
        type_.tp_getset = spec.getset;
        type_.tp_iter = spec.iter;
        type_.tp_iternext = spec.iternext;
        if (spec.length) {
            sequence_.sq_length = spec.length;
            type_.tp_as_sequence = &sequence_;
        }
        type_.tp_str = spec.str;
#if PY_VERSION_HEX >= 0x03090000
        if (spec.instantiable && spec.init.fast) type_.tp_vectorcall = construct;
#endif
        std::snprintf(release_where_, sizeof release_where_, "%s.__dealloc__", spec.name);
        if (PyType_Ready(&type_) < 0) return false;
        return !spec.table || publish_vtable(&type_, spec.table);
    }

private:
    static const char* class_doc(const TypeSpec<T>& spec) {
        if (!spec.init.signature) return spec.doc;
        const char* dot = std::strrchr(spec.name, '.');
        const char* short_name = dot ? dot + 1 : spec.name;
        const char* doc = spec.doc ? spec.doc : "";
        size_t n = std::strlen(short_name) + std::strlen(spec.init.signature) + 5 + std::strlen(doc) + 1;
        auto* text = static_cast<char*>(PyMem_RawMalloc(n));  // for the life of the process
        if (!text) return spec.doc;
        std::snprintf(text, n, "%s%s\n--\n\n%s", short_name, spec.init.signature, doc);
        return text;
    }

    static PyObject* new_instance(PyTypeObject* type, PyObject*, PyObject*) {
        // Through the native base's tp_new, or object's, which allocates and
        // prepares what the host keeps beside the fields of a Python
        // subclass's instance (its attribute values, on 3.11).
        Ref empty = Ref::steal(PyTuple_New(0));
        PyTypeObject* base = spec_.base ? spec_.base : &PyBaseObject_Type;
        PyObject* self = empty ? base->tp_new(type, empty.get(), nullptr) : nullptr;
        if (self && spec_.table) table_slot(self) = spec_.table;
        if (self && spec_.defaults && !spec_.defaults(cast(self))) {
            Py_DECREF(self);
            return nullptr;
        }
        return self;
    }

#if PY_VERSION_HEX >= 0x03090000
    // Calling the class itself (the slot is never inherited, so a Python
    // subclass is called the host's way): a new instance, then its
    // initialiser with the arguments as they were passed, as the host's
    // type call does, without making an argument tuple.
    static PyObject* construct(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
        auto* t = reinterpret_cast<PyTypeObject*>(type);
        Ref empty = Ref::steal(PyTuple_New(0));
        Ref self = empty ? Ref::steal(t->tp_new(t, empty.get(), nullptr)) : Ref();
        if (!self || !spec_.init.fast(self.get(), args, PyVectorcall_NARGS(nargsf), kwnames)) return nullptr;
        return self.release();
    }
#endif

    static int traverse(PyObject* self, visitproc visit, void* arg) {
        if (spec_.base && spec_.base->tp_traverse) {
            if (int r = spec_.base->tp_traverse(self, visit, arg)) return r;
        }
        for (PyObject* field : {static_cast<PyObject*>(nullptr), cast(self)->*Fields...}) Py_VISIT(field);
        return 0;
    }

    static void clear_fields([[maybe_unused]] PyObject* self) { (clear_slot(cast(self)->*Fields), ...); }

    static void release(PyObject* self) {
        SavedError saved;
        if (!spec_.release(cast(self))) report_ignored(release_where_);
    }

    static void finalize(PyObject* self) { release(self); }

    // The collector breaks a cycle here.  An instance whose finaliser (a
    // Python __del__) replaced the release has not been released yet:
    // release it now, while its fields still hold what it needs, and mark
    // it done by emptying its table pointer.
    static int clear(PyObject* self) {
        if (spec_.release && Py_TYPE(self)->tp_finalize != finalize && table_slot(self)) {
            release(self);
            table_slot(self) = nullptr;
        }
        if (spec_.base && spec_.base->tp_clear) spec_.base->tp_clear(self);
        clear_fields(self);
        return 0;
    }

    // An instance goes through the host's trashcan, as the host's containers
    // do: a chain of instances each holding the next (a wrapper of a wrapper
    // of ...) is let go a few levels at a time, so the stack stays shallow
    // whatever the chain's length.  Under a subtype's dealloc, or a derived
    // native type's, the outer dealloc keeps that count.
    static void dealloc(PyObject* self) {
        PyObject_GC_UnTrack(self);
        if (Py_TYPE(self)->tp_dealloc != dealloc) {
            dealloc_untracked(self);
            return;
        }
#if PY_VERSION_HEX >= 0x03080000
        Py_TRASHCAN_BEGIN(self, dealloc)
        dealloc_untracked(self);
        Py_TRASHCAN_END
#else
        Py_TRASHCAN_SAFE_BEGIN(self)
        dealloc_untracked(self);
        Py_TRASHCAN_SAFE_END(self)
#endif
    }

    // The instance is untracked on entry; it is tracked again while its
    // release or finaliser runs, so that one that keeps it alive leaves it
    // as the collector expects.
    static void dealloc_untracked(PyObject* self) {
        PyTypeObject* type = Py_TYPE(self);
        if (spec_.release) {
            if (type->tp_finalize == finalize) {
                PyObject_GC_Track(self);
                if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
                PyObject_GC_UnTrack(self);
            } else if (table_slot(self) && (!type->tp_finalize || (type->tp_flags & Py_TPFLAGS_HEAPTYPE))) {
                // A subtype without this finaliser (a Python __del__, or a
                // native subtype that did not inherit the slot), not yet
                // released by the collector: release here, alive meanwhile.
                Py_SET_REFCNT(self, 1);
                PyObject_GC_Track(self);
                release(self);
                if (Py_REFCNT(self) != 1) {
                    // Kept alive by the release: leave it to its new owner.
                    // The subtype's dealloc drops a reference to a heap type next.
                    Py_SET_REFCNT(self, Py_REFCNT(self) - 1);
                    if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) Py_INCREF(type);
                    return;
                }
                PyObject_GC_UnTrack(self);
                Py_SET_REFCNT(self, 0);
            }
        } else if (spec_.base && type->tp_finalize) {
            // The base's finaliser (its release) runs first, with every
            // field still in place.
            PyObject_GC_Track(self);
            if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
            PyObject_GC_UnTrack(self);
        }
        clear_fields(self);
        if (spec_.drop) spec_.drop(cast(self));
        if (spec_.base) {
            PyObject_GC_Track(self);
            spec_.base->tp_dealloc(self);
        } else {
            type->tp_free(self);
        }
    }

    static inline PyTypeObject type_{};
    static inline PySequenceMethods sequence_{};
    static inline TypeSpec<T> spec_{};
    static inline char release_where_[256] = {};
};

}  // namespace host
