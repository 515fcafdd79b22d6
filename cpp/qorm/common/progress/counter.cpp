// SpeedCounter: the console progress meter, and the line it draws.
//
// A counter holds a count, a byte position, a total and a clock, and
// redraws one line in place at most once per refresh interval.  Its seven
// operations call each other through the table, so a Python subclass's
// override runs on every path: called through the table, an operation on
// an instance of a Python subclass runs the override it finds by name, and
// otherwise its own steps, which read the clock natively while the
// module's attributes are those of import (decided once per redraw).  The
// counter sits inside loops that count every item: counting only changes
// native fields, and a redraw that is not due costs one clock reading and
// one comparison.
#include "host/floats.hpp"
#include "qorm/common/progress/internal.hpp"

#include <cfloat>
#include <cmath>
#include <ctime>

namespace qorm::progress {

namespace {

constexpr long layout_tag = 0x42a7200;

using CounterType = host::NativeType<SpeedCounter, &SpeedCounter::header, &SpeedCounter::color>;
extern SpeedCounterOps speed_counter_ops;

SpeedCounter* counter(PyObject* o) { return CounterType::cast(o); }
PyObject* obj(SpeedCounter* c) { return reinterpret_cast<PyObject*>(c); }
SpeedCounterOps* ops_of(SpeedCounter* c) { return host::table_of(obj(c), &speed_counter_ops); }

// ---------------------------------------------------------------------------
// The clock: time.time() of the module's `time`.  While that is the host's,
// it is read here, from the same clock and with the same rounding.

double seconds_of(const timespec& ts) {
    int64_t ns = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    if (ns % 1000000000 == 0) return double(ns / 1000000000);
    return double(ns) / 1e9;
}

double wall_clock() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return seconds_of(ts);
}

// The coarse form of the same clock is much cheaper to read and lags it by
// less than its resolution (a timer tick).  So when even the coarse reading
// plus a safe margin is short of the next redraw, the precise reading
// would be too: that settles most "not due" answers.  0 when the coarse
// clock is not usable.
double coarse_margin() {
    static const double margin = [] {
        timespec res;
        if (clock_getres(CLOCK_REALTIME_COARSE, &res) != 0) return 0.0;
        double r = double(res.tv_sec) + double(res.tv_nsec) / 1e9;
        return r > 0.02 ? 0.0 : 2 * r + 0.001;
    }();
    return margin;
}

double coarse_clock() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// time.time() through the module's `time`.
bool python_clock(double* now) {
    Ref t = host::call(host::global(QSTR("time"), QSTR("time")));
    if (!t) return false;
    double v = PyFloat_AsDouble(t.get());
    if (v == -1.0 && PyErr_Occurred()) return false;
    *now = v;
    return true;
}

bool read_clock(double* now) {
    if (attributes_intact()) {
        *now = wall_clock();
        return true;
    }
    return python_clock(now);
}

// The reading for a redraw decision, natively or through the module's
// `time` as the caller decided.  `*not_due` when the coarse clock already
// answers that a redraw that is not forced is not due.
bool clock_for_view(const SpeedCounter* c, bool flush, bool native, double* now, bool* not_due) {
    if (!native) return python_clock(now);
    double margin = coarse_margin();
    if (!flush && margin > 0 && coarse_clock() + margin - c->last_time < double(c->refresh)) {
        *not_due = true;
        return true;
    }
    *now = wall_clock();
    return true;
}

// ---------------------------------------------------------------------------
// Texts of the line.

// `before`, "%.<places>f" of `value`, then `after`.
Ref fixed_text(const char* before, double value, int places, const char* after) {
    char* digits = PyOS_double_to_string(value, 'f', places, 0, nullptr);
    if (!digits) return {};
    Ref text = Ref::steal(PyUnicode_FromFormat("%s%s%s", before, digits, after));
    PyMem_Free(digits);
    return text;
}

// "%.3f" of `number` and a unit, the units 1024-based when `binary`.
Ref about_text(double number, bool binary) {
    struct Unit {
        double threshold;
        const char* suffix;
    };
    static constexpr Unit binary_units[] = {{1073741824.0, "GiB"}, {1048576.0, "MiB"}, {1024.0, "KiB"}};
    static constexpr Unit decimal_units[] = {{1000000000.0, "G"}, {1000000.0, "M"}, {1000.0, "k"}};
    double value = number;
    const char* suffix = "";
    for (const Unit& u : binary ? binary_units : decimal_units) {
        if (number >= u.threshold) {
            value = number / u.threshold;
            suffix = u.suffix;
            break;
        }
    }
    return fixed_text("", value, 3, suffix);
}

// Hours, minutes and seconds of a whole number of seconds, each of at least
// two digits; the hours are not wrapped.
Ref time_text(uint64_t s) {
    auto hours = static_cast<unsigned long long>(double(s) / 3600.0);
    auto minutes = static_cast<unsigned long long>(std::fmod(double(s) / 60.0, 60.0));
    return Ref::steal(PyUnicode_FromFormat("%02llu:%02llu:%02llu", hours, minutes,
                                           static_cast<unsigned long long>(s % 60)));
}

// The elapsed time in whole seconds, the fraction dropped, with the errors
// of the host's int() and of the unsigned conversion.
bool whole_seconds(double elapsed, uint64_t* out) {
    if (std::isnan(elapsed)) {
        PyErr_SetString(PyExc_ValueError, "cannot convert float NaN to integer");
        return false;
    }
    if (std::isinf(elapsed)) {
        PyErr_SetString(PyExc_OverflowError, "cannot convert float infinity to integer");
        return false;
    }
    double whole = std::trunc(elapsed);
    if (whole < 0) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative value to unsigned long");
        return false;
    }
    if (whole >= 18446744073709551616.0) {
        PyErr_SetString(PyExc_OverflowError, "int too big to convert");
        return false;
    }
    *out = static_cast<uint64_t>(whole);
    return true;
}

