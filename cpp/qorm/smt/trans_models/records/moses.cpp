// MosesRecord: one line of a Moses phrase table,
//
//     source ||| target ||| fgep fgel egfp egfl ||| i-j ... ||| trg src cooc
//
// an ordinary class made at import from Record, with the methods __init__,
// loadLine and to_str; and the module functions that read and write the
// scores field (getMosesFeatures, getStrMosesFeatures).
//
// As an ordinary class it works through its instances' attributes: fields
// are written through Record's properties, loadLine is looked up on the
// instance and setCounts on the counts.  loadLine and to_str decide once
// per call: on an instance of MosesRecord itself, while the class still has
// Record's properties and generic attribute access (checked once per
// version of the class) and the module attributes they call are those of
// import, the fields are read and written through the properties' own
// getters and setters and held as read; else every step goes as the Python
// code goes.  The constructor is entered natively rather than through the
// class's __init__ attribute.
#include "qorm/smt/trans_models/records/records.hpp"

#include <cmath>

namespace qorm::records {

namespace {

// The fields that loadLine and to_str read and write, as attributes.
enum Field { src_field, trg_field, features_field, counts_field, aligns_field, field_count };
constexpr const char* field_names[field_count] = {"src", "trg", "features", "counts", "aligns"};

struct Moses {
    PyTypeObject* type = nullptr;       // strong, for the life of the process
    PyObject* names[field_count] = {};  // interned
    PyGetSetDef* properties[field_count] = {};  // Record's, for the fields
    host::TypeAnswer<bool> plain_class;  // the answer of check_plain for the class as it is
} moses;

// Whether the class reads and writes the fields through Record's properties
// with generic attribute access.
bool check_plain(PyTypeObject* type) {
    if (type->tp_getattro != PyObject_GenericGetAttr || type->tp_setattro != PyObject_GenericSetAttr) return false;
    for (int f = 0; f < field_count; ++f) {
        PyObject* found = host::type_lookup(type, moses.names[f]);
        if (!found || Py_TYPE(found) != &PyGetSetDescr_Type ||
            reinterpret_cast<PyGetSetDescrObject*>(found)->d_getset != moses.properties[f])
            return false;
    }
    return true;
}

// Whether `self` is a MosesRecord whose class is plain (checked once per
// version of the class).
inline bool plain(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    return type == moses.type && moses.plain_class.get(type, check_plain);
}

// The fields themselves, for a plain MosesRecord.
Record* fields_of(PyObject* self) { return reinterpret_cast<Record*>(self); }

// The record a call reads or writes, and the call's decision: natively,
// the fields through Record's own getters and setters; else as attributes.
struct Target {
    PyObject* self;
    bool native;

    // self.<field>
    Ref get(Field f) const {
        if (native) return Ref::steal(moses.properties[f]->get(self, nullptr));
        return host::getattr(self, moses.names[f]);
    }
    // self.<field> = value
    bool put(Field f, const Ref& value) const {
        if (!value) return false;
        if (native) return moses.properties[f]->set(self, value.get(), nullptr) == 0;
        return PyObject_SetAttr(self, moses.names[f], value.get()) == 0;
    }
    Record* fields() const { return fields_of(self); }
};

// The module attributes that reading and writing a line call.
Pins load_pins{get_moses_features_attr, get_align_set_attr, get_counts_attr, get_number_attr, to_number_attr};
Pins write_pins{get_str_moses_features_attr};
Pins scores_pins{get_number_attr};

// ---------------------------------------------------------------------------
// The scores field: fgep, fgel, egfp and egfl, in this order.

// As held features compare them.
constexpr HeldFeature::Name held_score_names[] = {
    {'f', 'g', 'e', 'p', 0, 4}, {'f', 'g', 'e', 'l', 0, 4}, {'e', 'g', 'f', 'p', 0, 4}, {'e', 'g', 'f', 'l', 0, 4}};

PyObject* score_key(int i) {
    static PyObject* const keys[] = {QSTR("fgep"), QSTR("fgel"), QSTR("egfp"), QSTR("egfl")};
    return keys[i];
}

// The numbers of a scores field as they are read: the first four kept,
// then {fgep: v0, fgel: v1, egfp: v2, egfl: v3} (IndexError for fewer).
struct ScoreValues {
    Ref values[4];
    int n = 0;

