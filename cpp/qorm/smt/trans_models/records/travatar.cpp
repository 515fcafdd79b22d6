// TravatarRecord: one line of a Travatar rule table,
//
//     source ||| target ||| key=value ... ||| cooc src trg ||| i-j ...
//
// read into the record's fields and written back; and the module functions
// that read and write the feature field (getTravatarFeatures,
// getStrTravatarFeatures).  Feature values are read as e raised to the
// number for keys of four characters or more, and written as their
// logarithm, rounded to 6 places, for keys holding "egf" or "fge".
#include "qorm/smt/trans_models/records/records.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qorm::records {

namespace {

using TravatarType = host::NativeType<TravatarRecord, &TravatarRecord::delim>;

TravatarRecord* travatar(PyObject* o) { return TravatarType::cast(o); }
TravatarOps* ops_of(TravatarRecord* self) { return host::table_of(obj(self), &travatar_ops); }

// ---------------------------------------------------------------------------
// Reading the feature field.

// e ** value, as the host's float power computes it; natively for a
// positive base and a finite result, else by the host (its errors too).
Ref power_of_e(PyObject* e, PyObject* value);

// The same for the number getNumber reads as the double v (an int when v
// is whole: it converts back to v exactly).
Ref power_of_e(PyObject* e, double v) {
    if (PyFloat_CheckExact(e)) {
        double base = PyFloat_AS_DOUBLE(e);
        if (base > 0.0 && base != 1.0 && std::isfinite(base)) {
            double power = std::pow(base, v);
            if (std::isfinite(power)) return Ref::steal(PyFloat_FromDouble(power));
        }
    }
    Ref value = whole_or_float(v);
    return value ? power_of_e(e, value.get()) : Ref();
}

Ref power_of_e(PyObject* e, PyObject* value) {
    if (PyFloat_CheckExact(e) && (PyFloat_CheckExact(value) || PyLong_CheckExact(value))) {
        double base = PyFloat_AS_DOUBLE(e);
        double x = PyFloat_CheckExact(value) ? PyFloat_AS_DOUBLE(value) : PyLong_AsDouble(value);
        if (x == -1.0 && PyErr_Occurred()) return {};
        if (base > 0.0 && base != 1.0 && std::isfinite(base) && std::isfinite(x)) {
            double power = std::pow(base, x);
            if (std::isfinite(power)) return Ref::steal(PyFloat_FromDouble(power));
        }
    }
    return Ref::steal(PyNumber_Power(e, value, Py_None));
}

// The unpacking of key=value into two parts.
bool count_parts(Py_ssize_t parts) {
    if (parts < 2) PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", parts);
    if (parts > 2) PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    return parts == 2;
}

// getTravatarFeatures(field): for each token of field.split(), key, value
// = token.split("="), value = getNumber(value), and math.e ** value for a
// key of 4 characters or more.  Its native function reads an exact str's
// values as getNumber reads them and raises math.e of import to them.
host::Route features_route{"getNumber", "math.e"};

// math.e, looked up as the Python code does.
Ref math_e() { return host::global(QSTR("math"), QSTR("e")); }
// The same for the native functions: the object of import, while the
// route holds.
PyObject* import_e = nullptr;  // math.e as pinned at import (borrowed: the route holds it)

// The shared str of the feature key s[0:n] when it is one of the usual
// keys; else null.
template <class C>
PyObject* usual_feature_key(const C* s, Py_ssize_t n) {
    static PyObject* const usual[] = {QSTR("egfp"), QSTR("egfl"), QSTR("fgep"), QSTR("fgel"), QSTR("p"), QSTR("w")};
    for (PyObject* key : usual) {
        if (PyUnicode_GET_LENGTH(key) != n) continue;
        const Py_UCS1* k = PyUnicode_1BYTE_DATA(key);
        Py_ssize_t i = 0;
        while (i < n && static_cast<Py_UCS4>(s[i]) == k[i]) ++i;
        if (i == n) return key;
    }
    return nullptr;
}

// A feature key of the line: one shared str for each of the usual keys,
// else a new str.
template <class C>
Ref feature_key(const Line<C>& line, Span key) {
    PyObject* usual = usual_feature_key(line.s + key.begin, key.size());
    return usual ? Ref::borrow(usual) : line.piece(key);
}

// The feature field as held features, natively: every token key=value
// with a short ASCII key (see HeldFeature) and a plain number that float()
// reads natively, e ** value taken natively for the long keys.  False,
// with nothing observable done, when the field needs objects.
template <class C>
bool hold_features_read(const Line<C>& line, Span field, PyObject* e, HeldFeatures* out) {
    out->count = 0;
    host::Words<C> words(line.s, field);
    Span token;
    for (int n = 0; words.next(&token); ++n) {
        if (n >= held_words_per_place * HeldFeatures::room) return false;
        Py_ssize_t eq = -1;
        for (Py_ssize_t i = token.begin; i < token.end; ++i) {
            if (line.s[i] != '=') continue;
            if (eq >= 0) return false;
            eq = i;
        }
        if (eq < 0 || eq - token.begin > Py_ssize_t(sizeof(HeldFeature::key))) return false;
        char key[sizeof(HeldFeature::key)];
        size_t key_length = size_t(eq - token.begin);
        for (size_t i = 0; i < key_length; ++i) {
            auto c = static_cast<Py_UCS4>(line.s[token.begin + Py_ssize_t(i)]);
            if (c > 0x7f) return false;
            key[i] = char(c);
        }
        double v;
        if (!host::parse_float_ascii(line.s + eq + 1, token.end - eq - 1, &v) || !std::isfinite(v)) return false;
        bool whole = false;
        if (key_length >= 4) {
            double base = PyFloat_CheckExact(e) ? PyFloat_AS_DOUBLE(e) : 0.0;
            if (!(base > 0.0 && base != 1.0 && std::isfinite(base))) return false;
            v = std::pow(base, v);
            if (!std::isfinite(v)) return false;
        } else {
            whole = host::round_half_even(v) == v;
            if (whole && !(std::fabs(v) < 0x1p63)) return false;
        }
        if (!out->put(key, key_length, v, whole)) return false;
    }
    return true;
}

// result[key] = value, or e ** value for a key of 4 characters or more.
bool store_feature(PyObject* result, const Ref& key, Py_ssize_t key_length, PyObject* e, Ref value) {
    if (value && key_length >= 4) value = power_of_e(e, value.get());
    return value && key && PyDict_SetItem(result, key.get(), value.get()) == 0;
}

template <class C>
Ref features_native(const Line<C>& line, Span field, PyObject* e) {
    // Room for every pair from the start: one "=" each.
    Py_ssize_t pairs = 0;
    for (Py_ssize_t i = field.begin; i < field.end; ++i) pairs += line.s[i] == '=';
    Ref result = Ref::steal(host::new_presized_dict(pairs));
    if (!result) return {};
    host::Words<C> words(line.s, field);
    Span token;
    host::SignalCheck signals(items_per_signal_check);
    while (words.next(&token)) {
        if (!signals.tick()) return {};
        Py_ssize_t eq = -1, parts = 1;
        for (Py_ssize_t i = token.begin; i < token.end; ++i) {
            if (line.s[i] == '=') {
                eq = parts == 1 ? i : eq;
                ++parts;
            }
        }
        if (!count_parts(parts)) return {};
        Span key{token.begin, eq}, value{eq + 1, token.end};
        if (key.size() < 4) {
            if (!store_feature(result.get(), feature_key(line, key), key.size(), e, number(line, value))) return {};
            continue;
        }
        // A long key's power is taken of the number read, without making it.
        double v;
        if (!parse_float(line, value, &v) || !check_roundable(v)) return {};
        Ref power = power_of_e(e, v);
        Ref name = feature_key(line, key);
        if (!power || !name || PyDict_SetItem(result.get(), name.get(), power.get()) < 0) return {};
    }
    return result;
}

// The Python steps over any field: getNumber and math.e looked up when their
// steps come.
Ref features_visible(PyObject* field) {
    Ref tokens = host::call_method(field, QSTR("split"));
    Ref iter = tokens ? Ref::steal(PyObject_GetIter(tokens.get())) : Ref();
    Ref result = iter ? Ref::steal(PyDict_New()) : Ref();
    if (!result) return {};
    host::SignalCheck signals(items_per_signal_check);
    host::Iteration iteration(iter);
    while (Ref token = iteration.next()) {
        if (!signals.tick()) return {};
        Ref parts = Ref::steal(PySequence_Fast(host::call_method(token, QSTR("split"), QSTR("=")).get(),
                                               "cannot unpack non-iterable object"));
        if (!parts || !count_parts(PySequence_Fast_GET_SIZE(parts.get()))) return {};
        Ref key = Ref::borrow(PySequence_Fast_GET_ITEM(parts.get(), 0));
        Ref value = Ref::borrow(PySequence_Fast_GET_ITEM(parts.get(), 1));
        Ref number = host::call(host::global(QSTR("getNumber")), value);
        Py_ssize_t key_length = number ? PyObject_Size(key.get()) : -1;
        if (key_length < 0) return {};
        Ref e = key_length >= 4 ? math_e() : Ref::borrow(Py_None);
        if (!e || !store_feature(result.get(), key, key_length, e.get(), std::move(number))) return {};
    }
    if (iteration.failed()) return {};
    return result;
}

PyObject* get_travatar_features_impl(PyObject* field) {
    return host::follow(
               features_route.decide(host::exact(field, &PyUnicode_Type)),
               [&] {
                   return over_text(field, [&](const auto& line, Span all) { return features_native(line, all, import_e); });
               },
               [&] { return features_visible(field); })
        .release();
}

// ---------------------------------------------------------------------------
// Writing the feature field.

// repr(round(math.log(value), 6)) into `out`: with `native` (math.log is
// the host's own) for an exact float or a machine int, natively, with the
// host's ValueError "math domain error" for zero, negatives and -inf.  Else
// math.log is looked up and called; a result that is no float goes through
// the host's round() and str() into *object instead.  -1 with an exception.
int log_text(PyObject* value, bool native, char* out, Ref* object) {
    bool plain = native && PyFloat_CheckExact(value);
    double x = plain ? PyFloat_AS_DOUBLE(value) : 0.0;
    if (native && PyLong_CheckExact(value)) {
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
        plain = !overflow && std::llabs(n) < (1LL << 53);
        x = double(n);
    }
    if (plain) {
        if (!(x > 0.0) && !std::isnan(x)) {
            PyErr_SetString(PyExc_ValueError, "math domain error");
            return -1;
        }
        x = std::isfinite(x) ? std::log(x) : x;  // log(nan) is nan, log(inf) is inf
    } else {
        Ref y = host::call(host::global(QSTR("math"), QSTR("log")), value);
        if (!y) return -1;
        if (!PyFloat_CheckExact(y.get())) {
            Ref six = host::integer(6);
            *object = host::text_of(host::call(host::getattr(host::builtins(), QSTR("round")), y, six));
            return *object ? 0 : -1;
        }
        x = PyFloat_AS_DOUBLE(y.get());
    }
    double rounded;
    return host::round_repr(x, 6, out, &rounded);
}

// The root logger of the host's logging, as it stands: logging.getLogger()
// .warning((key, value)).  Nothing is configured here, so the root logger
// keeps its handlers (none: the host's last resort writes the record).
bool warn_no_logarithm(PyObject* key, PyObject* value) {
    Ref root = host::call_method(host::import("logging"), QSTR("getLogger"));
    return bool(host::call_method(root, QSTR("warning"), host::tuple(key, value)));
}

// A key holding "egf" or "fge" has its value written as a logarithm.
template <class C>
bool needs_logarithm(const C* key, Py_ssize_t n) {
    auto at = [&](Py_ssize_t i) { return static_cast<Py_UCS4>(key[i]); };
    for (Py_ssize_t i = 0; i + 3 <= n; ++i) {
        if (at(i + 1) == 'g' && ((at(i) == 'e' && at(i + 2) == 'f') || (at(i) == 'f' && at(i + 2) == 'e')))
            return true;
    }
    return false;
}

}  // namespace

