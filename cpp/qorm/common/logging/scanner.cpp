// The argument-text scanner: cuts the source text of one call into the
// texts of its arguments, without a parser.  It follows parentheses and
// quoted literals character by character and pulls further lines from a
// feeder when the call goes on past a line feed.
#include "qorm/common/logging/source.hpp"

#include <algorithm>
#include <string_view>

using host::Ref;

namespace qorm::logging {

namespace {

using Text = host::Buffer<char32_t>;
using TextView = std::u32string_view;

// Parentheses nest one scan per level.  Source lines and comments can hold
// any number of "(", so the nesting is bounded, and each level counts as
// native recursion (host::RecursionGuard) to keep the C stack safe on any
// thread.
constexpr unsigned max_nesting = 300;

// Characters scanned between two looks at pending signals: a line or a
// literal can be of any length, and so can the lines a call spans.
constexpr size_t signal_budget = size_t(1) << 16;
// What fetching one more line counts for in that budget.
constexpr size_t line_work = 64;

bool to_text(PyObject* s, Text& out) {
    if (!PyUnicode_Check(s)) {
        PyErr_Format(PyExc_TypeError, "expected str, got %.200s", Py_TYPE(s)->tp_name);
        return false;
    }
    Py_ssize_t n = PyUnicode_GetLength(s);
    if (n < 0) return false;
    if (!out.resize(static_cast<size_t>(n))) return false;
    if (n == 0) return true;
    return PyUnicode_AsUCS4(s, reinterpret_cast<Py_UCS4*>(out.data()), n, 0) != nullptr;
}

Ref from_text(TextView t) {
    return Ref::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, t.data(), static_cast<Py_ssize_t>(t.size())));
}

struct Literal {
    TextView text;  // a view of the line
    size_t end;
};

// The quoted literal that opens at `start`: its text with the quotes, and
// the position where reading ended (the closing quote's last character, or
// the end of the line when the literal does not close on it).  False with
// the exception of a signal handler that ended the reading.
bool read_literal(TextView line, size_t start, host::SignalCheck& signals, Literal* out) {
    TextView quote;
    if (start < line.size()) {
        TextView rest = line.substr(start);
        if (rest.substr(0, 3) == U"\"\"\"")
            quote = U"\"\"\"";
        else if (rest.substr(0, 3) == U"'''")
            quote = U"'''";
        else if (rest[0] == U'"')
            quote = U"\"";
        else if (rest[0] == U'\'')
            quote = U"'";
    }
    if (quote.empty()) {
        *out = {TextView(), start};
        return true;
    }

    size_t i = start + quote.size();
    while (i < line.size()) {
        if (!signals.tick()) return false;
        if (line[i] == U'\\') {
            // The escaped character is taken as it is: it never closes.
            i = std::min(i + 2, line.size());
            continue;
        }
        if (line.substr(i, quote.size()) == quote) {
            i += quote.size() - 1;
            *out = {line.substr(start, i + 1 - start), i};
            return true;
        }
        ++i;
    }
    *out = {line.substr(start), i};
    return true;
}

// One scan works on buffer[0:n].  Nested scans share the buffer: one that
// fetches lines cuts the buffer back to its own length first, so a scan
// never sees what a scan below it appended.
struct Scan {
    Text buffer;
    PyObject* feeder;  // borrowed: parse_args' caller holds it
    unsigned nesting = 0;
    host::SignalCheck signals{signal_budget};

    // At depths 0 and 1 the texts go to `list`; deeper, the scan's result
    // is `current`.  `end` is where the scan ended.
    struct Result {
        Ref list;
        Text current;
        size_t end = 0;
    };

    bool fetch_line(size_t& n) {
        if (!signals.tick(line_work)) return false;
        PyObject* it = feeder;
        if (!PyIter_Check(it)) {
            PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator", Py_TYPE(it)->tp_name);
            return false;
        }
        Ref line = Ref::steal(Py_TYPE(it)->tp_iternext(it));
        if (!line) {
            if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
            return false;
        }
        if (!PyUnicode_Check(line.get())) {
            PyErr_Format(PyExc_TypeError, "can only concatenate str (not \"%.200s\") to str",
                         Py_TYPE(line.get())->tp_name);
            return false;
        }
        Text more;
        if (!to_text(line.get(), more)) return false;
        buffer.truncate(n);
        if (!buffer.append(more.view())) return false;
        n = buffer.size();
        return true;
    }

