// Text worked on in place: a str's characters scanned without making
// objects, and a new str built from pieces in one allocation.
//
// Scanning follows the host's own text operations exactly:
// - white space is Py_UNICODE_ISSPACE, what str.strip() and str.split()
//   take for it in the running interpreter (its Unicode database);
// - `strip` is str.strip(), `words` is str.split() (runs of white space),
//   `pieces` is str.split(sep) with a non-empty separator (every
//   occurrence, left to right, empty pieces kept).
// The scanners are templates over the character type of the str's kind
// (Py_UCS1, Py_UCS2, Py_UCS4); `visit` calls a generic lambda with the
// typed characters:
//
//     host::Chars line;
//     if (!host::chars_of(text, &line)) return nullptr;
//     return host::visit(line, [&](auto* s) { return load(text, s, host::strip(s, line.all())); });
//
// `NumberWords` reads the words of a span as numbers in the same pass.
//
// `TextBuilder` collects str objects, ASCII text and code points, and
// makes the joined str at the end: its length and widest character are
// known before the one allocation, so the result is in the host's canonical
// form.  `TextJoin` does the same without copying a str piece before the
// end: it holds the str and reads its characters when the result is made.
#pragma once

#include "host/buffer.hpp"
#include "host/core.hpp"
#include "host/floats.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace host {

// A stretch of a str: the characters [begin, end).
struct Span {
    Py_ssize_t begin = 0;
    Py_ssize_t end = 0;
    Py_ssize_t size() const { return end - begin; }
    bool empty() const { return end <= begin; }
};

// A ready str's characters.
struct Chars {
    int kind = PyUnicode_1BYTE_KIND;
    const void* data = nullptr;
    Py_ssize_t length = 0;
    Span all() const { return {0, length}; }
};

// The characters of `s`, an instance of str; false with an exception (a
// legacy string of 3.7 that cannot be made ready).
inline bool chars_of(PyObject* s, Chars* out) {
    if (PyUnicode_READY(s) < 0) return false;
    out->kind = PyUnicode_KIND(s);
    out->data = PyUnicode_DATA(s);
    out->length = PyUnicode_GET_LENGTH(s);
    return true;
}

// f(chars) with the characters typed by their kind.
template <class F>
decltype(auto) visit(const Chars& c, F&& f) {
    switch (c.kind) {
        case PyUnicode_1BYTE_KIND:
            return f(static_cast<const Py_UCS1*>(c.data));
        case PyUnicode_2BYTE_KIND:
            return f(static_cast<const Py_UCS2*>(c.data));
        default:
            return f(static_cast<const Py_UCS4*>(c.data));
    }
}

inline bool is_space(Py_UCS4 ch) { return Py_UNICODE_ISSPACE(ch); }

// span without its white space at both ends: str.strip().
template <class C>
Span strip(const C* s, Span span) {
    while (span.begin < span.end && is_space(s[span.begin])) ++span.begin;
    while (span.end > span.begin && is_space(s[span.end - 1])) --span.end;
    return span;
}

// The words of a span, as str.split() gives them: runs of characters that
// are not white space.
template <class C>
class Words {
public:
    Words(const C* s, Span span) : s_(s), pos_(span.begin), end_(span.end) {}
    // The next word; false when there is none.
    bool next(Span* word) {
        while (pos_ < end_ && is_space(s_[pos_])) ++pos_;
        if (pos_ == end_) return false;
        word->begin = pos_;
        while (pos_ < end_ && !is_space(s_[pos_])) ++pos_;
        word->end = pos_;
        return true;
    }

private:
    const C* s_;
    Py_ssize_t pos_, end_;
};

// The words of a span read as numbers, as float() reads each: plain
// decimals in the same pass that finds the word, other number text through
// parse_float_ascii.
template <class C>
class NumberWords {
public:
    NumberWords(const C* s, Span span) : s_(s), pos_(span.begin), end_(span.end) {}
    // 1 with the next word's value; 0 when there is none; -1 when the next
    // word is no number text read natively (the caller asks the host's
    // parser).  *word is the word.
    int next(double* value, Span* word) {
        while (pos_ < end_ && is_space(s_[pos_])) ++pos_;
        if (pos_ == end_) return 0;
        word->begin = pos_;
        const C* stop = detail::read_simple_decimal(s_ + pos_, s_ + end_, value, &places_);
        if (stop && (stop == s_ + end_ || is_space(*stop))) {
            pos_ = stop - s_;
            word->end = pos_;
            return 1;
        }
        places_ = 0;
        while (pos_ < end_ && !is_space(s_[pos_])) ++pos_;
        word->end = pos_;
        return parse_float_ascii(s_ + word->begin, word->size(), value) ? 1 : -1;
    }
    // The decimal places of the last word read when it was plain decimal
    // text (see read_simple_decimal); 0 when not known.
    Py_ssize_t places() const { return places_; }

private:
    const C* s_;
    Py_ssize_t pos_, end_;
    Py_ssize_t places_ = 0;
};

