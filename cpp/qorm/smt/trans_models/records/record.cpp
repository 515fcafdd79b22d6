// Record: what a Moses phrase-table line and a Travatar rule-table line have
// in common (the two sides, the features, the counts, the alignment and a
// free slot), with the reversal of a rule, the alignment maps and the
// symbols and terms of both sides.
#include "qorm/smt/trans_models/records/records.hpp"

#include <cstring>
#include <new>

namespace qorm::records {

namespace {

using RecordType = host::NativeType<Record, &Record::src, &Record::trg, &Record::features, &Record::counts,
                                    &Record::aligns, &Record::data>;

Record* record(PyObject* o) { return RecordType::cast(o); }
RecordOps* ops_of(Record* self) { return host::table_of(obj(self), &record_ops); }

PyObject* meth_fix_order(PyObject* self, const host::Args<"fixOrder()">&);
PyObject* meth_get_align_map(PyObject* self, const host::Args<"getAlignMap()">&);
PyObject* meth_get_align_map_rev(PyObject* self, const host::Args<"getAlignMapRev()">&);
PyObject* meth_get_reversed(PyObject* self, const host::Args<"getReversed()">&);

// ---------------------------------------------------------------------------
// The operations of the table.

PyObject* op_fix_order(Record* self, bool dispatch) {
    // The level guard comes first: when it fails, the op returns null before any lookup or result.
    host::CallLevel level;
    if (!level) return nullptr;
    // The Python-visible methods pass dispatch as false, so calling fixOrder() never looks itself
    // up again; table callers pass true so that an override in a subclass is picked. A failed
    // lookup or a found override both leave through host::call.
    if (dispatch) {
        host::Maybe override = host::override_of<meth_fix_order>(obj(self));
        if (override.failed() || override) return host::call(override.or_else(nullptr)).release();
    }
    // The built-in answer is always False.
    return host::boolean(false).release();
}

// Meth names the Python method whose override is looked for, and Reverse picks the direction
// handed to call_get_align_map.
template <auto Meth, bool Reverse>
PyObject* align_map_op(Record* self, bool dispatch) {
    host::CallLevel level;
    if (!level) return nullptr;
    if (dispatch) {
        host::Maybe override = host::override_of<Meth>(obj(self));
        if (override.failed() || override) return host::call(override.or_else(nullptr)).release();
    }
    // An absent aligns field becomes None before the call. A failed conversion of held points
    // leaves the reference empty, and the op returns null.
    Ref aligns = aligns_of(self).or_else(Py_None);
    return aligns ? call_get_align_map(aligns.get(), Reverse).release() : nullptr;
}

PyObject* op_get_align_map(Record* self, bool dispatch) {
    return align_map_op<meth_get_align_map, false>(self, dispatch);
}
PyObject* op_get_align_map_rev(Record* self, bool dispatch) {
    return align_map_op<meth_get_align_map_rev, true>(self, dispatch);
}

// A new record of the instance's class, filled as the reversal.
PyObject* op_get_reversed(Record* self, bool dispatch) {
    host::CallLevel level;
    if (!level) return nullptr;
    if (dispatch) {
        // Unlike the other ops, a failed lookup returns null here directly, and an override's
        // result must be a Record instance or the op fails.
        host::Maybe override = host::override_of<meth_get_reversed>(obj(self));
        if (override.failed()) return nullptr;
        if (override) {
            Ref result = host::call(override.get());
            return result && expect_instance(result.get(), RecordType::get()) ? result.release() : nullptr;
        }
    }
    // The new record is made by calling the instance's own type with no arguments; record_init
    // ignores arguments, so derived classes get a record of their class.
    Ref rec = host::call(host::type_object(Py_TYPE(self)));
    if (!rec || !expect_instance(rec.get(), RecordType::get(), false)) return nullptr;
    // When fill_reversed fails, the half-made record is released with the reference and null is
    // returned.
    return fill_reversed(record(rec.get()), self) ? rec.release() : nullptr;
}

// ---------------------------------------------------------------------------
// Python-visible methods.

PyObject* meth_fix_order(PyObject* self, const host::Args<"fixOrder()">&) { return op_fix_order(record(self), false); }
// These methods pass false so the built-in behaviour runs even on an instance whose class
// overrides them; the alignMap properties dispatch instead.
PyObject* meth_get_align_map(PyObject* self, const host::Args<"getAlignMap()">&) {
    return op_get_align_map(record(self), false);
}
PyObject* meth_get_align_map_rev(PyObject* self, const host::Args<"getAlignMapRev()">&) {
    return op_get_align_map_rev(record(self), false);
}
PyObject* meth_get_reversed(PyObject* self, const host::Args<"getReversed()">&) {
    return op_get_reversed(record(self), false);
}

// self.getSymbols(side) / self.getTerms(side), looked up on the instance.
template <PyObject* Record::*Side, bool Terms>
Ref side_pieces(PyObject* self) {
    // The side is passed as None when its slot is empty. Because the call goes through the
    // instance, a subclass's getTerms or getSymbols replaces the static ones below.
    host::CallLevel level;
    if (!level) return {};
    return host::call_method(self, Terms ? QSTR("getTerms") : QSTR("getSymbols"),
                             host::slot_or_none(record(self)->*Side));
}

PyObject* meth_get_src_symbols(PyObject* self, const host::Args<"getSrcSymbols()">&) {
    return side_pieces<&Record::src, false>(self).release();
}
PyObject* meth_get_src_terms(PyObject* self, const host::Args<"getSrcTerms()">&) {
    return side_pieces<&Record::src, true>(self).release();
}
PyObject* meth_get_trg_symbols(PyObject* self, const host::Args<"getTrgSymbols()">&) {
    return side_pieces<&Record::trg, false>(self).release();
}
PyObject* meth_get_trg_terms(PyObject* self, const host::Args<"getTrgTerms()">&) {
    return side_pieces<&Record::trg, true>(self).release();
}

// A text's pieces between single blanks; anything else as it is.
Ref blank_pieces(PyObject* phrase) {
    host::CallLevel level;
    if (!level) return {};
    // Splitting on a single blank keeps empty pieces: "a b  c" gives ["a", "b", "", "c"].
    if (PyUnicode_CheckExact(phrase)) return Ref::steal(PyUnicode_Split(phrase, QSTR(" "), -1));
    // A str subclass goes through its own split method, so an override of split is respected.
    if (PyUnicode_Check(phrase)) return host::call_method(phrase, QSTR("split"), QSTR(" "));
    return Ref::borrow(phrase);
}
PyObject* static_get_terms(PyObject*, const host::Args<"getTerms(phrase)">& a) { return blank_pieces(a[0]).release(); }
PyObject* static_get_symbols(PyObject*, const host::Args<"getSymbols(phrase)">& a) {
    return blank_pieces(a[0]).release();
}

PyObject* meth_reduce(PyObject* self, const host::Args<"__reduce__()">&) { return refuse_pickling(self); }
PyObject* meth_setstate(PyObject* self, const host::Args<"__setstate__(state, /)">&) { return refuse_pickling(self); }

// ---------------------------------------------------------------------------
// Fields and properties.

// A new record holds its empty features, aligns and counts as plain
// values: a line read into it replaces them before any object was made.
bool record_defaults(Record* self) {
    // src and trg start as empty texts, not None, so reading a fresh record's sides gives "".
    self->src = Ref::borrow(QSTR("")).release();
    self->trg = Ref::borrow(QSTR("")).release();
    // All three slots hold the same held_value object that hold_list stores. With no held block,
    // reading features then gives {} and aligns gives an empty set, both built from the static
    // empty lists.
    self->features = Ref::borrow(held_value.get()).release();
    self->counts = Ref::borrow(held_value.get()).release();
    self->aligns = Ref::borrow(held_value.get()).release();
    return true;
}

// The held values go with the record.
void drop_held(Record* self) {
    // Registered as the type's drop hook in ready_record; the slot is nulled so a later held_block
    // makes a fresh block.
    PyMem_Free(self->held);
    self->held = nullptr;
}

// The block of held values goes once neither field holds values from it.
void drop_unused_held(Record* self) {
    // counts are not checked: counts_object reads held_counts on the record itself, never the
    // block.
    if (self->held && !is_held(self->features) && !is_held(self->aligns)) drop_held(self);
}

template <PyObject* Record::*Field>
PyObject* get_field(PyObject* self, void*) {
    // An empty slot reads as None.
    return host::slot_or_none(record(self)->*Field).release();
}

PyObject* get_features(PyObject* self, void*) { return features_of(record(self)).or_else(Py_None).release(); }
PyObject* get_counts(PyObject* self, void*) { return counts_of(record(self)).or_else(Py_None).release(); }
PyObject* get_aligns(PyObject* self, void*) { return aligns_of(record(self)).or_else(Py_None).release(); }

template <PyObject* Record::*Field, bool (*Check)(PyObject*)>
int set_field(PyObject* self, PyObject* value, void*) {
    // A null value (attribute deletion) and None both empty the slot. A value failing Check
    // returns -1 with the slot unchanged.
    if (value && value != Py_None && !Check(value)) return -1;
    host::set_slot(record(self)->*Field, Ref::borrow(value == Py_None ? nullptr : value));
    // Replacing features or aligns may leave the block unused, so it is freed here.
    drop_unused_held(record(self));
    return 0;
}

bool check_text(PyObject* v) { return expect_exact(v, &PyUnicode_Type, "unicode"); }
bool check_dict(PyObject* v) { return expect_exact(v, &PyDict_Type, "dict"); }
bool check_set(PyObject* v) { return expect_exact(v, &PySet_Type, "set"); }
// expect_instance rather than expect_exact, so subclasses of the cooccurrence type pass.
bool check_counts(PyObject* v) { return expect_instance(v, cooccurrence_type()); }
bool check_any(PyObject*) { return true; }

template <PyObject* Record::*Side, bool Terms>
PyObject* get_side_pieces(PyObject* self, void*) {
    return side_pieces<Side, Terms>(self).release();
}
// The ops table with dispatch true lets a Python override of getAlignMap decide the property's
// value.
PyObject* get_align_map(PyObject* self, void*) { return ops_of(record(self))->get_align_map(record(self), true); }
PyObject* get_align_map_rev(PyObject* self, void*) {
    return ops_of(record(self))->get_align_map_rev(record(self), true);
}

// Entries with a null setter are read-only. Assigning to them raises AttributeError.
PyGetSetDef record_getset[] = {
    {"src", get_field<&Record::src>, set_field<&Record::src, check_text>, nullptr, nullptr},
    {"trg", get_field<&Record::trg>, set_field<&Record::trg, check_text>, nullptr, nullptr},
    {"features", get_features, set_field<&Record::features, check_dict>, nullptr, nullptr},
    {"counts", get_counts, set_field<&Record::counts, check_counts>, nullptr, nullptr},
    {"aligns", get_aligns, set_field<&Record::aligns, check_set>, nullptr, nullptr},
    {"data", get_field<&Record::data>, set_field<&Record::data, check_any>, nullptr, nullptr},
    {"src_symbols", get_side_pieces<&Record::src, false>, nullptr, nullptr, nullptr},
    {"srcTerms", get_side_pieces<&Record::src, true>, nullptr, nullptr, nullptr},
    {"trgSymbols", get_side_pieces<&Record::trg, false>, nullptr, nullptr, nullptr},
    {"trgTerms", get_side_pieces<&Record::trg, true>, nullptr, nullptr, nullptr},
    {"alignMap", get_align_map, nullptr, nullptr, nullptr},
    {"alignMapRev", get_align_map_rev, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef record_methods[] = {
    host::method<meth_fix_order>(),
    host::method<meth_get_align_map>(),
    host::method<meth_get_align_map_rev>(),
    host::method<meth_get_reversed>(),
    host::method<meth_get_src_symbols>(),
    host::method<meth_get_src_terms>(),
    host::method<meth_get_trg_symbols>(),
    host::method<meth_get_trg_terms>(),
    host::static_method<static_get_terms>(),
    host::static_method<static_get_symbols>(),
    host::method<meth_reduce>(),
    host::method<meth_setstate>(),
    host::end_of_methods,
};

// Record(...) takes any arguments and ignores them, for derived classes.
int record_init(PyObject*, PyObject*, PyObject*) { return 0; }

// The features of the reversed rule: the direction-dependent pairs
// exchanged, `p` kept, `w` = the number of the record's own source terms.
Ref reversed_features(Record* self) {
    host::Maybe made = features_of(self);
    if (made.failed()) return {};
    Ref features = made.or_else(nullptr);
    // A None features field fails the same way iterating None would in Python.
    if (features.get() == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
        return {};
    }
    // Each pair maps an old key to its key in the reversed rule; p maps to itself. Any key not
    // listed is dropped.
    static const char* const renamed[][2] = {{"egfp", "fgep"}, {"egfl", "fgel"}, {"fgep", "egfp"}, {"fgel", "egfl"}, {"p", "p"}};
    Ref result = Ref::steal(PyDict_New());
    if (!result) return {};
    // Values are read from the record's features and written to a separate dict, so swapping egfp
    // and fgep cannot overwrite a value before it is read. Example: {"egfp": 0.2, "fgep": 0.5,
    // "p": 2.7, "lex": 1} with src "a b c" gives {"fgep": 0.2, "egfp": 0.5, "p": 2.7, "w": 3}.
    for (const auto& [old_key, new_key] : renamed) {
        PyObject* value = PyDict_GetItemString(features.get(), old_key);  // str keys: no error to lose
        if (value && PyDict_SetItemString(result.get(), new_key, value) < 0) return {};
    }
    // The attribute lookup lets a subclass's srcTerms decide w. A missing or unsized result fails
    // the whole call.
    Ref terms = host::getattr(obj(self), QSTR("srcTerms"));
    Py_ssize_t w = terms ? PyObject_Size(terms.get()) : -1;
    if (w < 0) return {};
    Ref count = Ref::steal(PyLong_FromSsize_t(w));
    if (!count || PyDict_SetItemString(result.get(), "w", count.get()) < 0) return {};
    return result;
}

}  // namespace

// The order follows RecordOps: fixOrder, getAlignMap, getAlignMapRev, getReversed.
RecordOps record_ops = {op_fix_order, op_get_align_map, op_get_align_map_rev, op_get_reversed};

PyTypeObject* record_type() { return RecordType::get(); }

// A plain object() made once in ready_record.
host::ImmortalRef<> held_value;

namespace {

// The block of held values, made when first needed; null with MemoryError.
Held* held_block(Record* self) {
    if (!self->held) {
        // The block lives in PyMem memory and is built with placement new; drop_held frees it with
        // PyMem_Free.
        void* room = PyMem_Malloc(sizeof(Held));
        if (!room) {
            PyErr_NoMemory();
            return nullptr;
        }
        self->held = new (room) Held;
    }
    return self->held;
}

// {key: value, ...} in the order held (a copy: making the dict may run
// Python code that changes the record).
Ref features_dict(HeldFeatures held) {
    Ref dict = Ref::steal(host::new_presized_dict(held.count));
    // When the presized dict cannot be made, the loop does not run and the empty reference is
    // returned.
    for (int i = 0; dict && i < held.count; ++i) {
        const HeldFeature& f = held.items[i];
        Ref key = feature_key(f.key, f.key_length);
        // A whole value becomes an int, so 3.0 held as whole reads as 3; other values stay floats.
        Ref value = Ref::steal(f.whole ? PyLong_FromDouble(f.value) : PyFloat_FromDouble(f.value));
        if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return {};
    }
    return dict;
}

// {point, ...}, added in the order held (a copy, as above).
Ref points_set(HeldPoints held) {
    Ref set = Ref::steal(PySet_New(nullptr));
    for (int i = 0; set && i < held.count; ++i) {
        Ref point = point_object(held.items[i]);
        if (!point || PySet_Add(set.get(), point.get()) < 0) return {};
    }
    return set;
}

Ref counts_object(const Record* self) {
    // The three counts are taken from fields of the record, not from the held block.
    return new_counts(self->held_counts[0], self->held_counts[1], self->held_counts[2]);
}

// The field's value, made from the held values when it holds them: absent
// for None.  Making objects may run the collector, and with it Python code
// that reads the field first: the object made first is the field's.
template <PyObject* Record::*Field, Ref (*Make)(const Record*)>
host::Maybe made_when_read(Record* self) {
    // When Make fails, the slot keeps its marker, so a later read tries to build the value again.
    if (is_held(self->*Field)) {
        Ref made = Make(self);
        if (!made) return host::failed;
        if (is_held(self->*Field)) {
            host::set_slot(self->*Field, std::move(made));
            drop_unused_held(self);
        }
    }
    PyObject* value = self->*Field;
    if (!value) return host::absent;
    return Ref::borrow(value);
}

Ref make_features(const Record* self) { return features_dict(held_features(self)); }
Ref make_points(const Record* self) { return points_set(held_points(self)); }

}  // namespace

host::Maybe features_of(Record* self) { return made_when_read<&Record::features, make_features>(self); }
host::Maybe aligns_of(Record* self) { return made_when_read<&Record::aligns, make_points>(self); }
host::Maybe counts_of(Record* self) { return made_when_read<&Record::counts, counts_object>(self); }

const HeldFeatures& held_features(const Record* self) {
    // The static empty list lets readers skip checking for a block: a record that never held
    // values reads zero items.
    static const HeldFeatures none{};
    return self->held ? self->held->features : none;
}

const HeldPoints& held_points(const Record* self) {
    static const HeldPoints none{};
    return self->held ? self->held->points : none;
}

namespace {

// Copies a list read from a line into the record's held block (made only
// when there is something to keep or a block already is) and marks the
// field's slot as held.
template <class List>
bool hold_list(Record* self, List Held::*member, const List& from, PyObject*& slot) {
    // An empty list read into a record without a block allocates nothing. The slot is still marked
    // held, so a later read gives an empty dict or set.
    if (from.count > 0 || self->held) {
        Held* held = held_block(self);
        if (!held) return false;
        List& to = held->*member;
        to.count = from.count;
        // The count is set before the copy, and only from.count items are copied; items beyond it
        // keep their old bytes.
        std::memcpy(to.items, from.items, sizeof to.items[0] * size_t(from.count));
    }
    // Marking the slot held replaces any object already in it, so the next read rebuilds from the
    // block.
    host::set_slot(slot, Ref::borrow(held_value.get()));
    return true;
}

}  // namespace

bool hold_features(Record* self, const HeldFeatures& features) {
    return hold_list(self, &Held::features, features, self->features);
}

bool hold_points(Record* self, const HeldPoints& points) {
    return hold_list(self, &Held::points, points, self->aligns);
}

bool HeldFeatures::put(const char* key, size_t key_length, double value, bool whole) {
    // A key longer than the key field is refused with false, and nothing is stored.
    if (key_length > sizeof HeldFeature::key) return false;
    HeldFeature::Name name;
    HeldFeature::name(key, key_length, name);
    HeldFeature* f = nullptr;
    // A repeated name overwrites the earlier item in place: put("p", …, 0.5) after put("p", …,
    // 0.3) leaves one item holding 0.5.
    for (int i = 0; !f && i < count; ++i) f = items[i].has(name) ? &items[i] : nullptr;
    if (!f) {
        // A full list refuses a new name with false but still accepts updates to names it already
        // holds.
        if (count == room) return false;
        f = &items[count++];
        f->set_name(name);
    }
    f->value = value;
    f->whole = whole;
    // places is reset on every put, whether the item is new or replaced.
    f->places = 0;
    return true;
}

const HeldFeature* HeldFeatures::find(const HeldFeature::Name& name) const {
    for (int i = 0; i < count; ++i) {
        if (items[i].has(name)) return &items[i];
    }
    return nullptr;
}

bool HeldPoints::add(uint64_t point) {
    // A point already present counts as added: the call returns true and count does not change.
    for (int i = 0; i < count; ++i) {
        if (items[i] == point) return true;
    }
    if (count == room) return false;
    items[count++] = point;
    return true;
}

bool ready_record() {
    // held_value is made only on the first call; later calls reuse the same object.
    if (!held_value && !held_value.keep(host::call(host::type_object(&PyBaseObject_Type)))) return false;
    return RecordType::ready({
        .name = QORM_MODULE_NAME ".Record",
        .init = {record_init, nullptr},
        .methods = record_methods,
        .getset = record_getset,
        .table = &record_ops,
        .defaults = record_defaults,
        .drop = drop_held,
    });
}

bool set_text(PyObject*& slot, PyObject* value) {
    // None empties the slot. This path does not drop the held block, since src and trg never hold
    // values from it.
    if (value != Py_None && !check_text(value)) return false;
    host::set_slot(slot, Ref::borrow(value == Py_None ? nullptr : value));
    return true;
}
bool set_features(Record* self, PyObject* value) {
    // Going through the property setter applies its type check and frees an unused held block.
    return set_field<&Record::features, check_dict>(obj(self), value, nullptr) == 0;
}
bool set_aligns(Record* self, PyObject* value) { return set_field<&Record::aligns, check_set>(obj(self), value, nullptr) == 0; }

bool fill_reversed(Record* rec, Record* self) {
    host::Maybe own_counts = counts_of(self);
    // A failed read of counts and a failed reversal both end here with false.
    Ref counts = own_counts.failed() ? Ref() : reversed_counts(own_counts.get());
    if (!counts) return false;
    Ref points = aligns_of(self).or_else(Py_None);
    Ref aligns = points ? call_get_rev_align_set(points.get()) : Ref();
    // Counts, aligns and features are all built before any slot of rec is set, so a failure leaves
    // rec unchanged.
    if (!aligns || !expect_exact(aligns.get(), &PySet_Type, "set")) return false;
    Ref features = reversed_features(self);
    if (!features) return false;
    // The sides are exchanged: the reversed rule's source is this record's target.
    host::set_slot(rec->src, Ref::borrow(self->trg));
    host::set_slot(rec->trg, Ref::borrow(self->src));
    // A None result empties the slot rather than storing None.
    host::set_slot(rec->counts, counts.get() == Py_None ? Ref() : std::move(counts));
    host::set_slot(rec->aligns, aligns.get() == Py_None ? Ref() : std::move(aligns));
    host::set_slot(rec->features, std::move(features));
    return true;
}

}  // namespace qorm::records
