// Scoped logging configuration: LoggingConfig, an environment layer of
// environ's StackHolder that also holds a set of loggers, and using_config.
// Also the module's table of native entry points.
#include "qorm/common/logging/source.hpp"

using host::Ref;

namespace qorm::logging {

namespace {

constexpr long layout_tag = 0x49e71f6;
constexpr const char* reconfigure_where = "qorm.common.logging.LoggingConfig._reconfigureLogger";

using ConfigType = host::NativeType<LoggingConfig, &LoggingConfig::loggers>;
// The type's operations table, which every instance reaches through ops_of. create_config_type
// fills it from the base's table plus reconfigure_logger, so it must run before any instance uses
// it.
LoggingConfigOps config_ops{};

PyObject* obj(LoggingConfig* c) { return reinterpret_cast<PyObject*>(c); }
LoggingConfig* config(PyObject* o) { return ConfigType::cast(o); }

// The inherited operations, through the instance's table.
environ::StackHolderOps& ops_of(LoggingConfig* self) { return *host::table_of(obj(self), &config_ops.base); }

// ---------------------------------------------------------------------------
// _reconfigureLogger: each held logger gets its level again from the
// switches; without loggers, the package's own logger does.  Nothing that
// goes wrong here reaches the caller.

void reconfigure_package_logger() {
    // configureLogger(qorm.logger): the function is looked up before its
    // argument.
    Ref package = host::import("qorm");
    // Each lookup runs only if the step before it succeeded, so a null at any step leaves that
    // step's exception set for the checks below.
    Ref configure = package ? host::global(QSTR("configureLogger")) : Ref();
    Ref logger = configure ? host::getattr(package, QSTR("logger")) : Ref();
    if (logger && host::call(configure, logger)) return;
    // Errors that are not Exception subclasses are never logged; they are only reported as
    // ignored.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        host::report_ignored(reconfigure_where);
        return;
    }
    // except Exception as e: qorm.logger.exception(e)
    host::Caught caught;
    Ref handler_logger;
    // As in the Python handler, if the import failed then the name qorm is unbound, so this raises
    // UnboundLocalError and handler_logger stays null.
    if (package) {
        handler_logger = host::getattr(package, QSTR("logger"));
    } else {
        PyErr_SetString(PyExc_UnboundLocalError, "local variable 'qorm' referenced before assignment");
    }
    // If the caught exception cannot be logged on that logger, the failure is reported as ignored
    // and not raised.
    if (caught.log_on(handler_logger)) return;
    host::report_ignored(reconfigure_where);
}

PyObject* reconfigure_logger(LoggingConfig* self) {
    // A logger's setLevel or handlers may reconfigure this configuration
    // again.
    host::RecursionGuard guard(" while reconfiguring loggers");
    // When the recursion limit is hit, the call is reported as ignored and still returns None.
    if (!guard) {
        host::report_ignored(reconfigure_where);
        return host::none().release();
    }
    Ref loggers = host::slot_or_none(self->loggers);
    // An unset slot and an empty set are handled alike: only the package logger is reconfigured.
    if (loggers.get() == Py_None || PySet_GET_SIZE(loggers.get()) == 0) {
        reconfigure_package_logger();
        return host::none().release();
    }
    // configureLogger is looked up for each logger.  A failure ends the
    // loop: the remaining loggers are left as they are.
    Ref it = Ref::steal(PyObject_GetIter(loggers.get()));
    // If the set cannot be iterated, done is false and the failure is reported below.
    bool done = bool(it);
    if (it) {
        host::SignalCheck signals(1024);
        host::Iteration iteration(it);
        while (Ref logger = iteration.next()) {
            // A false tick or a failed configureLogger call ends the loop early.
            done = signals.tick() && host::call_global(QSTR("configureLogger"), logger);
            if (!done) break;
        }
        // An error raised by the iterator itself also counts as failure.
        done = done && !iteration.failed();
    }
    if (!done) host::report_ignored(reconfigure_where);
    return host::none().release();
}

bool reconfigure(LoggingConfig* self) {
    // This calls the table entry directly. As installed, reconfigure_logger returns None on every
    // path, so its errors never reach set_debug, set_quiet or __exit__.
    Ref done = Ref::steal(config_ops.reconfigure_logger(self));
    return static_cast<bool>(done);
}

// ---------------------------------------------------------------------------
// Python-visible operations.

bool config_init(PyObject* self, const host::Args<"__init__(loggers=None)">& a) {
    // Loggers are set through a method lookup, so a subclass's set_loggers override is used; the
    // argument defaults to None.
    return host::call_super(ConfigType::object(), self, QSTR("__init__")) &&
           host::call_method(self, QSTR("set_loggers"), a.or_(0, Py_None));
}

PyObject* set_loggers(PyObject* self, const host::Args<"set_loggers(loggers, /)">& a) {
    PyObject* loggers = a[0];
    int given = host::truth(loggers);
    if (given < 0) return nullptr;
    // A falsy argument (None, an empty list, an empty string) returns without touching the
    // existing set.
    if (!given) return host::none().release();
    // A single object (a set or a generator included) is one element.
    Ref items = PyList_Check(loggers) || PyTuple_Check(loggers) ? Ref::borrow(loggers) : Ref::steal(PyList_New(0));
    if (!items || (items.get() != loggers && PyList_Append(items.get(), loggers) < 0)) return nullptr;
    Ref chosen = Ref::steal(PySet_New(nullptr));
    Ref it = chosen ? Ref::steal(PyObject_GetIter(items.get())) : Ref();
    if (!it) return nullptr;
    host::SignalCheck signals(1024);
    host::Iteration iteration(it);
    while (Ref item = iteration.next()) {
        if (!signals.tick()) return nullptr;
        if (PyUnicode_Check(item.get())) {
            // Strings are replaced by getColorLogger's result; other items go in unchanged, and
            // duplicates collapse in the set.
            item = host::call_global(QSTR("getColorLogger"), item);
            if (!item) return nullptr;
        }
        if (PySet_Add(chosen.get(), item.get()) < 0) return nullptr;
    }
    if (iteration.failed()) return nullptr;
    // The slot is replaced only after every item succeeded, so a failure part-way keeps the
    // previous loggers. Setting loggers does not reconfigure them.
    host::set_slot(config(self)->loggers, std::move(chosen));
    return host::none().release();
}

// set_debug / set_quiet: the switch into the layer through the overridable
// `set`, then the loggers' levels from the switches.
PyObject* set_switch(PyObject* self, PyObject* enable, PyObject* key) {
    // An omitted enable counts as true.
    int on = enable ? host::truth(enable) : 1;
    if (on < 0) return nullptr;
    // Disabling stores "0"; it does not remove the key. For example, set_quiet(False) leaves
    // QORM_QUIET set to "0".
    Ref value = host::str(on ? "1" : "0");
    if (!value) return nullptr;
    LoggingConfig* c = config(self);
    // The call goes through the instance's table, so an overriding set is the one that runs.
    Ref done = Ref::steal(ops_of(c).set(&c->base, key, value.get(), true));
    if (!done || !reconfigure(c)) return nullptr;
    return host::none().release();
}

PyObject* set_debug(PyObject* self, const host::Args<"set_debug(enable=True)">& a) {
    return set_switch(self, a[0], QSTR("QORM_DEBUG"));
}

PyObject* set_quiet(PyObject* self, const host::Args<"set_quiet(enable=True)">& a) {
    return set_switch(self, a[0], QSTR("QORM_QUIET"));
}

PyObject* unset_debug(PyObject* self, const host::Args<"unset_debug()">&) {
    LoggingConfig* c = config(self);
    // Unlike set_debug, this does not reconfigure the loggers; it returns unset's result directly.
    return ops_of(c).unset(&c->base, QSTR("QORM_DEBUG"), true);
}

PyObject* config_enter(PyObject* self, const host::Args<"__enter__()">&) {
    if (!host::call_super(ConfigType::object(), self, QSTR("__enter__"))) return nullptr;
    // Returns self, not whatever the base's __enter__ returned.
    return Ref::borrow(self).release();
}

PyObject* config_exit(PyObject* self, const host::Args<"__exit__(exc_type, exc_val, exc_tb)">& a) {
    if (!host::call_super(ConfigType::object(), self, QSTR("__exit__"), a[0], a[1], a[2]))
        return nullptr;
    // The base exits first, so the loggers reread the switches after the layer changes. Returning
    // None means a pending exception is not suppressed.
    if (!reconfigure(config(self))) return nullptr;
    return host::none().release();
}

// ---------------------------------------------------------------------------
// Pickling.  The state is (affect_system, back_log, env_layer, level,
// loggers), plus the attribute dictionary of a Python-level subclass.

bool apply_state(LoggingConfig* self, PyObject* state) {
    // Indices 0 to 3 belong to the base holder, 4 is the loggers set, and 5 is the attribute
    // dictionary.
    return qorm::environ::apply_holder_state(&self->base, state) &&
           host::state_slot(state, 4, &PySet_Type, "set", self->loggers) &&
           host::state_dict(obj(self), state, 5);
}

PyObject* config_setstate(PyObject* self, const host::Args<"__setstate__(state, /)">& a) {
    if (!apply_state(config(self), a[0])) return nullptr;
    return host::none().release();
}

PyObject* config_reduce(PyObject* self, const host::Args<"__reduce__()">&) {
    LoggingConfig* c = config(self);
    Ref restore = host::global(QSTR("__restore_LoggingConfig"));
    if (!restore) return nullptr;
    // The field order must match apply_state's indices and the tuple named in restore_config's
    // message.
    Ref state = host::tuple(host::boolean(c->base.affect_system), host::slot_or_none(c->base.back_log),
                            host::slot_or_none(c->base.env_layer), host::integer(c->base.level),
                            host::slot_or_none(c->loggers));
    if (!state) return nullptr;
    // The final flag is true when any of the three object slots is set.
    return host::reduce_fields(self, restore, layout_tag, std::move(state),
                               c->base.back_log || c->base.env_layer || c->loggers);
}

// __restore_LoggingConfig(type, checksum, state)
PyObject* restore_config(PyObject*, const host::Args<"__restore_LoggingConfig(type, checksum, state)">& a) {
    // Only a LoggingConfig layout may have its fields written.
    Ref result = host::new_for_restore(a[0], a[1], layout_tag,
                                       "Incompatible checksums (%lld vs 0x49e71f6 = (affect_system, back_log, "
                                       "env_layer, level, loggers))",
                                       ConfigType::get());
    // new_for_restore compares the given checksum with layout_tag and reports a mismatch with the
    // message above.
    if (!result) return nullptr;
    // A None state leaves the fields exactly as new_for_restore created them.
    if (a[2] != Py_None && !apply_state(config(result.get()), a[2])) return nullptr;
    return result.release();
}

// Attached at import, in this order, after the class is made.
PyMethodDef config_methods[] = {
    host::method<set_loggers>(),  host::method<set_debug>(),    host::method<unset_debug>(),
    host::method<set_quiet>(),    host::method<config_enter>(), host::method<config_exit>(),
    host::end_of_methods,
};

PyObject* using_config(PyObject*, const host::Args<"using_config(loggers, debug=None, quiet=None)">& a) {
    return using_config_native(a[0], a[1], a[2]);
}

}  // namespace