// The pieces of a span between the occurrences of a separator, as
// str.split(sep) gives them: at least one piece, empty pieces kept.  A null
// separator splits into words as str.split(None) does.  The separator is
// given as code points (a few; it is compared character by character).
template <class C>
class Pieces {
public:
    Pieces(const C* s, Span span, const Py_UCS4* sep, Py_ssize_t sep_len)
        : s_(s), pos_(span.begin), end_(span.end), sep_(sep), sep_len_(sep_len), words_(s, span) {}

    // The next piece; false when there is none.
    bool next(Span* piece) {
        if (!sep_) return words_.next(piece);
        if (done_) return false;
        piece->begin = pos_;
        for (Py_ssize_t i = find_first(pos_); i >= 0 && i + sep_len_ <= end_; i = find_first(i + 1)) {
            if (matches(i)) {
                piece->end = i;
                pos_ = i + sep_len_;
                return true;
            }
        }
        piece->end = end_;
        done_ = true;
        return true;
    }

private:
    // The next place at or after `from` holding the separator's first
    // character; -1 when there is none.
    Py_ssize_t find_first(Py_ssize_t from) const {
        if constexpr (sizeof(C) == 1) {
            if (sep_[0] > 0xff || from >= end_) return -1;
            const void* at = std::memchr(s_ + from, int(sep_[0]), size_t(end_ - from));
            return at ? static_cast<const C*>(at) - s_ : -1;
        }
        for (; from < end_; ++from) {
            if (static_cast<Py_UCS4>(s_[from]) == sep_[0]) return from;
        }
        return -1;
    }
    bool matches(Py_ssize_t at) const {
        for (Py_ssize_t k = 0; k < sep_len_; ++k) {
            if (static_cast<Py_UCS4>(s_[at + k]) != sep_[k]) return false;
        }
        return true;
    }

    const C* s_;
    Py_ssize_t pos_, end_;
    const Py_UCS4* sep_;
    Py_ssize_t sep_len_;
    Words<C> words_;
    bool done_ = false;
};

// A separator's code points, for `Pieces`: none for None (white space);
// ValueError "empty separator" for the empty text, as str.split() says.
class Separator {
public:
    // False with an exception; `sep` is None or an instance of str.
    bool set(PyObject* sep) {
        if (sep == Py_None) return true;
        Chars c;
        if (!chars_of(sep, &c)) return false;
        if (c.length == 0) {
            PyErr_SetString(PyExc_ValueError, "empty separator");
            return false;
        }
        if (!points_.resize(size_t(c.length))) return false;
        for (Py_ssize_t i = 0; i < c.length; ++i) points_[size_t(i)] = PyUnicode_READ(c.kind, c.data, i);
        return true;
    }
    const Py_UCS4* points() const { return points_.empty() ? nullptr : points_.data(); }
    Py_ssize_t size() const { return Py_ssize_t(points_.size()); }

private:
    Buffer<Py_UCS4, 8> points_;  // the usual separators need no memory of their own
};

// The str of s[span]: the very object when the span is all of an exact str.
inline Ref substring(PyObject* s, Span span) { return Ref::steal(PyUnicode_Substring(s, span.begin, span.end)); }

// a < b for two ready str, in code-point order as the host compares texts.
inline bool str_less(PyObject* a, PyObject* b) {
    if (PyUnicode_KIND(a) == PyUnicode_1BYTE_KIND && PyUnicode_KIND(b) == PyUnicode_1BYTE_KIND) {
        Py_ssize_t na = PyUnicode_GET_LENGTH(a), nb = PyUnicode_GET_LENGTH(b);
        int c = std::memcmp(PyUnicode_1BYTE_DATA(a), PyUnicode_1BYTE_DATA(b), size_t(na < nb ? na : nb));
        return c < 0 || (c == 0 && na < nb);
    }
    return PyUnicode_Compare(a, b) < 0;
}