// "(%.2f%%) " of the share done, or '' without a total.
Ref percent_text(const SpeedCounter* c, int64_t count, int64_t pos) {
    if (c->max_count <= 0) return Ref::borrow(empty_text());
    double done = double(pos > 0 ? pos : count) * 100.0 / double(c->max_count);
    return fixed_text("(", done, 2, "%) ");
}

// "%s: " % header when the header is true, else ''.
Ref header_text(const SpeedCounter* c) {
    Ref header = host::slot_or_none(c->header);
    int shown = host::truth(header.get());
    if (shown < 0) return {};
    if (!shown) return Ref::borrow(empty_text());
    return Ref::steal(PyUnicode_Format(QSTR("%s: "), header.get()));
}

// ---------------------------------------------------------------------------
// Drawing.

// What a redraw shows, taken before the drawing starts.
struct Frame {
    double now;
    double since_last;  // seconds since the last redraw
    int64_t count;
    int64_t gain;
    bool binary;  // counting bytes: the count is the position
    Ref header;
    Ref percent;
};

// stream.flush(), when the stream has one.
bool flush_stream(PyObject* stream) {
    Ref flush = host::getattr(stream, QSTR("flush"));
    if (!flush) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    return bool(host::call(flush));
}

// The steps that may fail without stopping the redraw.  No time since the
// last redraw (two forced redraws in one clock tick, or a refresh of 0)
// leaves nothing to measure: the speed shows as 0.
bool draw_line(SpeedCounter* c, PyObject* stream, const Frame& f) {
    Ref speed = about_text(f.since_last != 0.0 ? double(f.gain) / f.since_last : 0.0, f.binary);
    if (!speed) return false;
    Ref stamp = host::call_method(host::call_method(host::global(QSTR("datetime")), QSTR("now")), QSTR("strftime"),
                                  QSTR("%Y/%m/%d %H:%M:%S"));
    if (!stamp || !host::call_method(stream, QSTR("write"), QSTR("\r"))) return false;
    uint64_t seconds;
    if (!whole_seconds(f.now - c->start_time, &seconds)) return false;
    Ref elapsed = time_text(seconds);
    Ref count = about_text(double(f.count), f.binary);
    Ref parts = host::tuple(QSTR("["), stamp, QSTR("] "), f.header, count, QSTR(" "), f.percent, elapsed, QSTR(" ["),
                            speed, QSTR("/s]"), back_white());
    Ref line = parts ? Ref::steal(PyUnicode_Join(empty_text(), parts.get())) : Ref();
    Ref colored = host::call_global(QSTR("put_color"), line, host::slot_or_none(c->color));
    return colored && host::call_method(stream, QSTR("write"), colored) && flush_stream(stream);
}

