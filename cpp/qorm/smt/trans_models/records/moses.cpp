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
// instance and setCounts on the counts.  loadLine and to_str each have a
// route: natively on an instance of MosesRecord itself whose class still
// finds Record's properties with generic attribute access, while the module
// attributes they call are those of import; then the fields are the
// record's own slots, held as read.  Else every step goes as the Python code
// goes.  The constructor is entered natively rather than through the
// class's __init__ attribute.
#include "qorm/smt/trans_models/records/records.hpp"

#include <cmath>

namespace qorm::records {

namespace {

// The fields that loadLine and to_str read and write, as attributes.
enum Field { src_field, trg_field, features_field, counts_field, aligns_field, field_count };

PyObject* field_name(Field f) {
    static PyObject* const names[field_count] = {QSTR("src"), QSTR("trg"), QSTR("features"), QSTR("counts"),
                                                 QSTR("aligns")};
    return names[f];
}

host::ImmortalRef<PyTypeObject> moses_type;
// MosesRecord itself, reading and writing its fields through Record's
// properties; and the same finding its own loadLine (a new instance's
// initialiser).
host::ClassNeed moses_fields;
host::ClassNeed moses_loader;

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

// getMosesFeatures(field): getNumber of each token of field.split(); its
// native function reads an exact str's tokens as getNumber reads them.
host::Route scores_route{"getNumber"};

template <class C>
Ref scores_native(const Line<C>& line, Span field) {
    ScoreValues scores;
    host::Words<C> words(line.s, field);
    Span token;
    host::SignalCheck signals(items_per_signal_check);
    while (words.next(&token)) {
        if (!signals.tick() || !scores.add(number(line, token))) return {};
    }
    return scores.dict();
}

Ref scores_visible(PyObject* field) {
    Ref tokens = host::call_method(field, QSTR("split"));
    Ref iter = tokens ? Ref::steal(PyObject_GetIter(tokens.get())) : Ref();
    if (!iter) return {};
    ScoreValues scores;
    host::SignalCheck signals(items_per_signal_check);
    host::Iteration iteration(iter);
    while (Ref token = iteration.next()) {
        // Looked up for each token, as the comprehension does.
        if (!signals.tick() || !scores.add(host::call(host::global(QSTR("getNumber")), token))) return {};
    }
    if (iteration.failed()) return {};
    return scores.dict();
}

Ref scores_of(PyObject* field) {
    return host::follow(
        scores_route.decide(host::exact(field, &PyUnicode_Type)),
        [&] { return over_text(field, [](const auto& line, Span all) { return scores_native(line, all); }); },
        [&] { return scores_visible(field); });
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
            host::Maybe found = host::dict_item(features, key);
            if (found.failed()) return false;
            value = found ? found.take() : host::integer(0);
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
            host::Maybe value = host::dict_item(features, score_key(i));
            if (value.failed()) return false;
            if (i > 0) out.ascii[n++] = ' ';
            int written = value ? host::number_text(value.get(), out.ascii + n) : (out.ascii[n] = '0', 1);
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
// Reading a line: loadLine(line, delim).  Natively for an exact str line and
// delimiter (or None) on a plain MosesRecord, while getMosesFeatures,
// getAlignSet, getCounts, getNumber and numbers.toNumber are those of
// import: the fields as stretches of the line's characters, each stored
// before the next is read, the scores, points and counts held as read when
// they can be.
host::Route load_route{"getMosesFeatures", "getAlignSet", "getCounts", "getNumber", "numbers.toNumber"};

// rec.counts.setCounts(c[1], c[0], c[2]) with the counts read as doubles (a
// list of `count` numbers): held or plain counts natively, a subclass's
// through the counts' table.
bool put_counts(Record* rec, const double* c, int count) {
    if (!rec->counts) return bool(host::getattr(Py_None, QSTR("setCounts")));  // its AttributeError
    if (count < 3) {
        raise_index();
        return false;
    }
    return set_record_counts(rec, {c[1], c[0], c[2]});
}

template <class C>
bool load_native(Record* rec, const Line<C>& line, const host::Separator& sep) {
    Span fields[5];
    int n = split_fields(line, sep, fields, 5);
    auto field = [&](int i) {
        if (i >= n) raise_index();
        return i < n;
    };
    for (int i = 0; i < 2; ++i) {
        Ref side = field(i) ? interned(line.piece(host::strip(line.s, fields[i]))) : Ref();
        if (!side) return false;
        host::set_slot(i == 0 ? rec->src : rec->trg, std::move(side));
    }
    if (!field(2)) return false;
    HeldFeatures scores;
    if (hold_scores(line, fields[2], &scores)) {
        if (!hold_features(rec, scores)) return false;
    } else {
        Ref features = scores_native(line, fields[2]);
        if (!features || !set_features(rec, features.get())) return false;
    }
    if (!field(3)) return false;
    HeldPoints points;
    if (read_points(line, fields[3], &points)) {
        if (!hold_points(rec, points)) return false;
    } else {
        Ref aligns = align_set(line, fields[3]);
        if (!aligns || !set_aligns(rec, aligns.get())) return false;
    }
    if (!field(4)) return false;
    double values[3];
    int count;
    return read_counts(line, fields[4], values, 3, &count) && put_counts(rec, values, count);
}

bool load_native(PyObject* self, PyObject* line, PyObject* delim) {
    if (PyUnicode_GET_LENGTH(line) == 0) return true;
    host::Separator sep;
    host::Chars chars;
    if (!sep.set(delim) || !host::chars_of(line, &chars)) return false;
    Record* rec = reinterpret_cast<Record*>(self);
    return visit_line(line, chars, [&](const auto& l) { return load_native(rec, l, sep); });
}

// The Python steps: fields = line.strip().split(delim), each field stored
// through the instance's attributes, each function looked up when its step
// comes.
bool load_visible(PyObject* self, PyObject* line, PyObject* delim) {
    int given = host::truth(line);
    if (given <= 0) return given == 0;
    Ref fields = host::call_method(host::call_method(line, QSTR("strip")), QSTR("split"), delim);
    if (!fields) return false;
    auto field = [&](Py_ssize_t i) {
        Ref index = host::integer(i);
        return index ? Ref::steal(PyObject_GetItem(fields.get(), index.get())) : Ref();
    };
    auto put = [&](Field f, const Ref& value) {
        return value && PyObject_SetAttr(self, field_name(f), value.get()) == 0;
    };
    // sys.intern(fields[i].strip())
    auto side = [&](Py_ssize_t i) { return interned(host::call_method(field(i), QSTR("strip"))); };
    // name(fields[i]): the function looked up before its argument is taken.
    auto read = [&](PyObject* name, Py_ssize_t i) {
        Ref fn = host::global(name);
        Ref text = fn ? field(i) : Ref();
        return text ? host::call(fn, text) : Ref();
    };
    if (!put(src_field, side(0)) || !put(trg_field, side(1)) || !put(features_field, read(QSTR("getMosesFeatures"), 2)) ||
        !put(aligns_field, read(QSTR("getAlignSet"), 3)))
        return false;
    // c = getCounts(fields[4]); self.counts.setCounts(c[1], c[0], c[2])
    Ref counts = read(QSTR("getCounts"), 4);
    Ref set_counts = counts ? host::getattr(host::getattr(self, field_name(counts_field)), QSTR("setCounts")) : Ref();
    if (!set_counts) return false;
    Ref c[3];
    for (int i : {1, 0, 2}) {
        Ref index = host::integer(i);
        c[i] = index ? Ref::steal(PyObject_GetItem(counts.get(), index.get())) : Ref();
        if (!c[i]) return false;
    }
    return bool(host::call(set_counts, c[1], c[0], c[2]));
}

PyObject* load_line(PyObject* self, PyObject* line, PyObject* delim) {
    host::CallLevel level;
    if (!level) return nullptr;
    host::Way way = load_route.decide(host::exact(line, &PyUnicode_Type), host::exact_or_none(delim, &PyUnicode_Type),
                                      moses_fields.of(self));
    bool loaded = host::follow(
        way, [&] { return load_native(self, line, delim); }, [&] { return load_visible(self, line, delim); });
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
// Writing a line: to_str(s).  The scores, the sorted alignments, the counts
// rounded in place and their text, each made and owned before the next
// step, then the line.  Natively on a plain MosesRecord while
// getStrMosesFeatures is that of import: the record's slots, held fields
// written as held.
host::Route write_route{"getStrMosesFeatures"};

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

// The same for a counts object, rounded first: natively for a plain
// CoOccurrence.
bool counts_text(const Ref& counts, AheadText& out) {
    if (!round_counts(counts.get() == Py_None ? nullptr : counts.get())) return false;
    if (Py_TYPE(counts.get()) == cooccurrence_type()) {
        auto* c = reinterpret_cast<CoOccurrence*>(counts.get());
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

// src s trg s scores s aligns s counts
PyObject* joined(const Ref& src, PyObject* sep, const Ref& trg, const AheadText& scores, const SortedPoints& aligns,
                 const AheadText& counts) {
    host::TextJoin line;
    bool ok = src && trg && add_text_piece(line, src.get()) && add_text_piece(line, sep) &&
              add_text_piece(line, trg.get()) && line.add(sep) && scores.add_to(line) && line.add(sep) &&
              aligns.add_to(line) && line.add(sep) && counts.add_to(line);
    return ok ? line.build().release() : nullptr;
}

PyObject* to_str_native(Record* rec, PyObject* sep) {
    AheadText scores;
    if (is_held(rec->features)) {
        if (!held_scores_text(held_features(rec), scores)) return nullptr;
    } else if (!scores_text(host::slot_or_none(rec->features).get(), scores)) {
        return nullptr;
    }
    SortedPoints aligns;
    if (is_held(rec->aligns)) {
        aligns.sort(held_points(rec));
    } else if (!aligns.sort(Ref::borrow(rec->aligns).get())) {
        return nullptr;
    }
    AheadText counts;
    if (is_held(rec->counts)) {
        float c[3];
        round_record_counts(rec, c);
        written_counts(c, counts);
    } else if (!counts_text(host::slot_or_none(rec->counts), counts)) {
        return nullptr;
    }
    return joined(host::slot_or_none(rec->src), sep, host::slot_or_none(rec->trg), scores, aligns, counts);
}

// The Python steps: each field read as an attribute when its step comes,
// getStrMosesFeatures looked up and called.
PyObject* to_str_visible(PyObject* self, PyObject* sep) {
    AheadText scores;
    Ref write = host::global(QSTR("getStrMosesFeatures"));
    Ref features = write ? host::getattr(self, field_name(features_field)) : Ref();
    scores.text = features ? host::call(write, features) : Ref();
    if (!scores.text) return nullptr;
    SortedPoints aligns;
    Ref points = host::getattr(self, field_name(aligns_field));
    if (!points || !aligns.sort(points.get() == Py_None ? nullptr : points.get())) return nullptr;
    AheadText counts;
    Ref held = host::getattr(self, field_name(counts_field));
    if (!held || !counts_text(held, counts)) return nullptr;
    Ref src = host::getattr(self, field_name(src_field));
    Ref trg = src ? host::getattr(self, field_name(trg_field)) : Ref();
    return joined(src, sep, trg, scores, aligns, counts);
}

PyObject* moses_to_str(PyObject*, const host::Args<"to_str(self, s=' ||| ')">& a) {
    host::CallLevel level;
    if (!level) return nullptr;
    PyObject* self = a[0];
    PyObject* sep = a.or_(1, QSTR(" ||| "));
    return host::follow(
        write_route.decide(moses_fields.of(self)),
        [&] { return to_str_native(reinterpret_cast<Record*>(self), sep); },
        [&] { return to_str_visible(self, sep); });
}

// Construction: a new instance of MosesRecord itself whose class finds its
// own loadLine goes straight to the native loadLine (the instance is new,
// so that is the loadLine it finds), which decides its own route.
host::Route init_route{};

bool loads_natively(PyObject* self) { return init_route.decide(moses_loader.of(self)) == host::Way::native; }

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
    if (kwnames || n > 2 || t != moses_type.get() || t->tp_new != record_type()->tp_new || t->tp_init != moses_tp_init)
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

    moses_type.keep(std::move(cls));
    PyTypeObject* type = moses_type.get();
    if (!moses_fields.pin(type, {"src", "trg", "features", "counts", "aligns"}) ||
        !moses_loader.pin(type, {"loadLine"}))
        return false;
    type->tp_init = moses_tp_init;
#if PY_VERSION_HEX >= 0x03090000
    type->tp_vectorcall = moses_construct;
#endif
    return true;
}

bool pin_moses_routes(PyObject* m) {
    return scores_route.pin(m) && load_route.pin(m) && write_route.pin(m) && init_route.pin(m);
}

bool add_moses_feature_functions(PyObject* m) {
    return host::add_function<get_moses_features>(m) &&
           host::add_function(m, host::def<get_str_moses_features,
                                           "convert back the feature dictionary to score string separated by space">());
}

}  // namespace qorm::records
