// qorm.common.progress: utilities for viewing I/O progress.
//
// The import steps, in order: the native exports and the three classes;
// compat's two converters, bound natively; the module's statements (the
// host and package modules it reads at call time, its logger and
// `bytes_to_str`); then the methods passed through the shim, the module
// functions and the pickling restore functions.  Last, the attributes the
// fast paths rely on are pinned (host/pinned.hpp), and the host's layout of
// a buffered reader is checked (host/buffered.hpp).
#include "qorm/common/progress/internal.hpp"

namespace qorm::progress {

namespace {

host::ImmortalRef<> back_white_text;
const int64_t default_buffer_size_value = default_buffer_size;
const float default_refresh_interval_value = default_refresh_interval;

compat::Converter* py2_bytes_to_str = nullptr;  // bound for Python 2 only: never called here
compat::Converter* py3_bytes_to_str = nullptr;

// The attributes the native paths stand in for, pinned to their objects of
// import: progress.time and time.time (the clock), progress.files and
// files.rawtell, files.rawfile and files.FileType (a reader's position),
// progress.bytes_to_str (a line's decoding).
host::Pinned pins;

// The host's file types whose instances the fast paths know.
const host::IoTypes* io = nullptr;
// Their methods, borrowed from their dicts (method_of).
PyObject* buffered_readline_method = nullptr;
PyObject* buffered_read_method = nullptr;
// The tell() of each type a reader's source is read natively from
// (host::FileUse::reader_source), in that order.
PyObject* tell_methods[4] = {};

// bytes_to_str(b): compat's conversion, for exact bytes or None.
PyObject* bytes_to_str(PyObject*, const host::Args<"bytes_to_str(b, /)">& a) {
    if (!host::arg_exact(a[0], &PyBytes_Type, "b")) return nullptr;
    return py3_bytes_to_str(a[0]);
}

bool register_exports(PyObject* m) {
    return back_white_text.keep(host::str("  \b\b")) && host::export_function(m, "about", about, about_sig) &&
           host::export_function(m, "format_time", format_time, format_time_sig) &&
           host::export_function(m, "open", open_native, open_sig) &&
           host::export_function(m, "pipe_view", pipe_view_native, pipe_view_sig) &&
           host::export_function(m, "view", view_native, view_sig) &&
           host::export_pointer(m, "BACK_WHITE", back_white_text.get(), back_white_sig) &&
           host::export_pointer(m, "DEFAULT_BUFFER_SIZE", &default_buffer_size_value, default_buffer_size_sig) &&
           host::export_pointer(m, "DEFAULT_REFRESH_INTERVAL", &default_refresh_interval_value,
                                default_refresh_interval_sig) &&
           host::export_function(m, "readline_raw", readline_raw, readline_raw_sig) &&
           host::export_function(m, "bytes_to_str_is_native", bytes_to_str_is_native, bytes_to_str_is_native_sig);
}

bool ready_classes(PyObject* m) {
    return ready_counter_type() && ready_reader_types() && ready_iterator_types() &&
           host::bind(m, "SpeedCounter", Ref::borrow(host::type_object(counter_type()))) &&
           host::bind(m, "FileReader", Ref::borrow(host::type_object(reader_type()))) &&
           host::bind(m, "Iterator", Ref::borrow(host::type_object(iterator_type())));
}

bool bind_converters() {
    using compat::converter_signature;
    return host::import_function("qorm.common.compat", "py2_bytes_to_str", &py2_bytes_to_str, converter_signature) &&
           host::import_function("qorm.common.compat", "py3_bytes_to_str", &py3_bytes_to_str, converter_signature);
}

bool run_statements(PyObject* m) {
    return host::bind_from(m, "Iterable", "collections.abc", "Iterable") &&
           host::bind_from(m, "datetime", "datetime", "datetime") && host::bind_import(m, "sys", "sys") &&
           host::bind_import(m, "time", "time") && host::bind_from(m, "plainshim", "qorm.backends", "plainshim") &&
           host::bind_from(m, "files", "qorm.common", "files") &&
           host::bind_from(m, "logging", "qorm.common", "logging") &&
           host::bind_from(m, "put_color", "qorm.common.colors", "put_color") &&
           host::bind(m, "logger",
                      host::call_method(host::global(QSTR("logging")), QSTR("getLogger"),
                                        host::global(QSTR("__name__")))) &&
           host::bind_from(m, "compat", "qorm.common", "compat") && host::add_function<bytes_to_str>(m);
}

bool bind_restore_functions(PyObject* m) {
    return host::add_function(m, restore_counter_def()) && host::add_function(m, restore_reader_def()) &&
           host::add_function(m, restore_iterator_def());
}

// A method of a type of the host (borrowed from its dict: such a type's
// dict cannot be changed).
PyObject* method_of(PyTypeObject* type, const char* name) {
    PyObject* method = PyDict_GetItemString(type->tp_dict, name);
    if (!method) PyErr_Format(PyExc_AttributeError, "%s has no method %s", type->tp_name, name);
    return method;
}

bool find_file_types() {
    io = host::io_types();
    if (!io || !(buffered_readline_method = method_of(io->buffered_reader, "readline")) ||
        !(buffered_read_method = method_of(io->buffered_reader, "read")))
        return false;
    PyTypeObject* sources[] = {io->buffered_reader, io->buffered_random, io->file_io, io->bytes_io};
    for (size_t i = 0; i < 4; ++i) {
        if (!(tell_methods[i] = method_of(sources[i], "tell"))) return false;
    }
    return true;
}

// The native paths stay off for good when an attribute cannot be pinned
// (a module without it) or the clock is not the host's own at import.
bool pin_attributes(PyObject* m) {
    Ref time = host::global(QSTR("time"));
    Ref files = host::global(QSTR("files"));
    Ref now = time ? host::getattr(time, QSTR("time")) : Ref();
    if (!now || !files) return false;
    bool genuine = PyModule_Check(time.get()) && PyCFunction_Check(now.get()) &&
                   PyCFunction_GET_SELF(now.get()) == time.get() && PyModule_Check(files.get());
    bool pinned = genuine && pins.pin(m, "time") && pins.pin(m, "files") && pins.pin(m, "bytes_to_str") &&
                  pins.pin(time.get(), "time") && pins.pin(files.get(), "rawtell") &&
                  pins.pin(files.get(), "rawfile") && pins.pin(files.get(), "FileType");
    if (!pinned) {
        PyErr_Clear();
        pins.disable();
    }
    return true;
}

// Lines are taken from a buffered reader's buffer only when the host's
// layout is the one known (host/buffered.hpp); a check that cannot run
// leaves them to the reader's readline().
bool check_buffer_access() { return host::check_buffered_layout() || host::drop_ordinary_error(); }

bool exec_module(PyObject* m) {
    return register_exports(m) && ready_classes(m) && bind_converters() && run_statements(m) &&
           decorate_reader_methods() && bind_functions(m) && bind_restore_functions(m) && find_file_types() &&
           pin_attributes(m) && check_buffer_access();
}

}  // namespace

PyObject* back_white() { return back_white_text.get(); }

PyObject* empty_text() {
    static host::ImmortalRef<> empty;
    if (!empty) empty.keep(Ref::steal(PyUnicode_New(0, 0)));
    return empty.get();
}

bool attributes_intact() { return pins.intact(); }

Ref own_source_tell(PyObject* source) {
    PyTypeObject* t = Py_TYPE(source);
    size_t i = t == io->buffered_reader ? 0 : t == io->buffered_random ? 1 : t == io->file_io ? 2 : 3;
    return host::call(tell_methods[i], source);
}

PyTypeObject* buffered_reader_type() { return io->buffered_reader; }

PyObject* buffered_readline() { return buffered_readline_method; }
PyObject* buffered_read() { return buffered_read_method; }

}  // namespace qorm::progress

QORM_MODULE(progress, "Utilities for viewing I/O progress", qorm::progress::exec_module)
