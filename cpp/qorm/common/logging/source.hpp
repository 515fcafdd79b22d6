// Internal header of qorm.common.logging for caller-source recovery, the
// argument-text scanner and the scoped configuration: the native-only
// functions, exported in the module's __qorm_capi__ table under the
// signatures that logging.hpp names.
#pragma once

#include "qorm/common/logging/logging.hpp"

namespace qorm::logging {

// Every function returns a new reference, or null with an exception set.
// A null `default_` or `frame` stands for None.

// scanner.cpp
PyObject* parse_args(PyObject* line, PyObject* feeder, uint32_t start, uint32_t depth);
PyObject* seek_str(PyObject* line, uint32_t start);

// source.cpp
PyObject* get_cached_line(PyObject* path, uint32_t lineno, PyObject* default_, PyObject* frame);
PyObject* get_cached_calls(PyObject* path, uint32_t lineno, PyObject* default_, PyObject* frame);
PyObject* get_call_key(PyObject* call);
PyObject* seek_args(PyObject* path, uint32_t lineno, PyObject* default_, PyObject* frame);

// config.cpp
PyObject* using_config_native(PyObject* loggers, PyObject* debug, PyObject* quiet);

}  // namespace qorm::logging
