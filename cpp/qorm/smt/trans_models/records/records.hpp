// qorm.smt.trans_models.records: what the module's files share.
//
// - cooccurrence.cpp: CoOccurrence, the three counts of a rule;
// - fields.cpp: the alignment, count and number fields (getAlignSet,
//   getRevAlignSet, getAlignMap, getCounts, getNumber) and their native
//   forms over a line's characters; the pieces of a written line (numbers'
//   text, the sorted points);
// - record.cpp: Record, the base of the record classes;
// - travatar.cpp: TravatarRecord and the Travatar feature fields;
// - symbols.cpp: the symbols of rule sides, the tree functions and tag
//   synchronisation;
// - moses.cpp: MosesRecord, an ordinary class made at import, and the
//   Moses score fields;
// - module.cpp: the import steps.
//
// The module's functions are looked up as module attributes by their
// callers, so rebinding one changes what the next call uses.  Each entry
// point has a route (see Routes below): decided once per call, it runs a
// native function over the characters of the line it is reading and makes
// objects only for the results, or the visible one, which goes as the
// Python code goes.
#pragma once

#include "host/floats.hpp"
#include "host/host.hpp"
#include "host/text.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace qorm::records {

using host::Ref;
using host::Span;

// ---------------------------------------------------------------------------
// Native types.  Each keeps its table of overridable operations as its first
// field; with `dispatch`, an instance of a class defined in Python has the
// operation looked up by name, so that an override runs.

struct CoOccurrence;

struct CoOccurrenceOps {
    // calcEGFP() / calcFGEP(): never fail; a failure is reported as ignored
    // and gives 0.
    float (*calc_egfp)(CoOccurrence* self, bool dispatch);
    float (*calc_fgep)(CoOccurrence* self, bool dispatch);
    // getReversed() -> CoOccurrence or None
    PyObject* (*get_reversed)(CoOccurrence* self, bool dispatch);
    // round(margin=6), native only (null margin: 6); a failure is reported.
    void (*round)(CoOccurrence* self, PyObject* margin);
    // setCounts(src, trg, cooc): null arguments are left out; a failure is
    // reported.
    void (*set_counts)(CoOccurrence* self, PyObject* src, PyObject* trg, PyObject* cooc, bool dispatch);
    // to_str(margin) -> str or None
    PyObject* (*to_str)(CoOccurrence* self, PyObject* margin, bool dispatch);
};

struct CoOccurrence {
    PyObject_HEAD
    CoOccurrenceOps* ops;
    float src, trg, cooc;
};

struct Record;

struct RecordOps {
    PyObject* (*fix_order)(Record* self, bool dispatch);
    PyObject* (*get_align_map)(Record* self, bool dispatch);
    PyObject* (*get_align_map_rev)(Record* self, bool dispatch);
    PyObject* (*get_reversed)(Record* self, bool dispatch);
};

// Fields held as plain values.  A record read from a line keeps its
// features, alignment points and counts as numbers until Python code first
// reads the field: then the dict, set or CoOccurrence is made from them,
// once, and from then on that object is the field's value.  Writing the
// line reads the numbers directly, so a record made and written makes no
// objects for them.  A new record holds its empty defaults the same way.

// One feature: an ASCII key of up to 5 characters (zeros after it) and its
// value as the reader made it: an int when `whole`, else a float, read from
// text with `places` decimal places when that is known (else 0).
struct HeldFeature {
    char key[5];
    uint8_t key_length;  // right after the key: the two compare as one
    bool whole;
    uint8_t places;
    double value;

