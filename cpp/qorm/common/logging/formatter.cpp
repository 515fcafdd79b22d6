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

// self._colors.get(keyword, None), tried in order: the first true colour;
// absent when none is.
host::Maybe find_color(PyObject* self, std::initializer_list<PyObject*> keywords) {
    Ref colors = host::getattr(self, QSTR("_colors"));
    if (!colors) return host::failed;
    for (PyObject* keyword : keywords) {
        Ref color = host::call_method(colors, QSTR("get"), keyword, Py_None);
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

// FilterCondition.filter(self, record): passes a record whose level name or
// number equals the rule level, or every record without a rule level.
PyObject* filter_filter(PyObject*, const host::Args<"filter(self, record)">& a) {
    PyObject* record = a[1];
    Ref rules = host::getattr(a[0], QSTR("rules"));
    if (!rules) return nullptr;
    int has_level = PySequence_Contains(rules.get(), QSTR("level"));
    if (has_level < 0) return nullptr;
    if (!has_level) return host::boolean(true).release();
    Ref level = Ref::steal(PyObject_GetItem(rules.get(), QSTR("level")));
    if (!level) return nullptr;
    for (PyObject* field : {QSTR("levelname"), QSTR("levelno")}) {
        Ref value = host::getattr(record, field);
        if (!value) return nullptr;
        Ref differs = Ref::steal(PyObject_RichCompare(level.get(), value.get(), Py_NE));
        int ne = differs ? host::truth(differs.get()) : -1;
        if (ne < 0) return nullptr;
        if (!ne) return host::boolean(true).release();
    }
    return host::boolean(false).release();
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
PyObject* cf_set_colorized_format(PyObject*, const host::Args<"_setColorizedFormat(self, fmt, record)">& a) {
    PyObject* self = a[0];
    PyObject* fmt = a[1];
    if (PyObject_SetAttr(self, QSTR("_fmt"), fmt) < 0) return nullptr;
    Ref style = host::getattr(self, QSTR("_style"));
    if (!style || PyObject_SetAttr(style.get(), QSTR("_fmt"), fmt) < 0) return nullptr;
    return Ref::borrow(fmt).release();
}

// _colorizeText(self, record, text): the colour of the record's level, else
// the default colour, else none.
PyObject* cf_colorize_text(PyObject*, const host::Args<"_colorizeText(self, record, text)">& a) {
    Ref level = host::call_method(host::getattr(a[1], QSTR("levelname")), QSTR("lower"));
    if (!level) return nullptr;
    return colored(a[0], a[2], {level.get(), QSTR("default")});
}

// The host base's format(record).  The base caches the exception text it
// makes on the record (exc_text); that text is this formatter's indented,
// coloured one, and must not reach the other handlers of the record.  So
// the base formats with no cached text, and the record gets back the
// exc_text it had.
Ref base_format(PyObject* self, PyObject* record) {
    Ref cls = host::global(QSTR("ColorizingFormatter"));
    if (!cls) return {};
    Ref exc_info = host::getattr(record, QSTR("exc_info"));
    if (!exc_info) {
        // The base reports a record without it.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return {};
        PyErr_Clear();
    }
    int has_exc = exc_info ? host::truth(exc_info.get()) : 0;
    if (has_exc < 0) return {};
    if (!has_exc) return host::call_super(cls.get(), self, QSTR("format"), record);

    Ref saved = host::getattr(record, QSTR("exc_text"));
    if (!saved) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return {};
        PyErr_Clear();
    }
    if (PyObject_SetAttr(record, QSTR("exc_text"), Py_None) < 0) return {};
    Ref text = host::call_super(cls.get(), self, QSTR("format"), record);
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

    Ref rules = host::getattr(self, QSTR("_format_rules"));
    Ref it = rules ? Ref::steal(PyObject_GetIter(rules.get())) : Ref();
    if (!it) return nullptr;
    Ref fmt_apply;
    while (Ref entry = Ref::steal(PyIter_Next(it.get()))) {
        Ref pair[2];
        if (!unpack(entry.get(), 2, pair)) return nullptr;
        Ref passed = host::call_method(pair[0], QSTR("filter"), record);
        int pass = passed ? host::truth(passed.get()) : -1;
        if (pass < 0) return nullptr;
        if (!pass) continue;
        int has_fmt = host::truth(pair[1].get());
        if (has_fmt < 0) return nullptr;
        if (has_fmt) fmt_apply = pair[1];
        break;
    }
    if (PyErr_Occurred()) return nullptr;

    if (!fmt_apply) {
        fmt_apply = host::getattr(self, QSTR("_default_fmt"));
        if (!fmt_apply) return nullptr;
    }
    if (!host::call_method(self, QSTR("_setColorizedFormat"), fmt_apply, record)) return nullptr;
    Ref text = base_format(self, record);
    if (!text) return nullptr;
    return host::call_method(self, QSTR("_colorizeText"), record, text).release();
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
