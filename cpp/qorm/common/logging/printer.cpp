// The debug printer.  Placeholder until the real printer lands.
#include "qorm/common/logging/logging.hpp"

namespace qorm::logging {

namespace {
PyObject* not_yet(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "debug_print");
    return nullptr;
}
}  // namespace

PyMethodDef logger_debug_print_def = host::def_fastkw("debug_print", not_yet);
PyMethodDef debug_print_def = host::def_fastkw("debug_print", not_yet);

}  // namespace qorm::logging