bool bind_using_config(PyObject* m) { return host::add_function<using_config>(m); }

// Pushes a new LoggingConfig through environ.push, then applies the arguments to it. set_loggers
// is always called, with None when loggers is null, which is a no-op.
PyObject* using_config_native(PyObject* loggers, PyObject* debug, PyObject* quiet) {
    Ref push = host::global(QSTR("environ"), QSTR("push"));
    Ref cls = push ? host::global(QSTR("LoggingConfig")) : Ref();
    Ref cfg = host::call(push, cls);
    if (!cfg) return nullptr;
    if (!host::call_method(cfg, QSTR("set_loggers"), loggers ? loggers : Py_None)) return nullptr;
    // Only a non-None debug or quiet is applied, so debug=False stores "0" while None leaves the
    // switch alone. Only these two calls reconfigure loggers here.
    if (debug && debug != Py_None && !host::call_method(cfg, QSTR("set_debug"), debug)) return nullptr;
    if (quiet && quiet != Py_None && !host::call_method(cfg, QSTR("set_quiet"), quiet)) return nullptr;
    // Returns the pushed configuration as a new reference.
    return cfg.release();
}

bool register_native_entries(PyObject* m) {
    // Exports happen in order and stop at the first failure.
    return host::export_function(m, "using_config", using_config_native, sig_using_config) &&
           host::export_function(m, "_get_cached_line", get_cached_line, sig_source_lookup) &&
           host::export_function(m, "_get_cached_calls", get_cached_calls, sig_source_lookup) &&
           host::export_function(m, "_get_call_key", get_call_key, sig_get_call_key) &&
           host::export_function(m, "_seek_args", seek_args, sig_source_lookup) &&
           host::export_function(m, "_parse_args", parse_args, sig_parse_args) &&
           host::export_function(m, "_seek_str", seek_str, sig_seek_str);
}

