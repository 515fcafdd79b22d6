// The colourising formatter: FilterCondition (a level filter), getLevelString
// and ColorizingFormatter, whose format is chosen per record from its rules
// and whose texts are coloured per keyword through put_color.
#include "qorm/common/logging/logging.hpp"

using host::Ref;

namespace qorm::logging {

namespace {

// Unpacks `obj` into exactly `n` items, as an assignment `a, b = obj` does.
bool unpack(PyObject* obj, Py_ssize_t n, Ref* out) {
    Ref it = Ref::steal(PyObject_GetIter(obj));
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(obj)->tp_name);
        }
        return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        host::Maybe item = host::next(it.get());
        out[i] = item.take();
        if (!out[i]) {
            if (!item.failed())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, i);
            return false;
        }
    }
    host::Maybe extra = host::next(it.get());
    if (extra) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
        return false;
    }
    return !extra.failed();
}

// validation.check_argument_type(val, name, expected); its TypeError is the
// failure.  Returns false when it raised.
bool check_type(PyObject* val, const char* name, const Ref& expected) {
    Ref check = host::global(QSTR("validation"), QSTR("check_argument_type"));
    return check && bool(host::call(check, val, host::str(name), expected));
}

// mapping.get(key, None); a dict's own lookup when it is exactly a dict.
Ref get_or_none(PyObject* mapping, PyObject* key) {
    if (PyDict_CheckExact(mapping)) {
        host::Maybe found = host::dict_item(mapping, key);
        return found.or_else(Py_None);
    }
    return host::call_method(mapping, QSTR("get"), key, Py_None);
}

// self._colors.get(keyword, None), tried in order: the first true colour;
// absent when none is.  An empty dict holds none of the keywords, which are
// then not looked up (a str's hash runs no code).
host::Maybe find_color(PyObject* self, std::initializer_list<PyObject*> keywords) {
    Ref colors = host::getattr(self, QSTR("_colors"));
    if (!colors) return host::failed;
    if (PyDict_CheckExact(colors.get()) && PyDict_GET_SIZE(colors.get()) == 0) {
        bool all_str = true;
        for (PyObject* keyword : keywords) all_str = all_str && PyUnicode_CheckExact(keyword);
        if (all_str) return host::absent;
    }
    for (PyObject* keyword : keywords) {
        Ref color = get_or_none(colors.get(), keyword);
        if (!color) return host::failed;
        int set = host::truth(color.get());
        if (set < 0) return host::failed;
        if (set) return color;
    }
    return host::absent;
}

// put_color(text, color) with the first colour found, else the text itself.
PyObject* colored(PyObject* self, PyObject* text, std::initializer_list<PyObject*> keywords) {
    if (!text) return nullptr;
    host::Maybe color = find_color(self, keywords);
    if (color.failed()) return nullptr;
    if (!color) return Ref::borrow(text).release();
    return host::call_global(QSTR("put_color"), text, color.get()).release();
}

// Two blanks before every line, trailing white space removed.
Ref indent(PyObject* text) {
    Ref stripped = host::call_method(text, QSTR("rstrip"));
    if (!stripped) return {};
    Ref body = host::call_method(stripped, QSTR("replace"), QSTR("\n"), QSTR("\n  "));
    if (!body) return {};
    return Ref::steal(PyNumber_Add(QSTR("  "), body.get()));
}

// ---- FilterCondition

// FilterCondition.__init__(self, **rules)
PyObject* filter_init(PyObject*, const host::Args<"__init__(self, **rules)">& a) {
    Ref rules = a.rest();
    if (!rules) {
        rules = Ref::steal(PyDict_New());
        if (!rules) return nullptr;
    }
    Ref cls = host::global(QSTR("FilterCondition"));
    if (!cls || !host::call_super(cls.get(), a[0], QSTR("__init__"))) return nullptr;
    if (PyObject_SetAttr(a[0], QSTR("rules"), rules.get()) < 0) return nullptr;
    return host::none().release();
}

