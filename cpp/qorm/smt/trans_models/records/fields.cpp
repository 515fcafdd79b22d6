// The fields that Moses and Travatar lines have in common: the word
// alignment (a set of "i-j" points), the counts and single numbers.
//
// Each field reader has a native form over a line's characters: the record
// readers' native paths call it in place of the module attribute, and the
// function itself runs it on a whole exact str while its route holds; else
// it goes as the Python code does.  Also the pieces of a written line that
// both record classes use: numbers' text and the sorted points.
#include "qorm/smt/trans_models/records/records.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace qorm::records {

// ---------------------------------------------------------------------------
// Numbers.

bool check_roundable(double f) {
    if (std::isfinite(f)) return true;
    Ref refused = Ref::steal(PyLong_FromDouble(f));  // round()'s ValueError or OverflowError
    return false;
}

Ref whole_or_float(double f) {
    if (!check_roundable(f)) return {};
    double whole = host::round_half_even(f);
    return Ref::steal(whole == f ? PyLong_FromDouble(whole) : PyFloat_FromDouble(f));
}

template <class C>
Ref number(const Line<C>& line, Span span) {
    double f;
    if (!parse_float(line, span, &f)) return {};
    return whole_or_float(f);
}

template <class C>
bool read_counts(const Line<C>& line, Span span, double* values, int room, int* count) {
    host::NumberWords<C> words(line.s, span);
    Span word;
    double f;
    int n = 0;
    host::SignalCheck signals(items_per_signal_check);
    for (int got; (got = words.next(&f, &word)) != 0; ++n) {
        if (!signals.tick()) return false;
        if ((got < 0 && !parse_float_by_host(line, word, &f)) || !check_roundable(f)) return false;
        if (n < room) values[n] = f;
    }
    *count = n;
    return true;
}

namespace {

// float(value) as the host converts it, held as a double.
bool float_of(PyObject* value, double* out) {
    if (PyFloat_CheckExact(value)) {
        *out = PyFloat_AS_DOUBLE(value);
        return true;
    }
    if (PyLong_CheckExact(value)) {
        *out = PyLong_AsDouble(value);
        return !(*out == -1.0 && PyErr_Occurred());
    }
    if (PyUnicode_CheckExact(value)) {
        host::Chars c;
        if (!host::chars_of(value, &c)) return false;
        if (host::visit(c, [&](auto* s) { return host::parse_float_ascii(s, c.length, out); })) return true;
    } else if (PyBytes_CheckExact(value) &&
               host::parse_float_ascii(PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value), out)) {
        return true;
    }
    Ref f = Ref::steal(PyUnicode_CheckExact(value) ? PyFloat_FromString(value) : PyNumber_Float(value));
    if (!f) return false;
    *out = PyFloat_AS_DOUBLE(f.get());
    return true;
}

// `margin > 0` as the host compares: 1, 0, or -1 with an exception.
int is_positive(PyObject* margin) {
    if (PyFloat_CheckExact(margin)) return PyFloat_AS_DOUBLE(margin) > 0.0;
    if (PyLong_CheckExact(margin)) return host::long_sign(margin) > 0;
    Ref zero = host::integer(0);
    Ref greater = zero ? Ref::steal(PyObject_RichCompare(margin, zero.get(), Py_GT)) : Ref();
    return greater ? host::truth(greater.get()) : -1;
}

// `difference < margin` with the margin in its own type: 1, 0, or -1.
int is_below(double difference, PyObject* margin) {
    if (PyFloat_CheckExact(margin)) return difference < PyFloat_AS_DOUBLE(margin);
    Ref d = Ref::steal(PyFloat_FromDouble(difference));
    Ref below = d ? Ref::steal(PyObject_RichCompare(d.get(), margin, Py_LT)) : Ref();
    return below ? host::truth(below.get()) : -1;
}

PyObject* get_number(PyObject*, const host::Args<"getNumber(anyNum, margin=0)">& a) {
    host::CallLevel level;
    if (!level) return nullptr;
    double f;
    if (!float_of(a[0], &f) || !check_roundable(f)) return nullptr;
    double whole = host::round_half_even(f);
    bool keep_whole = whole == f;
    if (a[1]) {
        int positive = is_positive(a[1]);
        if (positive < 0) return nullptr;
        if (positive) {
            // abs(numInt - numFloat): an int minus a float is a float.
            int below = is_below(std::fabs(whole - f), a[1]);
            if (below < 0) return nullptr;
            keep_whole = below;
        }
    }
    return keep_whole ? PyLong_FromDouble(whole) : PyFloat_FromDouble(f);
}

