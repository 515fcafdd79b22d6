// Floating-point numbers as the host reads, rounds and writes them, worked
// out natively without making objects:
// - `narrow_float`: a double held in single precision (nearest value; an
//   infinity beyond the range);
// - `round_half_even`: round(x) to a whole number, ties to the even one;
// - `parse_float_ascii`: the value of plain ASCII number text, when that is
//   certain to be what float() reads (anything else is left to the host);
// - `round_decimal`: round(x, ndigits), correctly rounded like the host's;
// - `float_repr` / `round_repr` / `number_text`: repr() of a float and of
//   round(x, ndigits), and str() of an exact int or float object.
// Everything is exact: no -ffast-math, and where a native shortcut could
// differ from the host by one unit it hands the value to the host instead.
#pragma once

#include "host/core.hpp"

#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

namespace host {

// A double narrowed to single precision, rounding to the nearest value.
// Beyond the single-precision range the cast itself is not defined, so the
// rounding is spelled out: FLT_MAX up to the halfway point towards 2^128,
// an infinity of the value's sign from there on.
inline float narrow_float(double d) {
    if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
    double magnitude = std::fabs(d);
    if (magnitude <= FLT_MAX) return static_cast<float>(d);
    constexpr double halfway = 0x1.ffffffp127;  // FLT_MAX + half a unit in the last place
    float r = magnitude < halfway ? FLT_MAX : std::numeric_limits<float>::infinity();
    return std::signbit(d) ? -r : r;
}

// round(f) as the host computes it for a float: the nearest integer, ties
// to the even one.  Below 2^52 adding and taking away 2^52 rounds to an
// integer in the default rounding mode (to nearest, ties to even); from
// 2^52 on every double is whole.
inline double round_half_even(double f) {
    double magnitude = std::fabs(f);
    if (!(magnitude < 0x1p52)) return f;  // whole, infinite or nan
    return std::copysign((magnitude + 0x1p52) - 0x1p52, f);
}

namespace detail {

// The whole number nearest to a (0 <= a < 2^52), and how far a lies from
// the halfway point between two whole numbers (0 on it, 0.5 on a whole
// number); both exact near the halfway point.
inline double nearest_whole(double a, double* tie_distance) {
    double n = (a + 0x1p52) - 0x1p52;
    *tie_distance = 0.5 - std::fabs(a - n);
    return n;
}

inline constexpr double exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                 1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// |x| * 10^ndigits (0 <= ndigits <= 22) rounded to the nearest whole number
// *n, when the product lies below `limit` (at most 2^52) and far enough
// from a rounding tie that the exact product, which the multiplication
// missed by at most half a unit in the last place, rounds to the same n.
// False when it does not.
inline bool scaled_whole(double x, int ndigits, double limit, double* n) {
    double y = std::fabs(x) * exact_powers_of_ten[ndigits];
    if (!(y < limit)) return false;
    double tie_distance;
    *n = nearest_whole(y, &tie_distance);
    return tie_distance > y * 0x1p-51;
}

// The plain decimal text at the start of [p, end) ([sign] digits [. digits]
// [e [sign] digits], at least one mantissa digit) when its value is one
// IEEE operation on exact values: an integer up to 2^53 times or divided by
// a power of ten up to 10^22.  The operation rounds correctly, so the result
// is the correctly rounded value of the text (Clinger's fast path).  Returns
// where the text stops; null when it is anything else.  *places, when
// asked for, is the text's number of decimal places (the digits after the
// point less the exponent; below 1 for a whole number).
template <class C>
const C* read_simple_decimal(const C* p, const C* end, double* out, Py_ssize_t* places = nullptr) {
    auto digit = [](C c) { return static_cast<Py_UCS4>(c) - '0' <= 9; };
    bool negative = p < end && *p == '-';
    if (p < end && (*p == '+' || *p == '-')) ++p;
    const C* first = p;
    uint64_t n = 0;
    while (p < end && digit(*p)) n = n * 10 + (static_cast<Py_UCS4>(*p++) - '0');
    Py_ssize_t whole_digits = p - first;
    Py_ssize_t fraction = 0;
    if (p < end && *p == '.') {
        const C* point = ++p;
        while (p < end && digit(*p)) n = n * 10 + (static_cast<Py_UCS4>(*p++) - '0');
        fraction = p - point;
    }
    // At most 19 digits, so n did not wrap; and n exact as a double.
    if (whole_digits + fraction == 0 || whole_digits + fraction > 19 || n > (uint64_t(1) << 53)) return nullptr;
    int exponent = 0;
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        bool exp_negative = p < end && *p == '-';
        if (p < end && (*p == '+' || *p == '-')) ++p;
        if (p == end || !digit(*p)) return nullptr;
        for (; p < end && digit(*p); ++p) {
            if (exponent > 1000) return nullptr;
            exponent = exponent * 10 + int(static_cast<Py_UCS4>(*p) - '0');
        }
        if (exp_negative) exponent = -exponent;
    }
    Py_ssize_t scale = exponent - fraction;
    double v = double(n);
    if (n != 0) {
        if (scale < -22 || scale > 22) return nullptr;
        v = scale >= 0 ? v * exact_powers_of_ten[scale] : v / exact_powers_of_ten[-scale];
    }
    *out = negative ? -v : v;
    if (places) *places = -scale;
    return p;
}

// The same for all of [p, end).
template <class C>
bool parse_simple_decimal(const C* p, const C* end, double* out) {
    return read_simple_decimal(p, end, out) == end;
}

}  // namespace detail

