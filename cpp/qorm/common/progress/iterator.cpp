// Iterator: wraps any iterable and counts the items taken from it on a
// SpeedCounter, one with a redraw request before each item is handed out.
//
// Iterating it gives a new generator each time, which holds an iterator of
// the source taken at its first step and re-reads the fields at every
// item: a close in mid-loop lets the loop go on without counting.  Each
// step counts natively for exactly a SpeedCounter while the module's
// attributes are those of import, and through the counter's table
// otherwise.  The object closes (through its table) at the end of an
// iteration, on leaving a `with` block and on release.
#include "qorm/common/progress/internal.hpp"

namespace qorm::progress {

namespace {

using IteratorType = host::NativeType<Iterator, &Iterator::counter, &Iterator::source>;
extern IteratorOps iterator_ops;

Iterator* wrapper(PyObject* o) { return IteratorType::cast(o); }
PyObject* obj(Iterator* it) { return reinterpret_cast<PyObject*>(it); }
IteratorOps* ops_of(Iterator* it) { return host::table_of(obj(it), &iterator_ops); }

// close(): ends the counter's line and lets both fields go.  Tested on None,
// not on truth, so an empty source is closed too.
PyObject* op_close(Iterator* it) {
    Level level;
    if (!level) return nullptr;
    if (!it->source) return host::none().release();
    if (!reset_counter(it->counter)) return nullptr;
    host::clear_slot(it->counter);
    host::clear_slot(it->source);
    return host::none().release();
}

IteratorOps iterator_ops = {op_close};

// ---------------------------------------------------------------------------
// The generator.

struct Generator {
    PyObject_HEAD
    PyObject* owner;  // the Iterator
    PyObject* items;  // iter(source), from the first step on
    bool started;
    GeneratorRun run;
};

using GeneratorType = host::NativeType<Generator, &Generator::owner, &Generator::items>;

// The end of the source: close through the table.
PyObject* finish(Iterator* it) {
    Ref closed = Ref::steal(ops_of(it)->close(it));
    return nullptr;
}

// 1 added to the count with a redraw request: natively for exactly a
// SpeedCounter while the module's attributes are those of import, else
// through the counter's table.
bool count_item(PyObject* counter) {
    SpeedCounter* c = as_counter(counter);
    if (Py_TYPE(counter) == counter_type() && attributes_intact()) {
        c->count = int64_t(uint64_t(c->count) + 1);
        return bool(Ref::steal(native_view(c)));
    }
    return bool(Ref::steal(counter_ops(c)->add(c, 1, true, true)));
}

PyObject* step(Generator* g, Iterator* it) {
    if (!g->started) {
        g->started = true;
        if (!it->source) return finish(it);
        Ref held = Ref::borrow(it->source);
        g->items = PyObject_GetIter(held.get());
        if (!g->items) return nullptr;
    }
    Ref items = Ref::borrow(g->items);
    host::Maybe item = host::next(items.get());
    if (!item) return item.failed() ? nullptr : finish(it);
    if (it->counter && !count_item(Ref::borrow(it->counter).get())) return nullptr;
    return item.take().release();
}

PyObject* generator_next(PyObject* self) {
    Generator* g = GeneratorType::cast(self);
    return generator_step(g->run, 1, [g]() {
        Ref owner = Ref::borrow(g->owner);
        return step(g, wrapper(owner.get()));
    });
}

PyObject* iterator_iter(PyObject* self) {
    PyTypeObject* type = GeneratorType::get();
    Ref g = Ref::steal(type->tp_alloc(type, 0));
    if (!g) return nullptr;
    host::set_slot(GeneratorType::cast(g.get())->owner, Ref::borrow(self));
    return g.release();
}

// ---------------------------------------------------------------------------
// Methods seen from Python.

// len(source): a source may be the iterator itself, or hold it.
Py_ssize_t iterator_length(PyObject* self) {
    Level level;
    if (!level) return -1;
    return PyObject_Size(host::slot_or_none(wrapper(self)->source).get());
}

PyObject* meth_exit(PyObject* self, const host::Args<"__exit__(exception_type, exception_value, traceback)">&) {
    Iterator* it = wrapper(self);
    if (!Ref::steal(ops_of(it)->close(it))) return nullptr;
    return host::none().release();
}

using InitArgs = host::Args<"__init__(source, header='', refresh=0.5, force=False, max_count=-1)">;

bool iterator_init(PyObject* self, const InitArgs& a) {
    Level level;
    if (!level) return false;
    auto& [source, header, refresh, force, max_count] = a;
    Iterator* it = wrapper(self);
    int ok = is_iterable(source);
    if (ok < 0) return false;
    if (!ok) {
        PyErr_Format(PyExc_TypeError, "Iterator() expected iterable type, but %s found", Py_TYPE(source)->tp_name);
        return false;
    }
    host::set_slot(it->source, Ref::borrow(source));
    Ref counter = new_counter(header, max_count, refresh, force);
    if (!counter) return false;
    host::set_slot(it->counter, std::move(counter));
    return true;
}

bool release_iterator(Iterator* it) { return bool(Ref::steal(ops_of(it)->close(it))); }

// ---------------------------------------------------------------------------
// Pickling.

PyObject* meth_setstate(PyObject* self, const host::Args<"__setstate__(state, /)">& a) {
    Iterator* it = wrapper(self);
    if (!apply_wrapper_state(self, it->counter, it->source, a[0])) return nullptr;
    return host::none().release();
}

PyObject* meth_reduce(PyObject* self, const host::Args<"__reduce__()">&) {
    Iterator* it = wrapper(self);
    return reduce_wrapper(self, QSTR("__restore_Iterator"), it->counter, it->source);
}

PyObject* restore_iterator(PyObject*, const host::Args<"__restore_Iterator(type, checksum, state)">& a) {
    auto& [type, checksum, state] = a;
    return restore_wrapper<IteratorType>(type, checksum, state);
}

PyMethodDef iterator_methods[] = {
    host::method<enter_self>(),
    host::method<meth_exit>(),
    host::method<meth_reduce>(),
    host::method<meth_setstate>(),
    host::end_of_methods,
};

}  // namespace

bool ready_iterator_types() {
    return IteratorType::ready({
               .name = "qorm.common.progress.Iterator",
               .init = host::init<iterator_init>(),
               .methods = iterator_methods,
               .table = &iterator_ops,
               .release = release_iterator,
               .iter = iterator_iter,
               .length = iterator_length,
           }) &&
           ready_generator_type<GeneratorType>("qorm.common.progress.Iterator_generator", generator_next);
}

PyTypeObject* iterator_type() { return IteratorType::get(); }

Ref new_iterator(PyObject* source, PyObject* header, int64_t max_count) {
    PyTypeObject* type = IteratorType::get();
    Ref self = Ref::steal(type->tp_new(type, nullptr, nullptr));
    Ref total = host::integer(max_count);
    Ref keywords = host::tuple(QSTR("max_count"));
    if (!self || !total || !keywords) return {};
    InitArgs args;
    PyObject* argv[] = {source, header, total.get()};
    if (!args.parse(argv, 2, keywords.get()) || !iterator_init(self.get(), args)) return {};
    return self;
}

PyMethodDef* restore_iterator_def() { return host::def<restore_iterator>(); }

}  // namespace qorm::progress
