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

// An exception caught as an `except Exception as exc:` block catches it:
// taken from the pending state on construction, so the handler can look
// things up, and dropped at the end of the scope unless logged.
class Caught {
public:
    Caught();
    ~Caught();
    Caught(const Caught&) = delete;
    Caught& operator=(const Caught&) = delete;
    // `logger.exception(exc)` with the exception as the one being handled,
    // so the record carries its traceback.  False, with the logging call's
    // own error set, when that call fails.
    bool log(PyObject* logger);
    // Makes the caught exception the context of the one now pending (an
    // error of the handler itself), as the host does.
    void chain();

private:
    PyObject* type_;
    PyObject* value_;
    PyObject* tb_;
};

}  // namespace qorm::logging
