// The native layout of qorm.common.environ.StackHolder, shared with the
// modules that derive native types from it (qorm.common.logging's
// LoggingConfig).  Both sides compile against this header; the deriving
// module checks at import that the type it finds is at least this large and
// copies the published operation table.
#pragma once

#include "host/host.hpp"

namespace qorm::environ {

struct StackHolder;

// The table of overridable operations, in slot order.  A deriving type
// copies these four entries and appends its own after them.
//
// Every operation returns a new reference, or null with an exception set.
// With `dispatch` true, an instance whose class is defined in Python code
// has the operation looked up by name on the instance, so that a Python
// override runs (its result is returned); otherwise, and with `dispatch`
// false, the native operation runs.  The Python-visible methods of
// StackHolder call with `dispatch` false; native callers (__exit__, the
// release, LoggingConfig.set_debug ...) call with `dispatch` true.
struct StackHolderOps {
    // clear() -> None
    PyObject* (*clear)(StackHolder* self, bool dispatch);
    // get(key, default='') -> str or None; `deflt` null means ''.
    PyObject* (*get)(StackHolder* self, PyObject* key, bool dispatch, PyObject* deflt);
    // set(key, value) -> None
    PyObject* (*set)(StackHolder* self, PyObject* key, PyObject* value, bool dispatch);
    // unset(key) -> None
    PyObject* (*unset)(StackHolder* self, PyObject* key, bool dispatch);
};

// Instance layout.  `ops` is set by tp_new to the table of the instance's
// native type; the four fields follow in their fixed order.
//
// The release `clear` runs from StackHolder's tp_finalize.  A deriving type
// sets Py_TPFLAGS_HAVE_FINALIZE so that it inherits that slot on 3.7 too,
// and its tp_dealloc ends in StackHolder's.
struct StackHolder {
    PyObject_HEAD
    StackHolderOps* ops;
    int affect_system;    // flag
    int32_t level;        // length of env_stack after this holder's layer was appended
    PyObject* env_layer;  // dict, or null (None)
    PyObject* back_log;   // list of (name, existed, old_val), or null (None)
};

inline constexpr const char* module_name = "qorm.common.environ";
inline constexpr const char* type_name = "StackHolder";

}  // namespace qorm::environ