    // A key as compared: its characters, zeros up to 5, and its length,
    // which are the first 6 bytes of a HeldFeature.
    using Name = char[6];
    static void name(const char* key, size_t length, Name& out) {
        std::memset(out, 0, sizeof out);
        std::memcpy(out, key, length < 5 ? length : 5);
        out[5] = char(length);
    }
    void set_name(const Name& name) {
        std::memcpy(key, name, sizeof key);
        key_length = uint8_t(name[5]);
    }
    bool has(const Name& name) const { return std::memcmp(reinterpret_cast<const char*>(this), name, sizeof name) == 0; }
};
static_assert(offsetof(HeldFeature, key) == 0 && offsetof(HeldFeature, key_length) == sizeof HeldFeature::key,
              "a held key's name is the first 6 bytes");

struct HeldFeatures {
    static constexpr int room = 12;
    int count = 0;
    HeldFeature items[room];

    // value under key (at most 5 characters); a key met before keeps its
    // place and takes the new value, as in a dict.  False when there is no
    // room.
    bool put(const char* key, size_t key_length, double value, bool whole);
    const HeldFeature* find(const HeldFeature::Name& name) const;
};

// Alignment points "i-j" with positions written plainly below 1000, each as
// the characters of its text in 8 bytes (first character highest, zeros
// after the last): ordered as numbers, they are ordered as the texts.
struct HeldPoints {
    static constexpr int room = 32;
    int count = 0;
    uint64_t items[room];

    // The point, unless the same text is there already.  False when there
    // is no room.
    bool add(uint64_t point);
};

struct Held {
    HeldFeatures features;
    HeldPoints points;
};

// Object fields: null stands for None.  `features`, `aligns` and `counts`
// may hold `held_value` instead: their values are then in `held` (null:
// none, the empty dict and set) and `held_counts`.
struct Record {
    PyObject_HEAD
    RecordOps* ops;
    PyObject* src;       // str
    PyObject* trg;       // str
    PyObject* features;  // dict
    PyObject* counts;    // CoOccurrence
    PyObject* aligns;    // set
    PyObject* data;      // anything
    Held* held;          // the record's own, from the host's memory
    float held_counts[3];  // src, trg, cooc
};

// The marker of a field held as plain values (for the life of the process).
extern host::ImmortalRef<> held_value;

struct TravatarRecord;

struct TravatarOps {
    RecordOps record;  // slot 0 and 3 are this class's own
    PyObject* (*get_reversed)(TravatarRecord* self, bool dispatch);
    PyObject* (*load_line)(TravatarRecord* self, PyObject* line, PyObject* delim, bool dispatch);
    PyObject* (*sync_tags)(TravatarRecord* self, bool dispatch);
    PyObject* (*to_str)(TravatarRecord* self, PyObject* s, bool dispatch);
};

struct TravatarRecord {
    Record record;
    PyObject* delim;  // str; no property, read by nothing
};

inline PyObject* obj(void* native) { return static_cast<PyObject*>(native); }

// ---------------------------------------------------------------------------
// Routes.  Each entry point declares its route once, beside it (a
// host::Route: the module attributes its native path stands in for), and
// decides once per call, with the needs on the call's objects: then it runs
// its native function on objects it owns, or its visible function, which
// follows the Python steps (each attribute looked up when its step comes and
// called as found).  Each file pins its routes at import, after the module
// holds every attribute.
bool pin_field_routes(PyObject* m);
bool pin_moses_routes(PyObject* m);
bool pin_travatar_routes(PyObject* m);

// ---------------------------------------------------------------------------
// Python code of a caller: every entry point that may run it holds a
// host::CallLevel, since that code may enter the module again.

// Signals handled every so many words of a field or items of a container:
// a few milliseconds of work.
constexpr size_t items_per_signal_check = 4096;

// A field read as held values has at most so many words for each place the
// held form has room for: one of many more (repeated points or keys) is left
// to the objects' loop, which lets signal handlers run.
constexpr int held_words_per_place = 8;

// ---------------------------------------------------------------------------
// Checks and errors.