// getStrTravatarFeatures(dict_features): "key=value" of each pair, the
// value's logarithm through math.log for a key holding "egf" or "fge".
// Natively, while math.log is that of import, a plain number's logarithm is
// taken natively.
namespace {
host::Route str_features_route{"math.log"};
}  // namespace

// The characters of the pairs, one after the other: ASCII bytes until a
// character beyond ASCII comes, code points from then on.
bool FeatureText::add_ascii(const char* s, size_t n) {
    if (!wide_mode_) return ascii_.append(s, n);
    for (size_t i = 0; i < n; ++i) {
        if (!wide_.push(Py_UCS4(s[i]))) return false;
    }
    return true;
}

bool FeatureText::add_str(PyObject* text) {
    host::Chars c;
    if (!host::chars_of(text, &c)) return false;
    if (PyUnicode_IS_ASCII(text)) return add_ascii(static_cast<const char*>(c.data), size_t(c.length));
    if (!wide_mode_) {  // from now on code points
        for (size_t i = 0; i < ascii_.size(); ++i) {
            if (!wide_.push(Py_UCS4(ascii_[i]))) return false;
        }
        wide_mode_ = true;
    }
    for (Py_ssize_t i = 0; i < c.length; ++i) {
        if (!wide_.push(PyUnicode_READ(c.kind, c.data, i))) return false;
    }
    return true;
}

