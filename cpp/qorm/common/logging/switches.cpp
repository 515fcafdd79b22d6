// The debug, colour and quiet switches, read from the environment layers
// (environ.get_env) at every call, and configureLogger, which turns the
// quiet and debug switches into a logger level.
#include "qorm/common/logging/logging.hpp"

using host::Ref;

namespace qorm::logging {

namespace {

// The value of the first of the two variables that is set and non-empty,
// looked up through environ.get_env; None when neither is.
Ref read_switch(PyObject* prefixed, PyObject* plain) {
    Ref environ = host::global(QSTR("environ"));
    if (!environ) return {};
    Ref get_env = host::getattr(environ.get(), QSTR("get_env"));
    if (!get_env) return {};
    Ref value = host::call(get_env.get(), Ref::borrow(prefixed));
    if (!value) return {};
    int set = host::truth(value.get());
    if (set < 0) return {};
    if (set) return value;
    return host::call(get_env.get(), Ref::borrow(plain));
}

// The switch value lower-cased, or an empty Ref (no exception) when the
// value is false.  `*failed` tells an error apart.
Ref lowered(const Ref& value, bool* failed) {
    *failed = false;
    int set = host::truth(value.get());
    if (set <= 0) {
        *failed = set < 0;
        return {};
    }
    Ref low = host::call_method(value.get(), QSTR("lower"));
    if (!low) *failed = true;
    return low;
}

// The deciding value of a switch, lower-cased, in `*low`; `*low` stays
// empty when neither name has a value.  False with an exception set.
bool switch_value(PyObject* prefixed, PyObject* plain, Ref* low) {
    Ref value = read_switch(prefixed, plain);
    if (!value) return false;
    bool failed;
    *low = lowered(value, &failed);
    return !failed;
}

// 1 when `value` equals one of `words`, 0 when none, -1 on error.
int is_one_of(PyObject* value, std::initializer_list<PyObject*> words) {
    for (PyObject* word : words) {
        int eq = host::equal(value, word);
        if (eq != 0) return eq;
    }
    return 0;
}

// The terminal test: sys.stderr.isatty(), its result returned unchanged.
// A process without a usable standard error stream (none at all, or an
// object without isatty) is no terminal.
PyObject* stderr_is_terminal() {
    Ref sys = host::global(QSTR("sys"));
    if (!sys) return nullptr;
    Ref stream = host::getattr(sys.get(), QSTR("stderr"));
    if (!stream) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
        return host::boolean(false).release();
    }
    if (stream.is(Py_None)) return host::boolean(false).release();
    Ref isatty = host::getattr(stream.get(), QSTR("isatty"));
    if (!isatty) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
        return host::boolean(false).release();
    }
    return host::call(isatty.get()).release();
}

PyObject* get_debug_status(PyObject*, PyObject*) {
    Ref low;
    if (!switch_value(QSTR("QORM_DEBUG"), QSTR("DEBUG"), &low)) return nullptr;
    if (!low) return host::boolean(false).release();
    int off = is_one_of(low.get(), {QSTR("false"), QSTR("off"), QSTR("0")});
    if (off < 0) return nullptr;
    return host::boolean(!off).release();
}

PyObject* get_color_status(PyObject*, PyObject*) {
    Ref low;
    if (!switch_value(QSTR("QORM_COLOR"), QSTR("COLOR"), &low)) return nullptr;
    if (!low) return stderr_is_terminal();
    int hit = is_one_of(low.get(), {QSTR("false"), QSTR("off"), QSTR("0")});
    if (hit < 0) return nullptr;
    if (hit) return host::boolean(false).release();
    hit = is_one_of(low.get(), {QSTR("true"), QSTR("on"), QSTR("always"), QSTR("force"), QSTR("1")});
    if (hit < 0) return nullptr;
    if (hit) return host::boolean(true).release();
    hit = host::equal(low.get(), QSTR("auto"));
    if (hit < 0) return nullptr;
    if (hit) return stderr_is_terminal();
    return host::boolean(false).release();
}

PyObject* get_quiet_status(PyObject*, PyObject*) {
    Ref low;
    if (!switch_value(QSTR("QORM_QUIET"), QSTR("QUIET"), &low)) return nullptr;
    if (!low) return host::boolean(false).release();
    int on = is_one_of(low.get(), {QSTR("true"), QSTR("1")});
    if (on < 0) return nullptr;
    return host::boolean(on).release();
}

// The result of calling the module attribute `name` without arguments,
// put through the truth test.
int status(PyObject* name) {
    Ref fn = host::global(name);
    if (!fn) return -1;
    Ref result = host::call(fn.get());
    return result ? host::truth(result.get()) : -1;
}

// configureLogger(logger, mode='auto')
PyObject* configure_logger(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr host::Sig sig{"configureLogger", 1, {"logger", "mode"}};
    PyObject* a[2];
    if (!host::parse(sig, args, nargs, kwnames, a)) return nullptr;
    Ref logger = Ref::borrow(a[0]);
    Ref mode = a[1] ? Ref::borrow(a[1]) : Ref::borrow(QSTR("auto"));

    int given = host::truth(logger.get());
    if (given < 0) return nullptr;
    if (!given) return logger.release();

    int automatic = host::equal(mode.get(), QSTR("auto"));
    if (automatic < 0) return nullptr;
    Ref level;
    if (automatic) {
        // Quiet wins over debug; the debug switch is read only when quiet is off.
        int quiet = status(QSTR("get_quiet_status"));
        if (quiet < 0) return nullptr;
        PyObject* level_name = QSTR("ERROR");
        if (!quiet) {
            int debug = status(QSTR("get_debug_status"));
            if (debug < 0) return nullptr;
            level_name = debug ? QSTR("DEBUG") : QSTR("INFO");
        }
        Ref logging = host::global(QSTR("logging"));
        if (!logging) return nullptr;
        level = host::getattr(logging.get(), level_name);
    } else {
        level = mode;
    }
    if (!level) return nullptr;
    if (!host::call_method(logger.get(), QSTR("setLevel"), level)) return nullptr;
    return logger.release();
}

PyMethodDef get_debug_status_def = host::def_noargs("get_debug_status", get_debug_status);
PyMethodDef get_color_status_def = host::def_noargs("get_color_status", get_color_status);
PyMethodDef get_quiet_status_def = host::def_noargs("get_quiet_status", get_quiet_status);

}  // namespace

PyMethodDef configure_logger_def = host::def_fastkw("configureLogger", configure_logger);

int bind_switches(PyObject* m) {
    if (!host::add_function(m, &get_debug_status_def)) return -1;
    if (!host::add_function(m, &get_color_status_def)) return -1;
    if (!host::add_function(m, &get_quiet_status_def)) return -1;
    return 0;
}

}  // namespace qorm::logging
