// Scoped logging configuration: LoggingConfig, an environment layer of
// environ's StackHolder that also holds a set of loggers, and using_config.
// Also the module's table of native entry points.
#include "qorm/common/logging/source.hpp"

using host::Ref;

namespace qorm::logging {

namespace {

constexpr long layout_tag = 0x49e71f6;
constexpr const char* reconfigure_where = "qorm.common.logging.LoggingConfig._reconfigureLogger";

PyTypeObject LoggingConfigType{};
LoggingConfigOps config_ops{};

PyObject* obj(LoggingConfig* c) { return reinterpret_cast<PyObject*>(c); }
LoggingConfig* config(PyObject* o) { return reinterpret_cast<LoggingConfig*>(o); }
PyTypeObject* base_type() { return LoggingConfigType.tp_base; }

// The inherited operations, through the instance's table.
environ::StackHolderOps& ops_of(LoggingConfig* self) {
    return self->base.ops ? *self->base.ops : config_ops.base;
}

// ---------------------------------------------------------------------------
// _reconfigureLogger: each held logger gets its level again from the
// switches; without loggers, the package's own logger does.  Nothing that
// goes wrong here reaches the caller.

void reconfigure_package_logger() {
    // configureLogger(qorm.logger): the function is looked up before its
    // argument.
    Ref package = host::import("qorm");
    Ref configure = package ? host::global(QSTR("configureLogger")) : Ref();
    Ref logger = configure ? host::getattr(package.get(), QSTR("logger")) : Ref();
    if (logger && host::call(configure.get(), logger)) return;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        host::report_ignored(reconfigure_where);
        return;
    }
    // except Exception as e: qorm.logger.exception(e)
    host::Caught caught;
    Ref handler_logger;
    if (package) {
        handler_logger = host::getattr(package.get(), QSTR("logger"));
    } else {
        PyErr_SetString(PyExc_UnboundLocalError, "local variable 'qorm' referenced before assignment");
    }
    if (handler_logger && caught.log(handler_logger.get())) return;
    caught.chain();
    host::report_ignored(reconfigure_where);
}

PyObject* reconfigure_logger(LoggingConfig* self) {
    Ref loggers = host::slot_or_none(self->loggers);
    if (loggers.get() == Py_None || PySet_GET_SIZE(loggers.get()) == 0) {
        reconfigure_package_logger();
        return host::none().release();
    }
    // configureLogger is looked up for each logger.  A failure ends the
    // loop: the remaining loggers are left as they are.
    Ref it = Ref::steal(PyObject_GetIter(loggers.get()));
    if (it) {
        while (Ref logger = Ref::steal(PyIter_Next(it.get()))) {
            Ref configure = host::global(QSTR("configureLogger"));
            if (!configure || !host::call(configure.get(), logger)) break;
        }
    }
    if (PyErr_Occurred()) host::report_ignored(reconfigure_where);
    return host::none().release();
}

bool reconfigure(LoggingConfig* self) {
    Ref done = Ref::steal(config_ops.reconfigure_logger(self));
    return static_cast<bool>(done);
}

// ---------------------------------------------------------------------------
// Python-visible operations.

int config_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr host::Sig sig{"__init__", 0, {"loggers"}};
    PyObject* a[1];
    if (!host::parse(sig, args, kwargs, a)) return -1;
    Ref loggers = Ref::borrow(a[0] ? a[0] : Py_None);
    if (!host::call_super(reinterpret_cast<PyObject*>(&LoggingConfigType), self, QSTR("__init__"))) return -1;
    return host::call_method(self, QSTR("set_loggers"), loggers) ? 0 : -1;
}