size_t FeatureText::size() const { return wide_mode_ ? wide_.size() : ascii_.size(); }

// str(value)
bool FeatureText::add_value(PyObject* value) {
    char ascii[32];
    int n = host::number_text(value, ascii);
    if (n > 0) return add_ascii(ascii, size_t(n));
    Ref text = Ref::steal(PyObject_Str(value));
    return text && add_str(text.get());
}

// One pair "key=value"; false with an exception.
bool FeatureText::add_pair(PyObject* key, PyObject* value, bool native, bool* quiet) {
    if (key == Py_None) {
        PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'find'");
        return false;
    }
    if (!PyUnicode_Check(key)) {
        host::raise_expected("unicode", key);
        return false;
    }
    host::Chars k;
    if (!host::chars_of(key, &k)) return false;
    bool logarithm = host::visit(k, [&](auto* c) { return needs_logarithm(c, k.length); });
    *quiet = (PyFloat_CheckExact(value) || PyLong_CheckExact(value)) && (native || !logarithm);
    // The usual pair, ASCII key and a number, written in place: the key, "="
    // and the number's text (room for 32 characters).
    if (!wide_mode_ && PyUnicode_IS_ASCII(key)) {
        size_t at = ascii_.size();
        if (!ascii_.resize(at + size_t(k.length) + 1 + 32)) return false;
        char* to = ascii_.data() + at;
        std::memcpy(to, k.data, size_t(k.length));
        to[k.length] = '=';
        to += k.length + 1;
        Ref object;
        int n = logarithm ? log_text(value, native, to, &object) : host::number_text(value, to);
        ascii_.truncate(at + size_t(k.length) + 1 + size_t(n > 0 && !object ? n : 0));
        if (n > 0 && !object) return true;
        if (n >= 0 && object) return add_str(object.get());
        if (!logarithm) return add_value(value);  // not a plain number: str(value)
    } else if (!add_str(key) || !add_ascii("=", 1)) {
        return false;
    } else if (!logarithm) {
        return add_value(value);
    } else {
        char ascii[32];
        Ref object;
        int n = log_text(value, native, ascii, &object);
        if (n >= 0) return object ? add_str(object.get()) : add_ascii(ascii, size_t(n));
    }
    // No logarithm: a warning, and the value written as it is.
    *quiet = false;
    if (!host::drop_ordinary_error()) return false;
    return warn_no_logarithm(key, value) && add_value(value);
}

