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
        out[i] = Ref::steal(PyIter_Next(it.get()));
        if (!out[i]) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, i);
            return false;
        }
    }
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
        return false;
    }
    return !PyErr_Occurred();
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
        PyObject* found = PyDict_GetItemWithError(mapping, key);
        if (found || PyErr_Occurred()) return Ref::borrow(found);
        return host::none();
    }
    return host::call_method(mapping, QSTR("get"), key, Py_None);
}

// self._colors.get(keyword, None), tried in order: the first true colour;
// absent when none is.
host::Maybe find_color(PyObject* self, std::initializer_list<PyObject*> keywords) {
    Ref colors = host::getattr(self, QSTR("_colors"));
    if (!colors) return host::failed;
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

PyObject* filter_filter(PyObject*, const host::Args<"filter(self, record)">& a);

// `a != b` put through the truth test, `a` on the left: 1, 0, or -1 with an
// exception set.  An int and a str never compare (both sides decline, and
// two distinct objects differ); two str compare by their text.  Anything
// else is the host's comparison, which may run code of the program
// (`*ran_code` is then set).
int differs(PyObject* a, PyObject* b, bool* ran_code) {
    bool a_text = PyUnicode_CheckExact(a), b_text = PyUnicode_CheckExact(b);
    if ((a_text && PyLong_CheckExact(b)) || (b_text && PyLong_CheckExact(a))) return 1;
    if (a_text && b_text) return PyUnicode_Compare(a, b) != 0;
    if (PyLong_CheckExact(a) && PyLong_CheckExact(b)) {
        int overflow_a, overflow_b;
        long x = PyLong_AsLongAndOverflow(a, &overflow_a), y = PyLong_AsLongAndOverflow(b, &overflow_b);
        if (!overflow_a && !overflow_b) return x != y;
        return PyObject_RichCompareBool(a, b, Py_NE);
    }
    *ran_code = true;
    Ref result = Ref::steal(PyObject_RichCompare(a, b, Py_NE));
    return host::truth(result);
}

// The rule level as FilterCondition.filter reads it from its `rules`
// ("level" in rules, then rules["level"]): 1 with `*level`, 0 when there is
// none, -1 with an exception set.  `*ran_code` is set when the reads may
// have run code of the program (`rules` not exactly a dict).
int rule_level(PyObject* rules, Ref* level, bool* ran_code) {
    if (PyDict_CheckExact(rules)) {
        *level = Ref::borrow(PyDict_GetItemWithError(rules, QSTR("level")));
        return *level ? 1 : PyErr_Occurred() ? -1 : 0;
    }
    *ran_code = true;
    int has_level = PySequence_Contains(rules, QSTR("level"));
    if (has_level <= 0) return has_level;
    *level = Ref::steal(PyObject_GetItem(rules, QSTR("level")));
    return *level ? 1 : -1;
}

// The levels of the rules that run FilterCondition's own filter, as the
// format calls found them.  Such a rule's `rules` is in its instance dict
// (under no `filter` of its own), and its level in that dict: three dict
// lookups per rule and record.  They are plain reads of two dicts, so while
// neither dict changed they give what they gave: a rule is known while its
// instance dict and its `rules` are the dicts it had, with the version tags
// they had (host::dict_version).  A known level is an exact int or str,
// whose comparisons with a record's level fields run no code.
class KnownRules {
public:
    // The level of `rule`, whose instance dict is `dict`, when known: true
    // with `*level` (null for none).
    bool find(PyObject* rule, PyObject* dict, PyObject** level) const {
        const Entry& e = entries_[slot(rule)];
        // The rules dict is looked at only once the instance dict, which
        // still holds it then, is known unchanged.
        if (e.rule != rule || e.dict != dict || host::dict_version(dict) != e.dict_version ||
            host::dict_version(e.rules) != e.rules_version)
            return false;
        *level = e.level;
        return true;
    }

    // Remembers what the own filter of `rule` read: its instance dict, the
    // `rules` dict found in it and the level found in that (or none).
    void remember(PyObject* rule, PyObject* dict, PyObject* rules, PyObject* level) {
        if (level && !PyLong_CheckExact(level) && !PyUnicode_CheckExact(level)) return;
        entries_[slot(rule)] = {rule, dict, host::dict_version(dict), rules, host::dict_version(rules), level};
    }

private:
    // Pointers only compared, or read while the dicts above hold them.
    struct Entry {
        PyObject* rule;
        PyObject* dict;
        uint64_t dict_version;
        PyObject* rules;
        uint64_t rules_version;
        PyObject* level;
    };
    static constexpr size_t size = 64;
    static size_t slot(PyObject* rule) {
        auto p = reinterpret_cast<uintptr_t>(rule);
        return ((p >> 4) ^ (p >> 10)) % size;
    }
    Entry entries_[size] = {};
};

KnownRules known_rules;

// What the rules of one format call read: the record's level name and
// number, kept while no code of the program runs (a foreign filter, a
// comparison of other types ... then runs: see ran_code) when the record's
// class defines neither name nor its own attribute lookup: plain instance
// attributes, which read the same until code runs.  Per class of rule
// (kept while the class is unchanged), whether its `filter` is
// FilterCondition's own, so that a rule's filter and `rules` are found in
// its attribute dict as the host's lookup finds them.
class RuleReader {
public:
    static constexpr int other_filter = 2;

    explicit RuleReader(PyObject* record) : record_(record) {}

    // record.levelname (0) or record.levelno (1), borrowed from the kept
    // read; null with an exception set.
    PyObject* level_field(int field) {
        if (!fields_[field]) {
            if (plain_record_ < 0) {
                static host::TypeAnswer<bool> plain;
                plain_record_ = plain.get(Py_TYPE(record_), [](PyTypeObject* type) {
                    return type->tp_getattro == PyObject_GenericGetAttr && !_PyType_Lookup(type, QSTR("levelname")) &&
                           !_PyType_Lookup(type, QSTR("levelno"));
                });
            }
            fields_[field] = host::getattr(record_, field ? QSTR("levelno") : QSTR("levelname"));
        }
        return fields_[field].get();
    }

    // Whether a rule level passes the record: it equals the record's level
    // name, or else its level number.  1, 0, or -1 with an exception set.
    int level_passes(PyObject* level) {
        for (int field : {0, 1}) {
            PyObject* value = level_field(field);
            if (!value) return -1;
            bool ran = false;
            int ne = differs(level, value, &ran);
            if (ran) ran_code();
            if (ne <= 0) return ne < 0 ? -1 : 1;
        }
        return 0;
    }

    // The work of FilterCondition.filter with the filter's `rules`: 1 when
    // it passes the record, 0 when not, -1 with an exception set.
    int passes(PyObject* rules) {
        bool ran = false;
        Ref level;
        int has_level = rule_level(rules, &level, &ran);
        if (ran) ran_code();
        if (has_level <= 0) return has_level < 0 ? -1 : 1;
        return level_passes(level.get());
    }

    // rule.filter(record) put through the truth test when the call would
    // run FilterCondition's own filter: 1, 0, or -1 with an exception set;
    // `other_filter` when it would run something else.
    int rule_passes(PyObject* rule) {
        if (plain_record_ == 0) forget_fields();  // each filter reads the record again
        static host::TypeAnswer<RuleClass> rule_classes;
        RuleClass rule_class = rule_classes.get(Py_TYPE(rule), [](PyTypeObject* type) {
            PyObject* filter = _PyType_Lookup(type, QSTR("filter"));
            return RuleClass{type->tp_getattro == PyObject_GenericGetAttr && host::is_function_of<filter_filter>(filter),
                             !_PyType_Lookup(type, QSTR("rules"))};
        });
        if (!rule_class.own_filter) return other_filter;
        bool plain_rules = rule_class.plain_rules;
        // The class's own filter unless the instance has one of its own.
        PyObject** dict_slot = _PyObject_GetDictPtr(rule);
        PyObject* dict = dict_slot ? *dict_slot : nullptr;
        if (dict) {
            PyObject* level;
            if (known_rules.find(rule, dict, &level)) return level ? level_passes(Ref::borrow(level).get()) : 1;
            if (PyDict_GetItemWithError(dict, QSTR("filter"))) return other_filter;
            if (PyErr_Occurred()) return -1;
            if (plain_rules) {
                PyObject* found = PyDict_GetItemWithError(dict, QSTR("rules"));
                if (found && PyDict_CheckExact(found)) {
                    Ref rules = Ref::borrow(found);
                    Ref found_level;
                    bool ran = false;
                    int has_level = rule_level(rules.get(), &found_level, &ran);
                    if (has_level < 0) return -1;
                    known_rules.remember(rule, dict, rules.get(), found_level.get());
                    return has_level ? level_passes(found_level.get()) : 1;
                }
                if (found) return passes(Ref::borrow(found).get());
                if (PyErr_Occurred()) return -1;
            }
        }
        // A `rules` of the class (a property ...) may run code.
        if (!plain_rules) ran_code();
        Ref rules = host::getattr(rule, QSTR("rules"));
        return rules ? passes(rules.get()) : -1;
    }

    // Code of the program ran: the record is read anew.
    void ran_code() { forget_fields(); }

private:
    void forget_fields() {
        fields_[0].reset();
        fields_[1].reset();
    }

    PyObject* record_;
    int plain_record_ = -1;  // not known yet
    Ref fields_[2];
    // What the class of a rule is: whether a call of its `filter` runs
    // FilterCondition's own (its attribute lookup is the generic one), and
    // whether it has no `rules` of its own, so that the instance's is found
    // in the instance dict.
    struct RuleClass {
        bool own_filter;
        bool plain_rules;
    };
};

// FilterCondition.filter(self, record): passes a record whose level name or
// number equals the rule level, or every record without a rule level.
PyObject* filter_filter(PyObject*, const host::Args<"filter(self, record)">& a) {
    RuleReader reader(a[1]);
    Ref rules = host::getattr(a[0], QSTR("rules"));
    int pass = rules ? reader.passes(rules.get()) : -1;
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
bool set_colorized_format(PyObject* self, PyObject* fmt) {
    if (PyObject_SetAttr(self, QSTR("_fmt"), fmt) < 0) return false;
    Ref style = host::getattr(self, QSTR("_style"));
    return style && PyObject_SetAttr(style.get(), QSTR("_fmt"), fmt) == 0;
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

// The host base's format(record).  The base caches the exception text it
// makes on the record (exc_text); that text is this formatter's indented,
// coloured one, and must not reach the other handlers of the record.  So
// the base formats with no cached text, and the record gets back the
// exc_text it had.
Ref base_format(PyObject* self, PyObject* record) {
    Ref cls = host::global(QSTR("ColorizingFormatter"));
    if (!cls) return {};
    // The base reports a record without it.
    host::Maybe exc_info = host::lookup_attr(record, QSTR("exc_info"));
    if (exc_info.failed()) return {};
    int has_exc = exc_info ? host::truth(exc_info.get()) : 0;
    if (has_exc < 0) return {};
    host::Method format;
    if (!has_exc) {
        if (!format.find_super(cls.get(), self, QSTR("format"))) return {};
        return run_base_format(format, self, record);
    }

    host::Maybe saved = host::lookup_attr(record, QSTR("exc_text"));
    if (saved.failed()) return {};
    if (PyObject_SetAttr(record, QSTR("exc_text"), Py_None) < 0) return {};
    Ref text = format.find_super(cls.get(), self, QSTR("format")) ? run_base_format(format, self, record) : Ref();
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

// format(self, record): the newest rule whose filter passes the record
// decides the format; its empty format, or no passing rule, selects the
// default one.
PyObject* cf_format(PyObject*, const host::Args<"format(self, record)">& a) {
    PyObject* self = a[0];
    PyObject* record = a[1];

    // An entry that is a list or tuple of two is read as it stands; other
    // entries unpack as an assignment does.
    Ref rules = host::getattr(self, QSTR("_format_rules"));
    if (!rules) return nullptr;
    bool listed = PyList_CheckExact(rules.get());
    Ref it = listed ? Ref() : Ref::steal(PyObject_GetIter(rules.get()));
    if (!listed && !it) return nullptr;
    Ref fmt_apply;
    RuleReader reader(record);
    for (Py_ssize_t i = 0;; ++i) {
        Ref entry;
        if (listed) {
            if (i >= PyList_GET_SIZE(rules.get())) break;
            entry = Ref::borrow(PyList_GET_ITEM(rules.get(), i));
        } else {
            entry = Ref::steal(PyIter_Next(it.get()));
            if (!entry) {
                if (PyErr_Occurred()) return nullptr;
                break;
            }
        }
        Ref pair[2];
        PyObject* e = entry.get();
        if ((PyList_CheckExact(e) || PyTuple_CheckExact(e)) && PySequence_Fast_GET_SIZE(e) == 2) {
            pair[0] = Ref::borrow(PySequence_Fast_GET_ITEM(e, 0));
            pair[1] = Ref::borrow(PySequence_Fast_GET_ITEM(e, 1));
        } else if (!unpack(e, 2, pair)) {
            return nullptr;
        }
        // The class's own filter runs natively.
        int pass = reader.rule_passes(pair[0].get());
        if (pass == RuleReader::other_filter) {
            Ref passed = host::call_method(pair[0], QSTR("filter"), record);
            pass = host::truth(passed);
            reader.ran_code();
        }
        if (pass < 0) return nullptr;
        if (!pass) continue;
        int has_fmt = host::truth(pair[1].get());
        if (has_fmt < 0) return nullptr;
        if (has_fmt) fmt_apply = pair[1];
        break;
    }

    if (!fmt_apply) {
        fmt_apply = host::getattr(self, QSTR("_default_fmt"));
        if (!fmt_apply) return nullptr;
    }
    host::Method set_format;
    if (!set_format.find(self, QSTR("_setColorizedFormat"))) return nullptr;
    if (set_format.is<cf_set_colorized_format>() ? !set_colorized_format(self, fmt_apply.get())
                                                 : !set_format.call(fmt_apply, record))
        return nullptr;
    Ref text = base_format(self, record);
    if (!text) return nullptr;
    host::Method colorize;
    if (!colorize.find(self, QSTR("_colorizeText"))) return nullptr;
    return (colorize.is<cf_colorize_text>() ? colorize_text(self, record, text.get()) : colorize.call(record, text))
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
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.get()); i < n; ++i) {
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
    return bind_class(m, "FilterCondition", QSTR("Filter"),
                      class_namespace("FilterCondition", {host::def<filter_init>(), host::def<filter_filter>()}));
}

bool bind_level_string(PyObject* m) { return host::add_function<get_level_string>(m); }

bool create_colorizing_formatter(PyObject* m) {
    static constexpr const char* cls = "ColorizingFormatter";
    if (!pin_host_formatting()) return false;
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
    return bind_class(m, cls, QSTR("Formatter"), ns);
}

}  // namespace qorm::logging