// The steps of FilterCondition.filter once its `rules` are read: a record
// passes when the rules hold no level, or when the level equals the
// record's level name or else its level number (`v != field`, `v` on the
// left).  1, 0, or -1 with an exception set.
int level_rule_passes(PyObject* rules, PyObject* record) {
    int has_level = PySequence_Contains(rules, QSTR("level"));
    if (has_level <= 0) return has_level < 0 ? -1 : 1;
    Ref level = Ref::steal(PyObject_GetItem(rules, QSTR("level")));
    if (!level) return -1;
    for (PyObject* field : {QSTR("levelname"), QSTR("levelno")}) {
        Ref value = host::getattr(record, field);
        if (!value) return -1;
        int differs = host::truth(Ref::steal(PyObject_RichCompare(level.get(), value.get(), Py_NE)));
        if (differs <= 0) return differs < 0 ? -1 : 1;
    }
    return 0;
}

// FilterCondition.filter(self, record): passes a record whose level name or
// number equals the rule level, or every record without a rule level.
PyObject* filter_filter(PyObject*, const host::Args<"filter(self, record)">& a) {
    Ref rules = host::getattr(a[0], QSTR("rules"));
    int pass = rules ? level_rule_passes(rules.get(), a[1]) : -1;
    return pass < 0 ? nullptr : host::boolean(pass).release();
}

// ---- getLevelString

PyObject* get_level_string(PyObject*, const host::Args<"getLevelString(level, /)">& a) {
    PyObject* level = a[0];
    if (PyLong_Check(level))
        return host::call(host::global(QSTR("logging"), QSTR("getLevelName")), level).release();
    if (PyUnicode_Check(level)) return Ref::borrow(level).release();
    if (!check_type(level, "level", host::tuple(host::type_object(&PyLong_Type), host::type_object(&PyUnicode_Type))))
        return nullptr;
    return host::none().release();
}

// ---- ColorizingFormatter

// __init__(self, fmt=None, datefmt=None)
PyObject* cf_init(PyObject*, const host::Args<"__init__(self, fmt=None, datefmt=None)">& a) {
    PyObject* self = a[0];
    Ref cls = host::global(QSTR("ColorizingFormatter"));
    if (!cls) return nullptr;
    if (!host::call_super(cls.get(), self, QSTR("__init__"), a.or_(1, Py_None), a.or_(2, Py_None)))
        return nullptr;
    Ref rules = Ref::steal(PyList_New(0));
    if (!rules || PyObject_SetAttr(self, QSTR("_format_rules"), rules.get()) < 0) return nullptr;
    Ref fmt = host::getattr(self, QSTR("_fmt"));
    if (!fmt || PyObject_SetAttr(self, QSTR("_default_fmt"), fmt.get()) < 0) return nullptr;
    Ref colors = Ref::steal(PyDict_New());
    if (!colors || PyObject_SetAttr(self, QSTR("_colors"), colors.get()) < 0) return nullptr;
    return host::none().release();
}

// addFormatRule(self, rule, fmt=None): the newest rule comes first.
PyObject* cf_add_format_rule(PyObject*, const host::Args<"addFormatRule(self, rule, fmt=None)">& a) {
    Ref entry = Ref::steal(PyList_New(2));
    if (!entry) return nullptr;
    PyList_SET_ITEM(entry.get(), 0, Ref::borrow(a[1]).release());
    PyList_SET_ITEM(entry.get(), 1, host::slot_or_none(a[2]).release());
    if (!host::call_method(host::getattr(a[0], QSTR("_format_rules")), QSTR("insert"), host::integer(0), entry))
        return nullptr;
    return host::none().release();
}

// _setColorizedFormat(self, fmt, record): makes `fmt` the active format.
// Records mostly find it active already: a store that would change nothing
// is left out where it runs no code (host::InstanceAttr).
bool set_colorized_format(PyObject* self, PyObject* fmt) {
    static host::InstanceAttr own_fmt, own_style, style_fmt;
    if (!own_fmt.set(self, QSTR("_fmt"), fmt)) return false;
    Ref style = own_style.get(self, QSTR("_style"));
    return style && style_fmt.set(style.get(), QSTR("_fmt"), fmt);
}