// The value of number text made of ASCII digits, signs, points and
// exponents only, parsed natively when that is certain to agree with the
// host's float(): plain decimals by one exact operation, other text when
// std::from_chars (a correctly rounded reader) consumes it entirely, after
// one optional sign, without leaving the double range.  Blanks,
// underscores, other digits, words (nan, inf), overflow, underflow and
// malformed text are left to the host's parser: false.
template <class C>
bool parse_float_ascii(const C* s, Py_ssize_t n, double* out) {
    constexpr Py_ssize_t room = 64;
    if (n <= 0 || n > room) return false;
    if (detail::parse_simple_decimal(s, s + n, out)) return true;
    char text[room];
    for (Py_ssize_t i = 0; i < n; ++i) {
        auto c = static_cast<Py_UCS4>(s[i]);
        if (!((c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E')) return false;
        text[i] = static_cast<char>(c);
    }
    const char* p = text;
    const char* end = text + n;
    bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    if (p == end || !((*p >= '0' && *p <= '9') || *p == '.')) return false;  // from_chars takes no sign of its own
    double v;
    auto [stop, ec] = std::from_chars(p, end, v, std::chars_format::general);
    if (ec != std::errc() || stop != end) return false;
    *out = negative ? -v : v;
    return true;
}

// round(x, ndigits) for a float x, as the host computes it: the double
// nearest to x correctly rounded to `ndigits` decimal places (ties to even
// on the exact binary value).  The native path scales by an exact power of
// ten; when the scaled value lies too near a rounding tie for the scaling
// error to be ruled out, the host rounds instead.  False with an exception.
inline bool round_decimal(double x, int ndigits, double* out) {
    const auto& powers = detail::exact_powers_of_ten;
    // nan, infinities and zeros round to themselves, and so do whole
    // numbers to places after the point.
    if (!std::isfinite(x) || x == 0.0 || (ndigits >= 0 && round_half_even(x) == x)) {
        *out = x;
        return true;
    }
    double n;
    if (ndigits >= 0 && ndigits < int(sizeof powers / sizeof powers[0]) &&
        detail::scaled_whole(x, ndigits, 0x1p52, &n)) {
        // n / 10^ndigits is a correctly rounded division of two exact
        // values, as the host's decimal text read back is.
        *out = std::copysign(n, x) / powers[ndigits];
        return true;
    }
    Ref value = Ref::steal(PyFloat_FromDouble(x));
    Ref digits = integer(ndigits);
    Ref rounded = call_method(value, QSTR("__round__"), digits);
    if (!rounded) return false;
    *out = PyFloat_AsDouble(rounded.get());
    return !(*out == -1.0 && PyErr_Occurred());
}

namespace detail {

// floor(v) as an int, for |v| well inside the int range.
inline int floor_int(double v) {
    int t = int(v);
    return t > v ? t - 1 : t;
}

// The digits of `n` (below 10^19) without trailing zeros, and the place of
// the decimal point when n stands for n / 10^places.
inline void integer_digits(uint64_t n, int places, char* digits, int* count, int* decpt) {
    auto [stop, ec] = std::to_chars(digits, digits + 20, static_cast<unsigned long long>(n));
    (void)ec;
    int length = int(stop - digits);
    int kept = length;
    while (kept > 1 && digits[kept - 1] == '0') --kept;
    *count = kept;
    *decpt = length - places;
}

// The shortest decimal digits of x (finite, positive) when it has a decimal
// form of at most 15 significant digits.  Distinct decimals of at most 15
// digits read as distinct doubles (DBL_DIG), so if x rounded to 15 digits,
// n / 10^k, reads back as x, then n without its trailing zeros gives the
// shortest digits there are, which the host's repr writes.  n is x * 10^k
// rounded: below 10^15 the product is off by less than 1/4, and a 15-digit
// form that reads back lies within 1/8 of the exact product, so the nearest
// integer is it.  n / 10^k == x is a correctly rounded division of exact
// values, as reading the decimal is.  False for x that needs 16 or 17
// digits, or lies beyond the exact powers of ten (the caller uses to_chars).
inline bool short_digits(double x, char* digits, int* count, int* decpt) {
    auto biased = int(std::bit_cast<uint64_t>(x) >> 52);      // x > 0: no sign bit
    int k = 14 - floor_int((biased - 1023) * 0.30102999566398120);  // 10^14 <= x * 10^k < 10^16
    if (k < 0 || k > 22) return false;
    double y = x * exact_powers_of_ten[k];
    if (y >= 1e15) {
        if (k == 0) return false;
        y = x * exact_powers_of_ten[--k];
    }
    double n = (y + 0x1p52) - 0x1p52;  // the nearest integer (ties to even)
    if (n / exact_powers_of_ten[k] != x) return false;
    integer_digits(static_cast<uint64_t>(n), k, digits, count, decpt);
    return true;
}

// The shortest digits from std::to_chars, which chooses them as the host's
// dtoa does (shortest, then nearest): its scientific text read apart.
inline void to_chars_digits(double x, char* digits, int* count, int* decpt) {
    char sci[40];
    auto [stop, ec] = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
    (void)ec;  // 40 characters hold every double
    const char* p = sci;
    int n = 0;
    for (; *p != 'e'; ++p) {
        if (*p != '.') digits[n++] = *p;
    }
    ++p;
    bool negative = *p == '-';
    int exponent = 0;
    for (++p; p < stop; ++p) exponent = exponent * 10 + (*p - '0');
    *count = n;
    *decpt = (negative ? -exponent : exponent) + 1;
}

// n digits (at most 17) copied in place.
inline char* put_digits(char* o, const char* digits, int n) {
    for (int i = 0; i < n; ++i) o[i] = digits[i];
    return o + n;
}

// repr's layout of a float given its shortest digits: fixed notation from
// 1e-4 up to 1e16 with ".0" on whole values, exponent notation ("1e-05",
// "1.5e+20") outside.  Returns the end of the text.
inline char* layout_repr(char* o, const char* digits, int n, int decpt) {
    if (decpt <= -4 || decpt > 16) {
        int exponent = decpt - 1;
        *o++ = digits[0];
        if (n > 1) {
            *o++ = '.';
            o = put_digits(o, digits + 1, n - 1);
        }
        *o++ = 'e';
        *o++ = exponent < 0 ? '-' : '+';
        int e = exponent < 0 ? -exponent : exponent;
        if (e >= 100) *o++ = char('0' + e / 100);
        *o++ = char('0' + e / 10 % 10);
        *o++ = char('0' + e % 10);
    } else if (decpt <= 0) {
        *o++ = '0';
        *o++ = '.';
        for (int i = 0; i < -decpt; ++i) *o++ = '0';
        o = put_digits(o, digits, n);
    } else if (decpt < n) {
        o = put_digits(o, digits, decpt);
        *o++ = '.';
        o = put_digits(o, digits + decpt, n - decpt);
    } else {
        o = put_digits(o, digits, n);
        for (int i = n; i < decpt; ++i) *o++ = '0';
        *o++ = '.';
        *o++ = '0';
    }
    return o;
}

// The same as short_digits for x close to n / 10^places, an n below 10^15
// (x read from decimal text with `places` places, for one): false when it
// is not.
inline bool decimal_digits(double x, int places, char* digits, int* count, int* decpt) {
    if (places < 1 || places > 22) return false;
    double y = x * exact_powers_of_ten[places];
    if (!(y < 1e15)) return false;
    double n = (y + 0x1p52) - 0x1p52;
    if (n == 0.0 || n / exact_powers_of_ten[places] != x) return false;
    integer_digits(static_cast<uint64_t>(n), places, digits, count, decpt);
    return true;
}

}  // namespace detail

// repr(x) written to `out` (room for 32 characters), as the host writes a
// float: the shortest digits that read back as x, laid out as above; "inf",
// "-inf", "nan".  Returns the length.  `places` may tell the number of
// decimal places of a text x was read from, which shortens the work when
// it is right (and changes nothing when it is not).
inline int float_repr(double x, char* out, int places = 0) {
    if (std::isnan(x)) {
        std::memcpy(out, "nan", 3);
        return 3;
    }
    char* o = out;
    if (std::signbit(x)) *o++ = '-';
    double magnitude = std::fabs(x);
    if (std::isinf(x)) {
        std::memcpy(o, "inf", 3);
        return int(o - out) + 3;
    }
    if (magnitude < 1e16 && (magnitude + 0x1p52) - 0x1p52 == magnitude) {  // whole: its digits and ".0"
        auto [stop, ec] = std::to_chars(o, o + 20, static_cast<unsigned long long>(magnitude));
        (void)ec;
        stop[0] = '.';
        stop[1] = '0';
        return int(stop + 2 - out);
    }
    char digits[24];
    int n, decpt;
    if (!detail::decimal_digits(magnitude, places, digits, &n, &decpt) &&
        !detail::short_digits(magnitude, digits, &n, &decpt))
        detail::to_chars_digits(magnitude, digits, &n, &decpt);
    return int(detail::layout_repr(o, digits, n, decpt) - out);
}

// repr(round(x, ndigits)) written to `out` (room for 32 characters), and
// the rounded value in *rounded: on round_decimal's native path the rounded
// integer n (below 10^15) is at hand, and n / 10^ndigits has at most 15
// digits, so its shortest form is n's digits (see short_digits).  -1
// with an exception.
inline int round_repr(double x, int ndigits, char* out, double* rounded) {
    if (ndigits >= 0 && std::isfinite(x) && round_half_even(x) == x) {  // whole: unchanged
        *rounded = x;
        return float_repr(x, out);
    }
    double n;
    if (std::isfinite(x) && x != 0.0 && ndigits >= 0 && ndigits <= 15 && std::fabs(x) < 0x1p52 &&
        detail::scaled_whole(x, ndigits, 1e15, &n)) {
        *rounded = std::copysign(n, x) / detail::exact_powers_of_ten[ndigits];
        char* o = out;
        if (std::signbit(*rounded)) *o++ = '-';
        if (n == 0.0) {
            std::memcpy(o, "0.0", 3);
            return int(o - out) + 3;
        }
        char digits[24];
        int count, decpt;
        detail::integer_digits(static_cast<uint64_t>(n), ndigits, digits, &count, &decpt);
        return int(detail::layout_repr(o, digits, count, decpt) - out);
    }
    if (!round_decimal(x, ndigits, rounded)) return -1;
    return float_repr(*rounded, out);
}

// str(v) of an exact float or exact int object, written to `out` (room for
// 32 characters); 0 for any other object or a very large int (the caller
// asks the host).
inline int number_text(PyObject* v, char* out) {
    if (PyFloat_CheckExact(v)) return float_repr(PyFloat_AS_DOUBLE(v), out);
    if (!PyLong_CheckExact(v)) return 0;
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow) return 0;
    auto [stop, ec] = std::to_chars(out, out + 24, n);
    (void)ec;
    return int(stop - out);
}

}  // namespace host