    // False with the error of the value's maker.
    bool add(Ref value) {
        if (!value) return false;
        if (n < 4) values[n] = std::move(value);
        ++n;
        return true;
    }
    Ref dict() const {
        if (n < 4) {
            raise_index();
            return {};
        }
        Ref dict = Ref::steal(PyDict_New());
        for (int i = 0; dict && i < 4; ++i) {
            if (PyDict_SetItem(dict.get(), score_key(i), values[i].get()) < 0) return {};
        }
        return dict;
    }
};

template <class C>
Ref scores_from(const Line<C>& line, Span field, bool native) {
    host::Maybe get_number = host::absent;
    ScoreValues scores;
    host::Words<C> words(line.s, field);
    Span token;
    host::SignalCheck signals(items_per_signal_check);
    while (words.next(&token)) {
        if (!signals.tick()) return {};
        get_number = step(native, get_number_attr);  // a replaced one may rebind it
        if (!scores.add(call_or(get_number, [&] { return number(line, token); }, line, token))) return {};
    }
    return scores.dict();
}

// getMosesFeatures, its own entry point.
template <class C>
Ref read_scores(const Line<C>& line, Span field) {
    return scores_from(line, field, scores_pins.intact());
}

Ref scores_of(PyObject* field) {
    if (PyUnicode_CheckExact(field)) {
        bool native = scores_pins.intact();
        return over_text(field, [&](const auto& line, Span all) { return scores_from(line, all, native); });
    }
    // [getNumber(token) for token in field.split()]
    Ref tokens = host::call_method(field, QSTR("split"));
    Ref iter = tokens ? Ref::steal(PyObject_GetIter(tokens.get())) : Ref();
    if (!iter) return {};
    host::Maybe get_number = host::absent;
    ScoreValues scores;
    host::SignalCheck signals(items_per_signal_check);
    while (Ref token = Ref::steal(PyIter_Next(iter.get()))) {
        if (!signals.tick()) return {};
        // Looked up for each token, as the comprehension does: field.split()
        // or the previous call may have rebound it.
        get_number = step(scores_pins.intact(), get_number_attr);
        if (!scores.add(call_or(get_number, [&] { return number_of(token.get()); }, token.get()))) return {};
    }
    if (PyErr_Occurred()) return {};
    return scores.dict();
}

// The scores field as held features: at least four tokens, each a plain
// number that float() reads natively and a whole one within the machine's
// integers.  False, holding nothing, when the field needs objects (which
// also raise what is wrong with it).
template <class C>
bool hold_scores(const Line<C>& line, Span field, HeldFeatures* out) {
    int n = 0;
    host::NumberWords<C> words(line.s, field);
    Span token;
    double v;
    for (int got; (got = words.next(&v, &token)) != 0; ++n) {
        if (got < 0 || !std::isfinite(v) || n >= held_words_per_place * HeldFeatures::room) return false;
        if (n >= 4) continue;
        HeldFeature& f = out->items[n];
        f.value = v;
        f.set_name(held_score_names[n]);
        f.whole = host::round_half_even(v) == v;
        if (f.whole && !(std::fabs(v) < 0x1p63)) return false;
        f.places = uint8_t(words.places() > 0 && words.places() <= 15 ? words.places() : 0);
    }
    if (n < 4) return false;
    out->count = 4;
    return true;
}

PyObject* get_moses_features(PyObject*, const host::Args<"getMosesFeatures(field, /)">& a) {
    host::CallLevel level;
    if (!level) return nullptr;
    return scores_of(a[0]).release();
}

// " ".join(str(features.get(key, 0)) for key in (fgep, fgel, egfp, egfl))
bool add_scores(host::TextBuilder& text, PyObject* features) {
    for (int i = 0; i < 4; ++i) {
        PyObject* key = score_key(i);
        Ref value;
        if (PyDict_CheckExact(features)) {
            value = Ref::borrow(PyDict_GetItemWithError(features, key));
            if (!value && PyErr_Occurred()) return false;
            if (!value) value = host::integer(0);
        } else {
            value = host::call_method(features, QSTR("get"), key, host::integer(0));
        }
        if (!value || (i > 0 && !text.add_ascii(' ')) || !add_number_text(text, value.get())) return false;
    }
    return true;
}

// The same into `out`: natively while `features` is a dict whose scores are
// exact floats and ints.
bool scores_text(PyObject* features, AheadText& out) {
    if (PyDict_CheckExact(features)) {
        size_t n = 0;
        bool plain = true;
        for (int i = 0; plain && i < 4; ++i) {
            PyObject* value = PyDict_GetItemWithError(features, score_key(i));
            if (!value && PyErr_Occurred()) return false;
            if (i > 0) out.ascii[n++] = ' ';
            int written = value ? host::number_text(value, out.ascii + n) : (out.ascii[n] = '0', 1);
            plain = written > 0;
            n += size_t(written);
        }
        out.length = n;
        if (plain) return true;
    }
    host::TextBuilder text;
    out.text = add_scores(text, features) ? text.build() : Ref();
    return bool(out.text);
}

// The same from held features; false with an exception.
bool held_scores_text(const HeldFeatures& features, AheadText& out) {
    size_t n = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) out.ascii[n++] = ' ';
        const HeldFeature* f = i < features.count && features.items[i].has(held_score_names[i])
                                   ? &features.items[i]
                                   : features.find(held_score_names[i]);
        int written = f ? held_number_text(*f, out.ascii + n) : (out.ascii[n] = '0', 1);
        if (written < 0) return false;
        n += size_t(written);
    }
    out.length = n;
    return true;
}

