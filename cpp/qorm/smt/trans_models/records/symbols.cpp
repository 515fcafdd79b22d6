// The symbols of rule sides: terminals ("word"), non-terminals (x, an index
// digit, an optional ":label"), the head marker "@" and tree labels.
//
// - TravatarRecord's static getSymbols, getTerms and fixOrderStrings;
// - the tree functions isTree, getFlattenSymbols and syncTags, which work on
//   lists of symbols that the caller split.
// Symbols are looked at as the host's operations see them (indexing,
// slicing, ==, isdigit): natively on a str, through the object's own
// operations on anything else.
#include "qorm/smt/trans_models/records/records.hpp"

namespace qorm::records {

namespace {

void raise_string_index() { PyErr_SetString(PyExc_IndexError, "string index out of range"); }

// One symbol: a stretch of a str (a piece of a side, or a str item), or
// another object.
class Symbol {
public:
    // The characters text[span].
    bool of_piece(PyObject* text, const host::Chars& chars, Span span) {
        text_ = text;
        chars_ = chars;
        span_ = span;
        item_ = nullptr;
        return true;
    }
    // An item of a symbol list; false with an exception.
    bool of_item(PyObject* item) {
        item_ = item;
        text_ = nullptr;
        if (!PyUnicode_Check(item)) return true;
        text_ = item;
        if (!host::chars_of(item, &chars_)) return false;
        span_ = chars_.all();
        return true;
    }

    bool native() const { return text_ != nullptr; }
    Py_UCS4 at(Py_ssize_t i) const { return PyUnicode_READ(chars_.kind, chars_.data, span_.begin + i); }

    // len(symbol); -1 with an exception.
    Py_ssize_t size() const { return native() ? span_.size() : PyObject_Size(item_); }

    // symbol[i] == c (i may count from the end); IndexError beyond the symbol.
    int char_is(Py_ssize_t i, Py_UCS4 c) const {
        if (native()) {
            Py_ssize_t at_i = i < 0 ? i + span_.size() : i;
            if (at_i < 0 || at_i >= span_.size()) {
                raise_string_index();
                return -1;
            }
            return at(at_i) == c;
        }
        return equals(Ref::steal(PySequence_GetItem(item_, i)), c);
    }
    // symbol[i].isdigit()
    int digit_at(Py_ssize_t i) const {
        if (native()) {
            if (i >= span_.size()) {
                raise_string_index();
                return -1;
            }
            return Py_UNICODE_ISDIGIT(at(i));
        }
        Ref answer = host::call_method(Ref::steal(PySequence_GetItem(item_, i)), QSTR("isdigit"));
        return answer ? host::truth(answer.get()) : -1;
    }
    // symbol[i:i+1] == c: false past the end.
    int slice_is(Py_ssize_t i, Py_UCS4 c) const {
        if (native()) return i < span_.size() && at(i) == c;
        return equals(slice(i, i + 1), c);
    }
    // symbol[i:i+1].isdigit(): false past the end.
    int slice_digit(Py_ssize_t i) const {
        if (native()) return i < span_.size() && Py_UNICODE_ISDIGIT(at(i));
        Ref answer = host::call_method(slice(i, i + 1), QSTR("isdigit"));
        return answer ? host::truth(answer.get()) : -1;
    }
    // symbol[from:to]; `to` may count from the end.
    Ref slice(Py_ssize_t from, Py_ssize_t to) const {
        if (!native()) return Ref::steal(PySequence_GetSlice(item_, from, to));
        Py_ssize_t n = span_.size();
        auto clamp = [n](Py_ssize_t i) { return i < 0 ? (i + n < 0 ? 0 : i + n) : (i > n ? n : i); };
        Py_ssize_t a = clamp(from), b = clamp(to);
        return host::substring(text_, {span_.begin + a, span_.begin + (b > a ? b : a)});
    }
    // symbol[i]
    Ref item(Py_ssize_t i) const {
        if (!native()) return Ref::steal(PySequence_GetItem(item_, i));
        if (i >= span_.size()) {
            raise_string_index();
            return {};
        }
        return host::substring(text_, {span_.begin + i, span_.begin + i + 1});
    }
    // symbol == c, for a symbol of one character or one item.
    int is_char(Py_UCS4 c) const {
        if (native()) return span_.size() == 1 && at(0) == c;
        return equals(object(), c);
    }
    // The symbol itself.
    Ref object() const { return item_ ? Ref::borrow(item_) : host::substring(text_, span_); }

