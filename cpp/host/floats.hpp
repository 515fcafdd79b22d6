// Floating-point numbers as the host reads, rounds and writes them, worked
// out natively without making objects:
// - `narrow_float`: a double held in single precision (nearest value; an
//   infinity beyond the range);
// - `round_half_even`: round(x) to a whole number, ties to the even one;
// - `parse_float_ascii`: the value of plain ASCII number text, when that is
//   certain to be what float() reads (anything else is left to the host);
// - `round_decimal`: round(x, ndigits), correctly rounded like the host's;
// - `float_repr` / `whole_text` / `number_text`: repr() of a float, and the
//   text of a whole number or of an exact int or float object.
// Everything is exact: no -ffast-math, and where a native shortcut could
// differ from the host by one unit it hands the value to the host instead.
#pragma once

#include "host/core.hpp"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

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
// to the even one.
inline double round_half_even(double f) {
    double r = std::round(f);
    if (std::fabs(f - r) == 0.5) r = 2.0 * std::round(f / 2.0);
    return r;
}

// The value of number text made of ASCII digits, signs, points and
// exponents only, parsed natively when that is certain to agree with the
// host's float(): one optional sign, then text that std::from_chars (a
// correctly rounded reader) consumes entirely without leaving the double
// range.  Blanks, underscores, other digits, words (nan, inf), overflow,
// underflow and malformed text are left to the host's parser: false.
template <class C>
bool parse_float_ascii(const C* s, Py_ssize_t n, double* out) {
    constexpr Py_ssize_t room = 64;
    if (n <= 0 || n > room) return false;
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
    static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (!std::isfinite(x) || x == 0.0) {  // nan, infinities and zeros round to themselves
        *out = x;
        return true;
    }
    if (ndigits >= 0 && ndigits < int(sizeof powers / sizeof powers[0])) {
        if (std::fabs(x) >= 0x1p52) {  // a whole number already
            *out = x;
            return true;
        }
        double p = powers[ndigits];
        double y = x * p;  // off the exact product by at most half a unit in the last place
        double tie_distance = std::fabs(std::fabs(y - std::trunc(y)) - 0.5);
        if (std::fabs(y) < 0x1p52 && tie_distance > std::fabs(y) * 0x1p-51) {
            // The exact product rounds to the same integer n; n / 10^ndigits
            // is a correctly rounded division of two exact values, as the
            // host's decimal text read back is.
            *out = std::nearbyint(y) / p;
            return true;
        }
    }
    Ref value = Ref::steal(PyFloat_FromDouble(x));
    Ref digits = integer(ndigits);
    Ref rounded = call_method(value, QSTR("__round__"), digits);
    if (!rounded) return false;
    *out = PyFloat_AsDouble(rounded.get());
    return !(*out == -1.0 && PyErr_Occurred());
}

// repr(x) written to `out` (room for 32 characters), as the host writes a
// float: the shortest digits that read back as x (std::to_chars chooses
// them as the host's dtoa does: shortest, then nearest), in fixed notation
// from 1e-4 up to 1e16 with ".0" on whole values, in exponent notation
// ("1e-05", "1.5e+20") outside; "inf", "-inf", "nan".  Returns the length.
inline int float_repr(double x, char* out) {
    if (std::isnan(x)) {
        std::memcpy(out, "nan", 3);
        return 3;
    }
    if (std::isinf(x)) {
        std::memcpy(out, x < 0 ? "-inf" : "inf", x < 0 ? 4 : 3);
        return x < 0 ? 4 : 3;
    }
    char sci[40];
    auto [stop, ec] = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
    (void)ec;  // 40 characters hold every double
    // sci is [-]d[.ddd]e(+|-)dd[d]: the digits and the decimal exponent.
    const char* p = sci;
    char* o = out;
    if (*p == '-') *o++ = *p++;
    char digits[20];
    int n = 0;
    for (; *p != 'e'; ++p) {
        if (*p != '.') digits[n++] = *p;
    }
    ++p;
    bool exp_negative = *p == '-';
    int exponent = 0;
    for (++p; p < stop; ++p) exponent = exponent * 10 + (*p - '0');
    if (exp_negative) exponent = -exponent;
    int decpt = exponent + 1;  // digits[0] stands at this place before the point
    if (decpt <= -4 || decpt > 16) {
        *o++ = digits[0];
        if (n > 1) {
            *o++ = '.';
            std::memcpy(o, digits + 1, size_t(n - 1));
            o += n - 1;
        }
        *o++ = 'e';
        *o++ = exponent < 0 ? '-' : '+';
        int magnitude = exponent < 0 ? -exponent : exponent;
        if (magnitude >= 100) *o++ = char('0' + magnitude / 100);
        *o++ = char('0' + magnitude / 10 % 10);
        *o++ = char('0' + magnitude % 10);
    } else if (decpt <= 0) {
        *o++ = '0';
        *o++ = '.';
        for (int i = 0; i < -decpt; ++i) *o++ = '0';
        std::memcpy(o, digits, size_t(n));
        o += n;
    } else if (decpt < n) {
        std::memcpy(o, digits, size_t(decpt));
        o += decpt;
        *o++ = '.';
        std::memcpy(o, digits + decpt, size_t(n - decpt));
        o += n - decpt;
    } else {
        std::memcpy(o, digits, size_t(n));
        o += n;
        for (int i = n; i < decpt; ++i) *o++ = '0';
        *o++ = '.';
        *o++ = '0';
    }
    return int(o - out);
}

// The decimal text of the whole number `whole` written to `out` (room for
// 24 characters), as str() of the int the host makes from it; 0 when it
// lies beyond the 64-bit range (the caller asks the host).
inline int whole_text(double whole, char* out) {
    if (!(std::fabs(whole) < 0x1p63)) return 0;
    auto [stop, ec] = std::to_chars(out, out + 24, static_cast<long long>(whole));
    (void)ec;
    return int(stop - out);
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
