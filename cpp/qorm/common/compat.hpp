// Native entry points of qorm.common.compat.
//
// compat publishes its converters in its `__qorm_capi__` table, each named
// by its C signature.  Importers pass the same text to host::import_function,
// for example:
//
//     qorm::compat::Converter* to_text;
//     host::import_function("qorm.common.compat", "py3_bytes_to_str", &to_text,
//                           qorm::compat::converter_signature);
#pragma once

#include "host/host.hpp"

namespace qorm::compat {

// The eighteen converters: one object in, a new reference out (null with an
// exception set).
using Converter = PyObject*(PyObject*);
inline constexpr const char* converter_signature = "PyObject *(PyObject *)";

// __py3__MethodType(function, instance, cls) and
// convert_struct(data, f_struct, f_elem); a null `cls` means None.
using Ternary = PyObject*(PyObject*, PyObject*, PyObject*);
inline constexpr const char* ternary_signature = "PyObject *(PyObject *, PyObject *, PyObject *)";

}  // namespace qorm::compat