// Draws on `stream`.  A failure of the Exception family inside the drawing
// goes to the module logger's `exception` (as the exception being handled)
// and the redraw goes on; anything else, and any failure before the
// drawing, goes to the caller.
bool draw(SpeedCounter* c, PyObject* stream, double now, double since_last) {
    Frame f{now, since_last, c->count, 0, false, {}, {}};
    f.gain = static_cast<int64_t>(static_cast<uint64_t>(f.count) - static_cast<uint64_t>(c->last_count));
    f.binary = f.count == c->pos;
    f.header = header_text(c);
    if (!f.header) return false;
    f.percent = percent_text(c, f.count, c->pos);
    if (!f.percent) return false;
    if (draw_line(c, stream, f)) return true;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    host::Caught caught;
    return caught.log_on(host::global(QSTR("logger")));
}

// The redraw: when it is due, choose the stream, draw, and mark the redraw
// done.  The clock is read natively when the caller found the module's
// attributes those of import.
PyObject* view_at(SpeedCounter* c, bool flush, bool native_clock) {
    double now = 0;
    bool not_due = false;
    if (!clock_for_view(c, flush, native_clock, &now, &not_due)) return nullptr;
    if (not_due) return host::boolean(false).release();
    double since_last = now - c->last_time;
    if (!flush && since_last < double(c->refresh)) return host::boolean(false).release();
    Ref stream = Ref::steal(ops_of(c)->get_fobj(c));
    if (!stream) return nullptr;
    int drawn = host::truth(stream.get());
    if (drawn < 0 || (drawn && !draw(c, stream.get(), now, since_last))) return nullptr;
    c->last_time = now;
    c->last_count = c->count;
    return host::boolean(true).release();
}

// ---------------------------------------------------------------------------
// Conversions of the Python-visible arguments.

bool color_arg(PyObject* o) {
    if (o == Py_None || PyUnicode_CheckExact(o)) return true;
    host::raise_expected("unicode", o);
    return false;
}

bool flag_arg(PyObject* o, bool fallback, bool* out) {
    if (!o) {
        *out = fallback;
        return true;
    }
    int v = host::truth(o);
    if (v < 0) return false;
    *out = v;
    return true;
}

// ---------------------------------------------------------------------------
// The table.

PyObject* meth_add(PyObject* self, const host::Args<"add(count=1, view=False)">& a);
PyObject* meth_flush(PyObject* self, const host::Args<"flush()">&);
PyObject* meth_reset(PyObject* self, const host::Args<"reset(refresh=None, header=None, force=None, color=None)">& a);
PyObject* meth_set_count(PyObject* self, const host::Args<"set_count(count, view=False)">& a);
PyObject* meth_set_position(PyObject* self, const host::Args<"set_position(position, view=False)">& a);
PyObject* meth_view(PyObject* self, const host::Args<"view(flush=False)">& a);

// A counting override gets the count and the view flag.
Ref call_counting(PyObject* override, uint64_t n, bool view) {
    return host::call(override, Ref::steal(PyLong_FromUnsignedLongLong(n)), host::boolean(view));
}

// Ends the step of a counting operation: view() through the table.
PyObject* then_view(SpeedCounter* c, bool view) {
    if (view && !Ref::steal(ops_of(c)->view(c, false, true))) return nullptr;
    return host::none().release();
}

PyObject* op_add(SpeedCounter* c, uint64_t n, bool view, bool dispatch) {
    Level level;
    if (!level) return nullptr;
    if (dispatch) {
        host::Maybe override = host::override_of<meth_add>(obj(c));
        if (override.failed()) return nullptr;
        if (override) return call_counting(override.get(), n, view).release();
    }
    c->count = static_cast<int64_t>(static_cast<uint64_t>(c->count) + n);
    return then_view(c, view);
}

PyObject* op_set_count(SpeedCounter* c, uint64_t n, bool view, bool dispatch) {
    Level level;
    if (!level) return nullptr;
    if (dispatch) {
        host::Maybe override = host::override_of<meth_set_count>(obj(c));
        if (override.failed()) return nullptr;
        if (override) return call_counting(override.get(), n, view).release();
    }
    c->count = static_cast<int64_t>(n);
    return then_view(c, view);
}

