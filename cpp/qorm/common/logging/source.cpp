// Caller-source recovery.  Placeholder until the real code lands.
#include "qorm/common/logging/logging.hpp"

namespace qorm::logging {

namespace {
PyObject* not_yet(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "_get_feeder");
    return nullptr;
}
}  // namespace

PyMethodDef get_feeder_def = host::def_fastkw("_get_feeder", not_yet);

}  // namespace qorm::logging
