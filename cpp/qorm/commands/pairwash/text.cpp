// The text steps on UTF-8 bytes (see text.hpp).
#include "qorm/commands/pairwash/text.hpp"

#include <climits>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qorm::pairwash::text {

namespace {

// The host's ASCII whitespace for text: \t \n \v \f \r, \x1c-\x1f, blank.
constexpr bool text_space_table[128] = {
    false, false, false, false, false, false, false, false, false, true,  true,  true,  true,  true,  false, false,
    false, false, false, false, false, false, false, false, false, false, false, false, true,  true,  true,  true,
    true,  false, false, false, false, false, false, false, false, false, false, false, false, false, false, false,
};

// The character at p: its length in bytes with its code point in *cp, or
// 0 for a sequence that is invalid or cut short.
__attribute__((always_inline)) inline int decode(const unsigned char* p, const unsigned char* end, Py_UCS4* cp) {
    if (p[0] < 0x80) {
        *cp = p[0];
        return 1;
    }
    return host::utf8::decode_one(p, end, cp);
}

// Whether the code point `cp` (not ASCII) that starts with the byte
// `lead` is whitespace.  Only C2, E1, E2 and E3 lead to the host's
// whitespace beyond ASCII (checked against the host's first plane at
// import; the host has none beyond it).
bool wide_spaces_as_host = false;
inline bool wide_space(unsigned char lead, Py_UCS4 cp) {
    if (!wide_spaces_as_host) return Py_UNICODE_ISSPACE(cp);
    switch (lead) {
        case 0xC2: return cp == 0x85 || cp == 0xA0;
        case 0xE1: return cp == 0x1680;
        case 0xE2: return (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F;
        case 0xE3: return cp == 0x3000;
        default: return false;
    }
}

inline bool is_byte_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\x0b' || c == '\x0c';
}

inline const unsigned char* bytes_of(Bytes s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Whether the code point at p is whitespace; *len gets its length.  Only
// for valid UTF-8.
inline bool space_at(const unsigned char* p, const unsigned char* end, int* len) {
    if (*p < 0x80) {
        *len = 1;
        return text_space_table[*p];
    }
    Py_UCS4 cp = 0;
    int n = decode(p, end, &cp);
    *len = n ? n : 1;
    return n && wide_space(*p, cp);
}

// Whether the valid UTF-8 `s` ends in whitespace; *len gets the length of
// its last code point.
inline bool space_before(const unsigned char* begin, const unsigned char* end, int* len) {
    const unsigned char* p = end - 1;
    if (*p < 0x80) {
        *len = 1;
        return text_space_table[*p];
    }
    while (p > begin && host::utf8::continuation(*p) && end - p < 4) --p;
    return space_at(p, end, len) && p + *len == end;
}

// The number of bits set in each byte value.
constexpr struct BitCount {
    unsigned char n[256];
    constexpr BitCount() : n() {
        for (int i = 0; i < 256; ++i) n[i] = (i & 1) + n[i / 2];
    }
    constexpr int operator[](unsigned i) const { return n[i]; }
} bit_count;

// 0x80 in each byte of the ASCII word `v` that is text whitespace:
// \t \n \v \f \r (0x09-0x0d) and 0x1c-0x20.  Byte by byte, `ge(c)` marks
// the bytes >= c; no borrow crosses bytes because each is below 0x80.
inline uint64_t space_bytes(uint64_t v) {
    constexpr uint64_t high = 0x8080808080808080ull, ones = 0x0101010101010101ull;
    auto ge = [&](uint64_t c) { return ((v | high) - c * ones) & high; };
    return (ge(0x09) & ~ge(0x0e)) | (ge(0x1c) & ~ge(0x21));
}

#if defined(__SSE2__)
inline __m128i load16(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i splat(int c) { return _mm_set1_epi8(static_cast<char>(c)); }

// 0xFF in each byte of `x` that is ASCII text whitespace (as space_bytes).
inline __m128i ascii_spaces(__m128i x) {
    return _mm_or_si128(_mm_and_si128(_mm_cmpgt_epi8(x, splat(0x08)), _mm_cmplt_epi8(x, splat(0x0e))),
                        _mm_and_si128(_mm_cmpgt_epi8(x, splat(0x1b)), _mm_cmplt_epi8(x, splat(0x21))));
}
#endif

}  // namespace

void check_whitespace() {
    bool same = true;
    // The host has no whitespace beyond the first plane.
    for (Py_UCS4 cp = 0x80; cp <= 0xFFFF && same; ++cp) {
        unsigned char lead = cp < 0x800 ? 0xC0 | (cp >> 6) : 0xE0 | (cp >> 12);
        wide_spaces_as_host = true;
        same = wide_space(lead, cp) == bool(Py_UNICODE_ISSPACE(cp));
    }
    wide_spaces_as_host = same;
}

namespace {

// One character at p: its word start counted, and p moved past it.  False
// when no valid sequence starts there.
inline bool scan_char(const unsigned char*& p, const unsigned char* end, bool& after_space, int64_t& count) {
    bool space;
    if (*p < 0x80) {
        space = text_space_table[*p];
        ++p;
    } else {
        Py_UCS4 cp = 0;
        int n = decode(p, end, &cp);
        if (!n) return false;
        space = wide_space(*p, cp);
        p += n;
    }
    count += !space && after_space;
    after_space = space;
    return true;
}

#if defined(__SSE2__)
// Sixteen bytes at once, as masks of one bit per byte.  A sequence may
// cross into the next sixteen bytes: `need` and `space` carry its
// continuation bytes over.  The two bytes after the sixteen are read too.
struct Block {
    unsigned need = 0;   // continuation bytes the next block must start with
    unsigned space = 0;  // whitespace bytes of a sequence the next block finishes
    bool after_space = true;
    int64_t count = 0;
    // What the last block saw, to step back to the start of a sequence
    // that crosses its end.
    unsigned last_cont = 0, last_starts = 0, last_space = 0;
    bool last_after_space = true;

    // False, taking nothing, when the bytes need a look one character at a
    // time: a lead that may start an overlong form, a surrogate or a
    // sequence of four bytes (C0, C1, E0, ED and above), a malformed
    // sequence, or whitespace of the host that is not known natively.
    bool take(const unsigned char* p) {
        auto bits = [](__m128i m) { return unsigned(_mm_movemask_epi8(m)); };
        auto eq = [&](__m128i v, int c) { return _mm_cmpeq_epi8(v, splat(c)); };
        auto has = [&](__m128i v, int mask, int value) { return eq(_mm_and_si128(v, splat(mask)), value); };
        auto ge = [&](__m128i v, int c) { return _mm_cmpeq_epi8(_mm_max_epu8(v, splat(c)), v); };  // unsigned
        auto le = [&](__m128i v, int c) { return _mm_cmpeq_epi8(_mm_min_epu8(v, splat(c)), v); };
        auto both = [](__m128i a, __m128i b) { return _mm_and_si128(a, b); };
        auto either = [](__m128i a, __m128i b) { return _mm_or_si128(a, b); };

        __m128i v0 = load16(p);
        unsigned wide = bits(v0);
        unsigned spaces = bits(ascii_spaces(v0));
        unsigned cont = 0;
        if (wide | need) {
            if (!wide_spaces_as_host) return false;
            cont = bits(has(v0, 0xC0, 0x80));
            unsigned lead2 = bits(has(v0, 0xE0, 0xC0));
            unsigned lead3 = bits(has(v0, 0xF0, 0xE0));
            unsigned rare = bits(either(either(has(v0, 0xFE, 0xC0), eq(v0, 0xE0)), ge(v0, 0xED)));
            unsigned needed = (lead2 << 1) | (lead3 << 1) | (lead3 << 2) | need;
            if (rare || (needed & 0xFFFFu) != cont) return false;
            // The host's whitespace beyond ASCII: U+0085, U+00A0, U+1680,
            // U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000,
            // whose leads are C2, E1, E2 and E3.
            unsigned wide_spaces = space;
            if (bits(either(has(v0, 0xFC, 0xE0), eq(v0, 0xC2)))) {
                __m128i v1 = load16(p + 1), v2 = load16(p + 2);
                __m128i e2_80 =
                    both(eq(v1, 0x80), either(le(v2, 0x8A), either(either(eq(v2, 0xA8), eq(v2, 0xA9)), eq(v2, 0xAF))));
                unsigned leads = bits(either(
                    either(both(eq(v0, 0xC2), either(eq(v1, 0x85), eq(v1, 0xA0))),
                           both(eq(v0, 0xE1), both(eq(v1, 0x9A), eq(v2, 0x80)))),
                    either(both(eq(v0, 0xE2), either(e2_80, both(eq(v1, 0x81), eq(v2, 0x9F)))),
                           both(eq(v0, 0xE3), both(eq(v1, 0x80), eq(v2, 0x80))))));
                wide_spaces |= leads | (leads << 1) | ((leads & lead3) << 2);
            }
            spaces |= wide_spaces & 0xFFFFu;
            need = needed >> 16;
            space = wide_spaces >> 16;
        }
        // A word starts at each byte that is no blank and follows a blank
        // (a continuation byte follows its lead, which is no blank either).
        unsigned starts = ~spaces & 0xFFFFu & ((spaces << 1) | unsigned(after_space));
        last_cont = cont;
        last_starts = starts;
        last_space = spaces;
        last_after_space = after_space;
        count += bit_count[starts & 0xff] + bit_count[starts >> 8];
        after_space = (spaces >> 15) & 1;
        return true;
    }

    // Back from p, the end of the last block, to the start of the sequence
    // that crosses it, taking back what the block counted from there.
    const unsigned char* step_back(const unsigned char* p) {
        if (!need) return p;
        int lead = 31 - __builtin_clz(~last_cont & 0xFFFFu);
        count -= (last_starts >> lead) & 1;
        after_space = lead ? (last_space >> (lead - 1)) & 1 : last_after_space;
        need = space = 0;
        return p - 16 + lead;
    }
};
#endif

}  // namespace

int scan_utf8(Bytes s, int64_t* words, host::SignalCheck& signals) {
    const unsigned char* p = bytes_of(s);
    const unsigned char* end = p + s.size();
    const unsigned char* slice = p + signal_slice;
#if defined(__SSE2__)
    Block block;
    while (end - p >= 18) {
        if (p >= slice) {
            if (!signals.tick(signal_slice)) return -1;
            slice = p + signal_slice;
        }
        if (block.take(p)) {
            p += 16;
            continue;
        }
        // These sixteen bytes one character at a time, from the start of
        // the character that holds their first byte.
        const unsigned char* stop = p + 16;
        p = block.step_back(p);
        while (p < stop) {
            if (!scan_char(p, end, block.after_space, block.count)) return 0;
        }
    }
    p = block.step_back(p);
    bool after_space = block.after_space;
    int64_t count = block.count;
#else
    bool after_space = true;
    int64_t count = 0;
    // Eight ASCII bytes at once: a word starts at each non-blank byte that
    // follows a blank.
    while (end - p >= 8) {
        if (p >= slice) {
            if (!signals.tick(signal_slice)) return -1;
            slice = p + signal_slice;
        }
        constexpr uint64_t high = 0x8080808080808080ull, ones = 0x0101010101010101ull;
        uint64_t v;
        std::memcpy(&v, p, 8);
        if (v & high) {
            if (!scan_char(p, end, after_space, count)) return 0;
            continue;
        }
        uint64_t space = space_bytes(v);
        uint64_t starts = ~space & high & ((space << 8) | (after_space ? 0x80u : 0u));
        count += int64_t(((starts >> 7) * ones) >> 56);
        after_space = (space >> 63) != 0;
        p += 8;
    }
#endif
    while (p < end) {
        if (!scan_char(p, end, after_space, count)) return 0;
    }
    *words = count;
    return 1;
}

#if defined(__SSE2__)
namespace {

// Sixty-four bytes as masks of one bit per byte (bit i for byte i).
struct Chunk {
    __m128i v[4];
    explicit Chunk(const unsigned char* p)
        : v{load16(p), load16(p + 16), load16(p + 32), load16(p + 48)} {}
    template <class Test>
    __attribute__((always_inline)) uint64_t mask(Test test) const {
        auto bits = [&](int i) { return uint64_t(unsigned(_mm_movemask_epi8(test(v[i])))) << (16 * i); };
        return bits(0) | bits(1) | bits(2) | bits(3);
    }
    uint64_t eq(int c) const {
        return mask([&](__m128i x) { return _mm_cmpeq_epi8(x, splat(c)); });
    }
    uint64_t has(int bits, int value) const {
        return mask([&](__m128i x) { return _mm_cmpeq_epi8(_mm_and_si128(x, splat(bits)), splat(value)); });
    }
    uint64_t between(int lo, int hi) const {  // unsigned lo <= byte <= hi
        return mask([&](__m128i x) {
            return _mm_and_si128(_mm_cmpeq_epi8(_mm_max_epu8(x, splat(lo)), x), _mm_cmpeq_epi8(_mm_min_epu8(x, splat(hi)), x));
        });
    }
    uint64_t wide() const {
        return mask([](__m128i x) { return x; });
    }
    uint64_t ascii_space() const {
        return mask([](__m128i x) { return ascii_spaces(x); });
    }
};

}  // namespace
#endif

// The scan goes by sixty-four bytes at once, one word of the bit map, where
// it can.  A sequence may cross into the next sixty-four bytes: `need`
// (its continuation bytes) and `space` (whether they are whitespace) carry
// over.  Sixty-four bytes with a lead that may start an overlong form, a
// surrogate or a sequence of four bytes (C0, C1, E0, ED and above), or
// malformed, are looked at one character at a time.
bool LineScan::scan(const char* data, size_t from, size_t to, host::SignalCheck& signals) {
    size_t words_needed = (to >> 6) + 2;
    if (starts_.size() < words_needed && !starts_.resize(words_needed)) return false;
    std::memset(static_cast<void*>(starts_.data() + (from >> 6)), 0, ((to >> 6) + 2 - (from >> 6)) * sizeof(uint64_t));
    errors_.clear();
    next_error_ = 0;
    const unsigned char* base = reinterpret_cast<const unsigned char*>(data);
    const unsigned char* p = base + from;
    const unsigned char* end = base + to;
    bool after_space = true;
    // One character; a byte that starts no valid sequence is noted and
    // passed over (its line is never counted).
    auto one = [&]() {
        bool space;
        if (*p < 0x80) {
            space = text_space_table[*p];
            if (!space && after_space) mark(size_t(p - base));
            ++p;
        } else {
            Py_UCS4 cp = 0;
            int n = decode(p, end, &cp);
            if (!n) {
                if (!errors_.push(size_t(p - base))) return false;
                ++p;
                after_space = false;
                return true;
            }
            space = wide_space(*p, cp);
            if (!space && after_space) mark(size_t(p - base));
            p += n;
        }
        after_space = space;
        return true;
    };
#if defined(__SSE2__)
    size_t at = (from + 63) & ~size_t(63);
    while (size_t(p - base) < at && p < end) {
        if (!one()) return false;
    }
    // What the characters before `at` leave to the chunk that starts there.
    auto carry_in = [&](uint64_t* need, uint64_t* space) {
        size_t over = size_t(p - base) > at ? size_t(p - base) - at : 0;
        *need = (uint64_t(1) << over) - 1;
        *space = after_space ? *need : 0;
    };
    uint64_t need = 0, space = 0;
    carry_in(&need, &space);
    uint64_t last_cont = 0, last_spaces = 0;
    bool last_after = after_space;
    // Back to the start of a sequence that the last sixty-four bytes, taken
    // at once, left unfinished, taking back what they marked from there
    // (after characters taken one at a time, p is already past it).
    auto step_back = [&]() {
        if (!need || size_t(p - base) != at) return;
        int lead = 63 - __builtin_clzll(~last_cont);
        size_t lead_at = at - 64 + size_t(lead);
        starts_[lead_at >> 6] &= ~(uint64_t(1) << (lead_at & 63));
        after_space = lead ? (last_spaces >> (lead - 1)) & 1 : last_after;
        p = base + lead_at;
    };
    while (at + 64 <= to && wide_spaces_as_host) {
        if ((at & (signal_slice - 1)) == 0 && !signals.tick(signal_slice)) return false;
        const unsigned char* q = base + at;
        Chunk chunk(q);
        uint64_t wide = chunk.wide();
        uint64_t spaces = chunk.ascii_space() | space;
        uint64_t cont = 0;
        bool plain = true;
        uint64_t next_need = 0, next_space = 0;
        if (wide | need) {
            cont = chunk.has(0xC0, 0x80);
            uint64_t lead2 = chunk.has(0xE0, 0xC0), lead3 = chunk.has(0xF0, 0xE0);
            uint64_t rare = chunk.has(0xFE, 0xC0) | chunk.eq(0xE0) | chunk.between(0xED, 0xFF);
            uint64_t needed = (lead2 << 1) | (lead3 << 1) | (lead3 << 2) | need;
            plain = !rare && needed == cont;
            if (plain) {
                next_need = (lead2 >> 63) | (lead3 >> 63) | (lead3 >> 62);
                // The host's whitespace beyond ASCII: U+0085, U+00A0,
                // U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and
                // U+3000, whose leads are C2, E1, E2 and E3: each such lead
                // is looked at with the bytes that follow it.
                uint64_t leads = 0;
                for (uint64_t maybe = (chunk.eq(0xC2) | chunk.has(0xFC, 0xE0)) & (lead2 | lead3); maybe;
                     maybe &= maybe - 1) {
                    int i = __builtin_ctzll(maybe);
                    unsigned char b0 = q[i], b1 = q[i + 1], b2 = q[i + 2];
                    bool blank = b0 == 0xC2   ? b1 == 0x85 || b1 == 0xA0
                                 : b0 == 0xE1 ? b1 == 0x9A && b2 == 0x80
                                 : b0 == 0xE2 ? (b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) ||
                                                    (b1 == 0x81 && b2 == 0x9F)
                                 : b0 == 0xE3 && b1 == 0x80 && b2 == 0x80;
                    leads |= uint64_t(blank) << i;
                }
                spaces |= leads | (leads << 1) | ((leads & lead3) << 2);
                next_space = (leads >> 63) | ((leads & lead3) >> 62);
            }
        }
        if (plain) {
            // A word starts at each byte that is no blank and follows a
            // blank (a continuation byte follows its lead, no blank either).
            starts_[at >> 6] = ~spaces & ~cont & ((spaces << 1) | uint64_t(after_space));
            last_cont = cont;
            last_spaces = spaces;
            last_after = after_space;
            after_space = (spaces >> 63) != 0;
            need = next_need;
            space = next_space;
            at += 64;
            p = base + at;
            continue;
        }
        // One character at a time, from the start of the character that
        // holds the first of these bytes.
        step_back();
        at += 64;
        while (size_t(p - base) < at) {
            if (!one()) return false;
        }
        carry_in(&need, &space);
    }
    // A sequence may cross into the bytes left: from its start, one
    // character at a time.
    step_back();
#endif
    const unsigned char* slice = p + signal_slice;
    while (p < end) {
        if (p >= slice) {
            if (!signals.tick(signal_slice)) return false;
            slice = p + signal_slice;
        }
        if (!one()) return false;
    }
    return true;
}

void LineScan::unmark(size_t from, size_t to) {
    for (size_t at = from; at < to; ++at) starts_[at >> 6] &= ~(uint64_t(1) << (at & 63));
}

void LineScan::mark16(size_t at, unsigned bits) {
    if (!bits) return;
    size_t word = at >> 6;
    unsigned shift = unsigned(at & 63);
    starts_[word] |= uint64_t(bits) << shift;
    if (shift > 48) starts_[word + 1] |= uint64_t(bits) >> (64 - shift);
}

int64_t LineScan::words(size_t begin, size_t end) const {
    auto ones = [](uint64_t v) {
        v = v - ((v >> 1) & 0x5555555555555555ull);
        v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
        v = (v + (v >> 4)) & 0x0f0f0f0f0f0f0f0full;
        return int64_t((v * 0x0101010101010101ull) >> 56);
    };
    if (begin >= end) return 0;
    size_t first = begin >> 6, last = (end - 1) >> 6;
    uint64_t head = ~uint64_t(0) << (begin & 63);
    uint64_t tail = ~uint64_t(0) >> (63 - ((end - 1) & 63));
    if (first == last) return ones(starts_[first] & head & tail);
    int64_t count = ones(starts_[first] & head) + ones(starts_[last] & tail);
    for (size_t w = first + 1; w < last; ++w) count += ones(starts_[w]);
    return count;
}

bool LineScan::valid(size_t begin, size_t end) {
    while (next_error_ < errors_.size() && errors_[next_error_] < begin) ++next_error_;
    return next_error_ == errors_.size() || errors_[next_error_] >= end;
}

int utf8_of(PyObject* str, Bytes* out) {
    Py_ssize_t n;
    const char* p = PyUnicode_AsUTF8AndSize(str, &n);
    if (!p) return host::drop_ordinary_error() ? 0 : -1;
    *out = Bytes(p, size_t(n));
    return 1;
}

bool escape_invalid(Bytes s, host::Buffer<char>& out, host::SignalCheck& signals) {
    static const char hex[] = "0123456789abcdef";
    const unsigned char* p = bytes_of(s);
    const unsigned char* end = p + s.size();
    const unsigned char* slice = p + signal_slice;
    if (!out.reserve(out.size() + 4 * s.size())) return false;
    while (p < end) {
        if (p >= slice) {
            if (!signals.tick(signal_slice)) return false;
            slice = p + signal_slice;
        }
        Py_UCS4 cp = 0;
        int n = decode(p, end, &cp);
        if (n) {
            out.append(reinterpret_cast<const char*>(p), size_t(n));
            p += n;
        } else {
            const char escaped[4] = {'\\', 'x', hex[*p >> 4], hex[*p & 15]};
            out.append(escaped, 4);
            ++p;
        }
    }
    return true;
}

bool strip_text(Bytes s, Bytes* out, host::SignalCheck& signals) {
    const unsigned char* begin = bytes_of(s);
    const unsigned char* end = begin + s.size();
    size_t since = 0;  // bytes gone through since the last look at signals
    auto pace = [&](int len) { return (since += size_t(len)) < signal_slice || (since = 0, signals.tick(signal_slice)); };
    int len;
    while (begin < end && space_at(begin, end, &len)) {
        begin += len;
        if (!pace(len)) return false;
    }
    while (end > begin && space_before(begin, end, &len)) {
        end -= len;
        if (!pace(len)) return false;
    }
    *out = Bytes(reinterpret_cast<const char*>(begin), size_t(end - begin));
    return true;
}

bool strip_bytes(Bytes s, Bytes* out, host::SignalCheck& signals) {
    size_t b = 0, e = s.size();
    while (b < e && is_byte_space(static_cast<unsigned char>(s[b]))) {
        if ((++b & (signal_slice - 1)) == 0 && !signals.tick(signal_slice)) return false;
    }
    while (e > b && is_byte_space(static_cast<unsigned char>(s[e - 1]))) {
        if ((--e & (signal_slice - 1)) == 0 && !signals.tick(signal_slice)) return false;
    }
    *out = s.substr(b, e - b);
    return true;
}

bool count_words(Bytes s, int64_t* words, host::SignalCheck& signals) {
    *words = 0;
    return scan_utf8(s, words, signals) >= 0;  // valid UTF-8: the scan goes to its end
}

bool Bound::load(PyObject* o) {
    if (PyFloat_CheckExact(o)) {
        real_ = true;
        value_ = PyFloat_AS_DOUBLE(o);
        return true;
    }
    if (!PyLong_CheckExact(o)) return false;
    real_ = false;
    int overflow = 0;
    integer_ = PyLong_AsLongLongAndOverflow(o, &overflow);
    // Beyond the machine range a bound compares with every count as the
    // range's end does.
    if (overflow) integer_ = overflow > 0 ? LLONG_MAX : LLONG_MIN;
    return true;
}

bool Bound::below(int64_t count) const { return real_ ? double(count) < value_ : count < integer_; }
bool Bound::above(int64_t count) const { return real_ ? double(count) > value_ : count > integer_; }

bool collapse_spaces(Bytes s, host::Buffer<char>& out, int64_t* words, host::SignalCheck& signals) {
    const unsigned char* p = bytes_of(s);
    const unsigned char* end = p + s.size();
    const unsigned char* slice = p + signal_slice;
    // The result is never longer than `s`: write it in place.
    size_t at = out.size();
    if (!out.resize(at + s.size())) return false;
    char* w = out.data() + at;
    int64_t count = 0;
    bool blank = false;    // the last byte written is a blank that stands for whitespace
    bool gap = true;       // a word starts at the next byte that is no blank
    while (p < end) {
        if (p >= slice) {
            if (!signals.tick(signal_slice)) {
                out.truncate(at);
                return false;
            }
            slice = p + signal_slice;
        }
#if defined(__SSE2__)
        // Sixteen bytes that hold no whitespace but single blanks (and no
        // blank after a written one) stay as they are.
        if (wide_spaces_as_host && end - p >= 18) {
            auto eq = [&](__m128i v, int c) { return _mm_cmpeq_epi8(v, splat(c)); };
            __m128i v = load16(p);
            unsigned blanks = unsigned(_mm_movemask_epi8(eq(v, ' ')));
            __m128i others = _mm_or_si128(_mm_and_si128(_mm_cmpgt_epi8(v, splat(0x08)), _mm_cmplt_epi8(v, splat(0x0e))),
                                          _mm_and_si128(_mm_cmpgt_epi8(v, splat(0x1b)), _mm_cmplt_epi8(v, splat(0x20))));
            // Leads of whitespace beyond ASCII; E3 only before 80 80 (U+3000).
            __m128i wide = _mm_or_si128(_mm_or_si128(eq(v, 0xC2), eq(v, 0xE1)), eq(v, 0xE2));
            wide = _mm_or_si128(wide, _mm_and_si128(eq(v, 0xE3), _mm_and_si128(eq(load16(p + 1), 0x80), eq(load16(p + 2), 0x80))));
            unsigned special = unsigned(_mm_movemask_epi8(_mm_or_si128(others, wide)));
            unsigned doubled = blanks & ((blanks << 1) | unsigned(blank));
            if (!(special | doubled)) {
                unsigned starts = ~blanks & 0xFFFFu & ((blanks << 1) | unsigned(gap));
                count += bit_count[starts & 0xff] + bit_count[starts >> 8];
                std::memcpy(w, p, 16);
                w += 16;
                p += 16;
                blank = gap = (blanks >> 15) & 1;
                continue;
            }
        }
#endif
        int len;
        if (!space_at(p, end, &len)) {
            std::memcpy(w, p, size_t(len));
            w += len;
            p += len;
            count += gap;
            blank = gap = false;
            continue;
        }
        // A run of whitespace (that may go on from a blank written before,
        // also when a signal check cut it).
        while (p < end && p < slice && space_at(p, end, &len)) p += len;
        if (!blank) *w++ = ' ';
        blank = gap = true;
    }
    out.truncate(size_t(w - out.data()));
    if (words) *words = count;
    return true;
}

bool ReplaceTable::load(PyObject* map) {
    if (map && map == map_ && PyDict_CheckExact(map) && host::dict_version(map) == map_version_)
        return true;
    map_ = nullptr;
    usable_ = false;
    ascii_values_ = true;
    digest_ = hash_bytes(Bytes());
    wide_keys_ = false;
    for (int32_t& slot : ascii_) slot = -1;
    wide_.clear();
    values_.clear();
    size_t wide_count = 0;
    // A big table is left to the host's dict (its entries are looked up one
    // by one here).
    if (!map || !PyDict_CheckExact(map) || PyDict_GET_SIZE(map) > Py_ssize_t(max_entries)) return true;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(map, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key) || !PyUnicode_CheckExact(value)) return true;
        if (PyUnicode_READY(key) < 0) return false;
        if (PyUnicode_GET_LENGTH(key) != 1) return true;
        // A value that has no UTF-8 form (a lone surrogate) is left to the host.
        Bytes utf8;
        int got = utf8_of(value, &utf8);
        if (got <= 0) return got == 0;
        Entry entry = {PyUnicode_READ_CHAR(key, 0), values_.size(), utf8.size()};
        char code[sizeof(Py_UCS4)];
        std::memcpy(code, &entry.code, sizeof code);
        digest_ = hash_bytes(utf8, hash_bytes(Bytes(code, sizeof code), digest_));
        if (!values_.append(utf8)) return false;
        for (unsigned char c : utf8) ascii_values_ = ascii_values_ && c < 0x80;
        if (entry.code >= 0xD800 && entry.code <= 0xDFFF) return true;  // no character of valid text
        if (entry.code < 128) {
            ascii_[entry.code] = int32_t(wide_.size());
        } else {
            wide_keys_ = true;
            if (++wide_count > max_wide_keys) return true;
        }
        if (!wide_.push(entry)) return false;
    }
    usable_ = true;
    map_ = map;
    map_version_ = host::dict_version(map);
    return true;
}