PyObject* cf_set_colorized_format(PyObject*, const host::Args<"_setColorizedFormat(self, fmt, record)">& a) {
    if (!set_colorized_format(a[0], a[1])) return nullptr;
    return Ref::borrow(a[1]).release();
}

// text.lower().  Records repeat a few level names, so the lower-cased form
// of the last exact str is kept.
Ref lower(PyObject* text) {
    static host::Immortal<Ref> last, last_lower;  // the last exact str with its lower-cased form
    if (last.get().is(text)) return last_lower.get();
    Ref low = host::call_method(text, QSTR("lower"));
    if (low && PyUnicode_CheckExact(text) && PyUnicode_CheckExact(low.get())) {
        last.get() = Ref::borrow(text);
        last_lower.get() = low;
    }
    return low;
}

// _colorizeText(self, record, text): the colour of the record's level, else
// the default colour, else none.
Ref colorize_text(PyObject* self, PyObject* record, PyObject* text) {
    Ref name = host::getattr(record, QSTR("levelname"));
    Ref level = name ? lower(name.get()) : Ref();
    if (!level) return {};
    return Ref::steal(colored(self, text, {level.get(), QSTR("default")}));
}

PyObject* cf_colorize_text(PyObject*, const host::Args<"_colorizeText(self, record, text)">& a) {
    return colorize_text(a[0], a[1], a[2]).release();
}

// The module's ColorizingFormatter as `super` in its methods names it, read
// at each call, and the base's format found after it.
host::DictRead formatter_read;
host::SuperMethod base_format_method;

// The host base's format(record).  The base caches the exception text it
// makes on the record (exc_text); that text is this formatter's indented,
// coloured one, and must not reach the other handlers of the record.  So
// the base formats with no cached text, and the record gets back the
// exc_text it had.
Ref base_format(PyObject* self, PyObject* record) {
    Ref cls = host::global(QSTR("ColorizingFormatter"), formatter_read);
    if (!cls) return {};
    // The base reports a record without it.
    host::Maybe exc_info = host::lookup_attr(record, QSTR("exc_info"));
    if (exc_info.failed()) return {};
    int has_exc = exc_info ? host::truth(exc_info.get()) : 0;
    if (has_exc < 0) return {};
    if (!has_exc) return base_format_method.call(cls.get(), self, record);

    host::Maybe saved = host::lookup_attr(record, QSTR("exc_text"));
    if (saved.failed()) return {};
    if (PyObject_SetAttr(record, QSTR("exc_text"), Py_None) < 0) return {};
    Ref text = base_format_method.call(cls.get(), self, record);
    auto restore = [&] {
        return saved ? PyObject_SetAttr(record, QSTR("exc_text"), saved.get())
                     : PyObject_DelAttr(record, QSTR("exc_text"));
    };
    if (!text) {
        // The formatting error comes first; a failed restore is dropped.
        host::SavedError pending;
        if (restore() < 0) PyErr_Clear();
        return {};
    }
    if (restore() < 0) return {};
    return text;
}

// What the rules of format calls read from a rule's attribute dict: its
// `rules` (an exact dict, found under no `filter` of the instance's own)
// and the level in that.  Only reads that run no code are kept (both dicts
// have exact str keys only: a filter reading them runs nothing the answer
// would skip).  Those give what they gave while neither dict changed: an
// entry holds while the rule's attribute dict and its `rules` keep the
// version tags they had (host::dict_version; a tag is never given twice, so
// a dict at the same address with the same tag is the same dict, unchanged,
// still holding its `rules` and the level, and still only str keys).  An
// attribute dict whose changes do not all move its tag (host::dict_versioned)
// holds while it shares the same values, unchanged (host::SharedValues);
// where those cannot be kept, while it still shares values (str keys only)
// and holds no `filter` and the same `rules`, looked up again.
class KnownRules {
public:
    // 1 with `*level` (empty: none) when the rule is known and runs
    // natively, 0 when it is not, -1 when it is not known, -2 with an
    // exception set.
    int find(PyObject* rule, PyObject* dict, Ref* level) const {
        const Entry& e = entries_[slot(rule)];
        if (e.rule != rule || e.dict != dict) return -1;
        // The rules dict is looked at only once the attribute dict, which
        // still holds it then, is known unchanged.
        bool held = e.versioned       ? host::dict_version(dict) == e.dict_version
                    : e.shared.taken() ? e.shared.same(dict)
                                       : holds_rules(dict, e.rules);
        if (!held) return PyErr_Occurred() ? -2 : -1;
        if (host::dict_version(e.rules) != e.rules_version) return -1;
        if (!e.native) return 0;
        *level = Ref::borrow(e.level);
        return 1;
    }

