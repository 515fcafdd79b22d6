// Internal header of qorm.common.progress, whose sources are the files of
// this folder: module.cpp runs the import steps, counter.cpp holds
// SpeedCounter and the line it draws, reader.cpp FileReader and its
// generators, iterator.cpp Iterator, view.cpp the module functions open,
// view and pipe_view.
#pragma once

#include "qorm/common/compat.hpp"
#include "qorm/common/progress.hpp"

namespace qorm::progress {

using host::Ref;

inline constexpr int64_t default_buffer_size = 10485760;
inline constexpr float default_refresh_interval = 0.5f;

// ---- module.cpp: what the import bound, for the fast paths.

// The text appended to every line (made at import, kept for the process).
PyObject* back_white();
// The empty str.
PyObject* empty_text();

// The guard of every native path: the module attributes that the native
// steps stand in for still hold their objects of import (`time` and
// `time.time`, the clock; `files` with `rawtell`, `rawfile` and `FileType`,
// a reader's position; `bytes_to_str`, a line's decoding).  A load and a
// compare per module dict while nothing changed.
bool attributes_intact();
// tell() of a source read natively (host::FileUse::reader_source: one of
// the host's binary files, exactly, whose reads, tell() and the attributes
// `files.rawtell` looks at are its type's own), through its type's own
// method.
Ref own_source_tell(PyObject* source);
// The host's buffered reader type, and its readline and read (borrowed,
// called with the reader first).
PyTypeObject* buffered_reader_type();
PyObject* buffered_readline();
PyObject* buffered_read();

// ---- counter.cpp

bool ready_counter_type();
PyTypeObject* counter_type();
inline SpeedCounter* as_counter(PyObject* o) { return reinterpret_cast<SpeedCounter*>(o); }
// The instance's table (the type's own once a release has emptied it).
SpeedCounterOps* counter_ops(SpeedCounter* c);
// counter.reset() through its table, holding the counter meanwhile (an
// override may let the field that held it go); nothing without a counter.
bool reset_counter(PyObject* counter);
// SpeedCounter(header=..., max_count=..., refresh=..., force=...): a new
// counter through the initialiser's steps; a null argument takes the
// parameter's default.
Ref new_counter(PyObject* header, PyObject* max_count, PyObject* refresh, PyObject* force);
// view() of an exact SpeedCounter in a native step (the module's
// attributes found those of import): the clock read natively.
PyObject* native_view(SpeedCounter* c);
// The native exports about(number, binary) and format_time(seconds).
PyObject* about(PyObject* number, int binary);
PyObject* format_time(uint64_t seconds);
// The pickling restore function.
PyMethodDef* restore_counter_def();

// ---- reader.cpp

bool ready_reader_types();
PyTypeObject* reader_type();
// FileReader(source, header): the reader's defaults for refresh and force;
// a null header is ''.
Ref new_reader(PyObject* source, PyObject* header);
// Import step 5: read_byte_chunks and read_byte_lines through the shim.
bool decorate_reader_methods();
PyMethodDef* restore_reader_def();
// The native exports for the cleaning command (progress.hpp).
PyObject* readline_raw(PyObject* reader);
int bytes_to_str_is_native();

// ---- iterator.cpp

bool ready_iterator_types();
PyTypeObject* iterator_type();
// Iterator(source, header, max_count=max_count): the iterator's defaults
// for refresh and force.
Ref new_iterator(PyObject* source, PyObject* header, int64_t max_count);
PyMethodDef* restore_iterator_def();

// ---- view.cpp: the module functions and their native forms.

PyObject* open_native(PyObject* path, PyObject* header);
PyObject* view_native(PyObject* source, PyObject* header, int64_t max_count, int env);
PyObject* pipe_view_native(PyObject* filepaths, PyObject* mode, PyObject* header, float refresh, int outfunc);
bool bind_functions(PyObject* m);

// ---- wrapper.cpp: what FileReader and Iterator share.

// Both pickle the state (counter, source), with the attribute dictionary
// of a Python-level subclass after it, under one layout tag.
inline constexpr long wrapper_layout_tag = 0x752354f;
// Sets both fields from a state: exactly a tuple, its counter a
// SpeedCounter (or subclass) or None ("Expected SpeedCounter, got ..."),
// both items checked before either field changes.
bool apply_wrapper_state(PyObject* self, PyObject*& counter, PyObject*& source, PyObject* state);
// __reduce__ through the module's restore function `restore_name`.
PyObject* reduce_wrapper(PyObject* self, PyObject* restore_name, PyObject* counter, PyObject* source);
// The restore function's new instance of `base` (or of the subclass `type`).
Ref new_wrapper_for_restore(PyObject* type, PyObject* checksum, PyTypeObject* base);
// The whole restore function of the wrapper type `Type`: its new instance,
// given `state` unless that is None.
template <class Type>
PyObject* restore_wrapper(PyObject* type, PyObject* checksum, PyObject* state) {
    Ref result = new_wrapper_for_restore(type, checksum, Type::get());
    auto* w = result ? Type::cast(result.get()) : nullptr;
    if (!w || (state != Py_None && !apply_wrapper_state(result.get(), w->counter, w->source, state))) return nullptr;
    return result.release();
}
// isinstance(o, Iterable), the module's `Iterable` read now: 1, 0 or -1.
int is_iterable(PyObject* o);

// One level of the module's operations.  They call each other through the
// tables, and the Python code that a caller plugs in (an override, a source
// that reads back from its own reader or iterates its own wrapper, a stream
// that redraws its counter, a value converted while an initialiser or a
// restored state reads it) may call them again, directly or through a
// native generator: every operation, generator step, initialiser and
// restore takes a level, so such a cycle ends in RecursionError whatever
// the recursion limit.
class Level : public host::RecursionGuard {
public:
    Level() noexcept : host::RecursionGuard("") {}
};

// A native generator's steps: one at a time ("generator already executing"
// for a step asked while one runs, from a callback), and none after its
// end or a failure.  A consumer may take the items in a native loop of its
// own (list(), str.join(), a deque) that never lets the host handle
// signals, over input of any size: the steps do so every `signal_budget`
// units of work, before the step takes its item, so an interrupt ends the
// loop with nothing taken and lost.  The fields start zeroed, as the host
// allocates a generator.
struct GeneratorRun {
    bool running;
    bool finished;
    size_t work;  // done since signals were last handled
    static constexpr size_t signal_budget = 256;
};
// One step of `work` units (a line or an item is one, a chunk the whole
// budget): `step()` gives the next item, or null at the end (no exception
// set) or on failure.
template <class Step>
PyObject* generator_step(GeneratorRun& run, size_t work, Step step) {
    if (run.finished) return nullptr;
    Level level;
    if (!level) return nullptr;
    if (run.running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    run.work += work;
    if (run.work >= GeneratorRun::signal_budget) {
        run.work = 0;
        if (!host::SignalCheck::now()) {
            run.finished = true;
            return nullptr;
        }
    }
    run.running = true;
    PyObject* item = step();
    run.running = false;
    if (!item) run.finished = true;
    return item;
}

// Makes the type of a native generator ready: not subclassable, made only
// here, its own iterator.
template <class GeneratorType>
bool ready_generator_type(const char* name, iternextfunc next) {
    return GeneratorType::ready({
        .name = name,
        .subclassable = false,
        .instantiable = false,
        .iter = PyObject_SelfIter,
        .iternext = next,
    });
}

// ---- shared steps

// __enter__ of the three types: the object itself.
PyObject* enter_self(PyObject* self, const host::Args<"__enter__()">&);
// A float held in single precision (the host's float conversion; values
// beyond the range become infinities).
bool as_float32(PyObject* o, float* out);

}  // namespace qorm::progress