PyObject* op_set_position(SpeedCounter* c, uint64_t position, bool view, bool dispatch) {
    Level level;
    if (!level) return nullptr;
    if (dispatch) {
        host::Maybe override = host::override_of<meth_set_position>(obj(c));
        if (override.failed()) return nullptr;
        if (override) return call_counting(override.get(), position, view).release();
    }
    c->pos = static_cast<int64_t>(position);
    return then_view(c, view);
}

PyObject* op_view(SpeedCounter* c, bool flush, bool dispatch) {
    Level level;
    if (!level) return nullptr;
    if (dispatch) {
        host::Maybe override = host::override_of<meth_view>(obj(c));
        if (override.failed()) return nullptr;
        if (override) return host::call(override.get(), host::boolean(flush)).release();
    }
    return view_at(c, flush, attributes_intact());
}

PyObject* op_flush(SpeedCounter* c, bool dispatch) {
    Level level;
    if (!level) return nullptr;
    if (dispatch) {
        host::Maybe override = host::override_of<meth_flush>(obj(c));
        if (override.failed()) return nullptr;
        if (override) return host::call(override.get()).release();
    }
    if (!Ref::steal(ops_of(c)->view(c, true, true))) return nullptr;
    return host::none().release();
}

// The stream a redraw writes to: the standard error stream or output when
// it is a terminal, else the error stream when forced, else None.  Both
// are looked up at every call, through the module's `sys`.
PyObject* op_get_fobj(SpeedCounter* c) {
    Level level;
    if (!level) return nullptr;
    Ref sys = host::global(QSTR("sys"));
    for (PyObject* name : {QSTR("stderr"), QSTR("stdout")}) {
        Ref stream = host::getattr(sys, name);
        Ref tty = host::call_method(stream, QSTR("isatty"));
        int yes = host::truth(tty);
        if (yes < 0) return nullptr;
        if (yes) return stream.release();
    }
    if (c->force) return host::getattr(sys, QSTR("stderr")).release();
    return host::none().release();
}

// An override of reset gets the arguments that were given, by keyword.
Ref call_reset_override(PyObject* override, PyObject* refresh, PyObject* header, PyObject* force, PyObject* color) {
    Ref kwargs = Ref::steal(PyDict_New());
    Ref args = Ref::steal(PyTuple_New(0));
    if (!kwargs || !args) return {};
    const std::pair<const char*, PyObject*> given[] = {
        {"refresh", refresh}, {"header", header}, {"force", force}, {"color", color}};
    for (const auto& [name, value] : given) {
        if (value && PyDict_SetItemString(kwargs.get(), name, value) < 0) return {};
    }
    return host::call_with(override, args.get(), PyDict_GET_SIZE(kwargs.get()) ? kwargs.get() : nullptr);
}

PyObject* op_reset(SpeedCounter* c, PyObject* refresh, PyObject* header, PyObject* force, PyObject* color,
                   bool dispatch) {
    Level level;
    if (!level) return nullptr;
    if (dispatch) {
        host::Maybe override = host::override_of<meth_reset>(obj(c));
        if (override.failed()) return nullptr;
        if (override) return call_reset_override(override.get(), refresh, header, force, color).release();
    }
    // A redraw was due since the clock started: draw a last time, end the line.
    if (c->last_time > c->start_time) {
        if (!Ref::steal(ops_of(c)->flush(c, true))) return nullptr;
        Ref stream = Ref::steal(ops_of(c)->get_fobj(c));
        int shown = host::truth(stream);
        if (shown < 0 || (shown && !host::call_method(stream, QSTR("write"), QSTR("\n")))) return nullptr;
    }
    double now;
    if (!read_clock(&now)) return nullptr;
    c->start_time = c->last_time = now;
    c->count = c->pos = c->last_count = 0;
    // Then each setting given, in this order.
    if (refresh && refresh != Py_None) {
        float value;
        if (!as_float32(refresh, &value)) return nullptr;
        c->refresh = value;
    }
    if (header && header != Py_None) host::set_slot(c->header, Ref::borrow(header));
    if (force && force != Py_None) {
        int on = host::truth(force);
        if (on < 0) return nullptr;
        c->force = on;
    }
    if (color && color != Py_None) {
        if (!color_arg(color)) return nullptr;
        host::set_slot(c->color, Ref::borrow(color));
    }
    return host::none().release();
}

SpeedCounterOps speed_counter_ops = {op_add, op_flush, op_reset, op_get_fobj, op_set_count, op_set_position, op_view};