    // Remembers what was read for `rule`: its attribute dict and the
    // `rules` found in it, with their version tags, the level found (or
    // null), and whether the rule runs natively with them.
    void remember(PyObject* rule, PyObject* dict, PyObject* rules, PyObject* level, bool native) {
        Entry& e = entries_[slot(rule)];
        e.versioned = host::dict_versioned(dict);
        e.dict_version = e.versioned ? host::dict_version(dict) : 0;
        if (!e.versioned) e.shared.take(dict);
        e.rule = rule;
        e.dict = dict;
        e.rules = rules;
        e.rules_version = host::dict_version(rules);
        e.level = level;
        e.native = native;
    }

private:
    // Pointers only compared, or read while the dicts above hold them.
    struct Entry {
        PyObject* rule = nullptr;
        PyObject* dict = nullptr;
        bool versioned = false;
        uint64_t dict_version = 0;
        host::SharedValues shared;  // taken when not versioned
        PyObject* rules = nullptr;
        uint64_t rules_version = 0;
        PyObject* level = nullptr;
        bool native = false;
    };
    static constexpr size_t size = 64;
    static size_t slot(PyObject* rule) {
        auto p = reinterpret_cast<uintptr_t>(rule);
        return ((p >> 4) ^ (p >> 10)) % size;
    }

    // An attribute dict that still shares the rule's values holds no
    // `filter` and holds `rules`.  Its keys are exact str only, so the
    // lookups run no code.
    static bool holds_rules(PyObject* dict, PyObject* rules) {
        return !host::dict_versioned(dict) && !PyDict_GetItemWithError(dict, QSTR("filter")) && !PyErr_Occurred() &&
               PyDict_GetItemWithError(dict, QSTR("rules")) == rules;
    }

    Entry entries_[size];
};

KnownRules known_rules;

// Whether a format call may run on the formatter's own steps natively,
// decided once per record, while the rules are read (the first step that
// both ways share).  It may when every method it would call is the class's
// own and what it reads before choosing runs no code of the program that
// the Python-visible steps would not run too:
// - the formatter's class looks its attributes up the generic way and
//   keeps this module's _setColorizedFormat and _colorizeText, which the
//   instance does not shadow; the rules are an exact list;
// - the rules are read in their order, each tested as soon as it is read,
//   up to the first that passes the record, which decides: the rules after
//   it are never read, as the Python-visible walk never reaches them;
// - each rule read is a pair (an exact list or tuple) whose format is None
//   or an exact str; the rule's class looks its attributes up the generic
//   way, keeps FilterCondition's own filter (not shadowed by the instance)
//   and has no `rules` of its own; the rule's attribute dict and its
//   `rules`, an exact dict, have exact str keys only, so that reading them
//   runs no code (a key's __eq__) that each filter would run; the level,
//   if any, is an exact int or str;
// - the record's class looks its attributes up the generic way and does
//   not define its level name or number, which are an exact str and an
//   exact int; its attribute dict has exact str keys only.
// Comparing such levels runs no code, so a rule is tested on references
// the call holds.  A rule read that is not so, or `max_rules` rules read
// with none passing, leaves the choice to the Python-visible walk, which
// starts again from the first rule.  The formatter's attributes are read
// through the host's lookup, as the Python-visible steps read them; its two
// methods are known from its class and (from 3.13) its attribute dict
// (host::OwnMethod).  A
// rule's are read from its attribute dict itself, which KnownRules needs
// for its version tags, and so are the record's level fields, which its
// class does not define: taking the dict (host::dict_slot) turns the inline
// attribute values of a rule, or of the record, into a dict on the hosts
// that keep them inline (3.11 on).
class NativeFormat {
public:
    static constexpr Py_ssize_t max_rules = 16;