PyObject* get_str_moses_features(PyObject*, const host::Args<"getStrMosesFeatures(dicFeatures, /)">& a) {
    host::CallLevel level;
    if (!level) return nullptr;
    host::TextBuilder text;
    return add_scores(text, a[0]) ? text.build().release() : nullptr;
}

// ---------------------------------------------------------------------------
// Reading a line.

// self.counts.setCounts(c[1], c[0], c[2]) with the counts read as doubles
// (a list of `count` numbers): natively on a plain CoOccurrence.
bool put_counts(const Target& self, const double* c, int count) {
    Ref counts = self.get(counts_field);
    if (!counts) return false;
    if (Py_TYPE(counts.get()) == cooccurrence_type()) {
        if (count < 3) {
            raise_index();
            return false;
        }
        return set_counts_read(counts.get(), {c[1], c[0], c[2]});
    }
    Ref set_counts = host::getattr(counts, QSTR("setCounts"));
    if (!set_counts) return false;
    if (count < 3) {
        raise_index();
        return false;
    }
    return bool(host::call(set_counts, whole_or_float(c[1]), whole_or_float(c[0]), whole_or_float(c[2])));
}

// The same with the list that getCounts gave.
bool put_counts(const Target& self, PyObject* list) {
    Ref set_counts = host::getattr(self.get(counts_field), QSTR("setCounts"));
    if (!set_counts) return false;
    Ref c[3];
    for (int i : {1, 0, 2}) {
        Ref index = host::integer(i);
        c[i] = index ? Ref::steal(PyObject_GetItem(list, index.get())) : Ref();
        if (!c[i]) return false;
    }
    return bool(host::call(set_counts, c[1], c[0], c[2]));
}

// sys.intern(text.strip())
Ref stripped_side(const Ref& field) { return interned(host::call_method(field, QSTR("strip"))); }

// The line's fields as stretches of its characters: each step stores its
// result before the next field is read.  Natively, the scores, points and
// counts are held as read when they can be.
template <class C>
bool load_fields(const Target& self, const Line<C>& line, const host::Separator& sep) {
    Span fields[5];
    int n = split_fields(line, sep, fields, 5);
    auto field = [&](int i) {
        if (i >= n) raise_index();
        return i < n;
    };
    for (int i = 0; i < 2; ++i) {
        if (!field(i) || !self.put(i == 0 ? src_field : trg_field, interned(line.piece(host::strip(line.s, fields[i])))))
            return false;
    }
    if (!field(2)) return false;
    HeldFeatures scores;
    if (self.native) {
        if (hold_scores(line, fields[2], &scores) ? !hold_features(self.fields(), scores)
                                                  : !self.put(features_field, scores_from(line, fields[2], true)))
            return false;
    } else {
        host::Maybe read = replaced(get_moses_features_attr);
        if (!self.put(features_field, call_or(read, [&] { return read_scores(line, fields[2]); }, line, fields[2])))
            return false;
    }
    if (!field(3)) return false;
    HeldPoints points;
    if (self.native) {
        if (read_points(line, fields[3], &points) ? !hold_points(self.fields(), points)
                                                  : !self.put(aligns_field, align_set(line, fields[3])))
            return false;
    } else {
        host::Maybe read = replaced(get_align_set_attr);
        if (!self.put(aligns_field, call_or(read, [&] { return align_set(line, fields[3]); }, line, fields[3])))
            return false;
    }
    if (!field(4)) return false;
    if (!self.native) {
        Ref counts = call_get_counts(line.piece(fields[4]).get());
        return counts && put_counts(self, counts.get());
    }
    double values[3];
    int count;
    if (!read_counts(line, fields[4], values, 3, &count)) return false;
    if (is_held(self.fields()->counts)) {
        if (count < 3) {
            raise_index();
            return false;
        }
        return set_record_counts(self.fields(), {values[1], values[0], values[2]});
    }
    return put_counts(self, values, count);
}

