// The package's logger class (CustomLogger), the logger factories and the
// helpers that put a ColorizingFormatter on handlers and loggers.
#include "qorm/common/logging/logging.hpp"

using host::Ref;

namespace qorm::logging {

namespace {

// isinstance(obj, <module attribute `logging`>.<class_name>)
int is_logging_instance(PyObject* obj, PyObject* class_name) {
    // The class is looked up in the logging module at each call; a failed lookup gives -1, the
    // same as a failed isinstance, so callers treat both as an error.
    Ref cls = host::global(QSTR("logging"), class_name);
    return cls ? PyObject_IsInstance(obj, cls.get()) : -1;
}

// ---- CustomLogger

// makeRecord(self, name, level, fn, lno, msg, args, exc_info, func=None,
// extra=None, sinfo=None): a plain host LogRecord, then every key of
// `extra` copied into its attribute dictionary.
PyObject* make_record(PyObject*, const host::Args<"makeRecord(self, name, level, fn, lno, msg, args, exc_info, func=None, extra=None, sinfo=None)">& a) {
    Ref record_class = host::global(QSTR("logging"), QSTR("LogRecord"));
    if (!record_class) return nullptr;
    // Every slot of the nine-item tuple is filled before the tuple is used, because
    // PyTuple_SET_ITEM takes over each reference it is given.
    Ref values = Ref::steal(PyTuple_New(9));
    if (!values) return nullptr;
    int slot = 0;
    // Indices 1 to 8 and 10 are name, level, fn, lno, msg, args, exc_info, func and sinfo, in that
    // order, so LogRecord gets its nine positional arguments. Index 0 (self) and index 9 (extra)
    // are skipped, and an omitted optional argument is passed as None.
    for (int i : {1, 2, 3, 4, 5, 6, 7, 8, 10}) {
        PyTuple_SET_ITEM(values.get(), slot++, host::slot_or_none(a[i]).release());
    }
    Ref record = host::call_with(record_class.get(), values.get(), nullptr);
    if (!record) return nullptr;

    // `extra` is copied after the record is built, so its keys overwrite attributes of the same
    // name. For example, extra={"msg": "x"} replaces the record's msg.
    PyObject* extra = a[9];
    if (extra && extra != Py_None) {
        Ref attrs = host::getattr(record.get(), QSTR("__dict__"));
        Ref it = attrs ? Ref::steal(PyObject_GetIter(extra)) : Ref();
        if (!it) return nullptr;
        // A failed tick ends the call with its error, so a very large or endless `extra` can still
        // be interrupted.
        host::SignalCheck signals(1024);
        host::Iteration iteration(it);
        while (Ref key = iteration.next()) {
            if (!signals.tick()) return nullptr;
            Ref value = Ref::steal(PyObject_GetItem(extra, key.get()));
            if (!value || PyObject_SetItem(attrs.get(), key.get(), value.get()) < 0) return nullptr;
        }
        // The loop also ends when next raises; failed() tells that case apart from plain
        // exhaustion.
        if (iteration.failed()) return nullptr;
    }
    return record.release();
}

// ---- factories

// getLogger(name=None): the manager's logger of that name; the manager
// makes CustomLogger instances from now on.
PyObject* get_logger(PyObject*, const host::Args<"getLogger(name=None)">& a) {
    // The manager is read from the CustomLogger class, and setLoggerClass runs on every call.
    // Names first requested from now on get CustomLogger instances, while loggers that already
    // exist come back unchanged.
    Ref logger_class = host::global(QSTR("CustomLogger"));
    Ref manager = host::getattr(logger_class, QSTR("manager"));
    if (!manager || !host::call_method(manager, QSTR("setLoggerClass"), logger_class)) return nullptr;
    return host::call_method(manager, QSTR("getLogger"), a.or_(0, Py_None)).release();
}

// configureLogger(logger, mode=mode) through the module attribute.
bool configure(const Ref& logger, PyObject* mode) {
    // configureLogger is looked up at each call, so a rebinding of the module attribute takes
    // effect. Returns false when the lookup, the argument tuple or the call fails.
    Ref configure_logger = host::global(QSTR("configureLogger"));
    Ref args = configure_logger ? host::tuple(logger) : Ref();
    return args && host::call_kw(configure_logger.get(), args.get(), {{"mode", mode}});
}

// getColorLogger(name, level_mode='auto', add_handler='auto')
PyObject* get_color_logger(PyObject*, const host::Args<"getColorLogger(name, level_mode='auto', add_handler='auto')">& a) {
    // A missing level_mode or add_handler acts as 'auto'.
    PyObject* level_mode = a[1] ? a[1] : QSTR("auto");
    Ref add_handler = Ref::borrow(a[2] ? a[2] : QSTR("auto"));

    Ref logger = host::call_global(QSTR("getLogger"), a[0]);
    if (!logger) return nullptr;

    // A level_mode other than 'auto' configures the logger now, before any handler is attached.
    // 'auto' configures it only after this call attaches a handler (the step guarded by
    // automatic_level below).
    Ref differs = Ref::steal(PyObject_RichCompare(level_mode, QSTR("auto"), Py_NE));
    int explicit_level = host::truth(differs);
    if (explicit_level < 0) return nullptr;
    if (explicit_level && !configure(logger, level_mode)) return nullptr;

    int automatic = host::equal(add_handler.get(), QSTR("auto"));
    if (automatic < 0) return nullptr;
    if (automatic) {
        // Under 'auto', a logger that already has a colourising handler on itself or a parent gets
        // no new handler. Otherwise a fresh StreamHandler is created to be attached.
        Ref colorized = host::call_global(QSTR("_checkLoggerColorized"), logger);
        int found = host::truth(colorized);
        if (found < 0) return nullptr;
        if (found) {
            add_handler = host::none();
        } else {
            Ref stream_handler = host::global(QSTR("logging"), QSTR("StreamHandler"));
            add_handler = host::call(stream_handler);
            if (!add_handler) return nullptr;
        }
    }

    // An explicit add_handler is attached only if it is true, so None or False attaches nothing.
    int attach = host::truth(add_handler.get());
    if (attach < 0) return nullptr;
    if (attach) {
        // A handler already attached (the very object) is not attached again.
        Ref handlers = host::getattr(logger.get(), QSTR("handlers"));
        Ref it = handlers ? Ref::steal(PyObject_GetIter(handlers.get())) : Ref();
        if (!it) return nullptr;
        host::SignalCheck signals(1024);
        host::Iteration iteration(it);
        while (Ref handler = iteration.next()) {
            if (!signals.tick()) return nullptr;
            // The match is by identity, so an equal but distinct handler is still attached. The
            // loop keeps running after a match.
            if (handler.is(add_handler.get())) add_handler = host::none();
        }
        if (iteration.failed()) return nullptr;
        // Truth is checked again because the loop may have replaced add_handler with None.
        attach = host::truth(add_handler.get());
        if (attach < 0) return nullptr;
    }
    if (attach) {
        if (!host::call_method(logger.get(), QSTR("addHandler"), add_handler)) return nullptr;
        // With 'auto' levels, configuring happens only here. For example, getColorLogger('x') on a
        // fresh logger adds a StreamHandler and then calls configureLogger(logger, mode='auto').
        int automatic_level = host::equal(level_mode, QSTR("auto"));
        if (automatic_level < 0) return nullptr;
        if (automatic_level && !configure(logger, level_mode)) return nullptr;
    }

    // colorizeLogger runs in every case, even when nothing was attached, so the logger's own
    // handlers are colourised. Its result, the logger, is returned.
    return host::call_global(QSTR("colorizeLogger"), logger).release();
}

// ---- colourising helpers

// The level constant, level format and level colour names, in order
// (interned names, borrowed).
struct LevelDefaults {
    // The fields are names of globals, not their values; the values are looked up at each
    // colorizeHandler call.
    PyObject* level;
    PyObject* format;
    PyObject* color;
};

// colorizeHandler(handler, mode='auto')
PyObject* colorize_handler(PyObject*, const host::Args<"colorizeHandler(handler, mode='auto')">& a) {
    PyObject* handler = a[0];
    PyObject* mode = a[1] ? a[1] : QSTR("auto");

    Ref formatter_class = host::global(QSTR("ColorizingFormatter"));
    if (!formatter_class) return nullptr;
    Ref colored;
    // Under 'auto', a handler whose formatter is already a ColorizingFormatter is returned itself
    // rather than a formatter. Otherwise get_color_status decides whether colours are used.
    int automatic = host::equal(mode, QSTR("auto"));
    if (automatic < 0) return nullptr;
    if (automatic) {
        // A handler that already colourises is left as it is.
        Ref current = host::getattr(handler, QSTR("formatter"));
        int done = current ? PyObject_IsInstance(current.get(), formatter_class.get()) : -1;
        if (done < 0) return nullptr;
        if (done) return Ref::borrow(handler).release();
        colored = host::call_global(QSTR("get_color_status"));
    } else {
        // Any other mode is matched as str(mode).lower(). For example, 'ON', 1 (giving '1') and
        // True (giving 'true') turn colours on, while 'off', 0 and False leave them off.
        Ref text = Ref::steal(PyObject_Str(mode));
        Ref low = text ? host::call_method(text.get(), QSTR("lower")) : Ref();
        if (!low) return nullptr;
        int on = is_one_of(low.get(), {QSTR("1"), QSTR("on"), QSTR("true"), QSTR("always"), QSTR("force")});
        if (on < 0) return nullptr;
        colored = host::boolean(on);
    }
    if (!colored) return nullptr;

    // A new formatter is built from the default formats and replaces the handler's formatter
    // completely.
    Ref fmt = host::global(QSTR("DEFAULT_FORMAT"));
    Ref datefmt = fmt ? host::global(QSTR("DEFAULT_DATE_FORMAT")) : Ref();
    Ref formatter = datefmt ? host::call(formatter_class.get(), fmt, datefmt) : Ref();
    if (!formatter) return nullptr;

    static const LevelDefaults levels[] = {
        {QSTR("DEBUG"), QSTR("DEFAULT_DEBUG_FORMAT"), QSTR("DEFAULT_DEBUG_COLOR")},
        {QSTR("INFO"), QSTR("DEFAULT_INFO_FORMAT"), QSTR("DEFAULT_INFO_COLOR")},
        {QSTR("WARNING"), QSTR("DEFAULT_WARNING_FORMAT"), QSTR("DEFAULT_WARNING_COLOR")},
        {QSTR("ERROR"), QSTR("DEFAULT_ERROR_FORMAT"), QSTR("DEFAULT_ERROR_COLOR")},
        {QSTR("CRITICAL"), QSTR("DEFAULT_CRITICAL_FORMAT"), QSTR("DEFAULT_CRITICAL_COLOR")},
    };
    // Each level gets its format rule whether or not colours are used. Since addFormatRule puts
    // the newest rule first, CRITICAL's rule ends up at the front.
    for (const LevelDefaults& d : levels) {
        Ref level = host::global(QSTR("logging"), d.level);
        Ref level_fmt = level ? host::global(d.format) : Ref();
        if (!level_fmt || !host::call_method(formatter.get(), QSTR("setLevelFormat"), level, level_fmt))
            return nullptr;
    }
    // Without colours, the formatter still picks a format per level but leaves the text
    // uncoloured.
    int with_colors = host::truth(colored.get());
    if (with_colors < 0) return nullptr;
    if (with_colors) {
        for (const LevelDefaults& d : levels) {
            Ref level = host::global(QSTR("logging"), d.level);
            Ref color = level ? host::global(d.color) : Ref();
            if (!color || !host::call_method(formatter.get(), QSTR("setLevelColor"), level, color)) return nullptr;
        }
    }
    // The formatter is set on the handler only at the end, so any earlier failure leaves the
    // handler's old formatter in place. The new formatter is returned.
    if (!host::call_method(handler, QSTR("setFormatter"), formatter)) return nullptr;
    return formatter.release();
}

// _checkLoggerColorized(logger): whether the logger or one of its parents
// has a handler whose formatter is a ColorizingFormatter.
PyObject* check_logger_colorized(PyObject*, const host::Args<"_checkLoggerColorized(logger, /)">& a) {
    PyObject* arg = a[0];
    Ref formatter_class = host::global(QSTR("ColorizingFormatter"));
    if (!formatter_class) return nullptr;
    Ref logger = Ref::borrow(arg);
    // The chain of parents and each list of handlers may be of any length,
    // and a chain that loops back has no end.
    host::SignalCheck signals(1024);
    // The walk ends at the first false logger. For example, the root's parent is None, which ends
    // the chain.
    for (;;) {
        int more = host::truth(logger.get());
        if (more < 0) return nullptr;
        if (!more) break;
        Ref handlers = host::getattr(logger.get(), QSTR("handlers"));
        Ref it = handlers ? Ref::steal(PyObject_GetIter(handlers.get())) : Ref();
        if (!it) return nullptr;
        host::Iteration iteration(it);
        while (Ref handler = iteration.next()) {
            if (!signals.tick()) return nullptr;
            Ref formatter = host::getattr(handler.get(), QSTR("formatter"));
            int found = formatter ? PyObject_IsInstance(formatter.get(), formatter_class.get()) : -1;
            if (found < 0) return nullptr;
            // The first colourising handler found, on any logger in the chain, answers True at
            // once. A handler without a `formatter` attribute is an error.
            if (found) return host::boolean(true).release();
        }
        if (iteration.failed()) return nullptr;
        // A logger without a `parent` attribute ends the call with that error.
        logger = host::getattr(logger.get(), QSTR("parent"));
        if (!logger || !signals.tick()) return nullptr;
    }
    return host::boolean(false).release();
}

// colorizeLogger(logger, mode='auto'): every handler of the logger's own;
// a name is looked up with getLogger first.
PyObject* colorize_logger(PyObject*, const host::Args<"colorizeLogger(logger, mode='auto')">& a) {
    Ref logger = Ref::borrow(a[0]);
    PyObject* mode = a.or_(1, QSTR("auto"));
    // A str, including a str subclass, is resolved by name through getLogger. Any other object is
    // used as the logger as it is, and only its own handlers are changed, not its parents'.
    if (PyUnicode_Check(logger.get())) {
        logger = host::call_global(QSTR("getLogger"), logger);
        if (!logger) return nullptr;
    }
    Ref handlers = host::getattr(logger.get(), QSTR("handlers"));
    Ref it = handlers ? Ref::steal(PyObject_GetIter(handlers.get())) : Ref();
    if (!it) return nullptr;
    host::SignalCheck signals(1024);
    host::Iteration iteration(it);
    while (Ref handler = iteration.next()) {
        // A failure stops the loop, and handlers handled before it keep their new formatters.
        if (!signals.tick() || !host::call_global(QSTR("colorizeHandler"), handler, mode)) return nullptr;
    }
    if (iteration.failed()) return nullptr;
    return logger.release();
}

// colorize(obj): a logger or a handler; anything else is left alone.
PyObject* colorize(PyObject*, const host::Args<"colorize(obj, /)">& a) {
    PyObject* obj = a[0];
    // Logger is tested before Handler. An object that is neither gives None and no error. Either
    // helper is called with its default mode.
    int is_logger = is_logging_instance(obj, QSTR("Logger"));
    if (is_logger < 0) return nullptr;
    PyObject* helper = QSTR("colorizeLogger");
    if (!is_logger) {
        int is_handler = is_logging_instance(obj, QSTR("Handler"));
        if (is_handler < 0) return nullptr;
        if (!is_handler) return host::none().release();
        helper = QSTR("colorizeHandler");
    }
    return host::call_global(helper, obj).release();
}

}  // namespace

// The class is bound with base Logger. It gets the method from logger_debug_print_def and
// make_record as makeRecord, together with its docstring.
bool create_custom_logger(PyObject* m) {
    return bind_class(
        m, "CustomLogger", QSTR("Logger"),
        class_namespace("CustomLogger",
                        {logger_debug_print_def(),
                         host::def<make_record,
                                   "\n        A factory method which can be overridden in subclasses to create\n"
                                   "        specialized LogRecords.\n        ">()}));
}

// Binds the four helpers and then configureLogger; && stops at the first binding that fails.
bool bind_colorizers(PyObject* m) {
    return host::add_function<colorize_handler, check_logger_colorized, colorize_logger, colorize>(m) &&
           host::add_function(m, configure_logger_def());
}

// Binds getLogger and getColorLogger on the module.
bool bind_factories(PyObject* m) { return host::add_function<get_logger, get_color_logger>(m); }

}  // namespace qorm::logging