const ReplaceTable::Entry* ReplaceTable::find(Py_UCS4 code) const {
    if (code < 128) return ascii_[code] >= 0 ? &wide_[size_t(ascii_[code])] : nullptr;
    for (size_t i = 0; i < wide_.size(); ++i) {
        if (wide_[i].code == code) return &wide_[i];
    }
    return nullptr;
}

bool ReplaceTable::touches(Bytes s) const {
    const unsigned char* p = bytes_of(s);
    const unsigned char* end = p + s.size();
    while (p < end) {
        Py_UCS4 cp = 0;
        int n = decode(p, end, &cp);
        if (find(cp)) return true;
        p += n ? n : 1;
    }
    return false;
}

bool ReplaceTable::apply(Bytes s, host::Buffer<char>& out) const {
    const unsigned char* p = bytes_of(s);
    const unsigned char* end = p + s.size();
    while (p < end) {
        // The stretch that stays as it is: ASCII without a key, and beyond
        // ASCII when no key is.
        const unsigned char* keep = p;
        while (p < end && (*p < 0x80 ? ascii_[*p] < 0 : !wide_keys_)) ++p;
        if (p > keep && !out.append(reinterpret_cast<const char*>(keep), size_t(p - keep))) return false;
        if (p == end) break;
        Py_UCS4 cp = 0;
        int n = decode(p, end, &cp);
        if (!n) n = 1;
        const Entry* entry = find(cp);
        bool ok = entry ? out.append(values_.data() + entry->offset, entry->length)
                        : out.append(reinterpret_cast<const char*>(p), size_t(n));
        if (!ok) return false;
        p += n;
    }
    return true;
}