    // The symbol followed by `suffix` (symbol + suffix).
    Ref plus(PyObject* suffix) const {
        Ref self = object();
        return self ? Ref::steal(PyNumber_Add(self.get(), suffix)) : Ref();
    }

private:
    static int equals(const Ref& value, Py_UCS4 c) {
        if (!value) return -1;
        Ref text = Ref::steal(PyUnicode_FromOrdinal(int(c)));
        return text ? host::equal(value.get(), text.get()) : -1;
    }

    // Borrowed: the symbols being read hold them.
    PyObject* text_ = nullptr;  // the str, when native
    PyObject* item_ = nullptr;  // the object, when an item
    host::Chars chars_;
    Span span_;
};

// The symbols of a side: the pieces of an exact str between single blanks,
// or the items of an iterable.
class Symbols {
public:
    // false with an exception
    bool of_text(PyObject* text) {
        text_ = text;
        return host::chars_of(text, &chars_);
    }
    bool of_items(const Ref& iterable) {
        iter_ = iterable ? Ref::steal(PyObject_GetIter(iterable.get())) : Ref();
        return bool(iter_);
    }
    // 1 with the next symbol, 0 at the end, -1 with an exception (also of
    // a signal handler, which runs every so many symbols).
    int next(Symbol* symbol) {
        if (!signals_.tick()) return -1;
        if (iter_) {
            host::Maybe item = host::next(iter_.get());
            item_ = item.take();
            if (!item_) return item.failed() ? -1 : 0;
            return symbol->of_item(item_.get()) ? 1 : -1;
        }
        if (pos_ > chars_.length) return 0;
        Span piece{pos_, pos_};
        while (piece.end < chars_.length && PyUnicode_READ(chars_.kind, chars_.data, piece.end) != ' ') ++piece.end;
        pos_ = piece.end + 1;
        return symbol->of_piece(text_, chars_, piece) ? 1 : -1;
    }

private:
    PyObject* text_ = nullptr;  // borrowed: the caller holds it
    host::Chars chars_;
    Py_ssize_t pos_ = 0;
    Ref iter_;
    Ref item_;
    host::SignalCheck signals_{items_per_signal_check};
};

// symbol[0] == "x" and symbol[1].isdigit(), evaluated as written.
int is_nonterminal(const Symbol& symbol) {
    int x = symbol.char_is(0, 'x');
    return x <= 0 ? x : symbol.digit_at(1);
}

// symbol[0] == '"' and symbol[-1] == '"'
int is_terminal(const Symbol& symbol) {
    int open = symbol.char_is(0, '"');
    return open <= 0 ? open : symbol.char_is(-1, '"');
}

// Walks the symbols up to the head marker, passing on those of two
// characters or more: `take(symbol)` returns false to fail.
template <class Take>
bool walk_to_head(Symbols& symbols, Take take) {
    Symbol symbol;
    for (;;) {
        int got = symbols.next(&symbol);
        if (got <= 0) return got == 0;
        Py_ssize_t n = symbol.size();
        if (n < 0) return false;
        if (n <= 1) {
            int head = n == 1 ? symbol.is_char('@') : 0;
            if (head < 0) return false;
            if (head) return true;
            continue;
        }
        if (!take(symbol)) return false;
    }
}

// Appends symbol[1:-1] of a terminal; false with an exception.
bool take_terminal(PyObject* list, const Symbol& symbol, int* taken) {
    *taken = is_terminal(symbol);
    if (*taken <= 0) return *taken == 0;
    Ref text = symbol.slice(1, -1);
    return text && PyList_Append(list, text.get()) == 0;
}

}  // namespace

PyObject* travatar_get_symbols(PyObject*, const host::Args<"getSymbols(rule, hiero=False)">& a) {
    host::CallLevel level;
    if (!level) return nullptr;
    auto& [rule, hiero] = a;
    Symbols symbols;
    if (PyUnicode_CheckExact(rule)) {
        if (!symbols.of_text(rule)) return nullptr;
    } else if (!symbols.of_items(host::call_method(rule, QSTR("split"), QSTR(" ")))) {
        return nullptr;
    }
    Ref result = Ref::steal(PyList_New(0));
    if (!result) return nullptr;
    bool walked = walk_to_head(symbols, [&](const Symbol& symbol) {
        int taken;
        if (!take_terminal(result.get(), symbol, &taken)) return false;
        if (taken) return true;
        int nonterminal = is_nonterminal(symbol);
        if (nonterminal <= 0) return nonterminal == 0;
        // "[" + symbol[3:] + "]" for a labelled one outside hiero, else "[X]"
        int hierarchical = symbol.size() >= 4 ? (hiero ? host::truth(hiero) : 0) : 1;
        if (hierarchical < 0) return false;
        Ref label = hierarchical ? host::str("[X]") : Ref();
        if (!hierarchical) {
            Ref rest = symbol.slice(3, PY_SSIZE_T_MAX);
            label = rest ? Ref::steal(PyUnicode_FromFormat("[%U]", rest.get())) : Ref();
        }
        return label && PyList_Append(result.get(), label.get()) == 0;
    });
    return walked ? result.release() : nullptr;
}

Ref rule_terms(PyObject* side) {
    Symbols symbols;
    if (!(PyUnicode_CheckExact(side) ? symbols.of_text(side) : symbols.of_items(Ref::borrow(side)))) return {};
    Ref result = Ref::steal(PyList_New(0));
    if (!result) return {};
    bool walked = walk_to_head(symbols, [&](const Symbol& symbol) {
        int taken;
        return take_terminal(result.get(), symbol, &taken);
    });
    return walked ? result : Ref();
}

PyObject* travatar_get_terms(PyObject*, const host::Args<"getTerms(symbols, /)">& a) {
    host::CallLevel level;
    if (!level) return nullptr;
    return rule_terms(a[0]).release();
}

// ---------------------------------------------------------------------------
// Renumbering the non-terminals: fixOrderStrings.

namespace {

class Renumbering {
public:
    // The new number of `digit`: the number of entries before this step;
    // false with MemoryError.
    bool number(Py_UCS4 digit, Py_ssize_t* number) {
        *number = Py_ssize_t(map_.size());
        for (size_t i = 0; i < map_.size(); ++i) {
            if (map_[i].digit == digit) {
                map_[i].number = *number;
                return true;
            }
        }
        return map_.push({digit, *number});
    }
    // The number given to `digit`; KeyError with the digit when there is none.
    bool find(Py_UCS4 digit, Py_ssize_t* number) const {
        for (size_t i = 0; i < map_.size(); ++i) {
            if (map_[i].digit == digit) {
                *number = map_[i].number;
                return true;
            }
        }
        Ref key = Ref::steal(PyUnicode_FromOrdinal(int(digit)));
        if (key) PyErr_SetObject(PyExc_KeyError, key.get());
        return false;
    }

private:
    struct Entry {
        Py_UCS4 digit;
        Py_ssize_t number;
    };
    host::Buffer<Entry> map_;
};

// A side rewritten symbol by symbol: each non-terminal "x<d><rest>" becomes
// "x<n><rest>" with n from `renumber(d, &n)`; symbols joined by single
// blanks.  An empty symbol, or "x" alone, raises IndexError.  `changed` is
// set when a digit differs from the first digit of its new number.
template <class Renumber>
Ref rewrite_side(PyObject* side, Renumber renumber, bool* changed) {
    if (side == Py_None) {
        PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'split'");
        return {};
    }
    Symbols symbols;
    if (!symbols.of_text(side)) return {};
    host::TextBuilder text;
    Symbol symbol;
    for (bool first = true;; first = false) {
        int got = symbols.next(&symbol);
        if (got <= 0) return got == 0 ? text.build() : Ref();
        if (!first && !text.add_ascii(' ')) return {};
        int nonterminal = is_nonterminal(symbol);
        if (nonterminal < 0) return {};
        if (!nonterminal) {
            if (!text.add_taken(symbol.object())) return {};
            continue;
        }
        Py_UCS4 digit = symbol.at(1);
        Py_ssize_t n;
        if (!renumber(digit, &n)) return {};
        char digits[24];
        auto [stop, ec] = std::to_chars(digits, digits + sizeof digits, n);
        (void)ec;
        *changed = *changed || digit != Py_UCS4(digits[0]);
        if (!text.add_ascii('x') || !text.add_ascii(digits, size_t(stop - digits)) ||
            !text.add_taken(symbol.slice(2, PY_SSIZE_T_MAX)))
            return {};
    }
}

}  // namespace

Ref fix_order_strings(PyObject* src, PyObject* trg) {
    Renumbering numbering;
    bool changed = false;
    Ref new_src = rewrite_side(
        src, [&](Py_UCS4 digit, Py_ssize_t* n) { return numbering.number(digit, n); }, &changed);
    if (!new_src) return {};
    if (!changed) return host::tuple(src, trg);
    bool unused = false;
    Ref new_trg = rewrite_side(
        trg, [&](Py_UCS4 digit, Py_ssize_t* n) { return numbering.find(digit, n); }, &unused);
    return new_trg ? host::tuple(new_src, new_trg) : Ref();
}

PyObject* travatar_fix_order_strings(PyObject*, const host::Args<"fixOrderStrings(src, trg)">& a) {
    auto& [src, trg] = a;
    if (!host::arg_exact(src, &PyUnicode_Type, "src") || !host::arg_exact(trg, &PyUnicode_Type, "trg")) return nullptr;
    return fix_order_strings(src, trg).release();
}

// ---------------------------------------------------------------------------
// Trees: isTree, getFlattenSymbols, syncTags.

namespace {

// symbols[i] == text, as the host compares.
int item_is(PyObject* symbols, Py_ssize_t i, PyObject* text) {
    Ref index = host::integer(i);
    Ref item = index ? Ref::steal(PyObject_GetItem(symbols, index.get())) : Ref();
    return item ? host::equal(item.get(), text) : -1;
}

// symbol[:1] == "x" and symbol[1:2].isdigit()
int is_numbered(const Symbol& symbol) {
    int x = symbol.slice_is(0, 'x');
    return x <= 0 ? x : symbol.slice_digit(1);
}

// symbol.split(":")[0] + ":X"
Ref relabelled(const Symbol& symbol) {
    Ref parts = host::call_method(symbol.object(), QSTR("split"), QSTR(":"));
    Ref head = parts ? Ref::steal(PySequence_GetItem(parts.get(), 0)) : Ref();
    return head ? Ref::steal(PyNumber_Add(head.get(), QSTR(":X"))) : Ref();
}

bool append(PyObject* list, const Ref& item) { return item && PyList_Append(list, item.get()) == 0; }

}  // namespace

bool is_tree(PyObject* symbols, bool* tree) {
    Py_ssize_t n = PyObject_Size(symbols);
    if (n < 0) return false;
    int open = n >= 4 ? item_is(symbols, 1, QSTR("(")) : 0;
    *tree = open > 0;
    return open >= 0;
}

PyObject* is_tree_fn(PyObject*, const host::Args<"isTree(symbols, /)">& a) {
    host::CallLevel level;
    if (!level) return nullptr;
    bool tree;
    return is_tree(a[0], &tree) ? host::boolean(tree).release() : nullptr;
}

PyObject* get_flatten_symbols(PyObject*, const host::Args<"getFlattenSymbols(symbols, grammar='scfg')">& a) {
    host::CallLevel level;
    if (!level) return nullptr;
    PyObject* symbols = a[0];
    PyObject* grammar = a.or_(1, QSTR("scfg"));
    bool tree;
    if (!is_tree(symbols, &tree)) return nullptr;
    if (!tree) return Ref::borrow(symbols).release();
    Ref zero = host::integer(0);
    Ref tag = zero ? Ref::steal(PyObject_GetItem(symbols, zero.get())) : Ref();
    Ref result = tag ? Ref::steal(PyList_New(0)) : Ref();
    Symbols walk;
    if (!result || !walk.of_items(Ref::borrow(symbols))) return nullptr;
    Symbol symbol;
    for (;;) {
        int got = walk.next(&symbol);
        if (got < 0) return nullptr;
        if (got == 0) break;
        // Only the first character counts: a quote keeps the symbol, an "x"
        // makes it a non-terminal (no digit test here).
        int quoted = symbol.slice_is(0, '"');
        int x = quoted == 0 ? symbol.slice_is(0, 'x') : 0;
        if (quoted < 0 || x < 0) return nullptr;
        if (!quoted && !x) continue;
        int scfg = x ? host::equal(grammar, QSTR("scfg")) : 1;
        if (scfg < 0 || !append(result.get(), scfg ? symbol.object() : relabelled(symbol))) return nullptr;
    }
    int hiero = host::equal(grammar, QSTR("hiero"));
    if (hiero < 0 || PyList_Append(result.get(), QSTR("@")) < 0 ||
        PyList_Append(result.get(), hiero ? QSTR("X") : tag.get()) < 0)
        return nullptr;
    return result.release();
}

Ref sync_tags(PyObject* src_symbols, PyObject* trg_symbols, PyObject* sync) {
    bool tree;
    if (!is_tree(src_symbols, &tree)) return {};
    Py_ssize_t n = tree ? PyObject_Size(trg_symbols) : 0;
    if (n < 0) return {};
    int synchronised = tree && n >= 2 ? item_is(trg_symbols, -2, QSTR("@")) : 0;
    if (synchronised < 0) return {};
    if (!tree || synchronised) return host::tuple(src_symbols, trg_symbols);

    Ref zero = host::integer(0);
    Ref src_tag = zero ? Ref::steal(PyObject_GetItem(src_symbols, zero.get())) : Ref();
    Ref nonterminals = src_tag ? Ref::steal(PyList_New(0)) : Ref();
    Symbols source;
    if (!nonterminals || !source.of_items(Ref::borrow(src_symbols))) return {};
    Symbol symbol;
    for (int got; (got = source.next(&symbol)) != 0;) {
        int numbered = got < 0 ? -1 : is_numbered(symbol);
        if (numbered < 0) return {};
        if (numbered && !append(nonterminals.get(), symbol.object())) return {};
    }

    Symbols target;
    if (!target.of_items(Ref::borrow(trg_symbols))) return {};
    Py_ssize_t i = 0;
    for (int got; (got = target.next(&symbol)) != 0; ++i) {
        int numbered = got < 0 ? -1 : is_numbered(symbol);
        Py_ssize_t size = numbered > 0 ? symbol.size() : 0;
        if (numbered < 0 || size < 0) return {};
        if (!numbered || size > 3) continue;
        Ref digit = symbol.item(1);
        Ref index = digit ? Ref::steal(PyNumber_Long(digit.get())) : Ref();  // int(symbol[1])
        if (!index) return {};
        int scfg = host::equal(sync, QSTR("scfg"));
        int hiero = scfg == 0 ? host::equal(sync, QSTR("hiero")) : 0;
        if (scfg < 0 || hiero < 0) return {};
        Ref replacement = scfg    ? Ref::steal(PyObject_GetItem(nonterminals.get(), index.get()))
                          : hiero ? symbol.plus(QSTR(":X"))
                                  : Ref::borrow(Py_None);
        if (!replacement) return {};
        if (scfg || hiero) {
            Ref at = host::integer(i);
            if (!at || PyObject_SetItem(trg_symbols, at.get(), replacement.get()) < 0) return {};
        }
    }
    if (!host::call_method(trg_symbols, QSTR("append"), QSTR("@"))) return {};
    int scfg = host::equal(sync, QSTR("scfg"));
    int hiero = scfg == 0 ? host::equal(sync, QSTR("hiero")) : 0;
    if (scfg < 0 || hiero < 0) return {};
    if ((scfg || hiero) && !host::call_method(trg_symbols, QSTR("append"), scfg ? src_tag.get() : QSTR("X"))) return {};
    return host::tuple(src_symbols, trg_symbols);
}

PyObject* sync_tags_fn(PyObject*, const host::Args<"syncTags(src_symbols, trgSymbols, sync)">& a) {
    host::CallLevel level;
    if (!level) return nullptr;
    auto& [src_symbols, trg_symbols, sync] = a;
    return sync_tags(src_symbols, trg_symbols, sync).release();
}

}  // namespace qorm::records
