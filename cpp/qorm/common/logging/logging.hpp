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
bool register_native_entries(PyObject* m);
// Import steps 3 and 4: binds environ's StackHolder natively, creates
// LoggingConfig, binds it as the module attribute and installs its pickling.
bool create_config_type(PyObject* m);
// Import step 10: attaches LoggingConfig's Python-visible operations.
bool attach_config_methods(PyObject* m);
// Import step 21 (third of three): `using_config`.
bool bind_using_config(PyObject* m);
// Import step 23: the restoring function for pickled configurations.
bool bind_config_restore(PyObject* m);

// ---- debug printer (printer.cpp)

// CustomLogger.debug_print, made a binding method by factories.cpp (step 15).
PyMethodDef* logger_debug_print_def();
// Step 16: the module function debug_print.
bool bind_debug_print(PyObject* m);

// ---- caller-source recovery (source.cpp)

// Step 20: the generator function _get_feeder.
bool bind_get_feeder(PyObject* m);

}  // namespace qorm::logging

// ---- switches, formatter and factories (switches.cpp, formatter.cpp,
// factories.cpp): the import steps module.cpp runs for them.  Each returns
// true, or false with an exception set, as every step of the layer does.

namespace qorm::logging {

// Step 11: get_debug_status, get_color_status, get_quiet_status.
bool bind_switches(PyObject* m);
// configureLogger(logger, mode='auto'), bound in step 18.
PyMethodDef* configure_logger_def();
// Step 12: the class FilterCondition.
bool create_filter_condition(PyObject* m);
// Step 13: getLevelString.
bool bind_level_string(PyObject* m);
// Step 14: the class ColorizingFormatter (`format` through the shim).
bool create_colorizing_formatter(PyObject* m);
// Step 15: the class CustomLogger (debug_print, then makeRecord).
bool create_custom_logger(PyObject* m);
// Step 18: colorizeHandler, _checkLoggerColorized, colorizeLogger,
// colorize, configureLogger.
bool bind_colorizers(PyObject* m);
// Step 21, first two of three: getLogger, getColorLogger.
bool bind_factories(PyObject* m);

// Shared by these steps (module.cpp).  The module's dotted name (borrowed).
PyObject* module_name();
// A class namespace with the given methods, in order (host::class_namespace,
// host::add_methods).
host::Ref class_namespace(const char* class_name, std::initializer_list<PyMethodDef*> defs);
// Creates the class from its namespace, with the single base
// `logging.<base_name>` (the module attribute `logging` read now), and binds
// it as a module attribute.
bool bind_class(PyObject* m, const char* class_name, PyObject* base_name, const host::Ref& ns);
// Whether `value == word` for one of the words, tried in order: 1 at the
// first that equals it, 0 when none does, -1 with an exception set.
int is_one_of(PyObject* value, std::initializer_list<PyObject*> words);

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