// TypeError "Expected <what>, got <type>" unless `value` is exactly of
// `type` or None.
bool expect_exact(PyObject* value, PyTypeObject* type, const char* what);
// TypeError "Cannot convert <type> to <class>" unless `value` is an instance
// of `type` or (with `none_ok`) None.
bool expect_instance(PyObject* value, PyTypeObject* type, bool none_ok = true);
// IndexError "list index out of range".
void raise_index();
// TypeError for a record whose counts field was set to None.
void raise_no_counts();
// TypeError: records and their counts cannot be pickled or copied.
PyObject* refuse_pickling(PyObject* self);

// ---------------------------------------------------------------------------
// Text.

// TypeError unless `value` is a str, as str concatenation says it.
bool concatenable(PyObject* value);
// `piece` (null: None) added as str concatenation takes it.
template <class Text>
bool add_text_piece(Text& text, PyObject* piece) {
    PyObject* value = piece ? piece : Py_None;
    return concatenable(value) && text.add(value);
}
// str(value), natively for exact floats and ints.
bool add_number_text(host::TextBuilder& text, PyObject* value);
// str() of a held feature's value into `out` (room for 32 characters); its
// length, or -1 with an exception.
int held_number_text(const HeldFeature& feature, char* out);
// Text made before the line it goes into (numbers of a field): ASCII kept
// in place, or a str when some part needed the host's str().
struct AheadText {
    char ascii[192];
    size_t length = 0;
    Ref text;
    template <class Text>
    bool add_to(Text& line) const {
        return text ? add_text_piece(line, text.get()) : line.add_ascii(ascii, length);
    }
};

// sys.intern(text); an empty Ref passes its maker's error on.
Ref interned(Ref text);

// A line being read: the str and its characters, typed by their kind.
template <class C>
struct Line {
    PyObject* text;  // borrowed: the caller holds the str
    const C* s;
    Py_ssize_t length() const { return PyUnicode_GET_LENGTH(text); }
    Ref piece(Span span) const { return host::substring(text, span); }
};

// f(line) with the characters of the str `text` typed by their kind.
template <class F>
decltype(auto) visit_line(PyObject* text, const host::Chars& chars, F&& f) {
    return host::visit(chars, [&](const auto* s) {
        using C = std::remove_cv_t<std::remove_pointer_t<decltype(s)>>;
        return f(Line<C>{text, s});
    });
}

// f(line, all) over the characters of the exact str `text`; an empty Ref
// with the error of a str that cannot be made ready.
template <class F>
Ref over_text(PyObject* text, F&& f) {
    host::Chars chars;
    if (!host::chars_of(text, &chars)) return {};
    return visit_line(text, chars, [&](const auto& line) { return f(line, chars.all()); });
}

// The first `room` fields of line.strip().split(sep); how many there are
// (at most `room`).
template <class C>
int split_fields(const Line<C>& line, const host::Separator& sep, Span* fields, int room) {
    host::Pieces<C> pieces(line.s, host::strip(line.s, {0, line.length()}), sep.points(), sep.size());
    int n = 0;
    while (n < room && pieces.next(&fields[n])) ++n;
    return n;
}

// ---------------------------------------------------------------------------
// Numbers.

// Number text as float() reads it: natively for plain ASCII numbers, else
// through the host's parser of s[span].  False with the host's error.
template <class C>
bool parse_float_by_host(const Line<C>& line, Span span, double* out);
template <class C>
bool parse_float(const Line<C>& line, Span span, double* out) {
    return host::parse_float_ascii(line.s + span.begin, span.size(), out) || parse_float_by_host(line, span, out);
}
// The host's parser alone.
template <class C>
bool parse_float_by_host(const Line<C>& line, Span span, double* out) {
    Ref value = line.piece(span);
    value = value ? Ref::steal(PyFloat_FromString(value.get())) : Ref();
    if (!value) return false;
    *out = PyFloat_AS_DOUBLE(value.get());
    return true;
}

// False with round()'s error for NaN (ValueError) and the infinities
// (OverflowError): values that round to no whole number.
bool check_roundable(double f);
// The whole number as an int when f is whole, else the float: getNumber and
// toNumber with margin 0.
Ref whole_or_float(double f);

