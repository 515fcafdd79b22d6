// UTF-8 text decoded as the host decodes it with the backslashreplace error
// handler (`data.decode('utf-8', 'backslashreplace')`), in one allocation.
//
// The host's decoder writes into a buffer that starts narrow and is widened
// and copied each time a wider character turns up, then shrunk; lines that
// mix scripts pay for that on every line.  Here a first pass, without
// branches on the data, counts the characters (the bytes that are not
// continuation bytes) and finds the greatest byte, which bounds the widest
// character; the str is made once in that kind and the second pass decodes
// into it.  Only well-formed UTF-8 is decoded here, by the rules of the
// host's decoder: no overlong forms, no encoded surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF.  At the first sequence that
// breaks them the str is dropped and the host's own decoder takes the
// whole text, so every error is escaped exactly as the host escapes it, by
// whatever handler is registered under that name.
//
//     host::Ref text = host::decode_utf8_escaped(data, size);
//     host::Maybe text = host::decode_utf8(data, size);  // absent: not well-formed
#pragma once

#include "host/core.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace host {

namespace utf8 {

using Byte = unsigned char;

inline bool continuation(Byte b) { return (b & 0xC0) == 0x80; }

// The well-formed sequence that starts with the non-ASCII byte at `p`: its
// length, with its code point in `*c`; 0 when it is invalid or cut short.
inline int decode_one(const Byte* p, const Byte* end, Py_UCS4* c) {
    unsigned lead = p[0];
    Py_ssize_t left = end - p;
    if (lead < 0xE0) {
        if (lead < 0xC2 || left < 2 || !continuation(p[1])) return 0;
        *c = ((lead & 0x1Fu) << 6) | (p[1] & 0x3Fu);
        return 2;
    }
    if (lead < 0xF0) {
        unsigned low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
        if (left < 3 || p[1] < low || p[1] > high || !continuation(p[2])) return 0;
        *c = ((lead & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
        return 3;
    }
    unsigned low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
    if (lead > 0xF4 || left < 4 || p[1] < low || p[1] > high || !continuation(p[2]) || !continuation(p[3])) return 0;
    *c = ((lead & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
    return 4;
}

// The first pass: the number of characters if the text is well-formed,
// and its greatest byte.
struct Shape {
    Py_ssize_t length = 0;
    Byte top = 0;
};

#if defined(__SSE2__)
// Blocks of 16 bytes: the greatest byte of each lane, and the continuation
// bytes counted per lane (each lane counts at most 255 blocks before the
// lanes are added up).
struct Blocks {
    __m128i top = _mm_setzero_si128();
    __m128i lanes = _mm_setzero_si128();
    Py_ssize_t continuations = 0;
    int pending = 0;

    void take(__m128i v) {
        top = _mm_max_epu8(top, v);
        __m128i marks = _mm_and_si128(v, _mm_set1_epi8(char(0xC0)));
        lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(marks, _mm_set1_epi8(char(0x80))));
        if (++pending == 255) add_up();
    }
    void add_up() {
        __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
        continuations += _mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_srli_si128(sums, 8));
        lanes = _mm_setzero_si128();
        pending = 0;
    }
};
#endif

inline Shape shape(const Byte* p, Py_ssize_t size) {
    Shape s;
    Py_ssize_t continuations = 0;
    Py_ssize_t i = 0;
#if defined(__SSE2__)
    if (size >= 16) {
        Blocks b;
        for (; i + 16 <= size; i += 16) b.take(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
        if (i < size) {
            // The last 16 bytes, those already taken masked out (as zeros:
            // ASCII, not counted).
            static const Byte ones_after[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
            Py_ssize_t fresh = size - i;
            __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + size - 16));
            __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ones_after + fresh));
            b.take(_mm_and_si128(last, keep));
            i = size;
        }
        b.add_up();
        __m128i t = b.top;
        t = _mm_max_epu8(t, _mm_srli_si128(t, 8));
        t = _mm_max_epu8(t, _mm_srli_si128(t, 4));
        t = _mm_max_epu8(t, _mm_srli_si128(t, 2));
        t = _mm_max_epu8(t, _mm_srli_si128(t, 1));
        s.top = Byte(_mm_cvtsi128_si32(t) & 0xFF);
        continuations = b.continuations;
    }
#endif
    for (; i < size; ++i) {
        s.top = p[i] > s.top ? p[i] : s.top;
        continuations += continuation(p[i]);
    }
    s.length = size - continuations;
    return s;
}

// The kind's bound for the greatest byte of well-formed text: lead bytes
// C2..C3 start characters below U+0100, up to EF below U+10000.
inline Py_UCS4 widest(Byte top) { return top < 0x80 ? 127 : top < 0xC4 ? 255 : top < 0xF0 ? 65535 : 1114111; }

// Up to 16 ASCII bytes at `p` as characters at `out`; `out` has room for
// 16 (what lies beyond the ASCII bytes is written over later).
#if defined(__SSE2__)
template <class Char>
inline void put16(__m128i v, Char* out) {
    if constexpr (sizeof(Char) == 1) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
    } else if constexpr (sizeof(Char) == 2) {
        __m128i zero = _mm_setzero_si128();
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(v, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi8(v, zero));
    } else {
        __m128i zero = _mm_setzero_si128();
        __m128i low = _mm_unpacklo_epi8(v, zero), high = _mm_unpackhi_epi8(v, zero);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(low, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpackhi_epi16(low, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpacklo_epi16(high, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), _mm_unpackhi_epi16(high, zero));
    }
}
#endif

// The second pass: the characters into `out`, which has room for exactly
// `length` of them.  False at the first sequence that is not well-formed.
template <class Char>
bool fill(const Byte* p, const Byte* end, Char* out, Py_ssize_t length) {
    Char* out_end = out + length;
    while (p < end) {
        if (*p >= 0x80) {
            // A run of other characters (a word of another script).
            do {
                Py_UCS4 c;
                int n = decode_one(p, end, &c);
                if (n == 0 || out == out_end) return false;
                *out++ = Char(c);
                p += n;
            } while (p < end && *p >= 0x80);
            continue;
        }
#if defined(__SSE2__)
        // A run of ASCII, 16 bytes at a time while there is room.
        if (end - p >= 16 && out_end - out >= 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            unsigned high = unsigned(_mm_movemask_epi8(v));
            put16(v, out);
            unsigned ascii = high ? unsigned(__builtin_ctz(high)) : 16;
            p += ascii;
            out += ascii;
            continue;
        }
#endif
        if (out == out_end) return false;
        *out++ = Char(*p++);
    }
    return out == out_end;
}

}  // namespace utf8