// str(round(math.log(v), 6)) natively, or str(v).
int FeatureText::make(HeldFeatures held) {
    // The logarithms first: taken natively while math.log is the host's and
    // none fails (a failure is a warning, which needs the dict).
    bool logarithm[HeldFeatures::room];
    for (int i = 0; i < held.count; ++i) {
        const HeldFeature& f = held.items[i];
        logarithm[i] = needs_logarithm(f.key, f.key_length);
        if (!logarithm[i]) continue;
        bool plain = f.value > 0.0 || std::isnan(f.value);
        if (!plain || (f.whole && !(f.value < 0x1p53))) return 0;
    }
    for (int i = 0; i < held.count; ++i) {
        const HeldFeature& f = held.items[i];
        size_t at = ascii_.size();
        if (!ascii_.resize(at + f.key_length + 1 + 32)) return -1;
        char* to = ascii_.data() + at;
        std::memcpy(to, f.key, f.key_length);
        to[f.key_length] = '=';
        to += f.key_length + 1;
        int n;
        if (logarithm[i]) {
            double rounded;
            n = host::round_repr(std::isfinite(f.value) ? std::log(f.value) : f.value, 6, to, &rounded);
            if (n < 0) return -1;
        } else {
            n = held_number_text(f, to);
            if (n < 0) return -1;
        }
        ascii_.truncate(at + f.key_length + 1 + size_t(n));
        if (!pairs_.push({Py_ssize_t(at), Py_ssize_t(ascii_.size())})) return -1;
    }
    return finish() ? 1 : -1;
}

