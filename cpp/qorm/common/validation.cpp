// qorm.common.validation: argument type checks with fixed messages.
#include "host/host.hpp"

using host::Ref;

namespace {

// "a", "a or b", "a, b or c": the phrases joined, the last one after the
// conjunction.  `n` is the length taken before the items were phrased.
Ref join_phrases(PyObject* phrases, Py_ssize_t n, const Ref& conjunction) {
    // The form follows the length taken; a sequence whose iteration gave
    // fewer items than its length fails with the host's IndexError for the
    // missing phrase.
    Ref last = Ref::steal(PySequence_GetItem(phrases, n == 2 ? 1 : -1));
    if (!last) return {};
    if (n == 2) return host::format("{} {} {}", Ref::steal(PySequence_GetItem(phrases, 0)), conjunction, last);
    Ref head = Ref::steal(PyList_GetSlice(phrases, 0, PyList_GET_SIZE(phrases) - 1));
    Ref joined = head ? Ref::steal(PyUnicode_Join(QSTR(", "), head.get())) : Ref();
    return host::format("{} {} {}", joined, conjunction, last);
}

// Nested sequences are phrased through the module attribute, with its
// default conjunction.  Nesting is bounded: a sequence that contains
// itself, or one nested deeper than the stack allows, ends in
// RecursionError.
Ref phrase_items(PyObject* types, Py_ssize_t n, const Ref& conjunction) {
    Ref phrase_of = host::global(QSTR("to_type_names_string"));
    if (!phrase_of) return {};
    host::RecursionGuard guard(" while phrasing type names");
    if (!guard) return {};
    if (n == 1) return host::call(phrase_of, Ref::steal(PySequence_GetItem(types, 0)));
    Ref phrases = Ref::steal(PyList_New(0));
    Ref it = Ref::steal(PyObject_GetIter(types));
    if (!phrases || !it) return {};
    host::SignalCheck signals(1024);
    host::Iteration iteration(it);
    while (Ref item = iteration.next()) {
        if (!signals.tick()) return {};
        Ref phrase = host::call(phrase_of, item);
        if (!phrase || PyList_Append(phrases.get(), phrase.get()) < 0) return {};
    }
    if (iteration.failed()) return {};
    return join_phrases(phrases.get(), n, conjunction);
}

PyObject* to_type_names_string(PyObject*, const host::Args<"to_type_names_string(types, conjunction='or')">& a) {
    auto& [types, conjunction_arg] = a;
    Ref conjunction = conjunction_arg ? Ref::borrow(conjunction_arg) : host::str("or");
    if (!conjunction) return nullptr;

    if (PyList_Check(types) || PyTuple_Check(types)) {
        Py_ssize_t n = PyObject_Size(types);
        if (n < 0) return nullptr;
        if (n == 0) {
            host::raise_format(PyExc_ValueError, "Expected non-empty list or tuple, but given empty: {}", types);
            return nullptr;
        }
        return phrase_items(types, n, conjunction).release();
    }
    if (PyType_Check(types)) return host::getattr(types, QSTR("__name__")).release();
    host::raise_format(PyExc_TypeError, "Expected type object, but given non-type object: {}", types);
    return nullptr;
}

PyObject* check_argument_type(PyObject*, const host::Args<"check_argument_type(val, name, expected_types)">& a) {
    auto& [val, name, expected_types] = a;
    // isinstance, the phrasing and the names run the caller's code, which
    // may check again.
    host::CallLevel guard;
    if (!guard) return nullptr;
    Ref expected = PyList_Check(expected_types) ? Ref::steal(PySequence_Tuple(expected_types))
                                                : Ref::borrow(expected_types);
    if (!expected) return nullptr;
    int ok = PyObject_IsInstance(val, expected.get());
    if (ok < 0) return nullptr;
    if (ok) return host::boolean(true).release();

    Ref phrase = host::call_global(QSTR("to_type_names_string"), expected);
    Ref given = phrase ? host::getattr(host::type_object(Py_TYPE(val)), QSTR("__name__")) : Ref();
    if (given)
        host::raise_format(PyExc_TypeError, "Invalid type of argument `{}` is given: expected {}, but given {}", name,
                           phrase, given);
    return nullptr;
}

bool exec_module(PyObject* m) { return host::add_function<to_type_names_string, check_argument_type>(m); }

}  // namespace

QORM_MODULE(validation, "\n    Utility functions for validation\n", exec_module)
