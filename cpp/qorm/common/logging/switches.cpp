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
    Ref get_env = host::global(QSTR("environ"), QSTR("get_env"));
    Ref value = host::call(get_env, prefixed);
    if (!value) return {};
    int set = host::truth(value.get());
    if (set < 0) return {};
    if (set) return value;
    return host::call(get_env, plain);
}

// The deciding value of a switch, lower-cased; absent when neither name
// has a true value.
host::Maybe switch_value(PyObject* prefixed, PyObject* plain) {
    Ref value = read_switch(prefixed, plain);
    if (!value) return host::failed;
    int set = host::truth(value.get());
    if (set < 0) return host::failed;
    if (!set) return host::absent;
    return host::call_method(value, QSTR("lower"));
}

// The terminal test: sys.stderr.isatty(), its result returned unchanged.
// A process without a usable standard error stream (none at all, or an
// object without isatty) is no terminal.
PyObject* stderr_is_terminal() {
    Ref sys = host::global(QSTR("sys"));
    if (!sys) return nullptr;
    host::Maybe stream = host::lookup_attr(sys.get(), QSTR("stderr"));
    if (stream.failed()) return nullptr;
    if (!stream || stream.get() == Py_None) return host::boolean(false).release();
    host::Maybe isatty = host::lookup_attr(stream.get(), QSTR("isatty"));
    if (isatty.failed()) return nullptr;
    if (!isatty) return host::boolean(false).release();
    return host::call(isatty.get()).release();
}

PyObject* get_debug_status(PyObject*, const host::Args<"get_debug_status()">&) {
    host::Maybe low = switch_value(QSTR("QORM_DEBUG"), QSTR("DEBUG"));
    if (low.failed()) return nullptr;
    if (!low) return host::boolean(false).release();
    int off = is_one_of(low.get(), {QSTR("false"), QSTR("off"), QSTR("0")});
    if (off < 0) return nullptr;
    return host::boolean(!off).release();
}

PyObject* get_color_status(PyObject*, const host::Args<"get_color_status()">&) {
    host::Maybe low = switch_value(QSTR("QORM_COLOR"), QSTR("COLOR"));
    if (low.failed()) return nullptr;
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

PyObject* get_quiet_status(PyObject*, const host::Args<"get_quiet_status()">&) {
    host::Maybe low = switch_value(QSTR("QORM_QUIET"), QSTR("QUIET"));
    if (low.failed()) return nullptr;
    if (!low) return host::boolean(false).release();
    int on = is_one_of(low.get(), {QSTR("true"), QSTR("1")});
    if (on < 0) return nullptr;
    return host::boolean(on).release();
}

// The result of calling the module attribute `name` without arguments,
// put through the truth test.
int status(PyObject* name) {
    Ref result = host::call_global(name);
    return host::truth(result);
}

PyObject* configure_logger(PyObject*, const host::Args<"configureLogger(logger, mode='auto')">& a) {
    PyObject* logger = a[0];
    PyObject* mode = a.or_(1, QSTR("auto"));

    int given = host::truth(logger);
    if (given < 0) return nullptr;
    if (!given) return Ref::borrow(logger).release();

    int automatic = host::equal(mode, QSTR("auto"));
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
        level = host::global(QSTR("logging"), level_name);
    } else {
        level = Ref::borrow(mode);
    }
    if (!host::call_method(logger, QSTR("setLevel"), level)) return nullptr;
    return Ref::borrow(logger).release();
}

}  // namespace

PyMethodDef* configure_logger_def() { return host::def<configure_logger>(); }

bool bind_switches(PyObject* m) { return host::add_function<get_debug_status, get_color_status, get_quiet_status>(m); }

}  // namespace qorm::logging
