// CoOccurrence: the three counts of one rule-table entry (source, target and
// both together), held in single precision, with the two phrase
// probabilities, the reversal, the rounding before a record is written and
// the text form.
#include "qorm/smt/trans_models/records/records.hpp"

namespace qorm::records {

namespace {

using CountsType = host::NativeType<CoOccurrence>;

// These names are handed to host::report_ignored by the operations that return a float or nothing,
// which have no way to pass an exception to their caller.
constexpr const char* egfp_where = QORM_MODULE_NAME ".CoOccurrence.calcEGFP";
constexpr const char* fgep_where = QORM_MODULE_NAME ".CoOccurrence.calcFGEP";
constexpr const char* round_where = QORM_MODULE_NAME ".CoOccurrence.round";
constexpr const char* set_counts_where = QORM_MODULE_NAME ".CoOccurrence.setCounts";

CoOccurrence* counts(PyObject* o) { return CountsType::cast(o); }
// The table calls take `dispatch` as true so that a Python subclass's method overrides the native
// operation; the meth_ functions below pass false to run the class's own code.
CoOccurrenceOps* ops_of(CoOccurrence* self) { return host::table_of(obj(self), &cooccurrence_ops); }

// A count as a field write takes it: the host's float conversion of a
// number (texts are refused), narrowed to single precision.
bool as_count(PyObject* value, float* out) {
    // PyFloat_AsDouble returns -1.0 both on failure and for a real -1, so only a pending exception
    // marks a failure; a count of -1 is stored as given, and a str raises TypeError here without
    // writing to `out`.
    double d = PyFloat_AsDouble(value);
    if (d == -1.0 && PyErr_Occurred()) return false;
    *out = host::narrow_float(d);
    return true;
}

// Indices 0, 1, 2 follow the argument order of __init__ and setCounts, so a[i] and values[i] land
// in the matching field.
constexpr float CoOccurrence::*count_fields[] = {&CoOccurrence::src, &CoOccurrence::trg, &CoOccurrence::cooc};

// Declared ahead because host::override_of takes the method itself as its template argument inside
// the operations defined before them.
PyObject* meth_calc_egfp(PyObject* self, const host::Args<"calcEGFP()">&);
PyObject* meth_calc_fgep(PyObject* self, const host::Args<"calcFGEP()">&);
PyObject* meth_get_reversed(PyObject* self, const host::Args<"getReversed()">&);
PyObject* meth_set_counts(PyObject* self, const host::Args<"setCounts(src=None, trg=None, cooc=None)">& a);
PyObject* meth_to_str(PyObject* self, const host::Args<"to_str(margin=0)">& a);

// ---------------------------------------------------------------------------
// The operations of the table.

// cooc / divisor in single precision; a zero divisor is reported as the
// host's ZeroDivisionError and gives 0.  An override's result is held in
// single precision too; one that fails, or is no number, gives 0.
template <auto Meth, float CoOccurrence::*Divisor>
float quotient(CoOccurrence* self, bool dispatch, const char* where) {
    // When the call level cannot be entered, a float result cannot carry the exception, so it is
    // reported and 0 is returned.
    host::CallLevel level;
    if (!level) {
        host::report_ignored(where);
        return 0.0f;
    }
    if (dispatch) {
        host::Maybe override = host::override_of<Meth>(obj(self));
        // A lookup that raised also lands here: with no override to call, `result` stays empty and
        // the value is 0 after the report.
        if (override.failed() || override) {
            Ref result = override ? host::call(override.get()) : Ref();
            float value;
            // A result that is no number fails in as_count, for example a str override result
            // gives TypeError, reported, and 0.
            if (result && as_count(result.get(), &value)) return value;
            host::report_ignored(where);
            return 0.0f;
        }
    }
    // With cooc 3 and src 4, calcEGFP gives 3 / 4 = 0.75; with src 0 the ZeroDivisionError is
    // reported and the value is 0.
    float divisor = self->*Divisor;
    if (divisor == 0.0f) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division");
        host::report_ignored(where);
        return 0.0f;
    }
    return self->cooc / divisor;
}

float op_calc_egfp(CoOccurrence* self, bool dispatch) {
    // egfp divides cooc by src, fgep divides cooc by trg.
    return quotient<meth_calc_egfp, &CoOccurrence::src>(self, dispatch, egfp_where);
}
float op_calc_fgep(CoOccurrence* self, bool dispatch) {
    return quotient<meth_calc_fgep, &CoOccurrence::trg>(self, dispatch, fgep_where);
}

PyObject* op_get_reversed(CoOccurrence* self, bool dispatch) {
    host::CallLevel level;
    if (!level) return nullptr;
    if (dispatch) {
        host::Maybe override = host::override_of<meth_get_reversed>(obj(self));
        if (override.failed()) return nullptr;
        if (override) {
            Ref result = host::call(override.get());
            // An override must return an instance of this type or a subclass; anything else fails
            // through expect_instance.
            if (!result || !expect_instance(result.get(), CountsType::get())) return nullptr;
            return result.release();
        }
    }
    // src and trg swap and cooc stays: (2, 5, 1) becomes (5, 2, 1), always of the base type,
    // whatever the class of `self`.
    return new_counts(self->trg, self->src, self->cooc).release();
}

// round(count, margin) as the host's round does it: 6 places when the
// margin is left out.
bool round_count(float count, PyObject* margin, double* out) {
    // Without a margin, host::round_decimal rounds to 6 places natively and no Python code runs.
    if (!margin) return host::round_decimal(count, 6, out);
    Ref value = Ref::steal(PyFloat_FromDouble(count));
    // builtins.round is looked up on each call, so whatever it is bound to at that moment does the
    // rounding.
    Ref rounded = host::call(host::getattr(host::builtins(), QSTR("round")), value, margin);
    if (!rounded) return false;
    *out = PyFloat_AsDouble(rounded.get());
    return !(*out == -1.0 && PyErr_Occurred());
}

// Each count in turn, in place; a failure ends the rounding at that count.
void round_counts_in_place(float (&values)[3], PyObject* margin) {
    for (float& count : values) {
        double rounded;
        if (!round_count(count, margin, &rounded)) {
            host::report_ignored(round_where);
            return;
        }
        // The rounded double is narrowed back to single precision, so 0.1 is held as the nearest
        // float, not exactly 0.1.
        count = host::narrow_float(rounded);
    }
}

void op_round(CoOccurrence* self, PyObject* margin) {
    // A copy is rounded so that all three fields are written back together, including counts
    // rounded before a failure stopped the loop.
    float values[3] = {self->src, self->trg, self->cooc};
    round_counts_in_place(values, margin);
    self->src = values[0];
    self->trg = values[1];
    self->cooc = values[2];
}

// What setCounts does with the numbers getCounts would make of them: a
// number is true when it is not zero, and reads back as itself.
void set_read_counts(float (&counts)[3], const double (&values)[3]) {
    for (int i = 0; i < 3; ++i) {
        // A zero leaves the stored count as it was: values (0, 2.5, 0) change only trg, to 2.5.
        if (values[i] != 0.0) counts[i] = host::narrow_float(values[i]);
    }
}

// Each count whose argument is true takes it; a failure ends the
// operation at that count.
void op_set_counts(CoOccurrence* self, PyObject* src, PyObject* trg, PyObject* cooc, bool dispatch) {
    host::CallLevel level;
    if (!level) {
        host::report_ignored(set_counts_where);
        return;
    }
    if (dispatch) {
        host::Maybe override = host::override_of<meth_set_counts>(obj(self));
        // An override gets None for each omitted argument; if the lookup or the call fails, the
        // failure is reported, and in both cases the native code does not run.
        if (override.failed() ||
            (override && !host::call(override.get(), src ? src : Py_None, trg ? trg : Py_None, cooc ? cooc : Py_None)))
            host::report_ignored(set_counts_where);
        if (override.failed() || override) return;
    }
    PyObject* values[] = {src, trg, cooc};
    for (int i = 0; i < 3; ++i) {
        if (!values[i]) continue;
        // Each argument is tested for truth first, so 0, 0.0 or "" leave their count alone; a true
        // value that is no number stops the loop with counts before it already set.
        int given = host::truth(values[i]);
        float value;
        if (given < 0 || (given && !as_count(values[i], &value))) {
            host::report_ignored(set_counts_where);
            return;
        }
        if (given) self->*count_fields[i] = value;
    }
}

PyObject* op_to_str(CoOccurrence* self, PyObject* margin, bool dispatch) {
    host::CallLevel level;
    if (!level) return nullptr;
    if (dispatch) {
        host::Maybe override = host::override_of<meth_to_str>(obj(self));
        if (override.failed()) return nullptr;
        if (override) {
            Ref text = host::call(override.get(), margin);
            if (!text) return nullptr;
            // None is let through as well as str.
            if (text.get() != Py_None && !PyUnicode_Check(text.get())) {
                host::raise_expected("unicode", text.get());
                return nullptr;
            }
            return text.release();
        }
    }
    // "<module>.<Class>(src = <n>, trg = <n>, cooc = <n>)", each count put
    // through numbers.toNumber with the margin held in single precision.
    float held_margin = 0.0f;
    // The margin goes through single precision and back, so margin 2 reaches toNumber as 2.0.
    if (margin && !as_count(margin, &held_margin)) return nullptr;
    Ref margin_value = Ref::steal(PyFloat_FromDouble(held_margin));
    Ref to_number = host::global(QSTR("numbers"), QSTR("toNumber"));
    if (!margin_value || !to_number) return nullptr;
    // A strong reference keeps the class alive while __module__, __name__ and toNumber run Python
    // code.
    Ref cls = Ref::borrow(host::type_object(Py_TYPE(self)));  // a step may change the instance's class
    host::TextBuilder text;
    // Each piece is checked with concatenable before it is added.
    auto add = [&](Ref piece) { return piece && concatenable(piece.get()) && text.add(piece.get()); };
    auto add_count = [&](float count) {
        return add(host::text_of(host::call(to_number, Ref::steal(PyFloat_FromDouble(count)), margin_value)));
    };
    if (!add(host::getattr(cls, QSTR("__module__"))) || !text.add_ascii(".") ||
        !add(host::getattr(cls, QSTR("__name__"))) || !text.add_ascii("(src = ") || !add_count(self->src) ||
        !text.add_ascii(", trg = ") || !add_count(self->trg) || !text.add_ascii(", cooc = ") ||
        !add_count(self->cooc) || !text.add_ascii(")"))
        return nullptr;
    return text.build().release();
}

// ---------------------------------------------------------------------------
// Python-visible methods: the class's own operations, whatever the class of
// the instance.

PyObject* meth_calc_egfp(PyObject* self, const host::Args<"calcEGFP()">&) {
    // dispatch false: a subclass override that calls the base method reaches this native code
    // instead of calling itself again.
    return PyFloat_FromDouble(op_calc_egfp(counts(self), false));
}
PyObject* meth_calc_fgep(PyObject* self, const host::Args<"calcFGEP()">&) {
    return PyFloat_FromDouble(op_calc_fgep(counts(self), false));
}
PyObject* meth_get_reversed(PyObject* self, const host::Args<"getReversed()">&) {
    return op_get_reversed(counts(self), false);
}
PyObject* meth_set_counts(PyObject* self, const host::Args<"setCounts(src=None, trg=None, cooc=None)">& a) {
    op_set_counts(counts(self), a[0], a[1], a[2], false);
    return host::none().release();
}
PyObject* meth_to_str(PyObject* self, const host::Args<"to_str(margin=0)">& a) {
    return op_to_str(counts(self), a[0], false);
}

// Both pickling hooks refuse.
PyObject* meth_reduce(PyObject* self, const host::Args<"__reduce__()">&) { return refuse_pickling(self); }
PyObject* meth_setstate(PyObject* self, const host::Args<"__setstate__(state, /)">&) { return refuse_pickling(self); }

// str(): to_str(0) through the table.
PyObject* counts_str(PyObject* self) {
    Ref zero = host::integer(0);
    // dispatch true, so a subclass's to_str decides what str() shows; the margin is the int 0.
    return zero ? ops_of(counts(self))->to_str(counts(self), zero.get(), true) : nullptr;
}

// ---------------------------------------------------------------------------
// Properties.

template <float CoOccurrence::*Field>
PyObject* get_count(PyObject* self, void*) {
    return PyFloat_FromDouble(counts(self)->*Field);
}
template <float CoOccurrence::*Field>
int set_count(PyObject* self, PyObject* value, void*) {
    if (!value) {
        // Deleting a count attribute is refused.
        PyErr_SetString(PyExc_NotImplementedError, "__del__");
        return -1;
    }
    // as_count writes into the field only on success, so a failed assignment leaves the old count.
    return as_count(value, &(counts(self)->*Field)) ? 0 : -1;
}
PyObject* get_egfp(PyObject* self, void*) {
    // Read through the table, so a calcEGFP override decides the property; a failure has already
    // been reported, and the property is 0.
    return PyFloat_FromDouble(ops_of(counts(self))->calc_egfp(counts(self), true));
}
PyObject* get_fgep(PyObject* self, void*) {
    return PyFloat_FromDouble(ops_of(counts(self))->calc_fgep(counts(self), true));
}

// egfp and fgep have no setter and are read-only.
PyGetSetDef counts_getset[] = {
    {"src", get_count<&CoOccurrence::src>, set_count<&CoOccurrence::src>, nullptr, nullptr},
    {"trg", get_count<&CoOccurrence::trg>, set_count<&CoOccurrence::trg>, nullptr, nullptr},
    {"cooc", get_count<&CoOccurrence::cooc>, set_count<&CoOccurrence::cooc>, nullptr, nullptr},
    {"egfp", get_egfp, nullptr, nullptr, nullptr},
    {"fgep", get_fgep, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef counts_methods[] = {
    host::method<meth_calc_egfp>(), host::method<meth_calc_fgep>(), host::method<meth_get_reversed>(),
    host::method<meth_set_counts>(), host::method<meth_to_str>(),   host::method<meth_reduce>(),
    host::method<meth_setstate>(),   host::end_of_methods,
};

bool counts_init(PyObject* self, const host::Args<"__init__(src=0, trg=0, cooc=0)">& a) {
    for (int i = 0; i < 3; ++i) {
        // An omitted argument leaves its field as tp_new made it.
        if (a[i] && !as_count(a[i], &(counts(self)->*count_fields[i]))) return false;
    }
    return true;
}

// A record's counts field as a CoOccurrence: null with TypeError for None
// (a null field) or anything else.
CoOccurrence* given_counts(PyObject* held) {
    if (!held) {
        // A null field stands for None and gets the TypeError from raise_no_counts.
        raise_no_counts();
        return nullptr;
    }
    return expect_instance(held, CountsType::get()) ? counts(held) : nullptr;
}

}  // namespace

// Aggregate initialisation is positional: the order here must follow the member order of
// CoOccurrenceOps.
CoOccurrenceOps cooccurrence_ops = {op_calc_egfp, op_calc_fgep, op_get_reversed, op_round, op_set_counts, op_to_str};

PyTypeObject* cooccurrence_type() { return CountsType::get(); }

bool ready_cooccurrence() {
    return CountsType::ready({
        .name = QORM_MODULE_NAME ".CoOccurrence",
        .init = host::init<counts_init>(),
        .methods = counts_methods,
        .getset = counts_getset,
        .table = &cooccurrence_ops,
        .str = counts_str,
    });
}

Ref new_counts(float src, float trg, float cooc) {
    PyTypeObject* type = CountsType::get();
    Ref empty = Ref::steal(PyTuple_New(0));
    // tp_new with empty arguments skips __init__; the three counts are set directly below.
    Ref made = empty ? Ref::steal(type->tp_new(type, empty.get(), nullptr)) : Ref();
    if (!made) return {};
    CoOccurrence* c = counts(made.get());
    c->src = src;
    c->trg = trg;
    c->cooc = cooc;
    return made;
}

Ref reversed_counts(PyObject* held) {
    CoOccurrence* c = given_counts(held);
    return c ? Ref::steal(ops_of(c)->get_reversed(c, true)) : Ref();
}

bool round_counts(PyObject* held) {
    CoOccurrence* c = given_counts(held);
    if (!c) return false;
    // A null margin means 6 places.
    ops_of(c)->round(c, nullptr);
    return true;
}

bool set_counts_read(PyObject* held, const double (&values)[3]) {
    CoOccurrence* c = given_counts(held);
    if (!c) return false;
    // An exact instance has no override to honour, so the read values are written natively; a
    // subclass gets Python numbers, 2.0 as int 2 and 2.5 as float, through setCounts with
    // dispatch.
    if (Py_TYPE(held) == CountsType::get()) {
        float stored[3] = {c->src, c->trg, c->cooc};
        set_read_counts(stored, values);
        c->src = stored[0];
        c->trg = stored[1];
        c->cooc = stored[2];
        return true;
    }
    Ref numbers[3];
    for (int i = 0; i < 3; ++i) {
        numbers[i] = whole_or_float(values[i]);
        if (!numbers[i]) return false;
    }
    return set_counts_given(held, numbers[0].get(), numbers[1].get(), numbers[2].get());
}

bool set_counts_given(PyObject* held, PyObject* src, PyObject* trg, PyObject* cooc) {
    CoOccurrence* c = given_counts(held);
    if (!c) return false;
    // The operation reports its own failures, so true here means only that the field held a
    // CoOccurrence.
    ops_of(c)->set_counts(c, src, trg, cooc, true);
    return true;
}

bool set_record_counts(Record* self, const double (&values)[3]) {
    if (!is_held(self->counts)) {
        // When the counts live in an object, the borrowed reference keeps it alive even if an
        // override replaces the record's field.
        Ref held = Ref::borrow(self->counts);  // kept while an override runs
        return set_counts_read(held.get(), values);
    }
    // Counts held in the record itself are changed in place with the same zero-skipping rule.
    set_read_counts(self->held_counts, values);
    return true;
}

bool round_record_counts(Record* self, float (&out)[3]) {
    if (is_held(self->counts)) {
        // The held counts are rounded in place to 6 places and copied out.
        round_counts_in_place(self->held_counts, nullptr);
        for (int i = 0; i < 3; ++i) out[i] = self->held_counts[i];
        return true;
    }
    // The object rounded is the one read, whatever a report of a failure
    // made of the field meanwhile.
    Ref held = Ref::borrow(self->counts);
    // Only a field that is no CoOccurrence ends here with false; a rounding failure has been
    // reported already, and `out` gets the counts as they stand, partly rounded.
    if (!round_counts(held.get())) return false;
    const CoOccurrence* c = counts(held.get());
    out[0] = c->src;
    out[1] = c->trg;
    out[2] = c->cooc;
    return true;
}

}  // namespace qorm::records