// ---------------------------------------------------------------------------
// Methods seen from Python: the class's own operations.

PyObject* meth_add(PyObject* self, const host::Args<"add(count=1, view=False)">& a) {
    uint64_t n = 1;
    bool view;
    if ((a[0] && !host::as_uint64(a[0], &n)) || !flag_arg(a[1], false, &view)) return nullptr;
    return op_add(counter(self), n, view, false);
}

PyObject* meth_set_count(PyObject* self, const host::Args<"set_count(count, view=False)">& a) {
    uint64_t n;
    bool view;
    if (!host::as_uint64(a[0], &n) || !flag_arg(a[1], false, &view)) return nullptr;
    return op_set_count(counter(self), n, view, false);
}

PyObject* meth_set_position(PyObject* self, const host::Args<"set_position(position, view=False)">& a) {
    uint64_t n;
    bool view;
    if (!host::as_uint64(a[0], &n) || !flag_arg(a[1], false, &view)) return nullptr;
    return op_set_position(counter(self), n, view, false);
}

PyObject* meth_flush(PyObject* self, const host::Args<"flush()">&) { return op_flush(counter(self), false); }

PyObject* meth_view(PyObject* self, const host::Args<"view(flush=False)">& a) {
    bool flush;
    if (!flag_arg(a[0], false, &flush)) return nullptr;
    return op_view(counter(self), flush, false);
}

PyObject* meth_reset(PyObject* self, const host::Args<"reset(refresh=None, header=None, force=None, color=None)">& a) {
    auto& [refresh, header, force, color] = a;
    return op_reset(counter(self), refresh, header, force, color, false);
}

// reset() through the table.
PyObject* reset_through_table(SpeedCounter* c) {
    if (!Ref::steal(ops_of(c)->reset(c, nullptr, nullptr, nullptr, nullptr, true))) return nullptr;
    return host::none().release();
}

// An ordinary method: the type has no finaliser, so releasing a counter
// writes nothing.
PyObject* meth_del(PyObject* self, const host::Args<"__del__()">&) { return reset_through_table(counter(self)); }

PyObject* meth_exit(PyObject* self, const host::Args<"__exit__(exception_type, exception_value, traceback)">&) {
    return reset_through_table(counter(self));
}

// ---------------------------------------------------------------------------
// The initialiser.

using InitArgs = host::Args<"__init__(header='', max_count=-1, refresh=0.5, force=False, color='green')">;

bool initialise(SpeedCounter* c, PyObject* header, PyObject* max_count, PyObject* refresh, PyObject* force,
                PyObject* color) {
    Level level;
    if (!level) return false;
    float interval = default_refresh_interval;
    if (refresh && !as_float32(refresh, &interval)) return false;
    c->refresh = interval;
    host::set_slot(c->header, Ref::borrow(header ? header : empty_text()));
    c->start_time = c->last_time = -1.0;
    if (!reset_through_table(c)) return false;
    bool forced;
    if (!flag_arg(force, false, &forced)) return false;
    c->force = forced;
    int64_t total = -1;
    if (max_count && !host::as_int64(max_count, &total)) return false;
    c->max_count = total;
    if (!color) {
        host::set_slot(c->color, Ref::borrow(QSTR("green")));
        return true;
    }
    if (!color_arg(color)) return false;
    host::set_slot(c->color, color == Py_None ? Ref() : Ref::borrow(color));
    return true;
}

bool counter_init(PyObject* self, const InitArgs& a) {
    auto& [header, max_count, refresh, force, color] = a;
    return initialise(counter(self), header, max_count, refresh, force, color);
}

// ---------------------------------------------------------------------------
// Pickling.  The state is (color, count, force, header, last_count,
// last_time, max_count, pos, refresh, start_time), plus the attribute
// dictionary of a Python-level subclass.