// ---------------------------------------------------------------------------
// Counts.

template <class C>
Ref counts_list(const Line<C>& line, Span span) {
    Ref list = Ref::steal(PyList_New(0));
    host::Words<C> words(line.s, span);
    Span word;
    host::SignalCheck signals(items_per_signal_check);
    while (list && words.next(&word)) {
        if (!signals.tick()) return {};
        Ref value = number(line, word);
        if (!value || PyList_Append(list.get(), value.get()) < 0) return {};
    }
    return list;
}

// getCounts(field): numbers.toNumber of each piece of field.split().  Its
// native function reads an exact str's pieces as toNumber reads them.
host::Route counts_route{"numbers.toNumber"};

Ref counts_native(PyObject* field) {
    return over_text(field, [](const auto& line, Span all) { return counts_list(line, all); });
}

Ref counts_visible(PyObject* field) {
    Ref pieces = host::call_method(field, QSTR("split"));
    Ref list = pieces ? Ref::steal(PyList_New(0)) : Ref();
    Ref iter = list ? Ref::steal(PyObject_GetIter(pieces.get())) : Ref();
    if (!iter) return {};
    host::SignalCheck signals(items_per_signal_check);
    host::Iteration iteration(iter);
    while (Ref piece = iteration.next()) {
        if (!signals.tick()) return {};
        // Looked up for each piece, as the comprehension does.
        Ref value = host::call(host::global(QSTR("numbers"), QSTR("toNumber")), piece);
        if (!value || PyList_Append(list.get(), value.get()) < 0) return {};
    }
    if (iteration.failed()) return {};
    return list;
}

Ref counts_of(PyObject* field) {
    return host::follow(
        counts_route.decide(host::exact(field, &PyUnicode_Type)), [&] { return counts_native(field); },
        [&] { return counts_visible(field); });
}

PyObject* get_counts(PyObject*, const host::Args<"getCounts(field, /)">& a) {
    host::CallLevel level;
    if (!level) return nullptr;
    return counts_of(a[0]).release();
}

// ---------------------------------------------------------------------------
// Alignment points.

// The position written as 1 or 2 digits without a leading zero, below 32;
// -1 for any other text.
template <class C>
int small_position(const C* s, Py_ssize_t begin, Py_ssize_t end) {
    Py_ssize_t n = end - begin;
    if (n < 1 || n > 2) return -1;
    auto a = static_cast<Py_UCS4>(s[begin]);
    auto b = static_cast<Py_UCS4>(s[end - 1]);
    if (a < '0' || a > '9' || b < '0' || b > '9' || (n == 2 && a == '0')) return -1;
    int v = n == 1 ? int(a - '0') : int(a - '0') * 10 + int(b - '0');
    return v < 32 ? v : -1;
}

// The str "i-j" for positions below 32: one shared object per point for the
// life of the process (equal texts, made once).
Ref shared_point(int i, int j) {
    static host::ImmortalRef<> shared[32][32];
    if (!shared[i][j] && !shared[i][j].keep(Ref::steal(PyUnicode_FromFormat("%d-%d", i, j)))) return {};
    return Ref::borrow(shared[i][j].get());
}

// The str of a point: for i-j with small positions written plainly, the
// shared one; else a new str.
template <class C>
Ref point_of(const Line<C>& line, Span word) {
    Py_ssize_t hyphen = word.begin + 1;
    while (hyphen < word.end && line.s[hyphen] != '-') ++hyphen;
    int i = small_position(line.s, word.begin, hyphen);
    int j = i >= 0 && hyphen < word.end ? small_position(line.s, hyphen + 1, word.end) : -1;
    return j < 0 ? line.piece(word) : shared_point(i, j);
}

// The characters of a held point; their number.
int point_chars(uint64_t point, char* out) {
    int n = 0;
    for (int shift = 56; shift >= 0 && ((point >> shift) & 0xff) != 0; shift -= 8) out[n++] = char(point >> shift);
    return n;
}

// The held point of the word s[word] when it is i-j with both positions
// written plainly (1 to 3 digits, no leading zero but in "0"); 0 when not.
template <class C>
uint64_t plain_point(const C* s, Span word) {
    Py_ssize_t n = word.size();
    if (n < 3 || n > 7) return 0;
    uint64_t point = 0;
    Py_ssize_t hyphen = -1;
    for (Py_ssize_t i = 0; i < n; ++i) {
        auto c = static_cast<Py_UCS4>(s[word.begin + i]);
        if (c == '-' && hyphen < 0) {
            hyphen = i;
        } else if (c < '0' || c > '9') {
            return 0;
        }
        point = point << 8 | c;
    }
    Py_ssize_t left = hyphen, right = n - hyphen - 1;
    if (left < 1 || left > 3 || right < 1 || right > 3) return 0;
    if ((left > 1 && s[word.begin] == '0') || (right > 1 && s[word.begin + hyphen + 1] == '0')) return 0;
    return point << 8 * (8 - n);
}

