// The host's file types (io.BufferedReader and the others), found once:
// static types of the host, which live as long as the process.  Native
// paths compare a file's type with them before they take the file's bytes
// themselves.
#pragma once

#include "host/module.hpp"

namespace host {

struct IoTypes {
    PyTypeObject* buffered_reader = nullptr;
    PyTypeObject* buffered_writer = nullptr;
    PyTypeObject* buffered_random = nullptr;
    PyTypeObject* file_io = nullptr;
    PyTypeObject* bytes_io = nullptr;
    PyTypeObject* text_wrapper = nullptr;
};

// The types; null with an exception set when io cannot give them.
inline const IoTypes* io_types() {
    static IoTypes types;
    if (types.text_wrapper) return &types;
    Ref io = import("io");
    if (!io) return nullptr;
    IoTypes found;
    struct {
        const char* name;
        PyTypeObject** slot;
    } wanted[] = {{"BufferedReader", &found.buffered_reader}, {"BufferedWriter", &found.buffered_writer},
                  {"BufferedRandom", &found.buffered_random}, {"FileIO", &found.file_io},
                  {"BytesIO", &found.bytes_io},               {"TextIOWrapper", &found.text_wrapper}};
    for (auto& w : wanted) {
        Ref type = getattr(io, w.name);
        if (!type) return nullptr;
        if (!PyType_Check(type.get())) {
            raise_expected("type", type.get());
            return nullptr;
        }
        *w.slot = reinterpret_cast<PyTypeObject*>(type.get());  // a static type of the host
    }
    types = found;
    return &types;
}

}  // namespace host