uint64_t hash_bytes(Bytes s, uint64_t h) {
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
    return h ? h : 1;
}

uint64_t Memo::hash_of(Bytes key) { return hash_bytes(key); }

bool Memo::find(Bytes key, Bytes* value) const {
    if (slots_.empty()) return false;
    uint64_t h = hash_of(key);
    for (size_t i = size_t(h) & (slot_count - 1);; i = (i + 1) & (slot_count - 1)) {
        const Slot& slot = slots_[i];
        if (!slot.hash) return false;
        if (slot.hash == h && slot.key_size == key.size() &&
            std::memcmp(bytes_.data() + slot.key_at, key.data(), key.size()) == 0) {
            *value = Bytes(bytes_.data() + slot.value_at, slot.value_size);
            return true;
        }
    }
}

bool Memo::put(Bytes key, Bytes value) {
    if (slots_.empty()) {
        if (!slots_.resize(slot_count)) return false;
        clear();
    }
    if (entries_ >= max_entries || bytes_.size() + key.size() + value.size() > max_bytes) clear();
    if (key.size() + value.size() > max_bytes) return true;  // never kept
    uint64_t h = hash_of(key);
    size_t i = size_t(h) & (slot_count - 1);
    while (slots_[i].hash) i = (i + 1) & (slot_count - 1);
    Slot slot = {h, uint32_t(bytes_.size()), uint32_t(key.size()), uint32_t(bytes_.size() + key.size()),
                 uint32_t(value.size())};
    if (!bytes_.append(key) || !bytes_.append(value)) return false;
    slots_[i] = slot;
    ++entries_;
    return true;
}

void Memo::clear() {
    if (!slots_.empty()) std::memset(static_cast<void*>(slots_.data()), 0, slots_.size() * sizeof(Slot));
    bytes_.clear();
    entries_ = 0;
}

}  // namespace qorm::pairwash::text