bool create_config_type(PyObject* m) {
    // The base class comes from the environ module; its operations table is then found on the
    // type.
    PyTypeObject* base = host::import_type(environ::module_name, environ::type_name, sizeof(environ::StackHolder));
    auto* base_ops = base ? host::find_vtable<environ::StackHolderOps>(base) : nullptr;
    if (!base_ops) return false;
    // The base's table is copied, so inherited operations keep the base's implementations, and
    // then the logger reconfiguration entry is added.
    config_ops.base = *base_ops;
    config_ops.reconfigure_logger = reconfigure_logger;

    // Only the pickling methods exist when the type is created; the others are added later by
    // attach_config_methods.
    static PyMethodDef pickle_methods[] = {
        host::method<config_reduce>(),
        host::method<config_setstate>(),
        host::end_of_methods,
    };
    return ConfigType::ready({
               .name = "qorm.common.logging.LoggingConfig",
               .base = base,
               .init = host::init<config_init>(),
               .methods = pickle_methods,
               .table = &config_ops,
           }) &&
           host::bind(m, "LoggingConfig", Ref::borrow(ConfigType::object()));
}

bool attach_config_methods(PyObject*) {
    PyTypeObject* type = ConfigType::get();
    // The loop walks until the null-name sentinel. A failure stops it and leaves earlier methods
    // attached; PyType_Modified after each insert invalidates the type's method cache.
    for (PyMethodDef* def = config_methods; def->ml_name; ++def) {
        Ref descr = Ref::steal(PyDescr_NewMethod(type, def));
        if (!descr || PyDict_SetItemString(type->tp_dict, def->ml_name, descr.get()) < 0) return false;
        PyType_Modified(type);
    }
    return true;
}

bool bind_config_restore(PyObject* m) { return host::add_function<restore_config>(m); }

}  // namespace qorm::logging
