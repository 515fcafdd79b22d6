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

#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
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
// to the even one.  Below 2^52 adding and taking away 2^52 rounds to an
// integer in the default rounding mode (to nearest, ties to even); from
// 2^52 on every double is whole.
inline double round_half_even(double f) {
    double magnitude = std::fabs(f);
    if (!(magnitude < 0x1p52)) return f;  // whole, infinite or nan
    return std::copysign((magnitude + 0x1p52) - 0x1p52, f);
}

namespace detail {

inline constexpr double exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                 1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Plain decimal text ([sign] digits [. digits] [e [sign] digits], at least
// one mantissa digit) whose value is one IEEE operation on exact values:
// an integer up to 2^53 times or divided by a power of ten up to 10^22.
// The operation rounds correctly, so the result is the correctly rounded
// value of the text (Clinger's fast path).  False: anything else.
template <class C>
bool parse_simple_decimal(const C* p, const C* end, double* out) {
    auto digit = [](C c) { return static_cast<Py_UCS4>(c) - '0' <= 9; };
    bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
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
    if (whole_digits + fraction == 0 || whole_digits + fraction > 19 || n > (uint64_t(1) << 53)) return false;
    int exponent = 0;
    if (p < end) {
        if (*p != 'e' && *p != 'E') return false;
        ++p;
        bool exp_negative = p < end && *p == '-';
        if (p < end && (*p == '+' || *p == '-')) ++p;
        if (p == end) return false;
        for (; p < end; ++p) {
            if (!digit(*p) || exponent > 1000) return false;
            exponent = exponent * 10 + int(static_cast<Py_UCS4>(*p) - '0');
        }
        if (exp_negative) exponent = -exponent;
    }
    Py_ssize_t scale = exponent - fraction;
    double v = double(n);
    if (n != 0) {
        if (scale < -22 || scale > 22) return false;
        v = scale >= 0 ? v * exact_powers_of_ten[scale] : v / exact_powers_of_ten[-scale];
    }
    *out = negative ? -v : v;
    return true;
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
            double magnitude = (std::fabs(y) + 0x1p52) - 0x1p52;  // nearest integer, ties to even
            *out = std::copysign(magnitude, y) / p;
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

namespace detail {

// The shortest decimal digits of x (finite, not zero, positive) by a plain
// search: the fewest places k after the point for which n = x * 10^k,
// rounded to an integer below 2^50, reads back as x (n / 10^k == x, a
// correctly rounded division of exact values, is what reading the decimal
// gives).  While 10^k * ulp(x) <= 1/2 at most one n can read back as x and
// the scaled product's rounding error cannot hide it, so the digits found
// are the shortest and the nearest, as the host's repr chooses them.  A k
// that works stays working for larger k, so the search halves the range
// between a lower bound from x's magnitude and the largest k those limits
// allow.  False when x lies outside that ground (the caller uses to_chars).
inline bool short_digits(double x, char* digits, int* count, int* decpt) {
    auto biased = int(std::bit_cast<uint64_t>(x) >> 52);  // x > 0: no sign bit
    if (biased <= 53) return false;                         // too small for a normal ulp
    double ulp = std::bit_cast<double>(uint64_t(biased - 52) << 52);
    // x < 2^(biased - 1022), so log10(x) < (biased - 1022) * log10(2): at
    // least -that many places are needed below 1.
    auto floor_int = [](double v) {
        int t = int(v);
        return t > v ? t - 1 : t;
    };
    int low = -floor_int((biased - 1022) * 0.30102999566398120);
    low = low < 0 ? 0 : low;
    // x >= 2^(biased - 1023) and ulp = 2^(biased - 1075): both limits hold
    // up to about 10^((1072 - biased) * log10(2)); the estimate is checked.
    constexpr int places = int(sizeof exact_powers_of_ten / sizeof exact_powers_of_ten[0]);
    auto within = [x, ulp](int k) { return exact_powers_of_ten[k] * ulp <= 0.5 && x * exact_powers_of_ten[k] < 0x1p50; };
    int high = floor_int((1072 - biased) * 0.30102999566398120);
    high = high >= places ? places - 1 : high;
    while (high >= low && !within(high)) --high;
    if (high < low) return false;
    auto reads_back = [x](int k, double* n) {
        double p = exact_powers_of_ten[k];
        *n = (x * p + 0x1p52) - 0x1p52;  // the nearest integer (ties to even)
        return *n / p == x;
    };
    double n;
    if (!reads_back(high, &n)) return false;
    while (low < high) {  // high reads back; find the least k that does
        int mid = (low + high) / 2;
        double m;
        if (reads_back(mid, &m)) {
            high = mid;
            n = m;
        } else {
            low = mid + 1;
        }
    }
    auto [stop, ec] = std::to_chars(digits, digits + 20, static_cast<unsigned long long>(n));
    (void)ec;
    int length = int(stop - digits);
    *decpt = length - high;
    while (length > 1 && digits[length - 1] == '0') --length;
    *count = length;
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

}  // namespace detail

// repr(x) written to `out` (room for 32 characters), as the host writes a
// float: the shortest digits that read back as x, in fixed notation from
// 1e-4 up to 1e16 with ".0" on whole values, in exponent notation ("1e-05",
// "1.5e+20") outside; "inf", "-inf", "nan".  Returns the length.
inline int float_repr(double x, char* out) {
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
    if (!detail::short_digits(magnitude, digits, &n, &decpt)) {
        detail::to_chars_digits(magnitude, digits, &n, &decpt);
    }
    if (decpt <= -4 || decpt > 16) {
        int exponent = decpt - 1;
        *o++ = digits[0];
        if (n > 1) {
            *o++ = '.';
            std::memcpy(o, digits + 1, size_t(n - 1));
            o += n - 1;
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
