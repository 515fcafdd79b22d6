// qorm.smt.trans_models.records: classes handling rule table records.
//
// The import steps, in order, and the small steps the module's files share.
#include "qorm/smt/trans_models/records/records.hpp"

namespace qorm::records {

// Accepts None or an object whose type is exactly `type`, so a subclass is refused. Any other
// value gets the error from host::raise_expected, which names `what`, and the result is false.
bool expect_exact(PyObject* value, PyTypeObject* type, const char* what) {
    if (value == Py_None || Py_TYPE(value) == type) return true;
    host::raise_expected(what, value);
    return false;
}

// Unlike expect_exact, subclasses pass through PyObject_TypeCheck, and None passes only when
// none_ok is set. The TypeError names both types, each cut to 200 characters.
bool expect_instance(PyObject* value, PyTypeObject* type, bool none_ok) {
    if ((none_ok && value == Py_None) || PyObject_TypeCheck(value, type)) return true;
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(value)->tp_name, type->tp_name);
    return false;
}

// Uses the same message that Python's list indexing raises.
void raise_index() { PyErr_SetString(PyExc_IndexError, "list index out of range"); }

void raise_no_counts() { PyErr_SetString(PyExc_TypeError, "the record has no counts: counts is None"); }

// Always returns null with a TypeError naming the instance's type.
PyObject* refuse_pickling(PyObject* self) {
    PyErr_Format(PyExc_TypeError, "%.200s has no default __reduce__", Py_TYPE(self)->tp_name);
    return nullptr;
}

// Any str, subclasses included, is accepted. Other values raise the TypeError text that `str + x`
// gives.
bool concatenable(PyObject* value) {
    if (PyUnicode_Check(value)) return true;
    PyErr_Format(PyExc_TypeError, "can only concatenate str (not \"%.200s\") to str", Py_TYPE(value)->tp_name);
    return false;
}

// Takes ownership of `text`. An empty Ref passes its pending error on, and only an exact str is
// interned.
Ref interned(Ref text) {
    if (!text) return {};
    if (!PyUnicode_CheckExact(text.get())) {
        PyErr_Format(PyExc_TypeError, "can't intern %.400s", Py_TYPE(text.get())->tp_name);
        return {};
    }
    // The reference is handed to PyUnicode_InternInPlace, which may swap `p` for an equal string
    // that is already interned. steal then owns whichever string comes back.
    PyObject* p = text.release();
    PyUnicode_InternInPlace(&p);
    return Ref::steal(p);
}

namespace {

// The steps run in order and stop at the first failure, returning false with the exception set.
// The native classes are readied before MosesRecord is derived from Record, and the routes are
// pinned last, once every module attribute they compare exists.
bool exec_module(PyObject* m) {
    // 1. The native classes.
    if (!ready_cooccurrence() || !ready_record() || !ready_travatar() ||
        !host::bind(m, "CoOccurrence", Ref::borrow(host::type_object(cooccurrence_type()))) ||
        !host::bind(m, "Record", Ref::borrow(host::type_object(record_type()))) ||
        !host::bind(m, "TravatarRecord", Ref::borrow(host::type_object(travatar_type()))))
        return false;

    // 2. The modules it uses.
    if (!host::bind_import(m, "math", "math") || !host::bind_from(m, "compat", "qorm.common", "compat") ||
        !host::bind_from(m, "logging", "qorm.common", "logging") ||
        !host::bind_from(m, "numbers", "qorm.common", "numbers"))
        return false;

    // 3. MATCH, exported for callers.
    Ref match = Ref::steal(Py_BuildValue("[ssss]", "tree", "tag", "string", "ftree"));
    if (!host::bind(m, "MATCH", match)) return false;

    // 4. MosesRecord, the field functions, the Moses, tree and Travatar
    // feature functions.
    return make_moses(m) && add_field_functions(m) && add_moses_feature_functions(m) &&
           host::add_function<get_flatten_symbols>(m) &&
           host::add_function(m, host::def<get_str_travatar_features,
                                           "convert features dict into string in format of 'key=val' list">()) &&
           host::add_function<get_travatar_features, is_tree_fn, sync_tags_fn>(m) && pin_field_routes(m) &&
           pin_moses_routes(m) && pin_travatar_routes(m);
}

}  // namespace

}  // namespace qorm::records

QORM_MODULE(records, "classes handling rule table records", qorm::records::exec_module)
