// qorm.smt.trans_models.records: classes handling rule table records.
//
// The import steps, in order, and the small steps the module's files share.
#include "qorm/smt/trans_models/records/records.hpp"

namespace qorm::records {

namespace {

// Each attribute: its name in the module, and the name of the attribute of
// the module it holds for the imported ones.
struct AttrName {
    const char* name;
    const char* inner;
};
constexpr AttrName attr_names[attr_count] = {
    {"getAlignMap", nullptr},      {"getAlignSet", nullptr},         {"getCounts", nullptr},
    {"getNumber", nullptr},        {"getRevAlignSet", nullptr},      {"getMosesFeatures", nullptr},
    {"getStrMosesFeatures", nullptr}, {"getTravatarFeatures", nullptr}, {"numbers", "toNumber"},
    {"math", "log"},               {"math", "e"},                    {"compat", "to_str"},
};

struct AttrKeys {
    PyObject* name = nullptr;  // interned, for the life of the process
    PyObject* inner = nullptr;
    PyObject* own = nullptr;   // strong, for the life of the process
};
AttrKeys attr_keys[attr_count];

}  // namespace

bool pin_attrs(PyObject*) {
    for (int a = 0; a < attr_count; ++a) {
        AttrKeys& k = attr_keys[a];
        if (!k.name) k.name = PyUnicode_InternFromString(attr_names[a].name);
        if (attr_names[a].inner && !k.inner) k.inner = PyUnicode_InternFromString(attr_names[a].inner);
        if (!k.name || (attr_names[a].inner && !k.inner)) return false;
        if (!k.own) k.own = lookup(Attr(a)).release();
        if (!k.own) return false;
    }
    return true;
}

Ref lookup(Attr a) {
    const AttrKeys& k = attr_keys[a];
    return k.inner ? host::global(k.name, k.inner) : host::global(k.name);
}

host::Maybe replaced(Attr a) {
    Ref found = lookup(a);
    if (!found) return host::failed;
    if (found.get() == attr_keys[a].own) return host::absent;
    return found;
}

PyObject* own(Attr a) { return attr_keys[a].own; }

bool Pins::pin(PyObject* m) {
    if (count_ > host::Pinned::capacity) {
        PyErr_SetString(PyExc_SystemError, "too many attributes pinned for an entry point");
        return false;
    }
    for (int i = 0; i < count_; ++i) {
        const AttrName& n = attr_names[attrs_[i]];
        if (!pinned_.pin(m, n.name)) return false;
        if (!n.inner) continue;
        Ref inner = host::global(attr_keys[attrs_[i]].name);
        if (!inner) return false;
        if (!PyModule_Check(inner.get())) {  // nothing to stand in for
            pinned_.disable();
            return true;
        }
        if (!pinned_.pin(inner.get(), n.inner)) return false;
    }
    return true;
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
           host::add_function<get_travatar_features, is_tree_fn, sync_tags_fn>(m) && pin_attrs(m) &&
           pin_field_entry_points(m) && pin_moses_entry_points(m) && pin_travatar_entry_points(m);
}

}  // namespace

}  // namespace qorm::records

QORM_MODULE(records, "classes handling rule table records", qorm::records::exec_module)