// ---------------------------------------------------------------------------
// Field functions, native forms (fields.cpp).

// getNumber / getAlignSet of s[span]; getCounts' values as doubles (all
// pieces read, the first `room` kept, their number in *count).
template <class C>
Ref number(const Line<C>& line, Span span);
template <class C>
Ref align_set(const Line<C>& line, Span span);
template <class C>
bool read_counts(const Line<C>& line, Span span, double* values, int room, int* count);

// The points of an alignment field (getAlignSet) as held values; false,
// holding nothing, when a word is no plain point or there are too many.
template <class C>
bool read_points(const Line<C>& line, Span span, HeldPoints* out);
// getAlignMap(aligns, reverse=reverse) and getRevAlignSet(aligns), the
// module attributes called as Record's operations call them.
Ref call_get_align_map(PyObject* aligns, bool reverse);
Ref call_get_rev_align_set(PyObject* aligns);

// " ".join(sorted(aligns)), made ready before the line is joined: a set of
// exact ASCII str sorted and joined natively (code-point order), anything
// else as sorted() and join() do.
class SortedPoints {
public:
    SortedPoints() = default;
    SortedPoints(const SortedPoints&) = delete;
    SortedPoints& operator=(const SortedPoints&) = delete;

    // `aligns` null for None (TypeError); false with an exception.
    bool sort(PyObject* aligns);
    // Held points, written as their set would be.
    void sort(const HeldPoints& points);
    bool add_to(host::TextJoin& text) const;

private:
    // The text is made here, once: the set may change or go after (a
    // property of the counts read after it runs Python code).
    host::Buffer<char, 256> ascii_;  // the sorted points of a set of ASCII str
    Ref joined_;
    char held_[HeldPoints::room * 8];  // the held points' text
    size_t held_length_ = 0;
};

// ---------------------------------------------------------------------------
// Types (each file makes its own ready at import).

PyTypeObject* cooccurrence_type();
PyTypeObject* record_type();
PyTypeObject* travatar_type();
extern CoOccurrenceOps cooccurrence_ops;
extern RecordOps record_ops;
extern TravatarOps travatar_ops;

bool ready_cooccurrence();
bool ready_record();
bool ready_travatar();
// MosesRecord, made from Record and bound.
bool make_moses(PyObject* m);

// Counts (cooccurrence.cpp).  `counts` is a record's field: null for None,
// which raises TypeError.
Ref new_counts(float src, float trg, float cooc);
Ref reversed_counts(PyObject* counts);
bool round_counts(PyObject* counts);
// setCounts(src, trg, cooc) through the table, its failures reported.
bool set_counts_given(PyObject* counts, PyObject* src, PyObject* trg, PyObject* cooc);
// The same with numbers read as doubles: natively on a plain CoOccurrence.
bool set_counts_read(PyObject* counts, const double (&values)[3]);

// A record's features, aligns and counts as the properties read them (made
// from the held values when first read): absent for None.
host::Maybe features_of(Record* self);
host::Maybe aligns_of(Record* self);
host::Maybe counts_of(Record* self);
// Whether a field holds plain values.
inline bool is_held(PyObject* field) { return field == held_value.get(); }
// The values a held field holds (none: empty).
const HeldFeatures& held_features(const Record* self);
const HeldPoints& held_points(const Record* self);
// The field takes the values read from a line, in place of what it held.
// False with MemoryError.
bool hold_features(Record* self, const HeldFeatures& features);
bool hold_points(Record* self, const HeldPoints& points);
// setCounts(src, trg, cooc) with numbers read as doubles, and round(), on
// the record's counts: natively when held (or a plain CoOccurrence), else
// through the counts' table.  False with an exception (counts None).
bool set_record_counts(Record* self, const double (&values)[3]);
// The rounding gives the rounded counts (src, trg, cooc).
bool round_record_counts(Record* self, float (&out)[3]);
// Record fields as their properties write them (record.cpp).
bool set_text(PyObject*& slot, PyObject* value);
bool set_features(Record* self, PyObject* value);
bool set_aligns(Record* self, PyObject* value);
// The reversal's common part: `rec` (a new record) gets `self`'s sides
// exchanged, its counts and points turned round and its features swapped,
// with w = the number of `self`'s source terms.  `self` is unchanged.
bool fill_reversed(Record* rec, Record* self);

