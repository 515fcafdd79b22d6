// The shared support layer of the qorm extension modules.
//
// Every extension module includes this one header; its pieces, each usable
// on its own:
// - ref.hpp: `Ref`, the owned reference, and object fields of native types;
// - buffer.hpp: `Buffer`, room in the host's memory without C++ exceptions;
// - core.hpp: interned names, calls and attributes, and the error model
//   (`Maybe`, `RecursionGuard`, `SavedError`, `Caught`, `report_ignored`);
// - args.hpp: native functions declared once by their Python signature
//   (`Args`, `def`, `method`, `init`), parameter conversions, machine
//   integers, and `override_of` for tables of overridable operations;
// - module.hpp: `QORM_MODULE`, module globals read at call time
//   (`global`, `call_global`), imports and module functions;
// - native.hpp: native entry points and tables between modules;
// - type.hpp: `NativeType`, static types with fields, a table and a release;
// - pickle.hpp: pickling of native types whose state is their fields;
// - function.hpp: classes made at import with native methods that bind,
//   method lookups as a call makes them, Python functions of the host run
//   as native steps;
// - pinned.hpp: module attributes pinned for fast paths, dict reads and
//   answers about classes kept while they are unchanged;
// - script.hpp: the `with` statement, keyword method calls, the command
//   line and main() of a command module;
// - floats.hpp: floats read, rounded and written as the host does;
// - text.hpp: a str's characters scanned in place, new str made in one
//   allocation;
// - io.hpp: the host's file types, found once, and whether an object is
//   one of its own files for a use (`host_file`);
// - textio.hpp: whether a host text file writes "\n" as it is;
// - utf8.hpp: UTF-8 decoded as the host decodes it, in one allocation;
// - buffered.hpp: lines taken from a host buffered reader's buffer.
//
// Each extension module is its own shared object built with hidden
// visibility and -fno-gnu-unique, so the inline state of the layer exists
// once per module.
#pragma once

#include "host/buffer.hpp"
#include "host/core.hpp"
#include "host/args.hpp"
#include "host/module.hpp"
#include "host/native.hpp"
#include "host/type.hpp"
#include "host/pickle.hpp"
#include "host/function.hpp"
#include "host/pinned.hpp"
#include "host/route.hpp"
#include "host/script.hpp"
#include "host/floats.hpp"
#include "host/text.hpp"
#include "host/io.hpp"
#include "host/textio.hpp"
#include "host/utf8.hpp"
#include "host/buffered.hpp"