    // 1 with `*chosen` when the call may run natively: the format of the
    // first rule that passes the record when that format is true; absent
    // when no rule passes, or when the one that passes has an empty format
    // (the default format then applies).  0 when the call may not run
    // natively, -1 with an exception set.
    int choose(PyObject* self, PyObject* rules, PyObject* record, host::Maybe* chosen) {
        // A class with a lookup of its own would run it to find the methods.
        if (Py_TYPE(self)->tp_getattro != PyObject_GenericGetAttr || !PyList_CheckExact(rules)) return 0;
        static host::OwnMethod<cf_set_colorized_format> set_format;
        static host::OwnMethod<cf_colorize_text> colorize;
        int own = set_format.runs(self, QSTR("_setColorizedFormat"));
        if (own > 0) own = colorize.runs(self, QSTR("_colorizeText"));
        if (own <= 0) return own;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rules); ++i) {
            if (i == max_rules) return 0;
            Rule rule;
            int known = read_rule(Ref::borrow(PyList_GET_ITEM(rules, i)), record, rule);
            if (known <= 0) return known;
            if (rule.level && !level_passes(rule.level.get())) continue;
            bool has_fmt = rule.fmt.get() != Py_None && PyUnicode_GET_LENGTH(rule.fmt.get()) > 0;
            *chosen = has_fmt ? host::Maybe(rule.fmt) : host::Maybe(host::absent);
            return 1;
        }
        *chosen = host::absent;
        return 1;
    }

