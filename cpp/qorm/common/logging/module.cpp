// qorm.common.logging: customizable logging functions.
//
// The import steps, in order.  The switches, the formatter and the logger
// factories live in switches.cpp, formatter.cpp and factories.cpp; the
// scoped configuration, the debug printer and caller-source recovery in
// config.cpp, printer.cpp and source.cpp.
#include "qorm/common/logging/logging.hpp"

using host::Ref;

namespace qorm::logging {

// The module's name as a str, passed to the host as the owner of every class namespace built here.
PyObject* module_name() { return QSTR(QORM_MODULE_NAME); }

// Returns an empty Ref when either creating the namespace or attaching the methods fails, so
// callers test one value.
Ref class_namespace(const char* class_name, std::initializer_list<PyMethodDef*> defs) {
    Ref ns = host::class_namespace(module_name(), class_name);
    if (!ns || !host::add_methods(ns.get(), module_name(), class_name, defs)) return {};
    return ns;
}

bool bind_class(PyObject* m, const char* class_name, PyObject* base_name, const Ref& ns) {
    // The base is read from this module's global `logging`, which `exec_module` binds to
    // qorm.backends.scrivo, so this works only after that import step.
    Ref bases = host::tuple(host::global(QSTR("logging"), base_name));
    if (!bases || !ns) return false;
    return host::bind(m, class_name, host::make_class(class_name, bases.get(), ns.get()));
}

// Returns the first nonzero result of `host::equal`: 1 on a match, -1 with an exception set, which
// ends the scan early; 0 when nothing matches, including an empty list.
int is_one_of(PyObject* value, std::initializer_list<PyObject*> words) {
    for (PyObject* word : words) {
        int eq = host::equal(value, word);
        if (eq != 0) return eq;
    }
    return 0;
}

namespace {

bool bind_str(PyObject* m, const char* name, const char* value) { return host::bind(m, name, host::str(value)); }

bool exec_module(PyObject* m) {
    // Native entry points, then environ's StackHolder and LoggingConfig.
    if (!register_native_entries(m) || !create_config_type(m)) return false;

    // Host modules.
    for (const char* name : {"ast", "codecs", "inspect", "os", "re", "sys", "traceback"}) {
        if (!host::bind_import(m, name, name)) return false;
    }
    // Package modules.
    if (!host::bind_from(m, "plainshim", "qorm.backends", "plainshim") ||
        !host::bind_from(m, "logging", "qorm.backends", "scrivo") ||
        !host::bind_from(m, "environ", "qorm.common", "environ") ||
        !host::bind_from(m, "validation", "qorm.common", "validation") ||
        !host::bind_from(m, "put_color", "qorm.common.colors", "put_color") ||
        !host::bind_from(m, "compat", "qorm.common", "compat") ||
        !host::bind_from(m, "MethodType", "qorm.common.compat", "MethodType"))
        return false;

    // The module's own logger, made by the host's getLogger.
    Ref host_get_logger = host::global(QSTR("logging"), QSTR("getLogger"));
    // The logger is named after this module's own `__name__` global.
    if (!host_get_logger || !host::bind(m, "logger", host::call(host_get_logger, host::global(QSTR("__name__")))))
        return false;

    // These run after the host and package imports, which they may read as globals.
    if (!attach_config_methods(m) || !bind_switches(m) || !create_filter_condition(m) || !bind_level_string(m) ||
        !create_colorizing_formatter(m) || !create_custom_logger(m) || !bind_debug_print(m))
        return false;

    // Constants.
    if (!bind_str(m, "DEFAULT_DATE_FORMAT", "%Y/%m/%d %H:%M:%S") ||
        !bind_str(m, "DEFAULT_FORMAT", "[%(asctime)s %(name)s] %(message)s") ||
        !bind_str(m, "DEFAULT_DEBUG_FORMAT",
                  "[%(asctime)s %(name)s %(filename)s:%(funcName)s:%(lineno)s] %(message)s"))
        return false;
    for (const char* name : {"DEFAULT_INFO_FORMAT", "DEFAULT_WARNING_FORMAT", "DEFAULT_ERROR_FORMAT",
                             "DEFAULT_CRITICAL_FORMAT"}) {
        // The four formats are bound to the same object as DEFAULT_FORMAT, so it must already be
        // bound.
        if (!host::bind(m, name, host::global(QSTR("DEFAULT_FORMAT")))) return false;
    }
    if (!bind_str(m, "DEFAULT_DEBUG_COLOR", "yellow") || !bind_str(m, "DEFAULT_INFO_COLOR", "cyan") ||
        !bind_str(m, "DEFAULT_WARNING_COLOR", "yellow") || !bind_str(m, "DEFAULT_ERROR_COLOR", "yellow") ||
        !bind_str(m, "DEFAULT_CRITICAL_COLOR", "red"))
        return false;

    if (!bind_colorizers(m)) return false;

    // The source caches, never cleared.
    for (const char* name : {"_cached_lines", "_cached_calls"}) {
        // Fresh dicts; source.cpp looks them up by name at each use, so rebinding either attribute
        // replaces that cache.
        if (!host::bind(m, name, Ref::steal(PyDict_New()))) return false;
    }

    // `_get_feeder` is also looked up by name at each argument seek, so a rebound attribute is
    // what gets called.
    if (!bind_get_feeder(m) || !bind_factories(m) || !bind_using_config(m)) return false;

    // Host logging names, re-exported.
    for (const char* name :
         {"NOTSET", "INFO", "DEBUG", "WARNING", "ERROR", "CRITICAL", "Filter", "StreamHandler", "FileHandler"}) {
        // Each name comes from the `logging` global, the scrivo backend, not necessarily the
        // standard library's module.
        if (!host::bind(m, name, host::getattr(host::global(QSTR("logging")), name))) return false;
    }

    return bind_config_restore(m);
}

}  // namespace

}  // namespace qorm::logging

// `exec_module` runs at import; a false return fails the import with the pending exception.
QORM_MODULE(logging, "Customizable logging functions", qorm::logging::exec_module)
