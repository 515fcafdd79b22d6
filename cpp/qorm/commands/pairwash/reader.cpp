// Native access to the first input's progress reader: its fields, as the
// progress module publishes its FileReader's layout, and the entry points
// it exports for a loop over a reader's lines.
#include "qorm/commands/pairwash/pairwash.hpp"
#include "qorm/common/progress.hpp"

namespace qorm::pairwash {

namespace {

host::ImmortalRef<PyTypeObject> file_reader_type;
progress::ReadlineRawFn* readline_raw = nullptr;
progress::BytesToStrIsNativeFn* bytes_to_str_is_native = nullptr;

}  // namespace

bool bind_reader_access() {
    return file_reader_type.keep(Ref::steal(host::type_object(
               host::import_type(progress::module_name, "FileReader", sizeof(progress::FileReader))))) &&
           host::import_function(progress::module_name, "readline_raw", &readline_raw, progress::readline_raw_sig) &&
           host::import_function(progress::module_name, "bytes_to_str_is_native", &bytes_to_str_is_native,
                                 progress::bytes_to_str_is_native_sig);
}

bool reader_fields(PyObject* reader, Ref* source, Ref* counter) {
    if (!reader || Py_TYPE(reader) != file_reader_type.get()) return false;
    auto* r = reinterpret_cast<progress::FileReader*>(reader);
    *source = Ref::borrow(r->source);
    *counter = Ref::borrow(r->counter);
    return true;
}

bool reader_decodes_natively() { return bytes_to_str_is_native() != 0; }

bool reader_tells_natively() { return pins.reading.intact(); }

Ref reader_line(PyObject* reader) { return Ref::steal(readline_raw(reader)); }

}  // namespace qorm::pairwash