private:
    struct Rule {
        Ref level;  // empty: the rule has none
        Ref fmt;    // None or an exact str
    };

    // One entry of the rules: 1 with `out` filled, 0 when the call may not
    // run natively, -1 with an exception set.
    int read_rule(Ref entry, PyObject* record, Rule& out) {
        PyObject* e = entry.get();
        if (!(PyList_CheckExact(e) || PyTuple_CheckExact(e)) || PySequence_Fast_GET_SIZE(e) != 2) return 0;
        Ref rule = Ref::borrow(PySequence_Fast_GET_ITEM(e, 0));
        out.fmt = Ref::borrow(PySequence_Fast_GET_ITEM(e, 1));
        if (out.fmt.get() != Py_None && !PyUnicode_CheckExact(out.fmt.get())) return 0;

        static host::TypeAnswer<bool> rule_classes;
        bool own = rule_classes.get(Py_TYPE(rule.get()), [](PyTypeObject* type) {
            return type->tp_getattro == PyObject_GenericGetAttr &&
                   host::is_function_of<filter_filter>(host::type_lookup(type, QSTR("filter"))) &&
                   !host::type_lookup(type, QSTR("rules"));
        });
        // The rule's filter and rules are then what its attribute dict holds.
        PyObject** slot = own ? host::dict_slot(rule.get()) : nullptr;
        Ref attrs = Ref::borrow(slot && *slot && PyDict_CheckExact(*slot) ? *slot : nullptr);
        if (!attrs) return 0;
        int known = known_rules.find(rule.get(), attrs.get(), &out.level);
        if (known == -2) return -1;
        if (known >= 0) {
            if (!known) return 0;
        } else {
            if (!host::str_keys_only(attrs.get())) return 0;
            Ref filter, rules;
            int found = item(attrs.get(), QSTR("filter"), &filter);
            if (found != 0) return found < 0 ? -1 : 0;
            found = item(attrs.get(), QSTR("rules"), &rules);
            if (found <= 0 || !PyDict_CheckExact(rules.get())) return found < 0 ? -1 : 0;
            if (!host::str_keys_only(rules.get())) return 0;
            if (item(rules.get(), QSTR("level"), &out.level) < 0) return -1;
            known = !out.level || PyLong_CheckExact(out.level.get()) || PyUnicode_CheckExact(out.level.get());
            known_rules.remember(rule.get(), attrs.get(), rules.get(), out.level.get(), known);
            if (!known) return 0;
        }
        if (!out.level) return 1;  // the rule passes every record
        return levelname_ ? 1 : read_record(record);
    }

    // dict[name] into `*out`: 1 when present, 0 when absent, -1 with an
    // exception set.  `dict` is held by the caller.
    static int item(PyObject* dict, PyObject* name, Ref* out) {
        host::Maybe found = host::dict_item(dict, name);
        *out = found.take();
        return *out ? 1 : found.failed() ? -1 : 0;
    }

    // The record's level fields: 1 when read, 0 when the call may not run
    // natively, -1 with an exception set.
    int read_record(PyObject* record) {
        static host::TypeAnswer<bool> record_classes;
        bool plain = record_classes.get(Py_TYPE(record), [](PyTypeObject* type) {
            return type->tp_getattro == PyObject_GenericGetAttr && !host::type_lookup(type, QSTR("levelname")) &&
                   !host::type_lookup(type, QSTR("levelno"));
        });
        if (!plain) return 0;
        // The fields are read once here where each filter reads them: only
        // while that runs no code (a key's __eq__).  The class defines
        // neither, so they are the items of the record's attribute dict.
        // (Taking the dict costs nothing more: the host's base format takes
        // it anyway.)
        PyObject** slot = host::dict_slot(record);
        if (!slot || !*slot || !PyDict_CheckExact(*slot) || !host::str_keys_only(*slot)) return 0;
        Ref name, number;
        int found = item(*slot, QSTR("levelname"), &name);
        if (found > 0) found = item(*slot, QSTR("levelno"), &number);
        if (found <= 0) return found;
        if (!PyUnicode_CheckExact(name.get()) || !PyLong_CheckExact(number.get())) return 0;
        levelname_ = std::move(name);
        levelno_ = std::move(number);
        return 1;
    }

    // An exact int or str level against the record's level name (an exact
    // str) and number (an exact int): whether it equals either.
    bool level_passes(PyObject* level) const {
        if (PyUnicode_CheckExact(level)) return PyUnicode_Compare(level, levelname_.get()) == 0;
        return host::exact_longs_equal(level, levelno_.get());
    }

    Ref levelname_, levelno_;
};

// The format rules as the Python-visible steps walk them: the newest rule
// whose filter passes the record decides, with its format when that is
// true; absent when it is not, or when no rule passes.
host::Maybe walked_format(PyObject* rules, PyObject* record) {
    // An entry that is a list or tuple of two is read as it stands; other
    // entries unpack as an assignment does.
    bool listed = PyList_CheckExact(rules);
    Ref it = listed ? Ref() : Ref::steal(PyObject_GetIter(rules));
    if (!listed && !it) return host::failed;
    host::SignalCheck signals(256);
    for (Py_ssize_t i = 0;; ++i) {
        if (!signals.tick()) return host::failed;
        Ref entry;
        if (listed) {
            if (i >= PyList_GET_SIZE(rules)) break;
            entry = Ref::borrow(PyList_GET_ITEM(rules, i));
        } else {
            host::Maybe step = host::next(it.get());
            if (step.failed()) return host::failed;
            if (!step) break;
            entry = step.take();
        }
        Ref pair[2];
        PyObject* e = entry.get();
        if ((PyList_CheckExact(e) || PyTuple_CheckExact(e)) && PySequence_Fast_GET_SIZE(e) == 2) {
            pair[0] = Ref::borrow(PySequence_Fast_GET_ITEM(e, 0));
            pair[1] = Ref::borrow(PySequence_Fast_GET_ITEM(e, 1));
        } else if (!unpack(e, 2, pair)) {
            return host::failed;
        }
        int pass = host::truth(host::call_method(pair[0], QSTR("filter"), record));
        if (pass < 0) return host::failed;
        if (!pass) continue;
        int has_fmt = host::truth(pair[1].get());
        if (has_fmt < 0) return host::failed;
        if (has_fmt) return pair[1];
        break;
    }
    return host::absent;
}

