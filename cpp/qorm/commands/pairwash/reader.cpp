// Native access to the first input's progress reader.
//
// The progress module does not publish its reader's fields yet: until it
// does, the cleaning loop reads the first input through the reader's own
// iteration.
#include "qorm/commands/pairwash/pairwash.hpp"

namespace qorm::pairwash {

bool bind_reader_access() { return true; }

bool reader_fields(PyObject*, PyObject**, PyObject**) { return false; }

bool reader_reads_natively() { return false; }

}  // namespace qorm::pairwash