PyObject* set_loggers(PyObject* self, PyObject* loggers) {
    int given = host::truth(loggers);
    if (given < 0) return nullptr;
    if (!given) return host::none().release();
    // A single object (a set or a generator included) is one element.
    Ref items = PyList_Check(loggers) || PyTuple_Check(loggers) ? Ref::borrow(loggers) : Ref::steal(PyList_New(0));
    if (!items || (items.get() != loggers && PyList_Append(items.get(), loggers) < 0)) return nullptr;
    Ref chosen = Ref::steal(PySet_New(nullptr));
    Ref it = chosen ? Ref::steal(PyObject_GetIter(items.get())) : Ref();
    if (!it) return nullptr;
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        if (PyUnicode_Check(item.get())) {
            Ref get_color_logger = host::global(QSTR("getColorLogger"));
            item = get_color_logger ? host::call(get_color_logger.get(), item) : Ref();
            if (!item) return nullptr;
        }
        if (PySet_Add(chosen.get(), item.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    host::set_slot(config(self)->loggers, std::move(chosen));
    return host::none().release();
}

// set_debug / set_quiet: the switch into the layer through the overridable
// `set`, then the loggers' levels from the switches.
PyObject* set_switch(PyObject* self, PyObject* enable, PyObject* key) {
    int on = enable ? host::truth(enable) : 1;
    if (on < 0) return nullptr;
    Ref value = host::str(on ? "1" : "0");
    if (!value) return nullptr;
    LoggingConfig* c = config(self);
    Ref done = Ref::steal(ops_of(c).set(&c->base, key, value.get(), true));
    if (!done || !reconfigure(c)) return nullptr;
    return host::none().release();
}

PyObject* set_debug(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr host::Sig sig{"set_debug", 0, {"enable"}};
    PyObject* a[1];
    if (!host::parse(sig, args, nargs, kwnames, a)) return nullptr;
    return set_switch(self, a[0], QSTR("QORM_DEBUG"));
}

PyObject* set_quiet(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr host::Sig sig{"set_quiet", 0, {"enable"}};
    PyObject* a[1];
    if (!host::parse(sig, args, nargs, kwnames, a)) return nullptr;
    return set_switch(self, a[0], QSTR("QORM_QUIET"));
}

PyObject* unset_debug(PyObject* self, PyObject*) {
    LoggingConfig* c = config(self);
    return ops_of(c).unset(&c->base, QSTR("QORM_DEBUG"), true);
}

PyObject* config_enter(PyObject* self, PyObject*) {
    if (!host::call_super(reinterpret_cast<PyObject*>(&LoggingConfigType), self, QSTR("__enter__"))) return nullptr;
    return Ref::borrow(self).release();
}

PyObject* config_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr host::Sig sig{"__exit__", 3, {"exc_type", "exc_val", "exc_tb"}};
    PyObject* a[3];
    if (!host::parse(sig, args, nargs, kwnames, a)) return nullptr;
    if (!host::call_super(reinterpret_cast<PyObject*>(&LoggingConfigType), self, QSTR("__exit__"),
                          Ref::borrow(a[0]), Ref::borrow(a[1]), Ref::borrow(a[2])))
        return nullptr;
    if (!reconfigure(config(self))) return nullptr;
    return host::none().release();
}

// ---------------------------------------------------------------------------
// Pickling.  The state is (affect_system, back_log, env_layer, level,
// loggers), plus the attribute dictionary of a Python-level subclass.

// The field at `index` of the state: exactly `type` or None.
bool apply_state(LoggingConfig* self, PyObject* state) {
    return qorm::environ::apply_holder_state(&self->base, state) &&
           host::state_slot(state, 4, &PySet_Type, "set", self->loggers) &&
           host::state_dict(obj(self), state, 5);
}

PyObject* config_setstate(PyObject* self, PyObject* state) {
    if (!apply_state(config(self), state)) return nullptr;
    return host::none().release();
}

PyObject* config_reduce(PyObject* self, PyObject*) {
    LoggingConfig* c = config(self);
    Ref restore = host::global(QSTR("__restore_LoggingConfig"));
    if (!restore) return nullptr;
    Ref state = host::tuple(host::boolean(c->base.affect_system), host::slot_or_none(c->base.back_log),
                            host::slot_or_none(c->base.env_layer), host::integer(c->base.level),
                            host::slot_or_none(c->loggers));
    if (!state) return nullptr;
    return host::reduce_fields(self, restore.get(), layout_tag, std::move(state),
                               c->base.back_log || c->base.env_layer || c->loggers);
}

// __restore_LoggingConfig(type, checksum, state)
PyObject* restore_config(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr host::Sig sig{"__restore_LoggingConfig", 3, {"type", "checksum", "state"}};
    PyObject* a[3];
    if (!host::parse(sig, args, nargs, kwnames, a)) return nullptr;
    // Only a LoggingConfig layout may have its fields written.
    Ref result = host::new_for_restore(a[0], a[1], layout_tag,
                                       "Incompatible checksums (%lld vs 0x49e71f6 = (affect_system, back_log, "
                                       "env_layer, level, loggers))",
                                       &LoggingConfigType);
    if (!result) return nullptr;
    if (a[2] != Py_None && !apply_state(config(result.get()), a[2])) return nullptr;
    return result.release();
}

// ---------------------------------------------------------------------------
// The type's slots.

PyObject* config_new(PyTypeObject* type, PyObject*, PyObject*) {
    Ref empty = Ref::steal(PyTuple_New(0));
    if (!empty) return nullptr;
    PyObject* self = base_type()->tp_new(type, empty.get(), nullptr);
    if (!self) return nullptr;
    config(self)->base.ops = &config_ops.base;
    return self;
}

int config_traverse(PyObject* self, visitproc visit, void* arg) {
    if (int r = base_type()->tp_traverse(self, visit, arg)) return r;
    Py_VISIT(config(self)->loggers);
    return 0;
}

int config_clear(PyObject* self) {
    base_type()->tp_clear(self);
    host::clear_slot(config(self)->loggers);
    return 0;
}

// StackHolder's finaliser restores the environment first (also for a
// configuration caught in a cycle, before the collector clears it); then
// the loggers go, and StackHolder's dealloc does the rest.
void config_dealloc(PyObject* self) {
    if (Py_TYPE(self)->tp_finalize && PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyObject_GC_UnTrack(self);
    host::clear_slot(config(self)->loggers);
    PyObject_GC_Track(self);
    base_type()->tp_dealloc(self);
}

PyMethodDef pickle_methods[] = {
    host::def_noargs("__reduce__", config_reduce),
    host::def_o("__setstate__", config_setstate),
    host::def_end,
};

// Attached at import, in this order, after the class is made.
PyMethodDef config_methods[] = {
    host::def_o("set_loggers", set_loggers),
    host::def_fastkw("set_debug", set_debug),
    host::def_noargs("unset_debug", unset_debug),
    host::def_fastkw("set_quiet", set_quiet),
    host::def_noargs("__enter__", config_enter),
    host::def_fastkw("__exit__", config_exit),
    host::def_end,
};

PyMethodDef restore_def = host::def_fastkw("__restore_LoggingConfig", restore_config);

PyObject* using_config(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr host::Sig sig{"using_config", 1, {"loggers", "debug", "quiet"}};
    PyObject* a[3];
    if (!host::parse(sig, args, nargs, kwnames, a)) return nullptr;
    return using_config_native(a[0], a[1], a[2]);
}

}  // namespace

PyMethodDef using_config_def = host::def_fastkw("using_config", using_config);

PyObject* using_config_native(PyObject* loggers, PyObject* debug, PyObject* quiet) {
    Ref environ = host::global(QSTR("environ"));
    Ref push = environ ? host::getattr(environ.get(), QSTR("push")) : Ref();
    Ref cls = push ? host::global(QSTR("LoggingConfig")) : Ref();
    Ref cfg = cls ? host::call(push.get(), cls) : Ref();
    if (!cfg) return nullptr;
    if (!host::call_method(cfg.get(), QSTR("set_loggers"), Ref::borrow(loggers ? loggers : Py_None))) return nullptr;
    if (debug && debug != Py_None && !host::call_method(cfg.get(), QSTR("set_debug"), Ref::borrow(debug)))
        return nullptr;
    if (quiet && quiet != Py_None && !host::call_method(cfg.get(), QSTR("set_quiet"), Ref::borrow(quiet)))
        return nullptr;
    return cfg.release();
}

int register_native_entries(PyObject* m) {
    bool ok = host::export_function(m, "using_config", using_config_native, sig_using_config) &&
              host::export_function(m, "_get_cached_line", get_cached_line, sig_source_lookup) &&
              host::export_function(m, "_get_cached_calls", get_cached_calls, sig_source_lookup) &&
              host::export_function(m, "_get_call_key", get_call_key, sig_get_call_key) &&
              host::export_function(m, "_seek_args", seek_args, sig_source_lookup) &&
              host::export_function(m, "_parse_args", parse_args, sig_parse_args) &&
              host::export_function(m, "_seek_str", seek_str, sig_seek_str);
    return ok ? 0 : -1;
}

int create_config_type(PyObject* m) {
    Ref environ_module = host::import(environ::module_name);
    if (!environ_module) return -1;
    Ref base = host::import_type(environ_module.get(), environ::module_name, environ::type_name,
                                 sizeof(environ::StackHolder));
    if (!base) return -1;
    auto* base_ops = static_cast<environ::StackHolderOps*>(
        host::find_vtable(reinterpret_cast<PyTypeObject*>(base.get())));
    if (!base_ops) return -1;
    config_ops.base = *base_ops;
    config_ops.reconfigure_logger = reconfigure_logger;

    host::prepare_type(LoggingConfigType, "qorm.common.logging.LoggingConfig", sizeof(LoggingConfig));
    LoggingConfigType.tp_flags =
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_FINALIZE;
    LoggingConfigType.tp_base = reinterpret_cast<PyTypeObject*>(base.release());  // kept for the process
    LoggingConfigType.tp_new = config_new;
    LoggingConfigType.tp_init = config_init;
    LoggingConfigType.tp_dealloc = config_dealloc;
    LoggingConfigType.tp_traverse = config_traverse;
    LoggingConfigType.tp_clear = config_clear;
    LoggingConfigType.tp_methods = pickle_methods;
    if (PyType_Ready(&LoggingConfigType) < 0) return -1;
    if (!host::publish_vtable(&LoggingConfigType, &config_ops)) return -1;
    return host::bind(m, "LoggingConfig", Ref::borrow(reinterpret_cast<PyObject*>(&LoggingConfigType))) ? 0 : -1;
}

int attach_config_methods(PyObject*) {
    for (PyMethodDef* def = config_methods; def->ml_name; ++def) {
        Ref descr = Ref::steal(PyDescr_NewMethod(&LoggingConfigType, def));
        if (!descr || PyDict_SetItemString(LoggingConfigType.tp_dict, def->ml_name, descr.get()) < 0) return -1;
        PyType_Modified(&LoggingConfigType);
    }
    return 0;
}

int bind_config_restore(PyObject* m) { return host::add_function(m, &restore_def) ? 0 : -1; }

}  // namespace qorm::logging