// format(self, record): the newest rule whose filter passes the record
// decides the format; its empty format, or no passing rule, selects the
// default one.
PyObject* cf_format(PyObject*, const host::Args<"format(self, record)">& a) {
    PyObject* self = a[0];
    PyObject* record = a[1];
    Ref rules = host::getattr(self, QSTR("_format_rules"));
    if (!rules) return nullptr;
    NativeFormat native;
    host::Maybe chosen = host::absent;
    int own_steps = native.choose(self, rules.get(), record, &chosen);
    if (own_steps < 0) return nullptr;

    if (!own_steps) chosen = walked_format(rules.get(), record);
    if (chosen.failed()) return nullptr;
    Ref fmt = chosen ? chosen.or_else(nullptr) : host::getattr(self, QSTR("_default_fmt"));
    if (!fmt) return nullptr;
    if (own_steps ? !set_colorized_format(self, fmt.get())
                  : !host::call_method(self, QSTR("_setColorizedFormat"), fmt, record))
        return nullptr;
    Ref text = base_format(self, record);
    if (!text) return nullptr;
    return (own_steps ? colorize_text(self, record, text.get())
                      : host::call_method(self, QSTR("_colorizeText"), record, text))
        .release();
}

// formatStack(self, stack_info)
PyObject* cf_format_stack(PyObject*, const host::Args<"formatStack(self, stack_info)">& a) {
    Ref formatted = indent(a[1]);
    if (!formatted) return nullptr;
    return colored(a[0], formatted.get(), {QSTR("stack"), QSTR("debug")});
}

// formatException(self, exc_info)
PyObject* cf_format_exception(PyObject*, const host::Args<"formatException(self, exc_info)">& a) {
    Ref info[3];
    if (!unpack(a[1], 3, info)) return nullptr;
    Ref lines = host::call_method(host::global(QSTR("traceback")), QSTR("format_exception"), info[0], info[1], info[2]);
    if (!lines) return nullptr;
    Ref joined = Ref::steal(PyUnicode_Join(QSTR(""), lines.get()));
    Ref formatted = joined ? indent(joined.get()) : Ref();
    if (!formatted) return nullptr;
    return colored(a[0], formatted.get(), {QSTR("exception"), QSTR("error")});
}

// setColor(self, keyword, color_name): the keyword is lower-cased and loses
// every "color_"; a None colour removes the keyword's colour.
PyObject* cf_set_color(PyObject*, const host::Args<"setColor(self, keyword, color_name)">& a) {
    PyObject* self = a[0];
    Ref keyword = Ref::borrow(a[1]);
    PyObject* color_name = a[2];

    bool is_text = PyUnicode_Check(keyword.get());
    if (is_text || PyBytes_Check(keyword.get())) {
        Ref prefix = is_text ? host::str("color_") : Ref::steal(PyBytes_FromString("color_"));
        Ref nothing = is_text ? host::str("") : Ref::steal(PyBytes_FromString(""));
        Ref low = host::call_method(keyword.get(), QSTR("lower"));
        if (!prefix || !nothing || !low) return nullptr;
        keyword = host::call_method(low.get(), QSTR("replace"), prefix, nothing);
        if (!keyword) return nullptr;
    } else if (!check_type(keyword.get(), "keyword",
                           host::tuple(host::type_object(&PyUnicode_Type), host::type_object(&PyBytes_Type)))) {
        return nullptr;
    }

    if (color_name == Py_None) {
        Ref colors = host::getattr(self, QSTR("_colors"));
        if (!colors) return nullptr;
        int present = PySequence_Contains(colors.get(), keyword.get());
        if (present < 0) return nullptr;
        if (present && PyObject_DelItem(colors.get(), keyword.get()) < 0) return nullptr;
    } else if (PyUnicode_Check(color_name)) {
        Ref low = host::call_method(color_name, QSTR("lower"));
        Ref colors = low ? host::getattr(self, QSTR("_colors")) : Ref();
        if (!colors || PyObject_SetItem(colors.get(), keyword.get(), low.get()) < 0) return nullptr;
    } else if (!check_type(color_name, "color_name", Ref::borrow(host::type_object(&PyUnicode_Type)))) {
        return nullptr;
    }
    return host::none().release();
}