bool apply_state(SpeedCounter* c, PyObject* state) {
    Level level;
    if (!level) return false;
    if (!PyTuple_CheckExact(state)) {
        host::raise_expected("tuple", state);
        return false;
    }
    Ref item[10];
    for (Py_ssize_t i = 0; i < 10; ++i) {
        item[i] = Ref::steal(PySequence_GetItem(state, i));
        if (!item[i]) return false;
    }
    int64_t count, last_count, max_count, pos;
    float refresh;
    double last_time = PyFloat_AsDouble(item[5].get());
    if (last_time == -1.0 && PyErr_Occurred()) return false;
    double start_time = PyFloat_AsDouble(item[9].get());
    if (start_time == -1.0 && PyErr_Occurred()) return false;
    int force = host::truth(item[2].get());
    if (!color_arg(item[0].get()) || !host::as_int64(item[1].get(), &count) || force < 0 ||
        !host::as_int64(item[4].get(), &last_count) || !host::as_int64(item[6].get(), &max_count) ||
        !host::as_int64(item[7].get(), &pos) || !as_float32(item[8].get(), &refresh))
        return false;
    host::set_slot(c->color, item[0].get() == Py_None ? Ref() : item[0]);
    c->count = count;
    c->force = force;
    host::set_slot(c->header, item[3].get() == Py_None ? Ref() : item[3]);
    c->last_count = last_count;
    c->last_time = last_time;
    c->max_count = max_count;
    c->pos = pos;
    c->refresh = refresh;
    c->start_time = start_time;
    return host::state_dict(obj(c), state, 10);
}

PyObject* meth_setstate(PyObject* self, const host::Args<"__setstate__(state, /)">& a) {
    if (!apply_state(counter(self), a[0])) return nullptr;
    return host::none().release();
}

PyObject* meth_reduce(PyObject* self, const host::Args<"__reduce__()">&) {
    SpeedCounter* c = counter(self);
    Ref state = host::tuple(host::slot_or_none(c->color), host::integer(c->count), host::boolean(c->force),
                            host::slot_or_none(c->header), host::integer(c->last_count),
                            Ref::steal(PyFloat_FromDouble(c->last_time)), host::integer(c->max_count),
                            host::integer(c->pos), Ref::steal(PyFloat_FromDouble(c->refresh)),
                            Ref::steal(PyFloat_FromDouble(c->start_time)));
    return host::reduce_fields(self, host::global(QSTR("__restore_SpeedCounter")), layout_tag, std::move(state),
                               c->color || c->header);
}

PyObject* restore_counter(PyObject*, const host::Args<"__restore_SpeedCounter(type, checksum, state)">& a) {
    auto& [type, checksum, state] = a;
    Ref result = host::new_for_restore(type, checksum, layout_tag,
                                       "Incompatible checksums (%lld vs 0x42a7200 = (color, count, force, header, "
                                       "last_count, last_time, max_count, pos, refresh, start_time))",
                                       CounterType::get());
    if (!result || (state != Py_None && !apply_state(counter(result.get()), state))) return nullptr;
    return result.release();
}

// ---------------------------------------------------------------------------
// Properties: the fields, read-only, in declaration order.

PyObject* get_force(PyObject* self, void*) { return host::boolean(counter(self)->force).release(); }
PyObject* get_header(PyObject* self, void*) { return host::slot_or_none(counter(self)->header).release(); }
PyObject* get_refresh(PyObject* self, void*) { return PyFloat_FromDouble(counter(self)->refresh); }
PyObject* get_start_time(PyObject* self, void*) { return PyFloat_FromDouble(counter(self)->start_time); }
PyObject* get_last_time(PyObject* self, void*) { return PyFloat_FromDouble(counter(self)->last_time); }
PyObject* get_count(PyObject* self, void*) { return host::integer(counter(self)->count).release(); }
PyObject* get_pos(PyObject* self, void*) { return host::integer(counter(self)->pos).release(); }
PyObject* get_last_count(PyObject* self, void*) { return host::integer(counter(self)->last_count).release(); }
PyObject* get_max_count(PyObject* self, void*) { return host::integer(counter(self)->max_count).release(); }
PyObject* get_color(PyObject* self, void*) { return host::slot_or_none(counter(self)->color).release(); }

