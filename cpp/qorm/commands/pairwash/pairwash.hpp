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

// What the import bound, to recognise unpatched attributes (borrowed; the
// module keeps them alive through its own attributes or sys.modules).
struct Originals {
    PyObject* module = nullptr;  // this module
    PyObject* compat = nullptr;
    PyObject* progress = nullptr;
    PyObject* files = nullptr;
    PyObject* re = nullptr;
    PyObject* re_sub = nullptr;  // strong
    PyObject* unicodedata = nullptr;
    PyObject* unicodedata_normalize = nullptr;  // strong
};
extern Originals originals;

// Whether the module attribute `name` is still this module's own function.
bool own_function(PyObject* name, const char* function_name);

// Whether the module attribute `module_name` is still `module` (bound at
// import) and its attribute `attr` is `original`, or with a null
// `original`, the module's own native function of that name.
bool attribute_is_original(PyObject* module_name, PyObject* module, PyObject* attr, PyObject* original);

// normalize() done natively, for the cleaning loop and the module function:
// the valid UTF-8 `line` normalised into `out` (and with `words`, its word
// count).  Only while the attributes that normalize() uses are the
// originals.
bool normalize_utf8(text::Bytes line, bool escape, const text::ReplaceTable& table, host::Buffer<char>& out,
                    int64_t* words);

// Whether normalize() may run natively now (with `escape`: its table loaded
// into `table`).  -1 with an exception set.
int normalize_is_native(bool escape, text::ReplaceTable& table);

bool bind_text_functions(PyObject* m);
bool bind_pair_wash(PyObject* m);

// The fields of the first input's progress reader (borrowed; either may be
// null) when `reader` is exactly the progress module's FileReader.
bool reader_fields(PyObject* reader, PyObject** source, PyObject** counter);
// Whether a reader reads as the cleaning loop does in its place: the
// progress module's text conversion and the files module's raw position are
// the modules' own.
bool reader_reads_natively();
bool bind_reader_access();

}  // namespace qorm::pairwash
