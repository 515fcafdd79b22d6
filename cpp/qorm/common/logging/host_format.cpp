// The host's Formatter.format, run natively for the colourising formatter.
//
// The host formats a record through a handful of small Python functions
// (Formatter.format, usesTime, formatTime and formatMessage,
// LogRecord.getMessage, PercentStyle.usesTime, format and _format).  Their
// steps are done here operation for operation, each function's steps only
// while the call would run that very function of the host with its own code
// (host::HostFunction); any other method found on the way (an override in
// a subclass, an instance attribute, another style, a patched class
// attribute) is called as it is.  Each function below quotes the host code
// whose steps it does; where the host's versions differ, each version's.
#include "qorm/common/logging/logging.hpp"

#include <cstdint>

using host::Ref;

namespace qorm::logging {

namespace {

struct HostCode {
    host::HostFunction get_message;     // LogRecord.getMessage
    host::HostFunction format;          // Formatter.format
    host::HostFunction uses_time;       // Formatter.usesTime
    host::HostFunction format_time;     // Formatter.formatTime
    host::HostFunction format_message;  // Formatter.formatMessage
    host::HostFunction style_uses_time; // PercentStyle.usesTime
    host::HostFunction style_format;    // PercentStyle.format
    host::HostFunction style_values;    // PercentStyle._format, from 3.8
};

HostCode code;

// The fingerprints (host::HostFunction::fingerprint, in the order of
// HostCode) of the host code that the steps below were written from, per
// version of the host: as compiled plainly or with -O, and with -OO (no
// docstrings, other bytecode).  Other code runs as it is.
struct Fingerprints {
    uint64_t plain, without_docstrings;
};
constexpr Fingerprints written_from =
#if PY_VERSION_HEX >= 0x030C0000
    {0, 0};
#elif PY_VERSION_HEX >= 0x030B0000
    {0x392160d2e4a413b7ULL, 0x98129469e5a28d57ULL};
#elif PY_VERSION_HEX >= 0x030A0000
    {0xcf0d7d6443d264e1ULL, 0xb252d81ba6834c31ULL};
#elif PY_VERSION_HEX >= 0x03090000
    {0xab84258f6bfe7bffULL, 0x7265122213cc760fULL};
#elif PY_VERSION_HEX >= 0x03080000
    {0xb0109f4084ddaf4eULL, 0x61a687254f97f81eULL};
#else
    {0x23b13cbb9e45472bULL, 0x5192d2b096cfb3dbULL};
#endif

// LogRecord.getMessage(self):
//     msg = str(self.msg)
//     if self.args:
//         msg = msg % self.args
//     return msg
Ref get_message(PyObject* record) {
    Ref str_type = code.get_message.global(QSTR("str"));
    if (!str_type) return {};
    Ref msg = host::getattr(record, QSTR("msg"));
    if (!msg) return {};
    // str() of an exact str is that str; anything else is the call itself.
    if (!str_type.is(host::type_object(&PyUnicode_Type)) || !PyUnicode_CheckExact(msg.get())) {
        msg = host::call(str_type, msg);
        if (!msg) return {};
    }
    Ref args = host::getattr(record, QSTR("args"));
    int has_args = host::truth(args);
    if (has_args <= 0) return has_args < 0 ? Ref() : msg;
    // The second read gives the first's object when `args` is a plain
    // instance attribute and its truth test ran no code.
    static host::TypeAnswer<bool> plain_args;
    bool same = (PyTuple_CheckExact(args.get()) || PyDict_CheckExact(args.get())) &&
                plain_args.get(Py_TYPE(record), [](PyTypeObject* type) {
                    return type->tp_getattro == PyObject_GenericGetAttr && !_PyType_Lookup(type, QSTR("args"));
                });
    if (!same) {
        args = host::getattr(record, QSTR("args"));
        if (!args) return {};
    }
    return Ref::steal(PyNumber_Remainder(msg.get(), args.get()));
}

// PercentStyle.usesTime(self):
//     return self._fmt.find(self.asctime_search) >= 0
Ref style_uses_time(PyObject* style) {
    Ref fmt = host::getattr(style, QSTR("_fmt"));
    if (!fmt) return {};
    // The lookup of str.find runs nothing: it is left for when it is needed.
    bool text = PyUnicode_CheckExact(fmt.get());
    host::Method find;
    if (!text && !find.find(fmt.get(), QSTR("find"))) return {};
    Ref search = host::getattr(style, QSTR("asctime_search"));
    if (!search) return {};
    if (text && PyUnicode_Check(search.get())) {
        // Formats repeat: the answer for the last two exact str is kept.
        static host::Immortal<Ref> last_fmt, last_search;
        static bool last_answer = false;
        if (fmt.is(last_fmt.get().get()) && search.is(last_search.get().get())) return host::boolean(last_answer);
        Py_ssize_t at = PyUnicode_Find(fmt.get(), search.get(), 0, PY_SSIZE_T_MAX, 1);
        if (at == -2) return {};
        if (PyUnicode_CheckExact(search.get())) {
            last_fmt.get() = fmt;
            last_search.get() = search;
            last_answer = at >= 0;
        }
        return host::boolean(at >= 0);
    }
    if (text && !find.find(fmt.get(), QSTR("find"))) return {};
    Ref at = find.call(search);
    Ref zero = at ? host::integer(0) : Ref();
    return zero ? Ref::steal(PyObject_RichCompare(at.get(), zero.get(), Py_GE)) : Ref();
}

// Formatter.usesTime(self):
//     return self._style.usesTime()
Ref uses_time(PyObject* self) {
    Ref style = host::getattr(self, QSTR("_style"));
    host::Method m;
    if (!style || !m.find(style.get(), QSTR("usesTime"))) return {};
    return m.is(code.style_uses_time) ? style_uses_time(style.get()) : m.call();
}

// Formatter.formatTime(self, record, datefmt=None), 3.9 on:
//     ct = self.converter(record.created)
//     if datefmt:
//         s = time.strftime(datefmt, ct)
//     else:
//         s = time.strftime(self.default_time_format, ct)
//         if self.default_msec_format:
//             s = self.default_msec_format % (s, record.msecs)
//     return s
// Up to 3.8 the else branch is
//         t = time.strftime(self.default_time_format, ct)
//         s = self.default_msec_format % (t, record.msecs)
Ref format_time(PyObject* self, PyObject* record, PyObject* datefmt) {
    host::Method converter;
    if (!converter.find(self, QSTR("converter"))) return {};
    Ref created = host::getattr(record, QSTR("created"));
    Ref ct = created ? converter.call(created) : Ref();
    if (!ct) return {};
    int given = host::truth(datefmt);
    if (given < 0) return {};
    // time.strftime(...) is the attribute called (a method call differs only
    // in making no bound method).
    static host::DictRead strftime_read;
    Ref time = code.format_time.global(QSTR("time"));
    Ref strftime = time ? host::module_attr(time.get(), QSTR("strftime"), strftime_read) : Ref();
    if (!strftime) return {};
    if (given) return host::call(strftime, datefmt, ct);
    Ref time_format = host::getattr(self, QSTR("default_time_format"));
    Ref s = time_format ? host::call(strftime, time_format, ct) : Ref();
    if (!s) return {};
#if PY_VERSION_HEX >= 0x03090000
    int with_msecs = host::truth(host::getattr(self, QSTR("default_msec_format")));
    if (with_msecs <= 0) return with_msecs < 0 ? Ref() : s;
#endif
    Ref msec_format = host::getattr(self, QSTR("default_msec_format"));
    Ref msecs = msec_format ? host::getattr(record, QSTR("msecs")) : Ref();
    Ref pair = msecs ? host::tuple(s, msecs) : Ref();
    return pair ? Ref::steal(PyNumber_Remainder(msec_format.get(), pair.get())) : Ref();
}

// The values of a record for the format, its attribute dict.
Ref record_dict(PyObject* record) { return host::getattr(record, QSTR("__dict__")); }

#if PY_VERSION_HEX >= 0x03080000
// PercentStyle._format(self, record), 3.10 on:
//     if defaults := self._defaults:
//         values = defaults | record.__dict__
//     else:
//         values = record.__dict__
//     return self._fmt % values
// 3.8 and 3.9:
//     return self._fmt % record.__dict__
Ref style_values_format(PyObject* style, PyObject* record) {
#if PY_VERSION_HEX >= 0x030A0000
    Ref defaults = host::getattr(style, QSTR("_defaults"));
    int has_defaults = host::truth(defaults);
    if (has_defaults < 0) return {};
    Ref values = record_dict(record);
    if (values && has_defaults) values = Ref::steal(PyNumber_Or(defaults.get(), values.get()));
    Ref fmt = values ? host::getattr(style, QSTR("_fmt")) : Ref();
#else
    Ref fmt = host::getattr(style, QSTR("_fmt"));
    Ref values = fmt ? record_dict(record) : Ref();
#endif
    if (!fmt || !values) return {};
    return Ref::steal(PyNumber_Remainder(fmt.get(), values.get()));
}

// PercentStyle.format(self, record), 3.8 on:
//     try:
//         return self._format(record)
//     except KeyError as e:
//         raise ValueError('Formatting field not found in record: %s' % e)
Ref style_format(PyObject* style, PyObject* record) {
    host::Method values_format;
    Ref text;
    if (values_format.find(style, QSTR("_format")))
        text = values_format.is(code.style_values) ? style_values_format(style, record) : values_format.call(record);
    if (text) return text;
    host::Caught e;
    return e.handle([&]() -> Ref {
        Ref key_error = code.style_format.global(QSTR("KeyError"));
        int match = key_error ? e.matches(key_error.get()) : -1;
        if (match == 0) e.restore();
        if (match <= 0) return {};
        Ref value_error = code.style_format.global(QSTR("ValueError"));
        Ref message = value_error ? Ref::steal(PyNumber_Remainder(QSTR("Formatting field not found in record: %s"),
                                                                  e.value()))
                                  : Ref();
        Ref error = message ? host::call(value_error, message) : Ref();
        if (error) host::raise(error.get());
        return {};
    });
}
#else
// PercentStyle.format(self, record), 3.7:
//     return self._fmt % record.__dict__
Ref style_format(PyObject* style, PyObject* record) {
    Ref fmt = host::getattr(style, QSTR("_fmt"));
    Ref values = fmt ? record_dict(record) : Ref();
    if (!values) return {};
    return Ref::steal(PyNumber_Remainder(fmt.get(), values.get()));
}
#endif

// Formatter.formatMessage(self, record):
//     return self._style.format(record)
Ref format_message(PyObject* self, PyObject* record) {
    Ref style = host::getattr(self, QSTR("_style"));
    host::Method m;
    if (!style || !m.find(style.get(), QSTR("format"))) return {};
    return m.is(code.style_format) ? style_format(style.get(), record) : m.call(record);
}

// The host's
//     if s[-1:] != "\n":
//         s = s + "\n"
Ref end_line(Ref s) {
    int open_line;
    if (PyUnicode_CheckExact(s.get())) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(s.get());
        open_line = n == 0 || PyUnicode_READ_CHAR(s.get(), n - 1) != '\n';
    } else {
        Ref minus_one = host::integer(-1);
        Ref last_slice = minus_one ? Ref::steal(PySlice_New(minus_one.get(), Py_None, Py_None)) : Ref();
        Ref last = last_slice ? Ref::steal(PyObject_GetItem(s.get(), last_slice.get())) : Ref();
        open_line = last ? host::truth(Ref::steal(PyObject_RichCompare(last.get(), QSTR("\n"), Py_NE))) : -1;
    }
    if (open_line <= 0) return open_line < 0 ? Ref() : s;
    return Ref::steal(PyNumber_Add(s.get(), QSTR("\n")));
}

// Formatter.format(self, record):
//     record.message = record.getMessage()
//     if self.usesTime():
//         record.asctime = self.formatTime(record, self.datefmt)
//     s = self.formatMessage(record)
//     if record.exc_info:
//         # Cache the traceback text to avoid converting it multiple times
//         # (it's constant anyway)
//         if not record.exc_text:
//             record.exc_text = self.formatException(record.exc_info)
//     if record.exc_text:
//         if s[-1:] != "\n":
//             s = s + "\n"
//         s = s + record.exc_text
//     if record.stack_info:
//         if s[-1:] != "\n":
//             s = s + "\n"
//         s = s + self.formatStack(record.stack_info)
//     return s
Ref format(PyObject* self, PyObject* record) {
    host::Method m;
    if (!m.find(record, QSTR("getMessage"))) return {};
    Ref message = m.is(code.get_message) ? get_message(record) : m.call();
    if (!message || PyObject_SetAttr(record, QSTR("message"), message.get()) < 0) return {};

    if (!m.find(self, QSTR("usesTime"))) return {};
    int with_time = host::truth(m.is(code.uses_time) ? uses_time(self) : m.call());
    if (with_time < 0) return {};
    if (with_time) {
        if (!m.find(self, QSTR("formatTime"))) return {};
        Ref datefmt = host::getattr(self, QSTR("datefmt"));
        if (!datefmt) return {};
        Ref asctime = m.is(code.format_time) ? format_time(self, record, datefmt.get()) : m.call(record, datefmt);
        if (!asctime || PyObject_SetAttr(record, QSTR("asctime"), asctime.get()) < 0) return {};
    }

    if (!m.find(self, QSTR("formatMessage"))) return {};
    Ref s = m.is(code.format_message) ? format_message(self, record) : m.call(record);
    if (!s) return {};

    int has_exc = host::truth(host::getattr(record, QSTR("exc_info")));
    if (has_exc < 0) return {};
    if (has_exc) {
        int cached = host::truth(host::getattr(record, QSTR("exc_text")));
        if (cached < 0) return {};
        if (!cached) {
            if (!m.find(self, QSTR("formatException"))) return {};
            Ref exc_info = host::getattr(record, QSTR("exc_info"));
            Ref text = exc_info ? m.call(exc_info) : Ref();
            if (!text || PyObject_SetAttr(record, QSTR("exc_text"), text.get()) < 0) return {};
        }
    }
    int has_text = host::truth(host::getattr(record, QSTR("exc_text")));
    if (has_text < 0) return {};
    if (has_text) {
        s = end_line(std::move(s));
        Ref text = s ? host::getattr(record, QSTR("exc_text")) : Ref();
        if (!text) return {};
        s = Ref::steal(PyNumber_Add(s.get(), text.get()));
        if (!s) return {};
    }
    int has_stack = host::truth(host::getattr(record, QSTR("stack_info")));
    if (has_stack < 0) return {};
    if (has_stack) {
        s = end_line(std::move(s));
        if (!s || !m.find(self, QSTR("formatStack"))) return {};
        Ref stack_info = host::getattr(record, QSTR("stack_info"));
        Ref text = stack_info ? m.call(stack_info) : Ref();
        if (!text) return {};
        s = Ref::steal(PyNumber_Add(s.get(), text.get()));
    }
    return s;
}

}  // namespace