// The line's fields as objects, for a line or delimiter that is not a plain
// str: line.strip().split(delim), each step's function looked up when the
// step comes.
bool load_objects(const Target& self, PyObject* line, PyObject* delim) {
    Ref fields = host::call_method(host::call_method(line, QSTR("strip")), QSTR("split"), delim);
    if (!fields) return false;
    auto field = [&](Py_ssize_t i) {
        Ref index = host::integer(i);
        return index ? Ref::steal(PyObject_GetItem(fields.get(), index.get())) : Ref();
    };
    if (!self.put(src_field, stripped_side(field(0))) || !self.put(trg_field, stripped_side(field(1)))) return false;
    Ref scores = field(2);
    host::Maybe read_scores = scores ? replaced(get_moses_features_attr) : host::failed;
    if (!self.put(features_field, call_or(read_scores, [&] { return scores_of(scores.get()); }, scores.get())))
        return false;
    Ref aligns = field(3);
    host::Maybe read_aligns = aligns ? replaced(get_align_set_attr) : host::failed;
    if (!self.put(aligns_field, call_or(read_aligns, [&] { return align_set_of(aligns.get()); }, aligns.get())))
        return false;
    Ref counts_field_text = field(4);
    Ref counts = counts_field_text ? call_get_counts(counts_field_text.get()) : Ref();
    return counts && put_counts(self, counts.get());
}

PyObject* load_line(PyObject* self, PyObject* line, PyObject* delim) {
    host::CallLevel level;
    if (!level) return nullptr;
    int given = host::truth(line);
    if (given <= 0) return given < 0 ? nullptr : host::none().release();
    // Natively only when no code of the caller runs before the steps (a
    // subclass's strip() or split() may rebind what they call).
    bool exact = PyUnicode_CheckExact(line) && (delim == Py_None || PyUnicode_CheckExact(delim));
    Target target{self, exact && load_pins.intact() && plain(self)};
    bool loaded;
    if (exact) {
        host::Separator sep;
        host::Chars chars;
        if (!sep.set(delim) || !host::chars_of(line, &chars)) return nullptr;
        loaded = visit_line(line, chars, [&](const auto& l) { return load_fields(target, l, sep); });
    } else {
        loaded = load_objects(target, line, delim);
    }
    return loaded ? host::none().release() : nullptr;
}

PyObject* moses_load_line(PyObject*, const host::Args<"loadLine(self, line, delim='|||')">& a) {
    return load_line(a[0], a[1], a.or_(2, QSTR("|||")));
}

// self.delim = delim; self.loadLine(line, delim), the class's own loadLine
// entered natively when the instance finds it.
PyObject* moses_init(PyObject*, const host::Args<"__init__(self, line='', delim='|||')">& a) {
    host::CallLevel level;
    if (!level) return nullptr;
    PyObject* self = a[0];
    PyObject* line = a.or_(1, QSTR(""));
    PyObject* delim = a.or_(2, QSTR("|||"));
    if (PyObject_SetAttr(self, QSTR("delim"), delim) < 0) return nullptr;
    host::Method load;
    if (!load.find(self, QSTR("loadLine"))) return nullptr;
    Ref loaded = load.is<moses_load_line>() ? Ref::steal(load_line(self, line, delim)) : load.call(line, delim);
    return loaded ? host::none().release() : nullptr;
}

