// qorm.smt.trans_models.records: classes handling rule table records.
//
// The import steps, in order, and the small steps the module's files share.
#include "qorm/smt/trans_models/records/records.hpp"

namespace qorm::records {

Standins standins;

bool Standin::pin(PyObject* m) {
    if (!name_) name_ = PyUnicode_InternFromString(name_text_);
    if (attr_text_ && !attr_) attr_ = PyUnicode_InternFromString(attr_text_);
    if (!name_ || (attr_text_ && !attr_)) return false;
    if (!pinned_.pin(m, name_text_)) return false;
    if (!attr_) return true;
    Ref inner = host::global(name_);
    if (!inner) return false;
    if (!PyModule_Check(inner.get())) {  // nothing to stand in for
        pinned_.disable();
        return true;
    }
    return pinned_.pin(inner.get(), attr_text_);
}

Ref Standin::current() const { return attr_ ? host::global(name_, attr_) : host::global(name_); }

Ref Standin::value() {
    if (pinned_.intact()) return Ref::borrow(pinned_.value(pinned_.size() - 1));
    return current();
}

bool expect_exact(PyObject* value, PyTypeObject* type, const char* what) {
    if (value == Py_None || Py_TYPE(value) == type) return true;
    host::raise_expected(what, value);
    return false;
}

bool expect_instance(PyObject* value, PyTypeObject* type, bool none_ok) {
    if ((none_ok && value == Py_None) || PyObject_TypeCheck(value, type)) return true;
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(value)->tp_name, type->tp_name);
    return false;
}

void raise_index() { PyErr_SetString(PyExc_IndexError, "list index out of range"); }

void raise_no_counts() { PyErr_SetString(PyExc_TypeError, "the record has no counts: counts is None"); }

PyObject* refuse_pickling(PyObject* self) {
    PyErr_Format(PyExc_TypeError, "%.200s has no default __reduce__", Py_TYPE(self)->tp_name);
    return nullptr;
}

bool concatenable(PyObject* value) {
    if (PyUnicode_Check(value)) return true;
    PyErr_Format(PyExc_TypeError, "can only concatenate str (not \"%.200s\") to str", Py_TYPE(value)->tp_name);
    return false;
}

bool add_number_text(host::TextBuilder& text, PyObject* value) {
    char digits[32];
    int n = host::number_text(value, digits);
    if (n > 0) return text.add_ascii(digits, size_t(n));
    return text.add_taken(Ref::steal(PyObject_Str(value)));
}

int held_number_text(const HeldFeature& feature, char* out) {
    if (!feature.whole) return host::float_repr(feature.value, out, feature.places);
    auto [stop, ec] = std::to_chars(out, out + 24, static_cast<long long>(feature.value));
    (void)ec;
    return int(stop - out);
}

Ref interned(Ref text) {
    if (!text) return {};
    if (!PyUnicode_CheckExact(text.get())) {
        PyErr_Format(PyExc_TypeError, "can't intern %.400s", Py_TYPE(text.get())->tp_name);
        return {};
    }
    PyObject* p = text.release();
    PyUnicode_InternInPlace(&p);
    return Ref::steal(p);
}

namespace {

// The module's own functions and the imported ones it calls, for the fast
// paths' identity checks.
bool pin_standins(PyObject* m) {
    for (Standin* s : {&standins.get_align_map, &standins.get_align_set, &standins.get_counts, &standins.get_number,
                       &standins.get_rev_align_set, &standins.get_moses_features, &standins.get_str_moses_features,
                       &standins.get_travatar_features, &standins.to_number, &standins.math_log, &standins.math_e,
                       &standins.compat_to_str}) {
        if (!s->pin(m)) return false;
    }
    return true;
}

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
           host::add_function<get_travatar_features, is_tree_fn, sync_tags_fn>(m) && pin_standins(m);
}

}  // namespace

}  // namespace qorm::records

QORM_MODULE(records, "classes handling rule table records", qorm::records::exec_module)
