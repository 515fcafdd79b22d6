// qorm.common.validation: argument type checks with fixed messages.
#include "host/host.hpp"

using host::Ref;

namespace {

// to_type_names_string(types, conjunction='or')
PyObject* to_type_names_string(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr host::Sig sig{"to_type_names_string", 1, {"types", "conjunction"}};
    PyObject* a[2];
    if (!host::parse(sig, args, nargs, kwnames, a)) return nullptr;
    PyObject* types = a[0];
    Ref conjunction = a[1] ? Ref::borrow(a[1]) : host::str("or");
    if (!conjunction) return nullptr;

    if (PyList_Check(types) || PyTuple_Check(types)) {
        Py_ssize_t n = PyObject_Size(types);
        if (n < 0) return nullptr;
        if (n == 0) {
            host::raise_format(PyExc_ValueError, "Expected non-empty list or tuple, but given empty: {}",
                               Ref::borrow(types));
            return nullptr;
        }
        // Nested sequences are phrased through the module attribute, with
        // its default conjunction.  A sequence that contains itself ends in
        // RecursionError.
        Ref phrase_of = host::global(QSTR("to_type_names_string"));
        if (!phrase_of) return nullptr;
        if (Py_EnterRecursiveCall(" while phrasing type names")) return nullptr;
        Ref result;
        if (n == 1) {
            Ref first = Ref::steal(PySequence_GetItem(types, 0));
            if (first) result = host::call(phrase_of.get(), first);
        } else {
            Ref phrases = Ref::steal(PyList_New(0));
            Ref it = Ref::steal(PyObject_GetIter(types));
            bool ok = phrases && it;
            while (ok) {
                Ref item = Ref::steal(PyIter_Next(it.get()));
                if (!item) {
                    ok = !PyErr_Occurred();
                    break;
                }
                Ref phrase = host::call(phrase_of.get(), item);
                ok = phrase && PyList_Append(phrases.get(), phrase.get()) == 0;
            }
            if (ok) {
                // The form follows the length taken above; a sequence whose
                // iteration gave fewer items than its length fails with the
                // host's IndexError for the missing phrase.
                Py_ssize_t count = PyList_GET_SIZE(phrases.get());
                Ref last = Ref::steal(PySequence_GetItem(phrases.get(), n == 2 ? 1 : -1));
                if (last && n == 2) {
                    Ref first = Ref::steal(PySequence_GetItem(phrases.get(), 0));
                    if (first) result = host::format("{} {} {}", first, conjunction, last);
                } else if (last) {
                    Ref head = Ref::steal(PyList_GetSlice(phrases.get(), 0, count - 1));
                    Ref sep = host::str(", ");
                    Ref joined = head && sep ? Ref::steal(PyUnicode_Join(sep.get(), head.get())) : Ref();
                    if (joined) result = host::format("{} {} {}", joined, conjunction, last);
                }
            }
        }
        Py_LeaveRecursiveCall();
        return result.release();
    }
    if (PyType_Check(types)) return host::getattr(types, QSTR("__name__")).release();
    host::raise_format(PyExc_TypeError, "Expected type object, but given non-type object: {}", Ref::borrow(types));
    return nullptr;
}

// check_argument_type(val, name, expected_types)
PyObject* check_argument_type(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr host::Sig sig{"check_argument_type", 3, {"val", "name", "expected_types"}};
    PyObject* a[3];
    if (!host::parse(sig, args, nargs, kwnames, a)) return nullptr;
    PyObject* val = a[0];
    Ref expected = Ref::borrow(a[2]);
    if (PyList_Check(expected.get())) {
        expected = Ref::steal(PySequence_Tuple(expected.get()));
        if (!expected) return nullptr;
    }
    int ok = PyObject_IsInstance(val, expected.get());
    if (ok < 0) return nullptr;
    if (ok) return host::boolean(true).release();

    Ref phrase_of = host::global(QSTR("to_type_names_string"));
    Ref phrase = phrase_of ? host::call(phrase_of.get(), expected) : Ref();
    Ref given = phrase ? host::getattr(reinterpret_cast<PyObject*>(Py_TYPE(val)), QSTR("__name__")) : Ref();
    if (given)
        host::raise_format(PyExc_TypeError, "Invalid type of argument `{}` is given: expected {}, but given {}",
                           Ref::borrow(a[1]), phrase, given);
    return nullptr;
}

PyMethodDef to_type_names_string_def = host::def_fastkw("to_type_names_string", to_type_names_string);
PyMethodDef check_argument_type_def = host::def_fastkw("check_argument_type", check_argument_type);

int exec_module(PyObject* m) {
    if (!host::add_function(m, &to_type_names_string_def)) return -1;
    if (!host::add_function(m, &check_argument_type_def)) return -1;
    return 0;
}

}  // namespace

QORM_MODULE(validation, "\n    Utility functions for validation\n", exec_module)
