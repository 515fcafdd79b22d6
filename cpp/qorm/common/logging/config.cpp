// Scoped logging configuration (LoggingConfig, using_config).
// Placeholder: the hooks exist so the module links; the real type follows.
#include "qorm/common/logging/logging.hpp"

namespace qorm::logging {

namespace {
PyObject* using_config(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "using_config");
    return nullptr;
}
}  // namespace

PyMethodDef using_config_def = host::def_fastkw("using_config", using_config);

int register_native_entries(PyObject*) { return 0; }
int create_config_type(PyObject*) { return 0; }
int attach_config_methods(PyObject*) { return 0; }
int bind_config_restore(PyObject*) { return 0; }

}  // namespace qorm::logging