bool FeatureText::make(PyObject* features) {
    if (!features || features == Py_None) {
        PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'items'");
        return false;
    }
    Ref dict = Ref::borrow(features);
    Py_ssize_t entries = PyDict_GET_SIZE(dict.get());
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    host::SignalCheck signals(items_per_signal_check);
    // Decided again after a pair that may have run Python code.
    bool native = str_features_route.decide() == host::Way::native;
    while (PyDict_Next(dict.get(), &pos, &key, &value)) {
        Ref held_key = Ref::borrow(key), held_value = Ref::borrow(value);
        Span pair{Py_ssize_t(size()), 0};
        bool quiet = true;
        if (!add_pair(key, value, native, &quiet)) return false;
        if (!quiet) native = str_features_route.decide() == host::Way::native;
        pair.end = Py_ssize_t(size());
        if (!pairs_.push(pair)) return false;
        if (PyDict_GET_SIZE(dict.get()) != entries) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            return false;
        }
        if (!signals.tick()) return false;
    }
    return finish();
}

bool FeatureText::finish() {
    // Sorted as texts (code-point order, which is byte order for ASCII),
    // then joined by blanks.
    if (wide_mode_) {
        const Py_UCS4* c = wide_.data();
        if (!host::sort_checking_signals(pairs_.data(), pairs_.size(), [c](const Span& a, const Span& b) {
                return std::lexicographical_compare(c + a.begin, c + a.end, c + b.begin, c + b.end);
            }))
            return false;
        for (size_t i = 0; i < pairs_.size(); ++i) {
            static const Py_UCS4 blank = ' ';
            if ((i > 0 && !wide_joined_.append(&blank, 1)) ||
                !wide_joined_.append(c + pairs_[i].begin, size_t(pairs_[i].size())))
                return false;
        }
        return true;
    }
    // Pairs mostly differ in their first characters: compared in place.
    const char* c = ascii_.data();
    if (!host::sort_checking_signals(pairs_.data(), pairs_.size(), [c](const Span& a, const Span& b) {
            Py_ssize_t na = a.size(), nb = b.size();
            for (Py_ssize_t i = 0; i < na && i < nb; ++i) {
                auto x = static_cast<unsigned char>(c[a.begin + i]), y = static_cast<unsigned char>(c[b.begin + i]);
                if (x != y) return x < y;
            }
            return na < nb;
        }))
        return false;
    if (!ascii_joined_.resize(ascii_.size() + pairs_.size())) return false;
    char* to = ascii_joined_.data();
    for (size_t i = 0; i < pairs_.size(); ++i) {
        if (i > 0) *to++ = ' ';
        std::memcpy(to, c + pairs_[i].begin, size_t(pairs_[i].size()));
        to += pairs_[i].size();
    }
    ascii_joined_.truncate(size_t(to - ascii_joined_.data()));
    return true;
}

Ref feature_key(const char* key, size_t length) {
    PyObject* usual = usual_feature_key(key, Py_ssize_t(length));
    return usual ? Ref::borrow(usual) : Ref::steal(PyUnicode_FromStringAndSize(key, Py_ssize_t(length)));
}

PyObject* get_travatar_features(PyObject*, const host::Args<"getTravatarFeatures(field, /)">& a) {
    host::CallLevel level;
    if (!level) return nullptr;
    return get_travatar_features_impl(a[0]);
}

PyObject* get_str_travatar_features(PyObject*, const host::Args<"getStrTravatarFeatures(dict_features, /)">& a) {
    host::CallLevel level;
    if (!level) return nullptr;
    if (!host::arg_exact(a[0], &PyDict_Type, "dict_features")) return nullptr;
    FeatureText features;
    host::TextBuilder text;
    return features.make(a[0]) && features.add_to(text) ? text.build().release() : nullptr;
}

namespace {

// ---------------------------------------------------------------------------
// Reading a line.

PyObject* meth_fix_order(PyObject* self, const host::Args<"fixOrder()">&);
PyObject* meth_get_reversed(PyObject* self, const host::Args<"getReversed()">&);
PyObject* meth_load_line(PyObject* self, const host::Args<"loadLine(line, delim='|||')">& a);
PyObject* meth_sync_tags(PyObject* self, const host::Args<"syncTags()">&);
PyObject* meth_to_str(PyObject* self, const host::Args<"to_str(s=' ||| ')">& a);

// loadLine(line, delim): the line split at the delimiter (both exact str),
// each field stored before the next one is read; a missing field raises
// IndexError there.  Natively while getTravatarFeatures, getNumber, math.e,
// getCounts, numbers.toNumber and getAlignSet are those of import: the
// features, counts and points held as read when they can be.
host::Route load_route{"getTravatarFeatures", "getNumber", "math.e", "getCounts", "numbers.toNumber", "getAlignSet"};

// The fields of a line, the first five of line.strip().split(delim).
template <class C>
struct Fields {
    Span spans[5];
    int count;