bool pin_host_formatting() {
    Ref logging = host::import("logging");
    Ref record_class = host::getattr(logging, QSTR("LogRecord"));
    Ref formatter_class = host::getattr(logging, QSTR("Formatter"));
    Ref style_class = host::getattr(logging, QSTR("PercentStyle"));
    if (!record_class || !formatter_class || !style_class) return false;
    code.get_message.pin(record_class.get(), "getMessage");
    code.format.pin(formatter_class.get(), "format");
    code.uses_time.pin(formatter_class.get(), "usesTime");
    code.format_time.pin(formatter_class.get(), "formatTime");
    code.format_message.pin(formatter_class.get(), "formatMessage");
    code.style_uses_time.pin(style_class.get(), "usesTime");
    code.style_format.pin(style_class.get(), "format");
#if PY_VERSION_HEX >= 0x03080000
    code.style_values.pin(style_class.get(), "_format");
#endif
    host::HostFunction* all[] = {&code.get_message,     &code.format,          &code.uses_time,
                                 &code.format_time,     &code.format_message,  &code.style_uses_time,
                                 &code.style_format,    &code.style_values};
    uint64_t fingerprint = 0xcbf29ce484222325ULL;
    for (host::HostFunction* f : all) {
        if (!f->fingerprint(&fingerprint)) return false;
    }
    if (fingerprint != written_from.plain && fingerprint != written_from.without_docstrings) {
        for (host::HostFunction* f : all) f->forget();
    }
    return true;
}

Ref run_base_format(const host::Method& base_format, PyObject* self, PyObject* record) {
    return base_format.is(code.format) ? format(self, record) : base_format.call(record);
}

}  // namespace qorm::logging
