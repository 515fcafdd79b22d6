// The debug printer: logs the source text of its argument next to the
// value, attributed to the code that called it, optionally with some
// entries of the calling stack.  The printer is native and puts no frame of
// its own on the host's stack, so frame 0 is its caller.
#include "qorm/common/logging/source.hpp"

#include "host/text.hpp"

using host::Ref;

namespace qorm::logging {

namespace {

// plainshim.compiled, read at each call: when false, one more frame lies
// between the caller and the frame to report.
bool adjust_offset(Ref& offset) {
    Ref compiled = host::global(QSTR("plainshim"), QSTR("compiled"));
    if (!compiled) return false;
    int on = host::truth(compiled.get());
    if (on < 0) return false;
    if (on) return true;
    Ref one = host::integer(1);
    offset = one ? Ref::steal(PyNumber_Add(offset.get(), one.get())) : Ref();
    return static_cast<bool>(offset);
}

Ref extract_stack(PyObject* limit) {
    return host::call_kw(host::global(QSTR("traceback"), QSTR("extract_stack")), nullptr, {{"limit", limit}});
}

// A stack entry's line number as the caches take it: 1 with the number in
// `*out`, 0 when the entry has none that fits, -1 with an exception set.
// Only an ordinary failure of the conversion means "none"; KeyboardInterrupt,
// SystemExit and MemoryError propagate.
int entry_line(PyObject* lineno, uint32_t* out) {
    if (host::as_uint32(lineno, out)) return 1;
    return host::drop_ordinary_error() ? 0 : -1;
}

// "\n  file:{}, line:{}, func:{}, code:{}" for each entry, oldest first.
Ref stack_text(PyObject* offset, PyObject* limit) {
    Ref total = Ref::steal(PyNumber_Add(offset, limit));
    Ref stack = total ? extract_stack(total.get()) : Ref();
    Ref zero = host::integer(0);
    if (!stack || !zero) return {};
    int dropping = PyObject_RichCompareBool(offset, zero.get(), Py_GT);
    if (dropping < 0) return {};
    if (dropping) {
        // The newest `offset` entries lie below the reported frame.
        Ref end = Ref::steal(PyNumber_Negative(offset));
        Ref cut = end ? Ref::steal(PySlice_New(nullptr, end.get(), nullptr)) : Ref();
        stack = cut ? Ref::steal(PyObject_GetItem(stack.get(), cut.get())) : Ref();
        if (!stack) return {};
    }
    Ref pieces = Ref::steal(PyList_New(0));
    if (!pieces) return {};
    int listing = PyObject_RichCompareBool(limit, zero.get(), Py_GT);
    if (listing < 0) return {};
    if (listing) {
        Ref it = Ref::steal(PyObject_GetIter(stack.get()));
        if (!it) return {};
        host::Iteration iteration(it);
        while (Ref entry = iteration.next()) {
            Ref path = host::getattr(entry.get(), QSTR("filename"));
            Ref lineno = path ? host::getattr(entry.get(), QSTR("lineno")) : Ref();
            Ref func = lineno ? host::getattr(entry.get(), QSTR("name")) : Ref();
            Ref line = func ? host::getattr(entry.get(), QSTR("line")) : Ref();
            if (!line) return {};
            uint32_t n;
            int found = entry_line(lineno.get(), &n);
            if (found < 0) return {};
            Ref code = found ? Ref::steal(get_cached_line(path.get(), n, line.get(), nullptr)) : line;
            Ref stripped = code ? host::call_method(code.get(), QSTR("strip")) : Ref();
            Ref piece = stripped ? host::format("\n  file:{}, line:{}, func:{}, code:{}", path, lineno, func,
                                                stripped)
                                 : Ref();
            if (!piece || PyList_Append(pieces.get(), piece.get()) < 0) return {};
        }
        if (iteration.failed()) return {};
    }
    Ref empty = host::str("");
    return empty ? Ref::steal(PyUnicode_Join(empty.get(), pieces.get())) : Ref();
}

// How the value is shown next to its source text.
Ref value_text(PyObject* val) {
    if (PyLong_Check(val) || PyFloat_Check(val)) {
        Ref type_name = host::getattr(reinterpret_cast<PyObject*>(Py_TYPE(val)), QSTR("__name__"));
        return type_name ? host::format("{}({})", type_name, val) : Ref();
    }
    if (PyUnicode_Check(val)) return Ref::borrow(val);
    return Ref::steal(PyObject_Repr(val));
}

// The str parts joined, in one allocation.
Ref concat(std::initializer_list<PyObject*> parts) {
    host::TextJoin text;
    for (PyObject* part : parts) {
        if (!text.add(part)) return {};
    }
    return text.build();
}

PyObject* print_value(PyObject* self, PyObject* val, Ref limit, Ref offset) {
    // A silenced logger costs no stack walk and no file access.
    Ref debug_level = host::global(QSTR("DEBUG"));
    Ref own_level = debug_level ? host::getattr(self, QSTR("level")) : Ref();
    if (!own_level) return nullptr;
    int silenced = PyObject_RichCompareBool(debug_level.get(), own_level.get(), Py_LT);
    if (silenced < 0) return nullptr;
    if (silenced) return host::none().release();

    if (!adjust_offset(offset)) return nullptr;
    Ref stack_lines = stack_text(offset.get(), limit.get());
    if (!stack_lines) return nullptr;

    // The call site: the frame `offset` levels above the caller.
    Ref one = host::integer(1);
    Ref depth = one ? Ref::steal(PyNumber_Add(offset.get(), one.get())) : Ref();
    Ref site_stack = depth ? extract_stack(depth.get()) : Ref();
    Ref site = site_stack ? Ref::steal(PySequence_GetItem(site_stack.get(), 0)) : Ref();
    Ref path = site ? host::getattr(site.get(), QSTR("filename")) : Ref();
    Ref lineno = path ? host::getattr(site.get(), QSTR("lineno")) : Ref();
    Ref func = lineno ? host::getattr(site.get(), QSTR("name")) : Ref();
    Ref frame = func ? host::call_method(host::global(QSTR("sys")), QSTR("_getframe"), offset) : Ref();
    if (!frame) return nullptr;

    // The source text of the first argument of the call found there.
    Ref args;
    uint32_t n;
    int found = entry_line(lineno.get(), &n);
    if (found < 0) return nullptr;
    if (found) {
        args = Ref::steal(seek_args(path.get(), n, Py_None, frame.get()));
        if (!args) return nullptr;
    }
    Ref expr = args && PyList_Check(args.get()) && PyList_GET_SIZE(args.get()) > 0
                   ? Ref::borrow(PyList_GET_ITEM(args.get(), 0))
                   : host::str("");
    if (!expr) return nullptr;
    int has_expr = host::truth(expr.get());
    if (has_expr < 0) return nullptr;

    Ref message;
    if (has_expr) {
        Ref shown = value_text(val);
        if (!shown) return nullptr;
        int multiline = PyUnicode_Contains(shown.get(), QSTR("\n"));
        if (multiline < 0) return nullptr;
        message = multiline ? concat({expr.get(), QSTR(" => (see following lines)\n"), shown.get(), stack_lines.get()})
                            : concat({expr.get(), QSTR(" => "), shown.get(), stack_lines.get()});
    } else {
        Ref plain = Ref::steal(PyObject_Str(val));
        message = plain ? concat({plain.get(), stack_lines.get()}) : Ref();
    }
    if (!message) return nullptr;

    // No formatting arguments: a "%" in the message stays as it is.
    Ref extra = Ref::steal(PyDict_New());
    if (!extra || PyDict_SetItemString(extra.get(), "filename", path.get()) < 0 ||
        PyDict_SetItemString(extra.get(), "funcName", func.get()) < 0 ||
        PyDict_SetItemString(extra.get(), "lineno", lineno.get()) < 0)
        return nullptr;
    Ref debug = host::getattr(self, QSTR("debug"));
    Ref positional = debug ? host::tuple(message) : Ref();
    if (!positional || !host::call_kw(debug.get(), positional.get(), {{"extra", extra.get()}})) return nullptr;
    return host::none().release();
}

// CustomLogger.debug_print(self, val=None, limit=0, offset=0)
PyObject* logger_debug_print(PyObject*, const host::Args<"debug_print(self, val=None, limit=0, offset=0)">& a) {
    Ref limit = a[2] ? Ref::borrow(a[2]) : host::integer(0);
    Ref offset = a[3] ? Ref::borrow(a[3]) : host::integer(0);
    if (!limit || !offset) return nullptr;
    return print_value(a[0], a[1] ? a[1] : Py_None, std::move(limit), std::move(offset));
}

// debug_print(val=None, limit=0, offset=0), through the logger "__main__"
PyObject* debug_print(PyObject*, const host::Args<"debug_print(val=None, limit=0, offset=0)">& a) {
    PyObject* val = a.or_(0, Py_None);
    Ref limit = a[1] ? Ref::borrow(a[1]) : host::integer(0);
    Ref offset = a[2] ? Ref::borrow(a[2]) : host::integer(0);
    if (!limit || !offset || !adjust_offset(offset)) return nullptr;
    Ref logger = host::call_global(QSTR("getColorLogger"), QSTR("__main__"));
    if (!logger) return nullptr;
    return host::call_method(logger, QSTR("debug_print"), val, limit, offset).release();
}

}  // namespace

PyMethodDef* logger_debug_print_def() { return host::def<logger_debug_print>(); }

bool bind_debug_print(PyObject* m) { return host::add_function<debug_print>(m); }

}  // namespace qorm::logging