    bool append(Result& r, TextView t) {
        Ref s = from_text(t);
        return s && PyList_Append(r.list.get(), s.get()) == 0;
    }

    bool nested(size_t n, size_t start, uint32_t depth, Result& out) {
        if (nesting >= max_nesting) {
            PyErr_Format(PyExc_Exception, "parse error, more than %u nested parentheses", max_nesting);
            return false;
        }
        host::RecursionGuard guard(" while scanning nested parentheses");
        if (!guard) return false;
        ++nesting;
        bool ok = run(n, start, depth, out);
        --nesting;
        return ok;
    }

    bool run(size_t n, size_t start, uint32_t depth, Result& r) {
        const bool listing = depth < 2;
        const uint32_t deeper = depth == UINT32_MAX ? depth : depth + 1;
        if (listing) {
            r.list = Ref::steal(PyList_New(0));
            if (!r.list) return false;
        }
        Text& current = r.current;
        char32_t prev = 0;  // none yet
        size_t i = start;
        while (i < n) {
            if (!signals.tick()) return false;
            char32_t c = buffer[i];
            if (c == U'(') {
                Result sub;
                if (depth == 0) {
                    // The first group's arguments are the result; stop.
                    if (!nested(n, i + 1, deeper, sub)) return false;
                    if (PyList_SetSlice(r.list.get(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, sub.list.get()) < 0)
                        return false;
                    break;
                }
                if (!current.push(U'(') || !nested(n, i + 1, deeper, sub) || !current.append(sub.current.view()))
                    return false;
                i = sub.end;
            } else if (c == U')') {
                if (depth == 0) {
                    PyErr_SetString(PyExc_Exception, "parse error, unexpected depth");
                    return false;
                }
                if (depth == 1) break;
                if (!current.push(U')')) return false;
                r.end = i;
                return true;
            } else if (c == U',') {
                if (depth == 1) {
                    if (!append(r, current.view())) return false;
                    current.clear();
                } else if (!current.push(U',')) {
                    return false;
                }
            } else if (c == U'"' || c == U'\'') {
                Literal lit;
                if (!read_literal(TextView(buffer.data(), n), i, signals, &lit) || !current.append(lit.text))
                    return false;
                i = lit.end;
            } else if (c == U' ') {
                if (prev != U' ' && !current.push(c)) return false;
            } else if (c == U'\n') {
                if (!fetch_line(n)) return false;
            } else if (depth > 0 && !current.push(c)) {
                return false;
            }
            prev = c;
            ++i;
        }
        if (listing && !current.empty() && !append(r, current.view())) return false;
        r.end = i;
        return true;
    }
};

}  // namespace

PyObject* parse_args(PyObject* line, PyObject* feeder, uint32_t start, uint32_t depth) {
    if (!line || !feeder) {
        PyErr_SetString(PyExc_SystemError, "_parse_args: missing argument");
        return nullptr;
    }
    Scan scan;
    scan.feeder = feeder;
    if (!to_text(line, scan.buffer)) return nullptr;
    Scan::Result r;
    if (!scan.run(scan.buffer.size(), start, depth, r)) return nullptr;
    Ref first = r.list ? r.list : from_text(r.current.view());
    Ref end = Ref::steal(PyLong_FromSize_t(r.end));
    if (!first || !end) return nullptr;
    return host::tuple(first, end).release();
}

PyObject* seek_str(PyObject* line, uint32_t start) {
    if (!line) {
        PyErr_SetString(PyExc_SystemError, "_seek_str: missing argument");
        return nullptr;
    }
    Text text;
    if (!to_text(line, text)) return nullptr;
    host::SignalCheck signals(signal_budget);
    Literal lit;
    if (!read_literal(text.view(), start, signals, &lit)) return nullptr;
    Ref s = from_text(lit.text);
    Ref end = Ref::steal(PyLong_FromSize_t(lit.end));
    if (!s || !end) return nullptr;
    return host::tuple(s, end).release();
}

}  // namespace qorm::logging
