// qorm.common.logging: customizable logging functions.
//
// The import steps, in order.  The switches, the formatter and the logger
// factories live in switches.cpp, formatter.cpp and factories.cpp; the
// scoped configuration, the debug printer and caller-source recovery in
// config.cpp, printer.cpp and source.cpp.
#include "qorm/common/logging/logging.hpp"

using host::Ref;

namespace qorm::logging {

PyObject* module_name() { return QSTR(QORM_MODULE_NAME); }

Ref class_namespace(const char* class_name) {
    Ref ns = Ref::steal(PyDict_New());
    Ref qual = host::str(class_name);
    if (!ns || !qual || PyDict_SetItemString(ns.get(), "__module__", module_name()) < 0 ||
        PyDict_SetItemString(ns.get(), "__qualname__", qual.get()) < 0)
        return {};
    return ns;
}

bool add_methods(PyObject* ns, const char* class_name, std::initializer_list<PyMethodDef*> defs) {
    for (PyMethodDef* def : defs) {
        if (!host::add_method(ns, module_name(), class_name, def)) return false;
    }
    return true;
}

int bind_class(PyObject* m, const char* class_name, PyObject* base_name, const Ref& ns) {
    Ref logging = host::global(QSTR("logging"));
    Ref base = logging ? host::getattr(logging.get(), base_name) : Ref();
    Ref bases = base ? host::tuple(base) : Ref();
    if (!bases) return -1;
    return host::bind(m, class_name, host::make_class(module_name(), class_name, bases.get(), ns.get())) ? 0 : -1;
}

namespace {

// `from package import name` bound as the module attribute `as`.
bool bind_from(PyObject* m, const char* package, const char* name, const char* as) {
    return host::bind(m, as, host::import_from(package, name));
}

// The module attribute `name` bound to another module attribute's value
// (looked up now).
bool bind_alias(PyObject* m, const char* name, PyObject* source) {
    return host::bind(m, name, host::global(source));
}

bool bind_str(PyObject* m, const char* name, const char* value) { return host::bind(m, name, host::str(value)); }

int exec_module(PyObject* m) {
    // Native entry points, then environ's StackHolder and LoggingConfig.
    if (register_native_entries(m) < 0) return -1;
    if (create_config_type(m) < 0) return -1;

    // Host modules.
    for (const char* name : {"ast", "codecs", "inspect", "os", "re", "sys", "traceback"}) {
        if (!host::bind(m, name, host::import(name))) return -1;
    }
    // Package modules.
    if (!bind_from(m, "qorm.backends", "plainshim", "plainshim")) return -1;
    if (!bind_from(m, "qorm.backends", "scrivo", "logging")) return -1;
    if (!bind_from(m, "qorm.common", "environ", "environ")) return -1;
    if (!bind_from(m, "qorm.common", "validation", "validation")) return -1;
    if (!bind_from(m, "qorm.common.colors", "put_color", "put_color")) return -1;
    if (!bind_from(m, "qorm.common", "compat", "compat")) return -1;
    if (!bind_from(m, "qorm.common.compat", "MethodType", "MethodType")) return -1;

    // The module's own logger, made by the host's getLogger.
    {
        Ref logging = host::global(QSTR("logging"));
        Ref host_get_logger = logging ? host::getattr(logging.get(), QSTR("getLogger")) : Ref();
        Ref name = host_get_logger ? host::global(QSTR("__name__")) : Ref();
        if (!name || !host::bind(m, "logger", host::call(host_get_logger.get(), name))) return -1;
    }

    if (attach_config_methods(m) < 0) return -1;
    if (bind_switches(m) < 0) return -1;
    if (create_filter_condition(m) < 0) return -1;
    if (bind_level_string(m) < 0) return -1;
    if (create_colorizing_formatter(m) < 0) return -1;
    if (create_custom_logger(m) < 0) return -1;
    if (!host::add_function(m, &debug_print_def)) return -1;

    // Constants.
    if (!bind_str(m, "DEFAULT_DATE_FORMAT", "%Y/%m/%d %H:%M:%S") ||
        !bind_str(m, "DEFAULT_FORMAT", "[%(asctime)s %(name)s] %(message)s") ||
        !bind_str(m, "DEFAULT_DEBUG_FORMAT",
                  "[%(asctime)s %(name)s %(filename)s:%(funcName)s:%(lineno)s] %(message)s"))
        return -1;
    for (const char* name : {"DEFAULT_INFO_FORMAT", "DEFAULT_WARNING_FORMAT", "DEFAULT_ERROR_FORMAT",
                             "DEFAULT_CRITICAL_FORMAT"}) {
        if (!bind_alias(m, name, QSTR("DEFAULT_FORMAT"))) return -1;
    }
    if (!bind_str(m, "DEFAULT_DEBUG_COLOR", "yellow") || !bind_str(m, "DEFAULT_INFO_COLOR", "cyan") ||
        !bind_str(m, "DEFAULT_WARNING_COLOR", "yellow") || !bind_str(m, "DEFAULT_ERROR_COLOR", "yellow") ||
        !bind_str(m, "DEFAULT_CRITICAL_COLOR", "red"))
        return -1;

    if (bind_colorizers(m) < 0) return -1;

    // The source caches, never cleared.
    for (const char* name : {"_cached_lines", "_cached_calls"}) {
        if (!host::bind(m, name, Ref::steal(PyDict_New()))) return -1;
    }

    if (!host::add_function(m, &get_feeder_def)) return -1;
    if (bind_factories(m) < 0) return -1;
    if (!host::add_function(m, &using_config_def)) return -1;

    // Host logging names, re-exported.
    for (const char* name :
         {"NOTSET", "INFO", "DEBUG", "WARNING", "ERROR", "CRITICAL", "Filter", "StreamHandler", "FileHandler"}) {
        Ref logging = host::global(QSTR("logging"));
        if (!logging || !host::bind(m, name, host::getattr(logging.get(), name))) return -1;
    }

    if (bind_config_restore(m) < 0) return -1;
    return 0;
}

}  // namespace

}  // namespace qorm::logging

QORM_MODULE(logging, "Customizable logging functions", qorm::logging::exec_module)