    Fields(const Line<C>& line, const host::Separator& sep) : count(split_fields(line, sep, spans, 5)) {}
    // Field i, or IndexError.
    bool get(int i, Span* out) const {
        if (i >= count) {
            raise_index();
            return false;
        }
        *out = spans[i];
        return true;
    }
};

// src and trg: the first two fields, stripped.
template <class C>
bool load_sides(Record* rec, const Line<C>& line, const Fields<C>& fields) {
    Span f;
    for (int i = 0; i < 2; ++i) {
        Ref side = fields.get(i, &f) ? line.piece(host::strip(line.s, f)) : Ref();
        if (!side) return false;
        host::set_slot(i == 0 ? rec->src : rec->trg, std::move(side));
    }
    return true;
}

template <class C>
bool load_native(Record* rec, const Line<C>& line, const host::Separator& sep) {
    Fields<C> fields(line, sep);
    Span f;
    if (!load_sides(rec, line, fields) || !fields.get(2, &f)) return false;
    HeldFeatures held;
    if (hold_features_read(line, f, import_e, &held)) {
        if (!hold_features(rec, held)) return false;
    } else {
        Ref features = features_native(line, f, import_e);
        if (!features || !set_features(rec, features.get())) return false;
    }
    // (cooc, src, trg) in the line; setCounts(src, trg, cooc) when there are
    // exactly three.
    if (!fields.get(3, &f)) return false;
    double values[3];
    int count;
    if (!read_counts(line, f, values, 3, &count)) return false;
    if (count == 3 && !set_record_counts(rec, {values[1], values[2], values[0]})) return false;
    if (!fields.get(4, &f)) return false;
    HeldPoints points;
    if (read_points(line, f, &points)) return hold_points(rec, points);
    Ref aligns = align_set(line, f);
    return aligns && set_aligns(rec, aligns.get());
}

// The Python steps: getTravatarFeatures, getCounts and getAlignSet looked up
// when their steps come and called with the fields.
template <class C>
bool load_visible(Record* rec, const Line<C>& line, const host::Separator& sep) {
    Fields<C> fields(line, sep);
    Span f;
    // name(field i): the function looked up before the field is taken.
    auto read = [&](PyObject* name, int i) {
        Ref fn = host::global(name);
        return fn && fields.get(i, &f) ? host::call(fn, line.piece(f)) : Ref();
    };
    if (!load_sides(rec, line, fields)) return false;
    Ref features = read(QSTR("getTravatarFeatures"), 2);
    if (!features || !set_features(rec, features.get())) return false;
    Ref counts = read(QSTR("getCounts"), 3);
    Py_ssize_t count = counts ? PyObject_Size(counts.get()) : -1;
    if (count < 0) return false;
    if (count == 3) {
        Ref c[3];
        for (int i = 0; i < 3; ++i) {
            c[i] = Ref::steal(PySequence_GetItem(counts.get(), i));
            if (!c[i]) return false;
        }
        host::Maybe held = counts_of(rec);
        if (held.failed() || !set_counts_given(held.get(), c[1].get(), c[2].get(), c[0].get())) return false;
    }
    Ref aligns = read(QSTR("getAlignSet"), 4);
    return aligns && set_aligns(rec, aligns.get());
}

PyObject* load_line(TravatarRecord* self, PyObject* line, PyObject* delim) {
    if (!host::arg_exact(line, &PyUnicode_Type, "line") || !host::arg_exact(delim, &PyUnicode_Type, "delim"))
        return nullptr;
    if (line == Py_None) return host::none().release();  // nothing to read
    host::Chars chars;
    if (!host::chars_of(line, &chars)) return nullptr;
    if (chars.length == 0) return host::none().release();
    host::Separator sep;
    if (!sep.set(delim)) return nullptr;
    Record* rec = &self->record;
    bool loaded = visit_line(line, chars, [&](const auto& l) {
        return host::follow(
            load_route.decide(), [&] { return load_native(rec, l, sep); }, [&] { return load_visible(rec, l, sep); });
    });
    return loaded ? host::none().release() : nullptr;
}

// ---------------------------------------------------------------------------
// The operations of the table.

template <auto Meth, class... A>
host::Maybe dispatched(bool dispatch, TravatarRecord* self, const A&... args) {
    if (!dispatch) return host::absent;
    host::Maybe override = host::override_of<Meth>(obj(self));
    if (!override) return override;
    return host::call(override.get(), args...);
}

PyObject* op_fix_order(Record* self, bool dispatch) {
    host::CallLevel level;
    if (!level) return nullptr;
    host::Maybe done = dispatched<meth_fix_order>(dispatch, reinterpret_cast<TravatarRecord*>(self));
    if (done || done.failed()) return done.or_else(nullptr).release();
    Ref src = host::slot_or_none(self->src), trg = host::slot_or_none(self->trg);
    Ref pair = fix_order_strings(src.get(), trg.get());
    if (!pair) return nullptr;
    PyObject* new_src = PyTuple_GET_ITEM(pair.get(), 0);
    int changed = PyObject_RichCompareBool(new_src, src.get(), Py_NE);
    if (changed < 0 || !set_text(self->src, new_src) || !set_text(self->trg, PyTuple_GET_ITEM(pair.get(), 1)))
        return nullptr;
    return host::boolean(changed).release();
}

PyObject* op_get_reversed(TravatarRecord* self, bool dispatch) {
    host::CallLevel level;
    if (!level) return nullptr;
    host::Maybe done = dispatched<meth_get_reversed>(dispatch, self);
    if (done.failed()) return nullptr;
    if (done) return expect_instance(done.get(), TravatarType::get()) ? done.or_else(nullptr).release() : nullptr;
    // Always a plain TravatarRecord, whatever the class of this one.
    Ref rec = host::call(TravatarType::object());
    return rec && fill_reversed(&travatar(rec.get())->record, &self->record) ? rec.release() : nullptr;
}

PyObject* op_record_get_reversed(Record* self, bool dispatch) {
    return ops_of(reinterpret_cast<TravatarRecord*>(self))->get_reversed(reinterpret_cast<TravatarRecord*>(self), dispatch);
}

PyObject* op_load_line(TravatarRecord* self, PyObject* line, PyObject* delim, bool dispatch) {
    host::CallLevel level;
    if (!level) return nullptr;
    host::Maybe done = dispatched<meth_load_line>(dispatch, self, line, delim);
    if (done || done.failed()) return done.or_else(nullptr).release();
    return load_line(self, line, delim);
}

// side.split(" ") of a text field (AttributeError for None).
Ref split_blanks(PyObject* side) {
    if (!side) {
        PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'split'");
        return {};
    }
    return Ref::steal(PyUnicode_Split(side, QSTR(" "), -1));
}

// The target takes the labels of the hierarchical grammar from a source
// tree, as the module's syncTags does in mode "hiero"; the source stays.
PyObject* op_sync_tags(TravatarRecord* self, bool dispatch) {
    host::CallLevel level;
    if (!level) return nullptr;
    host::Maybe done = dispatched<meth_sync_tags>(dispatch, self);
    if (done || done.failed()) return done.or_else(nullptr).release();
    Record* rec = &self->record;
    Ref trg_symbols = split_blanks(rec->trg);
    Ref src_symbols = trg_symbols ? split_blanks(rec->src) : Ref();
    if (!src_symbols || !sync_tags(src_symbols.get(), trg_symbols.get(), QSTR("hiero"))) return nullptr;
    Ref trg = interned(Ref::steal(PyUnicode_Join(QSTR(" "), trg_symbols.get())));
    if (!trg) return nullptr;
    host::set_slot(rec->trg, std::move(trg));
    return host::none().release();
}

// features, counts (after rounding, when cooc > 0), sorted alignments:
// src s trg s features s counts s aligns.
PyObject* to_str(TravatarRecord* self, PyObject* s) {
    Record* rec = &self->record;
    FeatureText features;
    // Held features are written natively on getStrTravatarFeatures' route.
    bool held = is_held(rec->features) && str_features_route.decide() == host::Way::native;
    int written = held ? features.make(held_features(rec)) : 0;
    if (written < 0) return nullptr;
    if (!written) {
        host::Maybe dict = features_of(rec);
        if (dict.failed() || !features.make(dict.get())) return nullptr;
    }
    float c[3];
    if (!round_record_counts(rec, c)) return nullptr;
    AheadText counts_text;  // cooc src trg, each rounded to 6 places, when cooc > 0
    if (c[2] > 0.0f) {
        for (float count : {c[2], c[0], c[1]}) {
            double rounded;
            if (counts_text.length > 0) counts_text.ascii[counts_text.length++] = ' ';
            int n = host::round_repr(count, 6, counts_text.ascii + counts_text.length, &rounded);
            if (n < 0) return nullptr;
            counts_text.length += size_t(n);
        }
    }
    SortedPoints aligns;
    if (is_held(rec->aligns)) {
        aligns.sort(held_points(rec));
    } else {
        host::Maybe points = aligns_of(rec);
        if (points.failed() || !aligns.sort(points.get())) return nullptr;
    }
    PyObject* sep = s ? s : QSTR(" ||| ");
    Ref src = Ref::borrow(rec->src), trg = Ref::borrow(rec->trg);
    host::TextJoin line;
    bool joined = add_text_piece(line, src.get()) && add_text_piece(line, sep) && add_text_piece(line, trg.get()) &&
                  line.add(sep) && features.add_to(line) && line.add(sep) && counts_text.add_to(line) &&
                  line.add(sep) && aligns.add_to(line);
    return joined ? line.build().release() : nullptr;
}

PyObject* op_to_str(TravatarRecord* self, PyObject* s, bool dispatch) {
    host::CallLevel level;
    if (!level) return nullptr;
    host::Maybe done = dispatched<meth_to_str>(dispatch, self, s ? s : QSTR(" ||| "));
    if (done || done.failed()) return done.or_else(nullptr).release();
    return to_str(self, s);
}

// ---------------------------------------------------------------------------
// Python-visible methods.

PyObject* meth_fix_order(PyObject* self, const host::Args<"fixOrder()">&) {
    return op_fix_order(&travatar(self)->record, false);
}
PyObject* meth_get_reversed(PyObject* self, const host::Args<"getReversed()">&) {
    return op_get_reversed(travatar(self), false);
}
PyObject* meth_load_line(PyObject* self, const host::Args<"loadLine(line, delim='|||')">& a) {
    return op_load_line(travatar(self), a[0], a.or_(1, QSTR("|||")), false);
}
PyObject* meth_sync_tags(PyObject* self, const host::Args<"syncTags()">&) { return op_sync_tags(travatar(self), false); }
PyObject* meth_to_str(PyObject* self, const host::Args<"to_str(s=' ||| ')">& a) {
    return op_to_str(travatar(self), a[0], false);
}

PyMethodDef travatar_methods[] = {
    host::method<meth_fix_order>(),
    host::method<meth_get_reversed>(),
    host::method<meth_load_line>(),
    host::method<meth_sync_tags>(),
    host::method<meth_to_str>(),
    host::static_method<travatar_fix_order_strings>(),
    host::static_method<travatar_get_symbols>(),
    host::static_method<travatar_get_terms>(),
    host::end_of_methods,
};

bool travatar_defaults(TravatarRecord* self) {
    self->delim = Ref::borrow(QSTR("|||")).release();
    return true;
}

// TravatarRecord(line='', delim='|||'): the line as text through
// compat.to_str, loaded through the table.  An exact str is its own text
// while compat.to_str is that of import.
host::Route init_route{"compat.to_str"};

bool travatar_init(PyObject* self, const host::Args<"__init__(line='', delim='|||')">& a) {
    host::CallLevel level;
    if (!level) return false;
    PyObject* line = a.or_(0, QSTR(""));
    PyObject* delim = a.or_(1, QSTR("|||"));
    if (!host::arg_exact(delim, &PyUnicode_Type, "delim")) return false;
    host::set_slot(travatar(self)->delim, Ref::borrow(delim));
    Ref text = host::follow(
        init_route.decide(host::exact(line, &PyUnicode_Type)), [&] { return Ref::borrow(line); },
        [&] { return host::call(host::global(QSTR("compat"), QSTR("to_str")), line); });
    return text && Ref::steal(ops_of(travatar(self))->load_line(travatar(self), text.get(), delim, true));
}

}  // namespace

TravatarOps travatar_ops = {
    {op_fix_order, nullptr, nullptr, op_record_get_reversed}, op_get_reversed, op_load_line, op_sync_tags, op_to_str,
};

PyTypeObject* travatar_type() { return TravatarType::get(); }

bool pin_travatar_routes(PyObject* m) {
    if (!features_route.pin(m) || !str_features_route.pin(m) || !load_route.pin(m) || !init_route.pin(m)) return false;
    import_e = features_route.pinned("math.e");  // both routes pin the same object
    return true;
}

bool ready_travatar() {
    travatar_ops.record.get_align_map = record_ops.get_align_map;
    travatar_ops.record.get_align_map_rev = record_ops.get_align_map_rev;
    return TravatarType::ready({
        .name = QORM_MODULE_NAME ".TravatarRecord",
        .base = record_type(),
        .init = host::init<travatar_init>(),
        .methods = travatar_methods,
        .table = &travatar_ops,
        .defaults = travatar_defaults,
    });
}

}  // namespace qorm::records