// getAlignSet(strField): set(strField.strip().split()), natively over an
// exact str.
host::Route align_set_route{};

PyObject* get_align_set_impl(PyObject* field) {
    return host::follow(
        align_set_route.decide(host::exact(field, &PyUnicode_Type)),
        [&] { return over_text(field, [](const auto& line, Span all) { return align_set(line, all); }).release(); },
        [&] {
            Ref pieces = host::call_method(host::call_method(field, QSTR("strip")), QSTR("split"));
            return pieces ? PySet_New(pieces.get()) : nullptr;
        });
}

PyObject* get_align_set(PyObject*, const host::Args<"getAlignSet(strField, /)">& a) {
    host::CallLevel level;
    if (!level) return nullptr;
    return get_align_set_impl(a[0]);
}

// One position of a point, as int() reads its piece: a machine value, or
// the host's int when the piece is anything but 1 to 18 ASCII digits.
struct Position {
    long long small = 0;
    Ref big;

    Ref object() const { return big ? big : host::integer(small); }
};

// "%d-%d" % (first, second)
Ref point_text(const Position& first, const Position& second) {
    if (!first.big && !second.big) return Ref::steal(PyUnicode_FromFormat("%lld-%lld", first.small, second.small));
    Ref a = first.object();
    Ref b = second.object();
    return a && b ? Ref::steal(PyUnicode_FromFormat("%S-%S", a.get(), b.get())) : Ref();
}

template <class C>
bool read_position(PyObject* point, const C* s, Span piece, Position* out) {
    Py_ssize_t n = piece.size();
    bool plain = n >= 1 && n <= 18;
    long long v = 0;
    for (Py_ssize_t i = piece.begin; plain && i < piece.end; ++i) {
        auto c = static_cast<Py_UCS4>(s[i]);
        plain = c >= '0' && c <= '9';
        v = v * 10 + (c - '0');
    }
    if (plain) {
        out->small = v;
        return true;
    }
    Ref text = host::substring(point, piece);
    out->big = text ? Ref::steal(PyLong_FromUnicodeObject(text.get(), 10)) : Ref();
    return bool(out->big);
}

// The unpacking of a point's pieces into (s, t): exactly two.
bool count_positions(Py_ssize_t count) {
    if (count > 2) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t(2));
        return false;
    }
    if (count < 2) {
        PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", count, "");
        return false;
    }
    return true;
}

// s and t of a point "s-t": the pieces between hyphens, converted left to
// right with the host's int(); the third one that converts is one too many.
bool read_point(PyObject* point, Position (&st)[2]) {
    Py_ssize_t count = 0;
    if (PyUnicode_CheckExact(point)) {
        host::Chars c;
        if (!host::chars_of(point, &c)) return false;
        static const Py_UCS4 hyphen[] = {'-'};
        bool read = host::visit(c, [&](auto* s) {
            host::Pieces pieces(s, c.all(), hyphen, 1);
            Span piece;
            while (pieces.next(&piece)) {
                Position p;
                if (!read_position(point, s, piece, &p)) return false;
                if (count < 2) st[count] = std::move(p);
                if (++count > 2) return count_positions(count);
            }
            return true;
        });
        return read && count_positions(count);
    }
    // point.split("-"), then int() of each piece
    Ref pieces = host::call_method(point, QSTR("split"), QSTR("-"));
    Ref iter = pieces ? Ref::steal(PyObject_GetIter(pieces.get())) : Ref();
    if (!iter) return false;
    host::Iteration iteration(iter);
    while (Ref piece = iteration.next()) {
        Ref value = Ref::steal(PyNumber_Long(piece.get()));
        if (!value) return false;
        if (count < 2) st[count].big = std::move(value);
        if (++count > 2) return count_positions(count);
    }
    return !iteration.failed() && count_positions(count);
}

