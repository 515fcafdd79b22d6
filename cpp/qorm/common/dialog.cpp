// qorm.common.dialog: yes/no questions on the terminal.
//
// The question goes to sys.stderr and the answer is one line of sys.stdin;
// both streams, and the module's own functions, are looked up at each call
// so that a caller can redirect or replace them.
#include "host/host.hpp"

using host::Ref;

namespace {

// Set by get_answer when its readline() found the end of the input.
// ask_continue clears it before each answer it asks for, so a stale mark
// of an earlier call never counts.
bool input_ended = false;

Ref stream(PyObject* name) {
    Ref sys = host::global(QSTR("sys"));
    if (!sys) return {};
    return host::getattr(sys.get(), name);
}

// sys.stderr.write(text)
bool write_stderr(const Ref& text) {
    Ref err = stream(QSTR("stderr"));
    return err && host::call_method(err.get(), QSTR("write"), text);
}

bool flush_stderr() {
    Ref err = stream(QSTR("stderr"));
    return err && host::call_method(err.get(), QSTR("flush"));
}

// pattern % (value,)
Ref percent(const char* pattern, PyObject* value) {
    Ref p = host::str(pattern);
    Ref args = host::tuple(Ref::borrow(value));
    if (!p || !args) return {};
    return Ref::steal(PyUnicode_Format(p.get(), args.get()));
}

// get_yes_no_string(default=None)
PyObject* get_yes_no_string(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr host::Sig sig{"get_yes_no_string", 0, {"default"}};
    PyObject* a[1];
    if (!host::parse(sig, args, nargs, kwnames, a)) return nullptr;
    PyObject* deflt = a[0] ? a[0] : Py_None;

    int yes = host::equal(deflt, QSTR("yes"));
    if (yes < 0) return nullptr;
    if (yes) return host::str("[Y/n]").release();
    int no = host::equal(deflt, QSTR("no"));
    if (no < 0) return nullptr;
    if (no) return host::str("[y/N]").release();
    return host::str("[y/n]").release();
}

// get_answer(default=None)
PyObject* get_answer(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr host::Sig sig{"get_answer", 0, {"default"}};
    PyObject* a[1];
    if (!host::parse(sig, args, nargs, kwnames, a)) return nullptr;
    PyObject* deflt = a[0] ? a[0] : Py_None;

    Ref in = stream(QSTR("stdin"));
    if (!in) return nullptr;
    Ref line = host::call_method(in.get(), QSTR("readline"));
    if (!line) return nullptr;
    // An empty read is the end of the input; a typed empty line still
    // carries its line end.
    if ((PyUnicode_Check(line.get()) && PyUnicode_GET_LENGTH(line.get()) == 0) ||
        (PyBytes_Check(line.get()) && PyBytes_GET_SIZE(line.get()) == 0))
        input_ended = true;

    Ref stripped = host::call_method(line.get(), QSTR("strip"));
    Ref ans = stripped ? host::call_method(stripped.get(), QSTR("lower")) : Ref();
    if (!ans) return nullptr;
    int given = host::truth(ans.get());
    if (given < 0) return nullptr;
    if (!given) ans = Ref::borrow(deflt);  // the default, unchanged

    for (PyObject* word : {QSTR("yes"), QSTR("y")}) {
        int eq = host::equal(ans.get(), word);
        if (eq < 0) return nullptr;
        if (eq) return host::boolean(true).release();
    }
    for (PyObject* word : {QSTR("no"), QSTR("n")}) {
        int eq = host::equal(ans.get(), word);
        if (eq < 0) return nullptr;
        if (eq) return host::boolean(false).release();
    }
    return host::none().release();
}

// One answer through the module's current get_answer.
Ref ask_once(PyObject* deflt) {
    Ref answer_of = host::global(QSTR("get_answer"));
    if (!answer_of) return {};
    input_ended = false;
    return host::call(answer_of.get(), Ref::borrow(deflt));
}

// ask_continue(default=None)
PyObject* ask_continue(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr host::Sig sig{"ask_continue", 0, {"default"}};
    PyObject* a[1];
    if (!host::parse(sig, args, nargs, kwnames, a)) return nullptr;
    PyObject* deflt = a[0] ? a[0] : Py_None;

    Ref marker_of = host::global(QSTR("get_yes_no_string"));
    Ref marker = marker_of ? host::call(marker_of.get(), Ref::borrow(deflt)) : Ref();
    Ref question = marker ? percent("Do you want to continue? %s: ", marker.get()) : Ref();
    if (!question) return nullptr;

    if (!write_stderr(question) || !flush_stderr()) return nullptr;
    Ref ans = ask_once(deflt);
    if (!ans) return nullptr;
    while (ans.is(Py_None)) {
        // No further line can change an unrecognised answer once the input
        // has ended: that counts as a no.
        if (input_ended) break;
        if (!write_stderr(question) || !flush_stderr()) return nullptr;
        ans = ask_once(deflt);
        if (!ans) return nullptr;
    }

    int yes = ans.is(Py_None) ? 0 : host::truth(ans.get());
    if (yes < 0) return nullptr;
    if (!yes) {
        Ref sys = host::global(QSTR("sys"));
        Ref exit_status = host::integer(1);
        if (!sys || !exit_status || !host::call_method(sys.get(), QSTR("exit"), exit_status)) return nullptr;
    }
    return host::none().release();
}

// ask_continue_if_exist(filepath, default=None)
PyObject* ask_continue_if_exist(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr host::Sig sig{"ask_continue_if_exist", 1, {"filepath", "default"}};
    PyObject* a[2];
    if (!host::parse(sig, args, nargs, kwnames, a)) return nullptr;
    PyObject* filepath = a[0];
    PyObject* deflt = a[1] ? a[1] : Py_None;

    Ref os = host::global(QSTR("os"));
    Ref path = os ? host::getattr(os.get(), QSTR("path")) : Ref();
    Ref exists = path ? host::call_method(path.get(), QSTR("exists"), Ref::borrow(filepath)) : Ref();
    int found = exists ? host::truth(exists.get()) : -1;
    if (found < 0) return nullptr;
    if (!found) return host::none().release();

    // No flush here: the question's flush writes both.
    Ref notice = percent("\"%s\" is found. ", filepath);
    if (!notice || !write_stderr(notice)) return nullptr;
    Ref ask = host::global(QSTR("ask_continue"));
    if (!ask) return nullptr;
    return host::call(ask.get(), Ref::borrow(deflt)).release();
}

PyMethodDef get_yes_no_string_def = host::def_fastkw("get_yes_no_string", get_yes_no_string);
PyMethodDef get_answer_def = host::def_fastkw("get_answer", get_answer);
PyMethodDef ask_continue_def = host::def_fastkw("ask_continue", ask_continue);
PyMethodDef ask_continue_if_exist_def = host::def_fastkw("ask_continue_if_exist", ask_continue_if_exist);

int exec_module(PyObject* m) {
    if (!host::bind(m, "os", host::import("os"))) return -1;
    if (!host::bind(m, "sys", host::import("sys"))) return -1;
    for (PyMethodDef* def : {&get_yes_no_string_def, &get_answer_def, &ask_continue_def, &ask_continue_if_exist_def})
        if (!host::add_function(m, def)) return -1;
    return 0;
}

}  // namespace

QORM_MODULE(dialog, "User-dialog functions", exec_module)