// Well-formed UTF-8 of `size` bytes at `data` as the host decodes it: the
// same str, in the same canonical kind (one character of the Latin-1 range
// is the host's shared object for it, as the host's decoder gives).
// Absent when the bytes are not well-formed; failed with the host's
// exception (MemoryError) when the str cannot be made.
inline Maybe decode_utf8(const char* data, Py_ssize_t size) {
    auto* p = reinterpret_cast<const utf8::Byte*>(data);
    utf8::Shape s = utf8::shape(p, size);
    Py_UCS4 widest = utf8::widest(s.top);
    if (widest == 127) {
        // ASCII: a copy (one character: the host's shared one).
        if (size == 1) return Ref::steal(PyUnicode_FromOrdinal(p[0]));
        Ref text = Ref::steal(PyUnicode_New(size, 127));
        if (text && size) std::memcpy(PyUnicode_1BYTE_DATA(text.get()), p, size_t(size));
        return text;
    }
    if (s.length == 1 && widest == 255) {
        Py_UCS4 c;
        if (size == 2 && utf8::decode_one(p, p + 2, &c) == 2) return Ref::steal(PyUnicode_FromOrdinal(int(c)));
        return absent;
    }
    if (s.length <= 0) return absent;
    Ref text = Ref::steal(PyUnicode_New(s.length, widest));
    if (!text) return text;
    bool formed;
    switch (PyUnicode_KIND(text.get())) {
        case PyUnicode_1BYTE_KIND:
            formed = utf8::fill(p, p + size, PyUnicode_1BYTE_DATA(text.get()), s.length);
            break;
        case PyUnicode_2BYTE_KIND:
            formed = utf8::fill(p, p + size, PyUnicode_2BYTE_DATA(text.get()), s.length);
            break;
        default:
            formed = utf8::fill(p, p + size, PyUnicode_4BYTE_DATA(text.get()), s.length);
            break;
    }
    if (!formed) return absent;
    return text;
}

// `data.decode('utf-8', 'backslashreplace')` for `size` bytes at `data`:
// decode_utf8(), or the host's own decoder for bytes that are not
// well-formed.  An empty Ref with the host's exception when that fails.
inline Ref decode_utf8_escaped(const char* data, Py_ssize_t size) {
    Maybe text = decode_utf8(data, size);
    if (text || text.failed()) return text.or_else(nullptr);
    return Ref::steal(PyUnicode_DecodeUTF8(data, size, "backslashreplace"));
}

}  // namespace host