// items[0..n) sorted by `less`, in pieces that let signal handlers run
// between them: runs of a few thousand items sorted, then merged in pairs,
// every few thousand items merged.  False with a handler's exception (or
// MemoryError); the items are then still all there, in some order (a pass
// only writes into the other buffer).
template <class T, class Less>
bool sort_checking_signals(T* items, size_t n, Less less) {
    constexpr size_t run = 4096;
    if (n <= run) {
        std::sort(items, items + n, less);
        return true;
    }
    for (size_t lo = 0; lo < n; lo += run) {
        std::sort(items + lo, items + (n - lo < run ? n : lo + run), less);
        if (!SignalCheck::now()) return false;
    }
    Buffer<T> scratch;
    if (!scratch.resize(n)) return false;
    T* from = items;  // a whole pass's result; the next pass writes to `to`
    T* to = scratch.data();
    bool ok = true;
    SignalCheck signals(run);
    for (size_t width = run; ok && width < n; width *= 2) {
        for (size_t lo = 0; ok && lo < n; lo += 2 * width) {
            size_t mid = n - lo < width ? n : lo + width, hi = n - lo < 2 * width ? n : lo + 2 * width;
            T *x = from + lo, *xe = from + mid, *y = xe, *ye = from + hi, *o = to + lo;
            while (ok && x != xe && y != ye) {
                *o++ = less(*y, *x) ? *y++ : *x++;
                ok = signals.tick();
            }
            if (ok) std::copy(y, ye, std::copy(x, xe, o));
        }
        if (ok) std::swap(from, to);
    }
    if (from != items) std::copy(from, from + n, items);
    return ok;
}

// str(value); an empty Ref passes its maker's error on.
inline Ref text_of(const Ref& value) { return value ? Ref::steal(PyObject_Str(value.get())) : Ref(); }

namespace detail {

// The widest of n code points (0 for none).
inline Py_UCS4 widest_point(const Py_UCS4* s, size_t n) {
    Py_UCS4 widest = 0;
    for (size_t i = 0; i < n; ++i) widest = s[i] > widest ? s[i] : widest;
    return widest;
}

// n characters of type S written at `to`, the data of a new str of `kind`
// that each of them fits.
template <class S>
void put_chars(int kind, char* to, const S* s, Py_ssize_t n) {
    if (kind == PyUnicode_1BYTE_KIND) {
        for (Py_ssize_t i = 0; i < n; ++i) reinterpret_cast<Py_UCS1*>(to)[i] = Py_UCS1(s[i]);
    } else if (kind == PyUnicode_2BYTE_KIND) {
        for (Py_ssize_t i = 0; i < n; ++i) reinterpret_cast<Py_UCS2*>(to)[i] = Py_UCS2(s[i]);
    } else {
        for (Py_ssize_t i = 0; i < n; ++i) reinterpret_cast<Py_UCS4*>(to)[i] = Py_UCS4(s[i]);
    }
}

// n characters of kind `from` at `data` written at `to`, the data of a new
// str of `kind` that each of them fits.  Short runs of the same kind
// (blanks, separators, points) are copied in place.
inline void put_text(int kind, char* to, const void* data, int from, Py_ssize_t n) {
    if (from == kind) {
        size_t bytes = size_t(n) * size_t(kind);
        if (bytes > 16) {
            std::memcpy(to, data, bytes);
        } else {
            for (size_t i = 0; i < bytes; ++i) to[i] = static_cast<const char*>(data)[i];
        }
    } else if (from == PyUnicode_1BYTE_KIND) {
        put_chars(kind, to, static_cast<const Py_UCS1*>(data), n);
    } else if (from == PyUnicode_2BYTE_KIND) {
        put_chars(kind, to, static_cast<const Py_UCS2*>(data), n);
    } else {
        put_chars(kind, to, static_cast<const Py_UCS4*>(data), n);  // code points below the widest
    }
}

}  // namespace detail

// A new str made of pieces, joined in the order added, in one allocation.
// Objects added are held until the builder goes.
class TextBuilder {
public:
    TextBuilder() = default;
    TextBuilder(const TextBuilder&) = delete;
    TextBuilder& operator=(const TextBuilder&) = delete;
    ~TextBuilder() {
        for (size_t i = 0; i < pieces_.size(); ++i) Py_XDECREF(pieces_[i].object);
    }

    // A str (an instance of str: its characters); false with an exception.
    bool add(PyObject* text) {
        if (PyUnicode_READY(text) < 0) return false;
        Py_ssize_t n = PyUnicode_GET_LENGTH(text);
        if (n == 0) return true;
        // Canonical: the widest character is within the kind's bound.
        if (!add_piece({text, 0, n, Piece::object_text}, PyUnicode_MAX_CHAR_VALUE(text))) return false;
        Py_INCREF(text);
        return true;
    }
    // ASCII characters.
    bool add_ascii(const char* s, size_t n) {
        if (n == 0) return true;
        size_t at = ascii_.size();
        if (!ascii_.append(s, n)) return false;
        return add_piece({nullptr, Py_ssize_t(at), Py_ssize_t(n), Piece::ascii_text}, 0x7f);
    }
    bool add_ascii(std::string_view s) { return add_ascii(s.data(), s.size()); }
    bool add_ascii(char c) { return add_ascii(&c, 1); }
    // Code points (copied).
    bool add_points(const Py_UCS4* s, size_t n) {
        if (n == 0) return true;
        size_t at = points_.size();
        if (!points_.append(s, n)) return false;
        return add_piece({nullptr, Py_ssize_t(at), Py_ssize_t(n), Piece::point_text}, detail::widest_point(s, n));
    }
    // A str made for the builder (an empty Ref passes its maker's error on).
    bool add_taken(Ref text) { return text && add(text.get()); }
    Py_ssize_t length() const { return length_; }

