// qorm.smt.trans_models.records: what the module's files share.
//
// - cooccurrence.cpp: CoOccurrence, the three counts of a rule;
// - fields.cpp: the alignment, count and number fields (getAlignSet,
//   getRevAlignSet, getAlignMap, getCounts, getNumber) and their native
//   forms over a line's characters;
// - record.cpp: Record, the base of the record classes;
// - travatar.cpp: TravatarRecord and the Travatar feature fields;
// - tree.cpp: tree symbols and tag synchronisation;
// - moses.cpp: MosesRecord, an ordinary class made at import, and the
//   Moses score fields;
// - module.cpp: the import steps.
//
// The module's functions are looked up as module attributes by their
// callers, so rebinding one changes what the next call uses.  While an
// attribute still holds the module's own function (`replaced` says so),
// the caller runs the native form directly, on the characters of the line
// it is reading, and makes objects only for the results.
#pragma once

#include "host/floats.hpp"
#include "host/host.hpp"
#include "host/text.hpp"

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

// Object fields: null stands for None.
struct Record {
    PyObject_HEAD
    RecordOps* ops;
    PyObject* src;       // str
    PyObject* trg;       // str
    PyObject* features;  // dict
    PyObject* counts;    // CoOccurrence
    PyObject* aligns;    // set
    PyObject* data;      // anything
};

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
// The module attributes its functions call, which native forms stand in for
// while each still holds the object the import gave it.

class Standin {
public:
    // The module attribute `name`, or the attribute `attr` of the module it
    // holds (numbers.toNumber).
    explicit Standin(const char* name, const char* attr = nullptr) : name_text_(name), attr_text_(attr) {}
    // At import: pinned to what it holds now; false with an exception.
    bool pin(PyObject* m);
    // Absent while it still holds that object (the caller runs the native
    // form); else the object it holds now; failed when the lookup fails.
    host::Maybe replaced();
    // What it holds now, looked up.
    Ref current() const;

private:
    const char* name_text_;
    const char* attr_text_;
    PyObject* name_ = nullptr;  // interned, for the life of the process
    PyObject* attr_ = nullptr;
    host::Pinned pinned_;
};

struct Standins {
    Standin get_align_map{"getAlignMap"};
    Standin get_align_set{"getAlignSet"};
    Standin get_counts{"getCounts"};
    Standin get_number{"getNumber"};
    Standin get_rev_align_set{"getRevAlignSet"};
    Standin get_moses_features{"getMosesFeatures"};
    Standin get_str_moses_features{"getStrMosesFeatures"};
    Standin get_travatar_features{"getTravatarFeatures"};
    Standin to_number{"numbers", "toNumber"};
    Standin math_log{"math", "log"};
    Standin compat_to_str{"compat", "to_str"};
};
extern Standins standins;

// fn(arg) when `fn` is present (a replaced function), else native(); a
// failed lookup passes its error on.
template <class Native>
Ref call_or(const host::Maybe& fn, Native&& native, PyObject* arg) {
    if (fn.failed()) return {};
    if (fn) return host::call(fn.get(), arg);
    return native();
}

// ---------------------------------------------------------------------------
// Checks and errors.

// TypeError "Expected <what>, got <type>" unless `value` is exactly of
// `type` or None.
bool expect_exact(PyObject* value, PyTypeObject* type, const char* what);
// TypeError "Cannot convert <type> to <class>" unless `value` is an instance
// of `type` or None.
bool expect_instance(PyObject* value, PyTypeObject* type);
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
    PyObject* text;
    const C* s;
    Py_ssize_t length() const { return PyUnicode_GET_LENGTH(text); }
    Ref piece(Span span) const { return host::substring(text, span); }
};

// The same for an argument that is a piece of a line: made only for a
// replaced function.
template <class Native, class C>
Ref call_or(const host::Maybe& fn, Native&& native, const Line<C>& line, Span span) {
    if (fn.failed()) return {};
    if (fn) return host::call(fn.get(), line.piece(span));
    return native();
}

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
bool parse_float(const Line<C>& line, Span span, double* out) {
    if (host::parse_float_ascii(line.s + span.begin, span.size(), out)) return true;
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
// getNumber(value) with margin 0, natively.
Ref number_of(PyObject* value);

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

// getAlignSet of any object.
Ref align_set_of(PyObject* field);
// Whether getCounts may run natively on a line's characters: getCounts and
// numbers.toNumber are both the module's own.  1, 0, or -1 with an error.
int native_counts();
// The module attributes called as their callers call them: a replaced
// function through Python, else natively.
Ref call_get_align_map(PyObject* aligns, bool reverse);
Ref call_get_rev_align_set(PyObject* aligns);
Ref call_get_counts(PyObject* field);

// " ".join(sorted(aligns)), made ready before the line is joined: a set of
// exact str sorted natively (code-point order), anything else as sorted()
// and join() do.
class SortedPoints {
public:
    // `aligns` null for None (TypeError); false with an exception.
    bool sort(PyObject* aligns);
    bool add_to(host::TextJoin& text) const;

private:
    Ref set_;
    host::Buffer<PyObject*, 16> points_;  // borrowed from set_
    Ref joined_;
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

// A record's features and aligns as the properties read them (the
// starting empty dict and set are made when first read): absent for None.
host::Maybe features_of(Record* self);
host::Maybe aligns_of(Record* self);
// Record fields as their properties write them (record.cpp).
bool set_text(PyObject*& slot, PyObject* value);
bool set_features(Record* self, PyObject* value);
bool set_aligns(Record* self, PyObject* value);
// The reversal's common part: `rec` (a new record) gets `self`'s sides
// exchanged, its counts and points turned round and its features swapped,
// with w = the number of `self`'s source terms.  `self` is unchanged.
bool fill_reversed(Record* rec, Record* self);

// Travatar features and symbols (travatar.cpp, symbols.cpp).

// The feature field's text: its "key=value" pairs sorted as texts, made
// before the line is joined (getStrTravatarFeatures).
class FeatureText {
public:
    // From a dict (null or None: AttributeError); false with an exception.
    bool make(PyObject* features);
    template <class Text>
    bool add_to(Text& text) const {
        return wide_mode_ ? text.add_points(wide_joined_.data(), wide_joined_.size())
                          : text.add_ascii(ascii_joined_.data(), ascii_joined_.size());
    }

private:
    bool add_pair(PyObject* key, PyObject* value);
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
    host::Maybe log_ = host::absent;  // math.log, looked up at the first logarithm
    bool log_looked_up_ = false;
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
