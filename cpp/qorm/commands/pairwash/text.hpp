// The text steps of the cleaning, done on UTF-8 bytes without making host
// objects: stripping, decoding checks, backslash escapes of invalid bytes,
// the replacement table, whitespace collapsing and word counting.
//
// Whitespace is the host's Unicode whitespace (what str.strip, str.split
// and the regular-expression class \s take for text); bytes.strip takes
// only the six ASCII blanks.  Decoding follows the host's strict UTF-8
// decoder: no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include "host/host.hpp"

#include <cstdint>
#include <string_view>

namespace qorm::pairwash::text {

using Bytes = std::string_view;

// Compares the whitespace beyond ASCII that the text steps know with the
// host's; until it is called (and if they differ) they ask the host.
void check_whitespace();

// The UTF-8 of an exact str (kept by the str): 1 with it in *out, 0 when
// the str has none (a lone surrogate; the error is dropped), -1 with an
// exception that is no ordinary error.
int utf8_of(PyObject* str, Bytes* out);

// The steps that go through a whole line look at signals every
// `signal_slice` bytes (`signals` counts bytes), so that a huge line does
// not hold Ctrl-C back; a step fails with the handler's exception.
inline constexpr size_t signal_slice = size_t(1) << 16;

// Whether `s` is valid UTF-8 and, if so, len(s.split()) in *words, in one
// pass: 1 or 0, or -1 with the exception of a signal handler.  Stripping
// leaves the count as it is.
int scan_utf8(Bytes s, int64_t* words, host::SignalCheck& signals);

// `s` decoded with the host's "backslashreplace" handler, as UTF-8: every
// byte that starts no valid sequence becomes the four characters \xNN.
bool escape_invalid(Bytes s, host::Buffer<char>& out, host::SignalCheck& signals);

// str.strip() of valid UTF-8, and bytes.strip() of any bytes.
bool strip_text(Bytes s, Bytes* out, host::SignalCheck& signals);
bool strip_bytes(Bytes s, Bytes* out, host::SignalCheck& signals);

// len(s.split()) of valid UTF-8.
bool count_words(Bytes s, int64_t* words, host::SignalCheck& signals);

// A word-count bound that the host compares with an int without running
// any code of ours: an exact int or float.
class Bound {
public:
    // False (no exception) when `o` is no exact int or float.
    bool load(PyObject* o);
    bool below(int64_t count) const;  // count < bound
    bool above(int64_t count) const;  // count > bound

private:
    bool real_ = false;
    long long integer_ = 0;
    double value_ = 0;
};

// re.sub(r"\s+", " ", s) of valid UTF-8, appended to `out`; with `words`,
// also len(s.split()).
bool collapse_spaces(Bytes s, host::Buffer<char>& out, int64_t* words, host::SignalCheck& signals);

// A copy of the replacement table (one-character texts to texts), for
// escaping without a lookup through the host per character.
class ReplaceTable {
public:
    // Takes the entries of `map` (again only when the map or its entries
    // changed since).  True also when the map cannot be copied (then
    // usable() is false: a key that is no one-character str, a value that
    // is no str, or a map that is no dict); false on MemoryError.
    bool load(PyObject* map);
    bool usable() const { return usable_; }
    // Whether every replacement is ASCII.
    bool ascii_values() const { return ascii_values_; }
    // A digest of the entries, in order: equal tables have equal digests.
    uint64_t digest() const { return digest_; }
    // Whether `s` (valid UTF-8) holds a character of the table.
    bool touches(Bytes s) const;
    // "".join(map(replaceChar, s)) of valid UTF-8, appended to `out`.
    bool apply(Bytes s, host::Buffer<char>& out) const;

private:
    struct Entry {
        Py_UCS4 code;
        size_t offset, length;
    };
    const Entry* find(Py_UCS4 code) const;
    static constexpr size_t max_entries = 192, max_wide_keys = 64;

    bool usable_ = false;
    bool ascii_values_ = true;
    bool wide_keys_ = false;  // a key beyond ASCII
    uint64_t digest_ = 0;
    PyObject* map_ = nullptr;  // what was loaded (only compared)
    uint64_t map_version_ = 0;
    int32_t ascii_[128];
    host::Buffer<Entry> wide_;
    host::Buffer<char> values_;
};

// The word counts and the validity of the lines of a buffer, found in one
// pass over many lines: a bit per byte where a word starts, and the places
// of bytes that start no valid UTF-8 sequence.  The buffer must stay
// readable for 32 bytes past every scanned byte.
class LineScan {
public:
    static constexpr size_t padding = 32;

    // Scans data[from, to): whole lines, `from` at the start of one.  What
    // was scanned before is forgotten.  False on MemoryError or with the
    // exception of a signal handler.
    bool scan(const char* data, size_t from, size_t to, host::SignalCheck& signals);
    // len(line.split()) and whether the line decodes, for a line
    // data[begin, end) within the scanned bytes; lines in order.
    int64_t words(size_t begin, size_t end) const;
    bool valid(size_t begin, size_t end);

private:
    void mark(size_t at) { starts_[at >> 6] |= uint64_t(1) << (at & 63); }
    void unmark(size_t from, size_t to);
    void mark16(size_t at, unsigned bits);

    host::Buffer<uint64_t> starts_;
    host::Buffer<size_t> errors_;
    size_t next_error_ = 0;
};

// A bounded memo of texts by their bytes (the normalised form of the pieces
// of lines, which repeat as words do).  When full it starts afresh, so its
// memory stays bounded whatever the input.
class Memo {
public:
    // The value kept for `key`, if any (valid until the next put or clear).
    bool find(Bytes key, Bytes* value) const;
    // Keeps `value` for `key`; false on MemoryError.
    bool put(Bytes key, Bytes value);
    void clear();

private:
    struct Slot {
        uint64_t hash;  // 0: empty
        uint32_t key_at, key_size, value_at, value_size;
    };
    static constexpr size_t slot_count = size_t(1) << 15;
    static constexpr size_t max_entries = slot_count / 2;
    static constexpr size_t max_bytes = size_t(4) << 20;
    static uint64_t hash_of(Bytes key);

    host::Buffer<Slot> slots_;
    host::Buffer<char> bytes_;
    size_t entries_ = 0;
};

// 64-bit FNV-1a, never 0.
uint64_t hash_bytes(Bytes s, uint64_t h = 0xcbf29ce484222325ull);

}  // namespace qorm::pairwash::text
