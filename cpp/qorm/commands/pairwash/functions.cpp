// The text functions of pairwash: normalize, checkLength, replaceChar, the
// common prefix and suffix of file names and getDiff.
//
// normalize runs natively while the attributes it uses (unicodedata,
// compat.to_str, re.sub, and when it escapes replaceChar and REPLACE_MAP)
// are the ones the import bound; otherwise it takes its steps through them.
#include "qorm/commands/pairwash/pairwash.hpp"
#include "host/text.hpp"

namespace qorm::pairwash {

using host::Ref;
using text::Bytes;

Originals originals;

Pins pins;

bool pin_attributes(PyObject* m) {
    Ref compat = host::global(QSTR("compat"));
    Ref unicodedata = host::global(QSTR("unicodedata"));
    Ref re = host::global(QSTR("re"));
    Ref files = host::getattr(originals.progress, QSTR("files"));
    Ref replace_map = host::global(QSTR("REPLACE_MAP"));
    if (!compat || !unicodedata || !re || !files || !replace_map) return false;
    originals.replace_map.keep(std::move(replace_map));
    return pins.cleaning.pin(m, "checkLength") && pins.cleaning.pin(m, "compat") &&
           pins.cleaning.pin(compat.get(), "to_unicode") && pins.normalize_step.pin(m, "normalize") &&
           pins.normalizing.pin(m, "unicodedata") && pins.normalizing.pin(unicodedata.get(), "normalize") &&
           pins.normalizing.pin(m, "re") && pins.normalizing.pin(re.get(), "sub") &&
           pins.normalizing.pin(m, "compat") && pins.normalizing.pin(compat.get(), "to_str") &&
           pins.escaping.pin(m, "replaceChar") && pins.escaping.pin(m, "REPLACE_MAP") &&
           pins.reading.pin(originals.progress.get(), "files") && pins.reading.pin(files.get(), "rawtell");
}

namespace {

Ref text_of(const host::Buffer<char>& utf8) {
    return Ref::steal(PyUnicode_DecodeUTF8(utf8.data(), Py_ssize_t(utf8.size()), "strict"));
}

}  // namespace

int normalize_is_native(bool escape, text::ReplaceTable& table) {
    // A trace or profile function would see re.sub's Python code run.
    if (host::tracing() || !pins.normalizing.intact()) return 0;
    if (!escape) return 1;
    if (!pins.escaping.intact()) return 0;
    // REPLACE_MAP is the dict the import bound, its entries as they stand now.
    if (!table.load(originals.replace_map.get())) return -1;
    return table.usable() ? 1 : 0;
}

namespace {

// NFC of the escaped NFKD of valid UTF-8, through the host's unicodedata.
bool normalize_piece(Bytes piece, bool escape, const text::ReplaceTable& table, host::Buffer<char>& out) {
    Ref s = Ref::steal(PyUnicode_DecodeUTF8(piece.data(), Py_ssize_t(piece.size()), "strict"));
    s = host::call(originals.unicodedata_normalize, QSTR("NFKD"), s);
    if (!s) return false;
    Bytes decomposed;
    int got = text::utf8_of(s.get(), &decomposed);
    if (got <= 0) {
        if (got == 0) PyErr_SetString(PyExc_SystemError, "normalize: decomposition without UTF-8");
        return false;
    }
    if (escape && table.touches(decomposed)) {
        host::Buffer<char> escaped;
        if (!table.apply(decomposed, escaped)) return false;
        s = text_of(escaped);
    }
    s = host::call(originals.unicodedata_normalize, QSTR("NFC"), s);
    if (!s) return false;
    Bytes composed;
    got = text::utf8_of(s.get(), &composed);
    if (got <= 0) {
        if (got == 0) PyErr_SetString(PyExc_SystemError, "normalize: composition without UTF-8");
        return false;
    }
    return out.append(composed);
}

bool append_ascii(Bytes part, bool escape, const text::ReplaceTable& table, host::Buffer<char>& out) {
    return escape ? table.apply(part, out) : out.append(part);
}

// Normalised pieces, by the escaping, the table and the piece.
host::Immortal<text::Memo> memo;
uint64_t memo_digest = 0;

}  // namespace

// The decomposition, escaping and composition of a text are those of its
// pieces when each piece starts with an ASCII character (the first one may
// not): an ASCII character is a starter, which no reordering crosses, and
// it never composes with what precedes it.  So ASCII stretches pass as they
// are (escaped), and only each ASCII character with the characters beyond
// ASCII that follow it goes through the host's unicodedata, once per
// distinct piece.
bool normalize_utf8(Bytes line, bool escape, const text::ReplaceTable& table, NormalizeRoom& room,
                    host::Buffer<char>& out, int64_t* words, host::SignalCheck& signals) {
    host::Buffer<char>& joined = room.joined;
    joined.clear();
    if (escape && !table.ascii_values()) {
        // Replacements beyond ASCII may compose with their neighbours.
        if (!normalize_piece(line, escape, table, joined)) return false;
        return text::collapse_spaces(joined.view(), out, words, signals);
    }
    if (escape && table.digest() != memo_digest) {
        memo.get().clear();
        memo_digest = table.digest();
    }
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(line.data());
    size_t n = line.size(), i = 0;
    while (i < n) {
        // A long ASCII stretch goes in slices, with a look at signals
        // between two: a slice that an ASCII character follows ends
        // before no piece.
        size_t limit = n - i > text::signal_slice ? i + text::signal_slice : n;
        size_t wide = i;
        while (wide < limit && bytes[wide] < 0x80) ++wide;
        if (wide == limit && limit < n && bytes[limit] < 0x80) {
            if (!append_ascii(line.substr(i, limit - i), escape, table, joined) || !signals.tick(limit - i))
                return false;
            i = limit;
            continue;
        }
        if (wide == n) {
            if (!append_ascii(line.substr(i), escape, table, joined)) return false;
            break;
        }
        size_t start = wide > i ? wide - 1 : wide;
        size_t end = wide;
        while (end < n && bytes[end] >= 0x80) ++end;
        if (!append_ascii(line.substr(i, start - i), escape, table, joined)) return false;

        Bytes piece = line.substr(start, end - start);
        host::Buffer<char>& key = room.key;
        key.clear();
        if (!key.push(escape ? 'e' : 'n') || !key.append(piece)) return false;
        Bytes known;
        if (memo.get().find(key.view(), &known)) {
            if (!joined.append(known)) return false;
        } else {
            size_t at = joined.size();
            if (!normalize_piece(piece, escape, table, joined) ||
                !memo.get().put(key.view(), Bytes(joined.data() + at, joined.size() - at)))
                return false;
        }
        if (!signals.tick(end - i)) return false;
        i = end;
    }
    return text::collapse_spaces(joined.view(), out, words, signals);
}

namespace {

// ---------------------------------------------------------------------------
// normalize

// "".join(map(replaceChar, s)), the host's map over the str as the
// expression takes it, with a look at signals every few thousand
// characters.
Ref escape_through_replace_char(const Ref& s) {
    Ref replace_char = host::global(QSTR("replaceChar"));
    Ref replaced = replace_char ? host::call(host::type_object(&PyMap_Type), replace_char, s) : Ref();
    Ref items = replaced ? Ref::steal(PyList_New(0)) : Ref();
    if (!items) return {};
    host::SignalCheck signals(4096);
    host::Iteration iteration(replaced);
    while (Ref item = iteration.next()) {
        if (PyList_Append(items.get(), item.get()) < 0 || !signals.tick()) return {};
    }
    if (iteration.failed()) return {};
    return Ref::steal(PyUnicode_Join(QSTR(""), items.get()));
}

// The steps of normalize through the module attributes, each looked up when
// the step before it succeeded.
Ref normalize_through_attributes(PyObject* line, bool escape) {
    Ref s = host::call(host::global(QSTR("unicodedata"), QSTR("normalize")), QSTR("NFKD"), line);
    if (!s) return {};
    if (escape) {
        s = escape_through_replace_char(s);
        if (!s) return {};
    }
    s = host::call(host::global(QSTR("unicodedata"), QSTR("normalize")), QSTR("NFC"), s);
    if (!s) return {};
    s = host::call(host::global(QSTR("compat"), QSTR("to_str")), s);
    if (!s) return {};
    return host::call(host::global(QSTR("re"), QSTR("sub")), QSTR("\\s+"), QSTR(" "), s);
}

PyObject* normalize(PyObject*, const host::Args<"normalize(line, escape=False)">& a) {
    host::CallLevel guard;
    if (!guard) return nullptr;
    auto& [line, escape_arg] = a;
    int escape = escape_arg ? host::truth(escape_arg) : 0;
    if (escape < 0) return nullptr;
    // The one decision: natively on the str's own UTF-8 while every
    // attribute normalize uses is the import's, else through them.
    text::ReplaceTable table;
    int native = PyUnicode_CheckExact(line) ? normalize_is_native(escape, table) : 0;
    if (native < 0) return nullptr;
    Bytes utf8;
    int got = native ? text::utf8_of(line, &utf8) : 0;
    if (got < 0) return nullptr;
    if (got) {
        NormalizeRoom room;
        host::Buffer<char> out;
        host::SignalCheck signals(text::signal_slice);
        if (!normalize_utf8(utf8, escape, table, room, out, nullptr, signals)) return nullptr;
        return text_of(out).release();
    }
    return normalize_through_attributes(line, escape).release();
}

// ---------------------------------------------------------------------------
// checkLength

// count < bound (op Py_LT) or count > bound (Py_GT), as the host compares.
int compare(int64_t count, PyObject* bound, int op) {
    text::Bound native;
    if (native.load(bound)) return op == Py_LT ? native.below(count) : native.above(count);
    Ref n = host::integer(count);
    return n ? PyObject_RichCompareBool(n.get(), bound, op) : -1;
}

// len(line.split()) of a str, in slices of the line with a look at signals
// between two (a word across the end of a slice is counted in both).
bool count_words(PyObject* line, host::SignalCheck& signals, int64_t* count) {
    host::Chars chars;
    if (!host::chars_of(line, &chars)) return false;
    return host::visit(chars, [&](auto* s) {
        int64_t n = 0;
        for (Py_ssize_t begin = 0; begin < chars.length;) {
            Py_ssize_t end = chars.length - begin > Py_ssize_t(text::signal_slice) ? begin + Py_ssize_t(text::signal_slice)
                                                                                 : chars.length;
            host::Words words(s, host::Span{begin, end});
            for (host::Span word; words.next(&word);) ++n;
            if (begin && !host::is_space(s[begin - 1]) && !host::is_space(s[begin])) --n;
            if (!signals.tick(size_t(end - begin))) return false;
            begin = end;
        }
        *count = n;
        return true;
    });
}

PyObject* check_length(PyObject*, const host::Args<"checkLength(lines, minLength, maxLength)">& a) {
    host::CallLevel guard;
    if (!guard) return nullptr;
    auto& [lines, min_length, max_length] = a;
    Ref items = Ref::steal(PyObject_GetIter(lines));
    if (!items) return nullptr;
    host::SignalCheck signals(text::signal_slice);  // characters, and a few per line
    host::Iteration iteration(items);
    while (Ref line = iteration.next()) {
        int64_t count;
        if (PyUnicode_CheckExact(line.get())) {
            if (!count_words(line.get(), signals, &count)) return nullptr;
        } else {
            Ref words = host::call_method(line, QSTR("split"));
            Py_ssize_t n = words ? PyObject_Size(words.get()) : -1;
            if (n < 0) return nullptr;
            count = n;
        }
        int below = compare(count, min_length, Py_LT);
        if (below < 0) return nullptr;
        if (below) return host::boolean(false).release();
        int above = compare(count, max_length, Py_GT);
        if (above < 0) return nullptr;
        if (above) return host::boolean(false).release();
        if (!signals.tick(16)) return nullptr;
    }
    if (iteration.failed()) return nullptr;
    return host::boolean(true).release();
}

// ---------------------------------------------------------------------------
// Names

Ref reversed(PyObject* s) {
    Ref step = host::integer(-1);
    Ref backwards = step ? Ref::steal(PySlice_New(nullptr, nullptr, step.get())) : Ref();
    return backwards ? Ref::steal(PyObject_GetItem(s, backwards.get())) : Ref();
}

PyObject* longest_common_prefix(PyObject*, const host::Args<"getLongestCommonPrefix(s1, s2)">& a) {
    host::CallLevel guard;
    if (!guard) return nullptr;
    Ref fields1 = host::call_method(a[0], QSTR("split"), QSTR("."));
    Ref fields2 = host::call_method(a[1], QSTR("split"), QSTR("."));
    Py_ssize_t n1 = fields1 ? PyObject_Size(fields1.get()) : -1;
    Py_ssize_t n2 = fields2 ? PyObject_Size(fields2.get()) : -1;
    if (n1 < 0 || n2 < 0) return nullptr;
    host::SignalCheck signals(1024);
    Py_ssize_t i = 0;
    while (i < n1 && i < n2) {
        Ref f1 = Ref::steal(PySequence_GetItem(fields1.get(), i));
        Ref f2 = Ref::steal(PySequence_GetItem(fields2.get(), i));
        int same = f1 && f2 ? host::equal(f1.get(), f2.get()) : -1;
        if (same < 0) return nullptr;
        if (!same) break;
        ++i;
        if (!signals.tick()) return nullptr;
    }
    Ref common = Ref::steal(PySequence_GetSlice(fields1.get(), 0, i));
    return common ? PyUnicode_Join(QSTR("."), common.get()) : nullptr;
}

PyObject* longest_common_suffix(PyObject*, const host::Args<"getLongestCommonSuffix(s1, s2)">& a) {
    host::CallLevel guard;
    if (!guard) return nullptr;
    Ref back1 = reversed(a[0]);
    Ref back2 = back1 ? reversed(a[1]) : Ref();
    Ref common = back2 ? host::call_global(QSTR("getLongestCommonPrefix"), back1, back2) : Ref();
    return common ? reversed(common.get()).release() : nullptr;
}

PyObject* replace_char(PyObject*, const host::Args<"replaceChar(c, /)">& a) {
    host::CallLevel guard;
    if (!guard) return nullptr;
    Ref map = host::global(QSTR("REPLACE_MAP"));
    int found = map ? PySequence_Contains(map.get(), a[0]) : -1;
    if (found < 0) return nullptr;
    if (found) return PyObject_GetItem(map.get(), a[0]);
    return Ref::borrow(a[0]).release();
}

PyObject* get_diff(PyObject*, const host::Args<"getDiff(s, prefix, suffix)">& a) {
    host::CallLevel guard;
    if (!guard) return nullptr;
    auto& [s, prefix, suffix] = a;
    Py_ssize_t cut = PyObject_Size(suffix);
    Py_ssize_t skip = cut < 0 ? -1 : PyObject_Size(prefix);
    if (skip < 0) return nullptr;
    Ref start = host::integer(skip);
    Ref stop = cut == 0 ? host::none() : host::integer(-cut);
    Ref part = start && stop ? Ref::steal(PySlice_New(start.get(), stop.get(), nullptr)) : Ref();
    return part ? PyObject_GetItem(s, part.get()) : nullptr;
}

}  // namespace

bool bind_text_functions(PyObject* m) {
    return host::add_function<longest_common_prefix, longest_common_suffix, replace_char, normalize, check_length,
                              get_diff>(m);
}

}  // namespace qorm::pairwash
