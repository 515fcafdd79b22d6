// qorm.commands.watchfor: waits until files exist, one after the other,
// under a scoped logging configuration that --debug and --quiet set for the
// duration of the command.  The wait is the files module's `watchfor`,
// looked up on this module at the call.
#include "host/host.hpp"

using host::Ref;

namespace {

// Handed to argparse as `type`, so a value given for --delay, --interval or --timeout is turned
// into a float.
PyObject* float_type() { return host::type_object(&PyFloat_Type); }

// Builds the argparse parser for the command, or returns an empty Ref on the first failure. The
// defaults are the integers 0 and 1, so an option left out stays an int, e.g. interval 1 rather
// than 1.0, and `%(default)s` prints "1".
Ref build_parser() {
    host::ArgumentParser parser(QSTR("wait until file will be found"));
    Ref zero = host::integer(0), one = host::integer(1);
    // The defaults must exist before the `add` calls borrow them with `get()`.
    if (!parser || !zero || !one) return {};
    bool built =
        parser.add({QSTR("filepaths")}, {{"metavar", QSTR("filepath")},
                                  {"type", host::type_object(&PyUnicode_Type)},
                                  {"nargs", QSTR("+")},
                                  {"help", QSTR("file path for waiting")}}) &&
        parser.add({QSTR("--quiet"), QSTR("-q")}, {{"action", QSTR("store_true")}, {"help", QSTR("quiet mode")}}) &&
        parser.add({QSTR("--debug"), QSTR("-D")}, {{"action", QSTR("store_true")}, {"help", QSTR("debug mode")}}) &&
        parser.add({QSTR("--delay"), QSTR("-d")},
            {{"type", float_type()},
             {"default", zero.get()},
             {"help", QSTR("duration to waiting time before the first check (default: %(default)s)")}}) &&
        parser.add({QSTR("--interval"), QSTR("-i")},
            {{"type", float_type()},
             {"default", one.get()},
             {"help", QSTR("interval for next trial (default: %(default)s seconds)")}}) &&
        parser.add({QSTR("--timeout"), QSTR("-t")},
            {{"type", float_type()}, {"default", zero.get()}, {"help", QSTR("time limit in waiting file")}});
    // The `&&` chain stops at the first `add` that fails.
    return built ? parser.get() : Ref();
}

// The switches of the parsed command line, inside the configuration `c`:
// --debug wins over --quiet; without either the layer sets nothing.
bool apply_switches(PyObject* c, PyObject* parsed) {
    Ref debug = host::getattr(parsed, QSTR("debug"));
    int on = host::truth(debug);
    // A negative result from `host::truth` is an error.
    if (on < 0) return false;
    // Both flags are set outright, so `-q -D` leaves debug on and quiet off.
    if (on) return host::call_method(c, QSTR("set_debug"), Py_True) && host::call_method(c, QSTR("set_quiet"), Py_False);
    Ref quiet = host::getattr(parsed, QSTR("quiet"));
    on = host::truth(quiet);
    if (on < 0) return false;
    if (on) return host::call_method(c, QSTR("set_quiet"), Py_True) && host::call_method(c, QSTR("set_debug"), Py_False);
    return true;
}

// Each step runs only if the one before it produced a value. The first failure leaves its error
// pending and makes every later Ref empty, so one check at `config` covers the whole chain.
PyObject* cmd_watchfor(PyObject*, const host::Args<"cmd_watchfor(args, /)">& a) {
    host::CallLevel guard;
    if (!guard) return nullptr;
    Ref parser = build_parser();
    // `a[0]` is the argument list that `parse_args` reads.
    Ref parsed = parser ? host::call_method(parser, QSTR("parse_args"), a[0]) : Ref();
    Ref using_config = parsed ? host::global(QSTR("logging"), QSTR("using_config")) : Ref();
    Ref logger = using_config ? host::global(QSTR("logger")) : Ref();
    // The logging configuration scoped to this module's logger, entered as a `with` block.
    Ref config = logger ? host::call(using_config, logger) : Ref();
    if (!config) return nullptr;
    bool done = host::with_block(config.get(), [&](PyObject* c) {
        if (!apply_switches(c, parsed.get())) return false;
        // The namespace is logged after the switches are applied, so it shows under -D.
        if (!host::call_method(host::global(QSTR("logger")), QSTR("debug"), parsed)) return false;
        // watchfor(filepaths, interval, timeout, delay, quiet), in that order.
        Ref wait = host::global(QSTR("watchfor"));
        if (!wait) return false;
        Ref values[5];
        // The order follows watchfor's positional parameters; reordering these names would shift
        // the arguments.
        PyObject* names[5] = {QSTR("filepaths"), QSTR("interval"), QSTR("timeout"), QSTR("delay"), QSTR("quiet")};
        for (int i = 0; i < 5; ++i) {
            values[i] = host::getattr(parsed, names[i]);
            if (!values[i]) return false;
        }
        // Only a failed call counts. Any returned object, including None or False, completes the
        // block.
        return bool(host::call(wait, values[0], values[1], values[2], values[3], values[4]));
    });
    if (!done) return nullptr;
    return host::none().release();
}

PyObject* main_(PyObject*, const host::Args<"main()">&) { return host::run_command(QSTR("cmd_watchfor")); }

// Binds each import as a module attribute, which `host::global` looks up at call time.
bool exec_module(PyObject* m) {
    if (!host::bind_import(m, "argparse", "argparse") || !host::bind_import(m, "sys", "sys") ||
        !host::bind_from(m, "logging", "qorm.common", "logging") ||
        !host::bind_from(m, "watchfor", "qorm.common.files", "watchfor"))
        return false;
    Ref name = host::global(QSTR("__name__"));
    // The logger is named after the module's `__name__`.
    return host::bind(m, "logger", host::call(host::global(QSTR("logging"), QSTR("getColorLogger")), name)) &&
           host::add_function<cmd_watchfor, main_>(m) && host::run_main_if_main(m);
}

}  // namespace

QORM_MODULE(watchfor, nullptr, exec_module)