Ref rev_align_set(PyObject* aligns) {
    Ref result = Ref::steal(PySet_New(nullptr));
    Ref iter = result ? Ref::steal(PyObject_GetIter(aligns)) : Ref();
    if (!iter) return {};
    host::SignalCheck signals(items_per_signal_check);
    host::Iteration iteration(iter);
    while (Ref point = iteration.next()) {
        if (!signals.tick()) return {};
        Position st[2];
        if (!read_point(point.get(), st)) return {};
        Ref reversed = point_text(st[1], st[0]);
        if (!reversed || PySet_Add(result.get(), reversed.get()) < 0) return {};
    }
    if (iteration.failed()) return {};
    return result;
}

PyObject* get_rev_align_set(PyObject*, const host::Args<"getRevAlignSet(aligns, /)">& a) {
    host::CallLevel level;
    if (!level) return nullptr;
    return rev_align_set(a[0]).release();
}

// {s: [t, ...]}, or {t: [s, ...]} for a point while `reverse` is true.
Ref align_map(PyObject* aligns, PyObject* reverse) {
    Ref result = Ref::steal(PyDict_New());
    Ref iter = result ? Ref::steal(PyObject_GetIter(aligns)) : Ref();
    if (!iter) return {};
    host::SignalCheck signals(items_per_signal_check);
    host::Iteration iteration(iter);
    while (Ref point = iteration.next()) {
        if (!signals.tick()) return {};
        Position st[2];
        if (!read_point(point.get(), st)) return {};
        int backwards = reverse ? host::truth(reverse) : 0;
        if (backwards < 0) return {};
        Ref key = st[backwards ? 1 : 0].object();
        Ref value = st[backwards ? 0 : 1].object();
        if (!key || !value) return {};
        host::Maybe found = host::dict_item(result.get(), key.get());
        if (found.failed()) return {};
        Ref list = found.take();
        if (!list) {
            list = Ref::steal(PyList_New(0));
            if (!list || PyDict_SetItem(result.get(), key.get(), list.get()) < 0) return {};
        }
        if (PyList_Append(list.get(), value.get()) < 0) return {};
    }
    if (iteration.failed()) return {};
    return result;
}

PyObject* get_align_map(PyObject*, const host::Args<"getAlignMap(aligns, reverse=False)">& a) {
    host::CallLevel level;
    if (!level) return nullptr;
    return align_map(a[0], a[1]).release();
}

}  // namespace

template <class C>
Ref align_set(const Line<C>& line, Span span) {
    Ref set = Ref::steal(PySet_New(nullptr));
    host::Words<C> words(line.s, span);
    Span word;
    host::SignalCheck signals(items_per_signal_check);
    while (set && words.next(&word)) {
        if (!signals.tick()) return {};
        Ref point = point_of(line, word);
        if (!point || PySet_Add(set.get(), point.get()) < 0) return {};
    }
    return set;
}

template <class C>
bool read_points(const Line<C>& line, Span span, HeldPoints* out) {
    out->count = 0;
    host::Words<C> words(line.s, span);
    Span word;
    for (int n = 0; words.next(&word); ++n) {
        uint64_t point = plain_point(line.s, word);
        if (!point || n >= held_words_per_place * HeldPoints::room || !out->add(point)) return false;
    }
    return true;
}

Ref point_object(uint64_t point) {
    char text[8] = {};
    int n = point_chars(point, text);
    int hyphen = 1;
    while (text[hyphen] != '-') ++hyphen;
    int i = 0, j = 0;
    for (int k = 0; k < hyphen; ++k) i = i * 10 + (text[k] - '0');
    for (int k = hyphen + 1; k < n; ++k) j = j * 10 + (text[k] - '0');
    if (i < 32 && j < 32) return shared_point(i, j);
    return Ref::steal(PyUnicode_FromStringAndSize(text, n));
}

// Record's getAlignMap and getAlignMapRev call the module's getAlignMap, and
// its reversal getRevAlignSet: natively while they are the module's own.
host::Route align_map_route{"getAlignMap"};
host::Route rev_align_set_route{"getRevAlignSet"};

Ref call_get_align_map(PyObject* aligns, bool reverse) {
    PyObject* backwards = reverse ? Py_True : Py_False;
    return host::follow(
        align_map_route.decide(), [&] { return align_map(aligns, backwards); },
        [&] {
            Ref fn = host::global(QSTR("getAlignMap"));
            Ref args = fn ? host::tuple(aligns) : Ref();
            return args ? host::call_kw(fn.get(), args.get(), {{"reverse", backwards}}) : Ref();
        });
}

Ref call_get_rev_align_set(PyObject* aligns) {
    return host::follow(
        rev_align_set_route.decide(), [&] { return rev_align_set(aligns); },
        [&] { return host::call(host::global(QSTR("getRevAlignSet")), aligns); });
}

