// What FileReader and Iterator share: a counter and a source as their
// state, pickled the same way, and the module's Iterable test; and the
// `__enter__` that SpeedCounter shares with them.
#include "qorm/common/progress/internal.hpp"

namespace qorm::progress {

bool apply_wrapper_state(PyObject* self, PyObject*& counter, PyObject*& source, PyObject* state) {
    Level level;
    if (!level) return false;
    if (!PyTuple_CheckExact(state)) {
        host::raise_expected("tuple", state);
        return false;
    }
    Ref held = Ref::steal(PySequence_GetItem(state, 1));
    if (!held || !host::state_instance_slot(state, 0, counter_type(), "SpeedCounter", counter)) return false;
    host::set_slot(source, held.get() == Py_None ? Ref() : std::move(held));
    return host::state_dict(self, state, 2);
}

PyObject* reduce_wrapper(PyObject* self, PyObject* restore_name, PyObject* counter, PyObject* source) {
    Ref state = host::tuple(host::slot_or_none(counter), host::slot_or_none(source));
    return host::reduce_fields(self, host::global(restore_name), wrapper_layout_tag, std::move(state),
                               counter || source);
}

Ref new_wrapper_for_restore(PyObject* type, PyObject* checksum, PyTypeObject* base) {
    return host::new_for_restore(type, checksum, wrapper_layout_tag,
                                 "Incompatible checksums (%lld vs 0x752354f = (counter, source))", base);
}

PyObject* enter_self(PyObject* self, const host::Args<"__enter__()">&) { return Ref::borrow(self).release(); }

int is_iterable(PyObject* o) {
    Ref iterable = host::global(QSTR("Iterable"));
    return iterable ? PyObject_IsInstance(o, iterable.get()) : -1;
}

}  // namespace qorm::progress
