// Native entry points of qorm.common.numbers for other extension modules.
//
// The module publishes them in its attribute __qorm_capi__ (see
// host::export_function); an importer names the signature it expects:
//
//     qorm::numbers::ToNumberFn* to_number;
//     host::import_function(qorm::numbers::module_name, "toNumber", &to_number,
//                           qorm::numbers::to_number_sig);
//
// Conventions:
// - The arguments are not checked: the type tests and conversions of the
//   Python-visible functions are the caller's business here.
// - A byte-order argument is a str ("big" or "little"); null stands for an
//   absent argument and means "big".  Any other object gives the same error
//   as the Python-visible function would.
// - toNumber and the intToBytes forms return a new reference, or null with
//   an exception set.
// - The intFromBytes forms never leave an exception set: an error is shown
//   on the standard error stream as an ignored exception and 0 is returned.
//   A null `b` counts as None.
// - Every function is called with the interpreter's global lock held.
#pragma once

#include "host/host.hpp"

#include <cstdint>

namespace qorm::numbers {

inline constexpr const char* module_name = "qorm.common.numbers";

// toNumber(num_any, margin): an absent margin is 0.
using ToNumberFn = PyObject*(PyObject* num_any, float margin);
inline constexpr const char* to_number_sig = "PyObject *(PyObject *, float)";

// __py2__intToBytes / __py3__intToBytes(n, length, byteorder)
using IntToBytesFn = PyObject*(int64_t n, int32_t length, PyObject* byteorder);
inline constexpr const char* int_to_bytes_sig = "PyObject *(int64_t, int32_t, PyObject *)";

// __py2__intFromBytes / __py3__intFromBytes(b, byteorder)
using IntFromBytesFn = int64_t(PyObject* b, PyObject* byteorder);
inline constexpr const char* int_from_bytes_sig = "int64_t (PyObject *, PyObject *)";

}  // namespace qorm::numbers