PyGetSetDef counter_getset[] = {
    {"force", get_force, nullptr, nullptr, nullptr},
    {"header", get_header, nullptr, nullptr, nullptr},
    {"refresh", get_refresh, nullptr, nullptr, nullptr},
    {"start_time", get_start_time, nullptr, nullptr, nullptr},
    {"last_time", get_last_time, nullptr, nullptr, nullptr},
    {"count", get_count, nullptr, nullptr, nullptr},
    {"pos", get_pos, nullptr, nullptr, nullptr},
    {"last_count", get_last_count, nullptr, nullptr, nullptr},
    {"max_count", get_max_count, nullptr, nullptr, nullptr},
    {"color", get_color, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef counter_methods[] = {
    host::init_method<counter_init,
                      "constructor\n"
                      "\n"
                      "        Keyword Arguments:\n"
                      "            header {any} -- label shown before the count (default: {''})\n"
                      "            max_count {int} -- total count; a percentage is shown when it is greater than 0 "
                      "(default: {-1})\n"
                      "            refresh {float} -- shortest time between two redraws, in seconds (default: {0.5})\n"
                      "            force {bool} -- force mode, to work with non tty output (default: {False})\n"
                      "            color {str} -- text color of progress line (default: {'green'})\n"
                      "        ">(),
    host::method<meth_add,
                 "count up the counter\n"
                 "\n"
                 "        Keyword Arguments:\n"
                 "            count {int} -- number to add (default: {1})\n"
                 "            view {bool} -- update the console on condition afterwards (default: {False})\n"
                 "        ">(),
    host::method<meth_flush, "update the console">(),
    host::method<meth_reset,
                 "reset the counter\n"
                 "\n"
                 "        Ends a line being drawn, restarts the clock and the counts, then replaces each setting\n"
                 "        that is given.\n"
                 "\n"
                 "        Keyword Arguments:\n"
                 "            refresh {float} -- new refresh interval (default: {None})\n"
                 "            header {any} -- new header (default: {None})\n"
                 "            force {bool} -- new force mode (default: {None})\n"
                 "            color {str} -- new text color (default: {None})\n"
                 "        ">(),
    host::method<meth_set_count,
                 "set the counter value\n"
                 "\n"
                 "        Arguments:\n"
                 "            count {int} -- the new count\n"
                 "\n"
                 "        Keyword Arguments:\n"
                 "            view {bool} -- update the console on condition afterwards (default: {False})\n"
                 "        ">(),
    host::method<meth_set_position,
                 "set the current position (work with bytes input)\n"
                 "\n"
                 "        Arguments:\n"
                 "            position {int} -- the position in bytes\n"
                 "\n"
                 "        Keyword Arguments:\n"
                 "            view {bool} -- update the console on condition afterwards (default: {False})\n"
                 "        ">(),
    host::method<meth_view,
                 "update the console on condition\n"
                 "\n"
                 "        Keyword Arguments:\n"
                 "            flush {bool} -- redraw even within the refresh interval (default: {False})\n"
                 "\n"
                 "        Returns:\n"
                 "            bool -- True when a redraw was due\n"
                 "        ">(),
    host::method<meth_del>(),
    host::method<enter_self>(),
    host::method<meth_exit>(),
    host::method<meth_reduce>(),
    host::method<meth_setstate>(),
    host::end_of_methods,
};

}  // namespace

bool as_float32(PyObject* o, float* out) {
    double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) return false;
    *out = host::narrow_float(d);
    return true;
}

bool ready_counter_type() {
    return CounterType::ready({
        .name = "qorm.common.progress.SpeedCounter",
        .init = host::init<counter_init>(),
        .methods = counter_methods,
        .getset = counter_getset,
        .table = &speed_counter_ops,
    });
}

PyTypeObject* counter_type() { return CounterType::get(); }

SpeedCounterOps* counter_ops(SpeedCounter* c) { return ops_of(c); }

bool reset_counter(PyObject* counter) {
    if (!counter) return true;
    Ref held = Ref::borrow(counter);
    return bool(Ref::steal(reset_through_table(as_counter(held.get()))));
}

Ref new_counter(PyObject* header, PyObject* max_count, PyObject* refresh, PyObject* force) {
    PyTypeObject* type = CounterType::get();
    Ref self = Ref::steal(type->tp_new(type, nullptr, nullptr));
    if (!self || !initialise(counter(self.get()), header, max_count, refresh, force, nullptr)) return {};
    return self;
}

PyObject* native_view(SpeedCounter* c) { return view_at(c, false, true); }

PyObject* about(PyObject* number, int binary) {
    if (!number) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    double v = PyFloat_AsDouble(number);
    if (v == -1.0 && PyErr_Occurred()) return nullptr;
    return about_text(v, binary != 0).release();
}

PyObject* format_time(uint64_t seconds) { return time_text(seconds).release(); }

PyMethodDef* restore_counter_def() { return host::def<restore_counter>(); }

}  // namespace qorm::progress
