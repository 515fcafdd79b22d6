// Native entry points of qorm.common.files for other extension modules.
//
// The module publishes them in its attribute __qorm_capi__ (see
// host::export_function); an importer names the signature it expects:
//
//     qorm::files::RawFn* rawtell;
//     host::import_function(qorm::files::module_name, "rawtell", &rawtell, qorm::files::raw_sig);
//
// Each one is exactly the Python-visible function of that name: it looks up
// the module attributes it uses (`rawfile`, `FileType`, `logger`) at each
// call, so tests that rebind them see the same effect.  A caller that
// honours a rebound `files.rawtell` itself keeps the attribute it found at
// import, and calls the entry point only while the attribute is still that
// object; otherwise it calls the attribute through Python.
//
// Conventions:
// - The argument is any object; it is not checked.
// - Both return a new reference, or null with an exception set.
// - Every function is called with the interpreter's global lock held.
#pragma once

#include "host/host.hpp"

namespace qorm::files {

inline constexpr const char* module_name = "qorm.common.files";

using RawFn = PyObject*(PyObject* f);
inline constexpr const char* raw_sig = "PyObject *(PyObject *)";

// rawsize(f): the size in bytes of the raw stream under `f`, or -1 when it
// cannot be measured (an ordinary failure, logged at debug level on the
// module's logger); the stream's position is left where it was.  Null only
// for an exception outside the ordinary ones (KeyboardInterrupt, ...).
//
// rawtell(f): the position in bytes of the raw stream under `f`; every
// error propagates.
//
// Exported as "rawsize" and "rawtell", both of type RawFn.

}  // namespace qorm::files
