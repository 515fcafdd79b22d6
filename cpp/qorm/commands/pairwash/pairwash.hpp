// qorm.commands.pairwash: the parts of the module and what they share.
//
// - module.cpp: the import steps, REPLACE_MAP and main();
// - functions.cpp: the text functions (normalize, checkLength, the common
//   prefix and suffix of names, getDiff, replaceChar);
// - wash.cpp: pairWash, the cleaning command;
// - reader.cpp: native access to the first input's progress reader;
// - text.cpp: the text steps on UTF-8 bytes.
//
// Every function looks up the module attributes it uses at the time of the
// call, as the module's own Python statements would.  The cleaning loop
// does its work natively while those attributes are the ones the import
// bound (see `Originals`); when one is rebound, it calls the attribute.
#pragma once

#include "host/host.hpp"
#include "qorm/commands/pairwash/text.hpp"

namespace qorm::pairwash {

using host::Ref;

// What the import bound, kept for the life of the process.
struct Originals {
    host::ImmortalRef<> progress;  // the progress module, whose reader the loop reads for
    host::ImmortalRef<> unicodedata_normalize;
    host::ImmortalRef<> replace_map;  // REPLACE_MAP, the table that escaping copies while it is bound
};
extern Originals originals;

// The module attributes that native steps stand in for, each pinned to
// what the import bound (host::Pinned): while a set is intact, its steps may
// run natively; else they go through the attributes as they stand.
struct Pins {
    host::Pinned cleaning;        // the loop's steps: checkLength, compat(.to_unicode)
    host::Pinned normalize_step;  // the loop's step when it normalises: normalize
    host::Pinned normalizing;     // normalize's: unicodedata(.normalize), re(.sub), compat(.to_str)
    host::Pinned escaping;        // normalize's when it escapes: replaceChar, REPLACE_MAP
    host::Pinned reading;         // the reader's position: progress.files, files.rawtell
};
extern Pins pins;

// The last import step: the pins.
bool pin_attributes(PyObject* m);

// normalize() done natively, for the cleaning loop and the module function:
// the valid UTF-8 `line` normalised into `out` (and with `words`, its word
// count), with room of the caller's for the steps.  Only while the
// attributes that normalize() uses are the originals.
struct NormalizeRoom {
    host::Buffer<char> joined, key;
};
// A long line is gone through with looks at signals (`signals` counts
// bytes); false also with a signal handler's exception.
bool normalize_utf8(text::Bytes line, bool escape, const text::ReplaceTable& table, NormalizeRoom& room,
                    host::Buffer<char>& out, int64_t* words, host::SignalCheck& signals);

// Whether normalize() may run natively now (with `escape`: its table loaded
// into `table`).  -1 with an exception set.
int normalize_is_native(bool escape, text::ReplaceTable& table);

bool bind_text_functions(PyObject* m);
bool bind_pair_wash(PyObject* m);

// The first input's progress reader.
//
// The fields of the reader (references of the caller's, as a redraw or a
// release may change them; either may be empty) when `reader` is exactly
// the progress module's FileReader.
bool reader_fields(PyObject* reader, Ref* source, Ref* counter);
// Whether the reader's lines decode as compat's converter decodes them (its
// module's bytes_to_str is its own).
bool reader_decodes_natively();
// Whether its position is the raw offset of its source (files.rawtell, as
// the progress module reaches it, is the files module's own).
bool reader_tells_natively();
// The reader's readline without the decoding: exact bytes, or None at the
// end; for an exact FileReader only.
Ref reader_line(PyObject* reader);
bool bind_reader_access();

}  // namespace qorm::pairwash