    // The joined str; an empty Ref with an exception.
    Ref build() {
        Ref result = Ref::steal(PyUnicode_New(length_, widest_));
        if (!result) return {};
        int kind = PyUnicode_KIND(result.get());
        char* to = static_cast<char*>(PyUnicode_DATA(result.get()));
        for (size_t i = 0; i < pieces_.size(); ++i) {
            const Piece& p = pieces_[i];
            if (p.where == Piece::object_text) {
                detail::put_text(kind, to, PyUnicode_DATA(p.object), PyUnicode_KIND(p.object), p.length);
            } else if (p.where == Piece::ascii_text) {
                detail::put_text(kind, to, ascii_.data() + p.offset, PyUnicode_1BYTE_KIND, p.length);
            } else {
                detail::put_text(kind, to, points_.data() + p.offset, PyUnicode_4BYTE_KIND, p.length);
            }
            to += p.length * kind;
        }
        return result;
    }

private:
    struct Piece {
        enum Where : uint8_t { object_text, ascii_text, point_text };
        PyObject* object;  // strong, for object_text
        Py_ssize_t offset;
        Py_ssize_t length;
        Where where;
    };

    bool add_piece(Piece p, Py_UCS4 widest) {
        Piece* last = pieces_.empty() ? nullptr : &pieces_[pieces_.size() - 1];
        if (last && last->where == p.where && p.where != Piece::object_text &&
            last->offset + last->length == p.offset) {
            last->length += p.length;  // runs of the same store merge
        } else if (!pieces_.push(p)) {
            return false;
        }
        widest_ = widest > widest_ ? widest : widest_;
        length_ += p.length;
        return true;
    }

    // Room for a line's worth of text before taking memory from the host.
    Buffer<Piece, 16> pieces_;
    Buffer<char, 256> ascii_;
    Buffer<Py_UCS4, 64> points_;
    Py_ssize_t length_ = 0;
    Py_UCS4 widest_ = 0;
};

// A str joined from pieces: str objects, which the join holds until it is
// gone (so Python code run between two pieces cannot free one), and ASCII
// bytes and code points, which the caller keeps unchanged until build().
// The characters are copied once, into the result (in the host's canonical
// form).
class TextJoin {
public:
    TextJoin() = default;
    TextJoin(const TextJoin&) = delete;
    TextJoin& operator=(const TextJoin&) = delete;
    ~TextJoin() {
        for (size_t i = 0; i < held_.size(); ++i) Py_DECREF(held_[i]);
    }

    // A ready str; false with an exception for one that cannot be made ready.
    bool add(PyObject* text) {
        if (PyUnicode_READY(text) < 0) return false;
        if (PyUnicode_GET_LENGTH(text) == 0) return true;
        if (!held_.push(text)) return false;
        Py_INCREF(text);
        return add_view(PyUnicode_DATA(text), PyUnicode_GET_LENGTH(text), PyUnicode_KIND(text),
                        PyUnicode_MAX_CHAR_VALUE(text));
    }
    bool add_ascii(const char* s, size_t n) { return add_view(s, Py_ssize_t(n), PyUnicode_1BYTE_KIND, 0x7f); }
    bool add_points(const Py_UCS4* s, size_t n) {
        return add_view(s, Py_ssize_t(n), PyUnicode_4BYTE_KIND, detail::widest_point(s, n));
    }

    Ref build() const {
        Ref result = Ref::steal(PyUnicode_New(length_, widest_));
        if (!result) return {};
        int kind = PyUnicode_KIND(result.get());
        char* to = static_cast<char*>(PyUnicode_DATA(result.get()));
        for (size_t i = 0; i < views_.size(); ++i) {
            const View& v = views_[i];
            detail::put_text(kind, to, v.data, v.kind, v.length);
            to += v.length * kind;
        }
        return result;
    }

private:
    struct View {
        const void* data;
        Py_ssize_t length;
        int kind;
    };

    bool add_view(const void* data, Py_ssize_t length, int kind, Py_UCS4 widest) {
        if (length == 0) return true;
        length_ += length;
        widest_ = widest > widest_ ? widest : widest_;
        return views_.push({data, length, kind});
    }

    Buffer<View, 24> views_;
    Buffer<PyObject*, 16> held_;  // the str pieces, owned
    Py_ssize_t length_ = 0;
    Py_UCS4 widest_ = 0;
};

}  // namespace host
