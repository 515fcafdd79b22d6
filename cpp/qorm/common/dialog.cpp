// qorm.common.dialog: yes/no questions on the terminal.
//
// The question goes to sys.stderr and the answer is one line of sys.stdin;
// both streams, and the module's own functions, are looked up at each call
// so that a caller can redirect or replace them.
#include "host/host.hpp"

using host::Ref;

namespace {

// Whether the last readline() of get_answer found the end of the input,
// set as get_answer returns its answer, after the last of the caller's code
// it runs.  ask_continue clears it before each answer it asks for, so a
// stale mark of an earlier call (or of a replaced get_answer) never counts;
// a question asked while the answer was being read or compared (a stream or
// a line that asks one itself) leaves its mark only until then.
bool input_ended = false;

// sys.stderr.write(text)
bool write_stderr(const Ref& text) {
    return bool(host::call_method(host::global(QSTR("sys"), QSTR("stderr")), QSTR("write"), text));
}

bool flush_stderr() { return bool(host::call_method(host::global(QSTR("sys"), QSTR("stderr")), QSTR("flush"))); }

// pattern % (value,)
Ref percent(const char* pattern, PyObject* value) {
    Ref p = host::str(pattern);
    Ref args = host::tuple(value);
    if (!p || !args) return {};
    return Ref::steal(PyUnicode_Format(p.get(), args.get()));
}

PyObject* get_yes_no_string(PyObject*, const host::Args<"get_yes_no_string(default=None)">& a) {
    host::CallLevel guard;
    if (!guard) return nullptr;
    PyObject* deflt = a.or_(0, Py_None);

    int yes = host::equal(deflt, QSTR("yes"));
    if (yes < 0) return nullptr;
    if (yes) return host::str("[Y/n]").release();
    int no = host::equal(deflt, QSTR("no"));
    if (no < 0) return nullptr;
    if (no) return host::str("[y/N]").release();
    return host::str("[y/n]").release();
}

PyObject* get_answer(PyObject*, const host::Args<"get_answer(default=None)">& a) {
    host::CallLevel guard;
    if (!guard) return nullptr;
    PyObject* deflt = a.or_(0, Py_None);

    Ref line = host::call_method(host::global(QSTR("sys"), QSTR("stdin")), QSTR("readline"));
    if (!line) return nullptr;
    // An empty read is the end of the input; a typed empty line still
    // carries its line end.
    const bool ended = (PyUnicode_Check(line.get()) && PyUnicode_GET_LENGTH(line.get()) == 0) ||
                       (PyBytes_Check(line.get()) && PyBytes_GET_SIZE(line.get()) == 0);

    Ref ans = host::call_method(host::call_method(line, QSTR("strip")), QSTR("lower"));
    if (!ans) return nullptr;
    int given = host::truth(ans.get());
    if (given < 0) return nullptr;
    if (!given) ans = Ref::borrow(deflt);  // the default, unchanged

    for (PyObject* word : {QSTR("yes"), QSTR("y")}) {
        int eq = host::equal(ans.get(), word);
        if (eq < 0) return nullptr;
        if (eq) {
            input_ended = ended;
            return host::boolean(true).release();
        }
    }
    for (PyObject* word : {QSTR("no"), QSTR("n")}) {
        int eq = host::equal(ans.get(), word);
        if (eq < 0) return nullptr;
        if (eq) {
            input_ended = ended;
            return host::boolean(false).release();
        }
    }
    input_ended = ended;
    return host::none().release();
}

// One answer through the module's current get_answer.
Ref ask_once(PyObject* deflt) {
    Ref answer_of = host::global(QSTR("get_answer"));
    if (!answer_of) return {};
    input_ended = false;
    return host::call(answer_of, deflt);
}

PyObject* ask_continue(PyObject*, const host::Args<"ask_continue(default=None)">& a) {
    host::CallLevel guard;
    if (!guard) return nullptr;
    PyObject* deflt = a.or_(0, Py_None);

    Ref marker = host::call_global(QSTR("get_yes_no_string"), deflt);
    Ref question = marker ? percent("Do you want to continue? %s: ", marker.get()) : Ref();
    if (!question) return nullptr;

    if (!write_stderr(question) || !flush_stderr()) return nullptr;
    Ref ans = ask_once(deflt);
    if (!ans) return nullptr;
    // Asked again while lines keep coming: a signal's handler runs between
    // two questions.
    host::SignalCheck signals(64);
    while (ans.is(Py_None)) {
        // No further line can change an unrecognised answer once the input
        // has ended: that counts as a no.
        if (input_ended) break;
        if (!signals.tick()) return nullptr;
        if (!write_stderr(question) || !flush_stderr()) return nullptr;
        ans = ask_once(deflt);
        if (!ans) return nullptr;
    }

    int yes = ans.is(Py_None) ? 0 : host::truth(ans.get());
    if (yes < 0) return nullptr;
    if (!yes) {
        if (!host::call_method(host::global(QSTR("sys")), QSTR("exit"), host::integer(1))) return nullptr;
    }
    return host::none().release();
}

PyObject* ask_continue_if_exist(PyObject*, const host::Args<"ask_continue_if_exist(filepath, default=None)">& a) {
    host::CallLevel guard;
    if (!guard) return nullptr;
    PyObject* filepath = a[0];
    PyObject* deflt = a.or_(1, Py_None);

    Ref exists = host::call_method(host::global(QSTR("os"), QSTR("path")), QSTR("exists"), filepath);
    int found = host::truth(exists);
    if (found < 0) return nullptr;
    if (!found) return host::none().release();

    // No flush here: the question's flush writes both.
    Ref notice = percent("\"%s\" is found. ", filepath);
    if (!notice || !write_stderr(notice)) return nullptr;
    return host::call_global(QSTR("ask_continue"), deflt).release();
}

bool exec_module(PyObject* m) {
    return host::bind_import(m, "os", "os") && host::bind_import(m, "sys", "sys") &&
           host::add_function<get_yes_no_string, get_answer, ask_continue, ask_continue_if_exist>(m);
}

}  // namespace

QORM_MODULE(dialog, "User-dialog functions", exec_module)
