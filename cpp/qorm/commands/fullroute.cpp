// qorm.commands.fullroute: prints the absolute paths of its arguments on one
// line.  It uses nothing of the package: argparse, os and sys are looked up
// on the module at each call, and so are its own functions.
#include "host/host.hpp"

using host::Ref;

namespace {

// Looks up os.path.abspath on the module at each call, so a rebinding of os takes effect, applies
// it to each item of the iterable in order, then prints the results joined by single spaces
// through the module's print.
PyObject* print_full_route_list(PyObject*, const host::Args<"printFullRouteList(filepaths, /)">& a) {
    host::CallLevel guard;
    if (!guard) return nullptr;
    Ref abspath = host::global(QSTR("os"), QSTR("path"), QSTR("abspath"));
    Ref paths = Ref::steal(PyList_New(0));
    Ref items = Ref::steal(PyObject_GetIter(a[0]));
    if (!abspath || !paths || !items) return nullptr;
    // Signals are checked while iterating, so a long or endless iterable can still be interrupted.
    host::SignalCheck signals(1024);
    host::Iteration iteration(items);
    while (Ref path = iteration.next()) {
        if (!signals.tick()) return nullptr;
        Ref full = host::call(abspath, path);
        if (!full || PyList_Append(paths.get(), full.get()) < 0) return nullptr;
    }
    // next() gives an empty Ref both at the end and on error; failed() tells the two apart.
    if (iteration.failed()) return nullptr;
    // The join fails unless every abspath result is a str.
    Ref line = Ref::steal(PyUnicode_Join(QSTR(" "), paths.get()));
    if (!line || !host::call_global(QSTR("print"), line)) return nullptr;
    return host::none().release();
}

// Parses a[0] with one positional that takes one or more str paths, then calls printFullRouteList
// as the module holds it now, not the native function directly.
PyObject* cmd_full_route(PyObject*, const host::Args<"cmdFullRoute(args, /)">& a) {
    host::CallLevel guard;
    if (!guard) return nullptr;
    host::ArgumentParser parser(QSTR("Get absolute paths of given files or directories"));
    if (!parser || !parser.add({QSTR("filepaths")}, {{"metavar", QSTR("filepath")},
                                                     {"type", host::type_object(&PyUnicode_Type)},
                                                     {"nargs", QSTR("+")},
                                                     {"help", QSTR("path of file to get the absolute paths")}}))
        return nullptr;
    Ref parsed = host::call_method(parser.get(), QSTR("parse_args"), a[0]);
    if (!parsed) return nullptr;
    Ref print_list = host::global(QSTR("printFullRouteList"));
    // When the lookup failed, paths stays empty, so the next check returns with that lookup's
    // exception.
    Ref paths = print_list ? host::getattr(parsed, QSTR("filepaths")) : Ref();
    if (!paths || !host::call(print_list, paths)) return nullptr;
    return host::none().release();
}

PyObject* main_(PyObject*, const host::Args<"main()">&) { return host::run_command(QSTR("cmdFullRoute")); }

// Binds argparse, os and sys and adds the functions before run_main_if_main, so every name the
// functions look up already exists when it runs.
bool exec_module(PyObject* m) {
    return host::bind_import(m, "argparse", "argparse") && host::bind_import(m, "os", "os") &&
           host::bind_import(m, "sys", "sys") &&
           host::add_function<print_full_route_list, cmd_full_route, main_>(m) && host::run_main_if_main(m);
}

}  // namespace

QORM_MODULE(fullroute, nullptr, exec_module)
