// Internal header of qorm.common.logging, whose sources are the files of this
// folder.  module.cpp runs the import steps in order; the scoped
// configuration, the debug printer, caller-source recovery and the
// argument-text scanner live in their own files and are reached through the
// hooks below.
#pragma once

#include "qorm/common/environ.hpp"

namespace qorm::logging {

// ---- scoped configuration (config.cpp)

// LoggingConfig's operation table: StackHolder's four, then its own.
struct LoggingConfig;
struct LoggingConfigOps {
    environ::StackHolderOps base;
    // _reconfigureLogger(): None; never raises (failures are reported as
    // ignored exceptions).
    PyObject* (*reconfigure_logger)(LoggingConfig* self);
};

struct LoggingConfig {
    environ::StackHolder base;
    PyObject* loggers;  // set, or null (None)
};

// Import step 2: registers the seven native entry points (using_config,
// _get_cached_line, _get_cached_calls, _get_call_key, _seek_args,
// _parse_args, _seek_str) with the module.
int register_native_entries(PyObject* m);
// Import steps 3 and 4: binds environ's StackHolder natively, creates
// LoggingConfig, binds it as the module attribute and installs its pickling.
int create_config_type(PyObject* m);
// Import step 10: attaches LoggingConfig's Python-visible operations.
int attach_config_methods(PyObject* m);
// Import step 21 (third of three): `using_config`.
extern PyMethodDef using_config_def;
// Import step 23: the restoring function for pickled configurations.
int bind_config_restore(PyObject* m);

// ---- debug printer (printer.cpp)

// CustomLogger.debug_print, made a binding method by module.cpp (step 15).
extern PyMethodDef logger_debug_print_def;
// The module function debug_print (step 16).
extern PyMethodDef debug_print_def;

// ---- caller-source recovery (source.cpp)

// The generator function _get_feeder (step 20).
extern PyMethodDef get_feeder_def;

}  // namespace qorm::logging

// ---- switches, formatter and factories (switches.cpp, formatter.cpp,
// factories.cpp): the import steps module.cpp runs for them.  Each returns
// 0, or -1 with an exception set.

namespace qorm::logging {

// Step 11: get_debug_status, get_color_status, get_quiet_status.
int bind_switches(PyObject* m);
// configureLogger(logger, mode='auto'), bound in step 18.
extern PyMethodDef configure_logger_def;
// Step 12: the class FilterCondition.
int create_filter_condition(PyObject* m);
// Step 13: getLevelString.
int bind_level_string(PyObject* m);
// Step 14: the class ColorizingFormatter (`format` through the shim).
int create_colorizing_formatter(PyObject* m);
// Step 15: the class CustomLogger (debug_print, then makeRecord).
int create_custom_logger(PyObject* m);
// Step 18: colorizeHandler, _checkLoggerColorized, colorizeLogger,
// colorize, configureLogger.
int bind_colorizers(PyObject* m);
// Step 21, first two of three: getLogger, getColorLogger.
int bind_factories(PyObject* m);

// Shared by these steps (module.cpp).  The module's dotted name (borrowed).
PyObject* module_name();
// A class namespace that starts with __module__ and __qualname__, as a
// class statement's does.
host::Ref class_namespace(const char* class_name);
// Puts each method into the namespace as the binding "Class.method".
bool add_methods(PyObject* ns, const char* class_name, std::initializer_list<PyMethodDef*> defs);
// Creates the class with the single base `logging.<base_name>` (the module
// attribute `logging` read now) and binds it as a module attribute.
int bind_class(PyObject* m, const char* class_name, PyObject* base_name, const host::Ref& ns);

}  // namespace qorm::logging

// ---- native entry points (config.cpp registers them in step 2): the C
// signatures under which they are exported in __qorm_capi__.  The
// functions themselves are declared in source.hpp.

namespace qorm::logging {

// using_config(loggers, debug, quiet); null debug/quiet mean None.
inline constexpr const char* sig_using_config = "PyObject *(PyObject *, PyObject *, PyObject *)";
// _get_cached_line, _get_cached_calls, _seek_args (path, lineno, default, frame).
inline constexpr const char* sig_source_lookup = "PyObject *(PyObject *, uint32_t, PyObject *, PyObject *)";
// _get_call_key(call)
inline constexpr const char* sig_get_call_key = "PyObject *(PyObject *)";
// _parse_args(line, feeder, start, depth)
inline constexpr const char* sig_parse_args = "PyObject *(PyObject *, PyObject *, uint32_t, uint32_t)";
// _seek_str(line, start)
inline constexpr const char* sig_seek_str = "PyObject *(PyObject *, uint32_t)";

}  // namespace qorm::logging