namespace {

// Points owned while they are read and sorted: those from `released` on
// are released when it goes.
struct OwnedPoints {
    host::Buffer<PyObject*, 16> items;
    size_t released = 0;

    OwnedPoints() = default;
    OwnedPoints(const OwnedPoints&) = delete;
    OwnedPoints& operator=(const OwnedPoints&) = delete;
    ~OwnedPoints() {
        for (size_t i = released; i < items.size(); ++i) host::discard(items[i]);
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// The pieces of a written line: numbers' text and the sorted points.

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

bool SortedPoints::sort(PyObject* aligns) {
    if (aligns && Py_TYPE(aligns) == &PySet_Type) {
        // Iterating a set runs no Python code; each point is owned as it
        // comes, and ASCII str are compared natively (code-point order).
        Ref iter = Ref::steal(PyObject_GetIter(aligns));
        if (!iter) return false;
        OwnedPoints points;
        size_t chars = 0;
        bool plain = true;
        host::SignalCheck signals(items_per_signal_check);
        while (plain) {
            if (!signals.tick()) return false;
            host::Maybe step = host::next(iter.get());
            if (step.failed()) return false;
            if (!step) break;
            Ref point = step.take();
            plain = PyUnicode_CheckExact(point.get());
            if (plain && PyUnicode_READY(point.get()) < 0) return false;
            plain = plain && PyUnicode_IS_ASCII(point.get());
            if (plain && !points.items.push(point.get())) return false;
            if (plain) {
                chars += size_t(PyUnicode_GET_LENGTH(point.get())) + 1;
                points.items[points.items.size() - 1] = point.release();
            }
        }
        if (plain) {
            // Sorted, then their characters joined by blanks, each point
            // released once its characters are in.
            size_t n = points.items.size();
            if (!host::sort_checking_signals(points.items.data(), n, host::str_less) || !ascii_.reserve(chars))
                return false;
            for (size_t i = 0; i < n; ++i) {
                PyObject* point = points.items[i];
                if ((i > 0 && !ascii_.push(' ')) ||
                    !ascii_.append(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(point)),
                                   size_t(PyUnicode_GET_LENGTH(point))))
                    return false;
                host::discard(point);
                points.released = i + 1;
                if (!signals.tick()) return false;
            }
            return true;
        }
    }
    Ref list = Ref::steal(PySequence_List(aligns ? aligns : Py_None));
    if (!list || PyList_Sort(list.get()) < 0) return false;
    joined_ = Ref::steal(PyUnicode_Join(QSTR(" "), list.get()));
    return bool(joined_);
}

void SortedPoints::sort(const HeldPoints& points) {
    uint64_t sorted[HeldPoints::room];
    std::copy(points.items, points.items + points.count, sorted);
    std::sort(sorted, sorted + points.count);
    held_length_ = 0;
    for (int i = 0; i < points.count; ++i) {
        if (i > 0) held_[held_length_++] = ' ';
        held_length_ += size_t(point_chars(sorted[i], held_ + held_length_));
    }
}

bool SortedPoints::add_to(host::TextJoin& text) const {
    if (held_length_ > 0) return text.add_ascii(held_, held_length_);
    if (joined_) return text.add(joined_.get());
    return text.add_ascii(ascii_.data(), ascii_.size());
}

template Ref number(const Line<Py_UCS1>&, Span);
template Ref number(const Line<Py_UCS2>&, Span);
template Ref number(const Line<Py_UCS4>&, Span);
template bool read_counts(const Line<Py_UCS1>&, Span, double*, int, int*);
template bool read_counts(const Line<Py_UCS2>&, Span, double*, int, int*);
template bool read_counts(const Line<Py_UCS4>&, Span, double*, int, int*);
template Ref align_set(const Line<Py_UCS1>&, Span);
template Ref align_set(const Line<Py_UCS2>&, Span);
template Ref align_set(const Line<Py_UCS4>&, Span);
template bool read_points(const Line<Py_UCS1>&, Span, HeldPoints*);
template bool read_points(const Line<Py_UCS2>&, Span, HeldPoints*);
template bool read_points(const Line<Py_UCS4>&, Span, HeldPoints*);

bool pin_field_routes(PyObject* m) {
    return counts_route.pin(m) && align_set_route.pin(m) && align_map_route.pin(m) && rev_align_set_route.pin(m);
}

bool add_field_functions(PyObject* m) {
    return host::add_function<get_align_map, get_align_set, get_counts, get_number, get_rev_align_set>(m);
}

}  // namespace qorm::records