// The str of a feature key: one shared str for each of the usual keys.
Ref feature_key(const char* key, size_t length);
// The str of a held alignment point: one shared str for each of the small
// points, as the readers make them.
Ref point_object(uint64_t point);

// Travatar features and symbols (travatar.cpp, symbols.cpp).

// The feature field's text: its "key=value" pairs sorted as texts, made
// before the line is joined (getStrTravatarFeatures).
class FeatureText {
public:
    FeatureText() = default;
    // From a dict (null or None: AttributeError), as getStrTravatarFeatures
    // writes it; false with an exception.
    bool make(PyObject* features);
    // From held features, natively (a copy: a host operation on the way may
    // run Python code): 1 when written, 0 when they need the dict (a
    // logarithm that fails), -1 with an exception.
    int make(HeldFeatures features);
    template <class Text>
    bool add_to(Text& text) const {
        return wide_mode_ ? text.add_points(wide_joined_.data(), wide_joined_.size())
                          : text.add_ascii(ascii_joined_.data(), ascii_joined_.size());
    }

private:
    // A pair; `native`: a plain number's logarithm taken natively.  *quiet
    // turns false when Python code may have run (a value's str(), a
    // logarithm through math.log, a warning).
    bool add_pair(PyObject* key, PyObject* value, bool native, bool* quiet);
    bool finish();  // the pairs sorted and joined
    bool add_value(PyObject* value);
    bool add_ascii(const char* s, size_t n);
    bool add_str(PyObject* text);
    size_t size() const;

    host::Buffer<char, 256> ascii_;  // the pairs' characters while all are ASCII
    host::Buffer<Py_UCS4> wide_;     // and as code points once one is not
    bool wide_mode_ = false;
    host::Buffer<Span, 16> pairs_;
    host::Buffer<char, 256> ascii_joined_;  // the sorted pairs joined by blanks
    host::Buffer<Py_UCS4> wide_joined_;
};
Ref fix_order_strings(PyObject* src, PyObject* trg);
Ref sync_tags(PyObject* src_symbols, PyObject* trg_symbols, PyObject* sync);
PyObject* travatar_get_symbols(PyObject*, const host::Args<"getSymbols(rule, hiero=False)">& a);
PyObject* travatar_get_terms(PyObject*, const host::Args<"getTerms(symbols, /)">& a);
PyObject* travatar_fix_order_strings(PyObject*, const host::Args<"fixOrderStrings(src, trg)">& a);

// Module functions: bound by the import steps, in the module's order.
bool add_field_functions(PyObject* m);          // getAlignMap ... getRevAlignSet
bool add_moses_feature_functions(PyObject* m);  // getMosesFeatures, getStrMosesFeatures
PyObject* get_flatten_symbols(PyObject*, const host::Args<"getFlattenSymbols(symbols, grammar='scfg')">& a);
PyObject* get_str_travatar_features(PyObject*, const host::Args<"getStrTravatarFeatures(dict_features, /)">& a);
PyObject* get_travatar_features(PyObject*, const host::Args<"getTravatarFeatures(field, /)">& a);
PyObject* is_tree_fn(PyObject*, const host::Args<"isTree(symbols, /)">& a);
PyObject* sync_tags_fn(PyObject*, const host::Args<"syncTags(src_symbols, trgSymbols, sync)">& a);

}  // namespace qorm::records
