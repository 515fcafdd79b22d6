// Scoped logging configuration (LoggingConfig, using_config) and the
// module's native entry points.
#include "qorm/common/logging/source.hpp"

using host::Ref;

namespace qorm::logging {

namespace {
PyObject* using_config(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "using_config");
    return nullptr;
}
}  // namespace

PyObject* using_config_native(PyObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "using_config");
    return nullptr;
}

PyMethodDef using_config_def = host::def_fastkw("using_config", using_config);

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
int create_config_type(PyObject*) { return 0; }
int attach_config_methods(PyObject*) { return 0; }
int bind_config_restore(PyObject*) { return 0; }

}  // namespace qorm::logging