// ---------------------------------------------------------------------------
// Writing a line.

// Counts (src, trg, cooc) written as str(trg), str(src) and str(cooc)
// joined by blanks.
void written_counts(const float (&c)[3], AheadText& out) {
    size_t n = 0;
    for (float count : {c[1], c[0], c[2]}) {
        if (n > 0) out.ascii[n++] = ' ';
        n += size_t(host::float_repr(count, out.ascii + n));
    }
    out.length = n;
}

// The same for a counts object: natively for a plain CoOccurrence.
bool counts_text(PyObject* counts, AheadText& out) {
    if (Py_TYPE(counts) == cooccurrence_type()) {
        auto* c = reinterpret_cast<CoOccurrence*>(counts);
        written_counts({c->src, c->trg, c->cooc}, out);
        return true;
    }
    host::TextBuilder text;
    for (PyObject* name : {QSTR("trg"), QSTR("src"), QSTR("cooc")}) {
        if ((text.length() > 0 && !text.add_ascii(' ')) || !add_text_piece(text, host::text_of(host::getattr(counts, name)).get()))
            return false;
    }
    out.text = text.build();
    return bool(out.text);
}

PyObject* moses_to_str(PyObject*, const host::Args<"to_str(self, s=' ||| ')">& a) {
    host::CallLevel level;
    if (!level) return nullptr;
    Target self{a[0], write_pins.intact() && plain(a[0])};
    PyObject* sep = a.or_(1, QSTR(" ||| "));
    // The scores, the sorted alignments, the counts rounded in place and
    // their text, each made and owned before the next step, then the line;
    // natively, held fields are written as held.
    AheadText scores;
    if (self.native && is_held(self.fields()->features)) {
        if (!held_scores_text(held_features(self.fields()), scores)) return nullptr;
    } else {
        host::Maybe write = step(self.native, get_str_moses_features_attr);
        if (write.failed()) return nullptr;
        Ref features = self.get(features_field);
        if (!features) return nullptr;
        if (write) {
            scores.text = host::call(write.get(), features);
            if (!scores.text) return nullptr;
        } else if (!scores_text(features.get(), scores)) {
            return nullptr;
        }
    }
    SortedPoints aligns;
    if (self.native && is_held(self.fields()->aligns)) {
        aligns.sort(held_points(self.fields()));
    } else {
        Ref points = self.get(aligns_field);
        if (!points || !aligns.sort(points.get() == Py_None ? nullptr : points.get())) return nullptr;
    }
    AheadText counts_written;
    if (self.native && is_held(self.fields()->counts)) {
        float c[3];
        round_record_counts(self.fields(), c);
        written_counts(c, counts_written);
    } else {
        Ref counts = self.get(counts_field);
        if (!counts || !round_counts(counts.get() == Py_None ? nullptr : counts.get())) return nullptr;
        if (!counts_text(counts.get(), counts_written)) return nullptr;
    }
    Ref src = self.get(src_field);
    Ref trg = src ? self.get(trg_field) : Ref();
    host::TextJoin line;
    bool joined = trg && add_text_piece(line, src.get()) && add_text_piece(line, sep) &&
                  add_text_piece(line, trg.get()) && line.add(sep) && scores.add_to(line) && line.add(sep) &&
                  aligns.add_to(line) && line.add(sep) && counts_written.add_to(line);
    return joined ? line.build().release() : nullptr;
}

// Whether a new instance's initialiser may go straight to the native
// loadLine: its class is plain and finds the class's own loadLine (the
// instance is new, so that is the loadLine it finds).
bool loads_natively(PyObject* self) {
    return plain(self) && host::is_function_of<moses_load_line>(host::type_lookup(Py_TYPE(self), QSTR("loadLine")));
}

// The initialiser's steps for such an instance: self.delim = delim, then
// loadLine; false with an exception.
bool init_natively(PyObject* self, PyObject* line, PyObject* delim) {
    return PyObject_SetAttr(self, QSTR("delim"), delim) == 0 && Ref::steal(load_line(self, line, delim));
}