// setColors(self, **kwargs): setColor for each keyword, in the order given.
PyObject* cf_set_colors(PyObject*, const host::Args<"setColors(self, **kwargs)">& a) {
    Ref kwargs = a.rest();
    if (kwargs) {
        Ref items = Ref::steal(PyDict_Items(kwargs.get()));
        if (!items) return nullptr;
        host::SignalCheck signals(1024);
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.get()); i < n; ++i) {
            if (!signals.tick()) return nullptr;
            PyObject* item = PyList_GET_ITEM(items.get(), i);
            if (!host::call_method(a[0], QSTR("setColor"), PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1)))
                return nullptr;
        }
    }
    return host::none().release();
}

// setLevelFormat(self, level, fmt): a level rule, with the level as given.
PyObject* cf_set_level_format(PyObject*, const host::Args<"setLevelFormat(self, level, fmt)">& a) {
    if (!host::call_global(QSTR("getLevelString"), a[1])) return nullptr;
    Ref rule = host::call_kw(host::global(QSTR("FilterCondition")), nullptr, {{"level", a[1]}});
    if (!rule || !host::call_method(a[0], QSTR("addFormatRule"), rule, a[2])) return nullptr;
    return host::none().release();
}

// setLevelColor(self, level, color_name)
PyObject* cf_set_level_color(PyObject*, const host::Args<"setLevelColor(self, level, color_name)">& a) {
    Ref level_name = host::call_global(QSTR("getLevelString"), a[1]);
    if (!level_name || !host::call_method(a[0], QSTR("setColor"), level_name, a[2])) return nullptr;
    return host::none().release();
}

}  // namespace

bool create_filter_condition(PyObject* m) {
    if (!host::SharedValues::check_layout() && !host::drop_ordinary_error()) return false;
    return bind_class(m, "FilterCondition", QSTR("Filter"),
                      class_namespace("FilterCondition", {host::def<filter_init>(), host::def<filter_filter>()}));
}

bool bind_level_string(PyObject* m) { return host::add_function<get_level_string>(m); }

bool create_colorizing_formatter(PyObject* m) {
    static constexpr const char* cls = "ColorizingFormatter";
    Ref ns = class_namespace(cls, {host::def<cf_init>(), host::def<cf_add_format_rule>(),
                                   host::def<cf_set_colorized_format>(), host::def<cf_colorize_text>()});
    if (!ns) return false;

    // format goes through the shim's decorator: plainshim.locals(text=str).
    Ref decorator = host::call_kw(host::global(QSTR("plainshim"), QSTR("locals")), nullptr,
                                  {{"text", host::type_object(&PyUnicode_Type)}});
    if (!decorator) return false;
    Ref method = host::make_function(host::def<cf_format>(), "ColorizingFormatter.format", module_name());
    Ref decorated = host::call(decorator, method);
    if (!decorated || PyDict_SetItemString(ns.get(), "format", decorated.get()) < 0) return false;

    if (!host::add_methods(ns.get(), module_name(), cls,
                           {host::def<cf_format_stack>(), host::def<cf_format_exception>(), host::def<cf_set_color>(),
                            host::def<cf_set_colors>(), host::def<cf_set_level_format>(),
                            host::def<cf_set_level_color>()}))
        return false;
    if (!bind_class(m, cls, QSTR("Formatter"), ns)) return false;
    Ref made = host::getattr(m, QSTR("ColorizingFormatter"));
    if (!made) return false;
    base_format_method.bind(std::move(made), QSTR("format"));
    return true;
}

}  // namespace qorm::logging
