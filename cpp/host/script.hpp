// Steps that module code written as a script takes: the `with` statement,
// method calls with keywords (building an argument parser), the command
// line, and running main() when the module is the main program.
#pragma once

#include "host/module.hpp"

#include <initializer_list>
#include <utility>

namespace host {

// obj.name(*args, **keywords): the positional arguments listed in order, the
// keywords as (name, value) pairs in order; every value non-null.
template <class O>
Ref call_method_kw(const O& obj, PyObject* name, std::initializer_list<PyObject*> args,
                   std::initializer_list<std::pair<const char*, PyObject*>> keywords) {
    Ref method = getattr(obj, name);
    if (!method) return {};
    Ref positional = Ref::steal(PyTuple_New(Py_ssize_t(args.size())));
    if (!positional) return {};
    Py_ssize_t i = 0;
    for (PyObject* arg : args) PyTuple_SET_ITEM(positional.get(), i++, Ref::borrow(arg).release());
    return call_kw(method, positional.get(), keywords);
}

// The module's `argparse.ArgumentParser(description=...)` (argparse read
// now), with its add_argument as one step.  Empty (error set) when making it
// failed.
class ArgumentParser {
public:
    explicit ArgumentParser(PyObject* description)
        : parser_(call_kw(global(QSTR("argparse"), QSTR("ArgumentParser")), nullptr, {{"description", description}})) {}

    explicit operator bool() const noexcept { return bool(parser_); }
    const Ref& get() const noexcept { return parser_; }

    // parser.add_argument(*names, **keywords).
    bool add(std::initializer_list<PyObject*> names,
             std::initializer_list<std::pair<const char*, PyObject*>> keywords) const {
        return bool(call_method_kw(parser_, QSTR("add_argument"), names, keywords));
    }

private:
    Ref parser_;
};

namespace detail {
// type(obj).name bound to obj, as the host looks up the methods of the
// `with` statement (an instance attribute does not count).
inline Ref special_method(PyObject* obj, const char* name) {
    Ref key = str(name);
    if (!key) return {};
    PyObject* attr = type_lookup(Py_TYPE(obj), key.get());  // borrowed
    if (!attr) {
        PyErr_SetObject(PyExc_AttributeError, key.get());
        return {};
    }
    descrgetfunc get = Py_TYPE(attr)->tp_descr_get;
    if (!get) return Ref::borrow(attr);
    return Ref::steal(get(attr, obj, type_object(Py_TYPE(obj))));
}
}  // namespace detail

// `with manager as value: body(value)`.  `body(PyObject* value)` returns
// true, or false with an exception set.  __exit__ gets (None, None, None),
// or the exception as the exception being handled; when it returns a true
// value the exception is suppressed and the block counts as done, otherwise
// it propagates (a failure of __exit__ itself has it as its context).
template <class Body>
bool with_block(PyObject* manager, Body&& body) {
    Ref enter = detail::special_method(manager, "__enter__");
    Ref exit = enter ? detail::special_method(manager, "__exit__") : Ref();
    Ref value = call(enter);
    if (!value) return false;
    if (body(value.get())) return bool(call(exit, Py_None, Py_None, Py_None));

    Caught caught;
    Ref result = caught.handle([&] { return call(exit, caught.type(), caught.value(), caught.traceback()); });
    int suppress = result ? truth(result.get()) : -1;
    if (suppress < 0) {
        // The failure of __exit__ replaces the exception, which becomes its context.
        caught.chain();
        return false;
    }
    if (!suppress) caught.restore();
    return suppress;
}

// The process's command-line arguments after the program name: sys.argv[1:],
// with `sys` read as this module's attribute now.
inline Ref command_arguments() {
    Ref argv = global(QSTR("sys"), QSTR("argv"));
    return argv ? Ref::steal(PySequence_GetSlice(argv.get(), 1, PY_SSIZE_T_MAX)) : Ref();
}

// main() of a command module: the module's function `command` (looked up
// first) called with command_arguments().  None, or null with the error.
inline PyObject* run_command(PyObject* command) {
    Ref function = global(command);
    Ref args = function ? command_arguments() : Ref();
    if (!args || !call(function, args)) return nullptr;
    return none().release();
}

// The last step of a module body: main() when the module runs as the main
// program (its __name__ is "__main__").
inline bool run_main_if_main(PyObject* m) {
    Ref name = getattr(m, QSTR("__name__"));
    if (!name) return false;
    int is_main = PyUnicode_Check(name.get()) ? PyUnicode_CompareWithASCIIString(name.get(), "__main__") == 0 : 0;
    return !is_main || bool(call_global(QSTR("main")));
}

}  // namespace host