// MosesRecord(...) itself: its own __init__ entered natively, with the
// instance as the first argument.  MosesRecord(line[, delim]) on a plain
// class goes straight to the native loadLine.
int moses_tp_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (!kwargs && n <= 2 && loads_natively(self)) {
        PyObject* line = n > 0 ? PyTuple_GET_ITEM(args, 0) : QSTR("");
        PyObject* delim = n > 1 ? PyTuple_GET_ITEM(args, 1) : QSTR("|||");
        return init_natively(self, line, delim) ? 0 : -1;
    }
    Ref all = Ref::steal(PyTuple_New(n + 1));
    if (!all) return -1;
    PyTuple_SET_ITEM(all.get(), 0, Ref::borrow(self).release());
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(all.get(), i + 1, Ref::borrow(PyTuple_GET_ITEM(args, i)).release());
    host::Args<"__init__(self, line='', delim='|||')"> a;
    if (!a.parse(all.get(), kwargs)) return -1;
    return Ref::steal(moses_init(host::module(), a)) ? 0 : -1;
}

#if PY_VERSION_HEX >= 0x03090000
// MosesRecord(...) called the host's fast way: while the class still makes
// its instances with Record's tp_new and initialises them with its own
// __init__, the same two steps without an argument tuple for the usual
// MosesRecord(line) and MosesRecord(line, delim); else the host's type call.
PyObject* moses_construct(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* t = reinterpret_cast<PyTypeObject*>(type);
    Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    if (kwnames || n > 2 || t != moses.type || t->tp_new != record_type()->tp_new || t->tp_init != moses_tp_init)
        return host::call_tp_call(type, args, n, kwnames);
    Ref empty = Ref::steal(PyTuple_New(0));
    Ref self = empty ? Ref::steal(t->tp_new(t, empty.get(), nullptr)) : Ref();
    if (!self) return nullptr;
    if (!loads_natively(self.get())) {
        Ref call_args = Ref::steal(PyTuple_New(n));
        for (Py_ssize_t i = 0; call_args && i < n; ++i) PyTuple_SET_ITEM(call_args.get(), i, Ref::borrow(args[i]).release());
        return call_args && moses_tp_init(self.get(), call_args.get(), nullptr) == 0 ? self.release() : nullptr;
    }
    PyObject* line = n > 0 ? args[0] : QSTR("");
    PyObject* delim = n > 1 ? args[1] : QSTR("|||");
    return init_natively(self.get(), line, delim) ? self.release() : nullptr;
}
#endif

}  // namespace

bool make_moses(PyObject* m) {
    PyObject* module_name = QSTR(QORM_MODULE_NAME);
    Ref ns = host::class_namespace(module_name, "MosesRecord");
    if (!ns || !host::add_methods(ns.get(), module_name, "MosesRecord",
                                  {host::def<moses_init>(), host::def<moses_load_line>(), host::def<moses_to_str>()}))
        return false;
    Ref bases = host::tuple(host::type_object(record_type()));
    Ref cls = bases ? host::make_class("MosesRecord", bases.get(), ns.get()) : Ref();
    if (!cls || !host::bind(m, "MosesRecord", cls)) return false;

    // What the fast paths compare with.
    for (int f = 0; f < field_count; ++f) {
        moses.names[f] = PyUnicode_InternFromString(field_names[f]);
        PyObject* descr = moses.names[f] ? PyDict_GetItemWithError(record_type()->tp_dict, moses.names[f]) : nullptr;
        if (!descr || Py_TYPE(descr) != &PyGetSetDescr_Type) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_SystemError, "Record has no property %s", field_names[f]);
            return false;
        }
        moses.properties[f] = reinterpret_cast<PyGetSetDescrObject*>(descr)->d_getset;
    }
    moses.type = reinterpret_cast<PyTypeObject*>(cls.release());
    moses.type->tp_init = moses_tp_init;
#if PY_VERSION_HEX >= 0x03090000
    moses.type->tp_vectorcall = moses_construct;
#endif
    return true;
}

bool pin_moses_entry_points(PyObject* m) { return load_pins.pin(m) && write_pins.pin(m) && scores_pins.pin(m); }

bool add_moses_feature_functions(PyObject* m) {
    return host::add_function<get_moses_features>(m) &&
           host::add_function(m, host::def<get_str_moses_features,
                                           "convert back the feature dictionary to score string separated by space">());
}

}  // namespace qorm::records
