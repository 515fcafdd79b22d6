// qorm.common.numbers: number conversions with a tolerance, and integers to
// and from fixed-length byte strings.
#include "qorm/common/numbers.hpp"

#include "host/floats.hpp"

#include <cfloat>
#include <cstring>
#include <cmath>
#include <limits>

using host::Ref;

namespace {

// ---------------------------------------------------------------------------
// toNumber

// The float value of any number-like object; false with an exception set.
bool float_value(PyObject* obj, double* out) {
    if (PyFloat_CheckExact(obj)) {
        *out = PyFloat_AS_DOUBLE(obj);
        return true;
    }
    if (PyLong_CheckExact(obj) || PyBool_Check(obj)) {
        double v = PyLong_AsDouble(obj);  // what int.__float__ gives
        if (v == -1.0 && PyErr_Occurred()) return false;
        *out = v;
        return true;
    }
    Ref value;
    PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
    if (nb && nb->nb_float) {
        host::CallLevel guard;  // __float__ may be the caller's code
        if (!guard) return false;
        value = Ref::steal(nb->nb_float(obj));
        if (value && !PyFloat_Check(value.get())) {
            PyErr_Format(PyExc_TypeError, "__float__ returned non-float (type %.200s)",
                         Py_TYPE(value.get())->tp_name);
            return false;
        }
    } else if (PyUnicode_CheckExact(obj) || PyBytes_CheckExact(obj)) {
        if (PyUnicode_Check(obj)) {
            if (PyUnicode_READY(obj) < 0) return false;
            if (PyUnicode_IS_ASCII(obj) &&
                host::parse_float_ascii(static_cast<const char*>(PyUnicode_DATA(obj)), PyUnicode_GET_LENGTH(obj), out))
                return true;
        } else if (host::parse_float_ascii(PyBytes_AS_STRING(obj), PyBytes_GET_SIZE(obj), out)) {
            return true;
        }
        value = Ref::steal(PyFloat_FromString(obj));
    } else {
        host::CallLevel guard;  // __index__ and the like may be the caller's code
        if (!guard) return false;
        value = Ref::steal(PyNumber_Float(obj));  // float(obj)
    }
    if (!value) return false;
    *out = PyFloat_AS_DOUBLE(value.get());
    return true;
}

PyObject* to_number(PyObject* num_any, float margin) {
    double f;
    if (!float_value(num_any, &f)) return nullptr;
    // round() refuses a NaN (ValueError) or an infinity (OverflowError),
    // whatever the margin; the host's conversion raises exactly these.
    if (!std::isfinite(f)) return PyLong_FromDouble(f);
    double i = host::round_half_even(f);
    if (std::fabs(f - i) <= static_cast<double>(margin)) return PyLong_FromDouble(i);
    return PyFloat_FromDouble(f);  // a new object, never the argument
}

// ---------------------------------------------------------------------------
// Integers and byte strings

Ref byte_order(PyObject* byteorder) { return Ref::borrow(byteorder ? byteorder : QSTR("big")); }

// The byte order named by an exact str: 1 big (also when absent), 0
// little, -1 anything else, which the host's conversion then judges.
int big_endian(PyObject* byteorder) {
    if (!byteorder || byteorder == QSTR("big")) return 1;
    if (byteorder == QSTR("little")) return 0;
    if (!PyUnicode_CheckExact(byteorder)) return -1;
    if (PyUnicode_CompareWithASCIIString(byteorder, "big") == 0) return 1;
    if (PyUnicode_CompareWithASCIIString(byteorder, "little") == 0) return 0;
    return -1;
}

// n.to_bytes(length, byteorder).  A non-negative n that fits, a known byte
// order: the bytes are written here.  Anything else goes to the host's
// to_bytes, which raises its own error.
PyObject* int_to_bytes(int64_t n, int32_t length, PyObject* byteorder) {
    int big = big_endian(byteorder);
    if (big >= 0 && n >= 0 && length >= 0 && (length >= 8 || (static_cast<uint64_t>(n) >> (8 * length)) == 0)) {
        PyObject* out = PyBytes_FromStringAndSize(nullptr, length);
        if (!out || length == 0) return out;
        auto* p = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(out));
        std::memset(p, 0, static_cast<size_t>(length));
        uint64_t v = static_cast<uint64_t>(n);
        for (int32_t i = 0; i < length && v; ++i, v >>= 8) p[big ? length - 1 - i : i] = static_cast<unsigned char>(v);
        return out;
    }
    return host::call_method(host::integer(n), QSTR("to_bytes"), host::integer(length), byte_order(byteorder)).release();
}

// int.from_bytes(b, byteorder) as a signed 64-bit integer.  Exact bytes in
// a known byte order whose value fits are read here; anything else goes to
// the host's from_bytes and conversion, whose error is reported.
int64_t int_from_bytes(PyObject* b, PyObject* byteorder, const char* where) {
    int big = big_endian(byteorder);
    if (big >= 0 && b && PyBytes_CheckExact(b)) {
        auto* p = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(b));
        Py_ssize_t size = PyBytes_GET_SIZE(b);
        // The significant bytes, most significant first.
        Py_ssize_t first = 0, last = size;  // [first, last) in memory order
        if (big) {
            while (first < last && p[first] == 0) ++first;
        } else {
            while (last > first && p[last - 1] == 0) --last;
        }
        Py_ssize_t count = last - first;
        unsigned char top = count ? (big ? p[first] : p[last - 1]) : 0;
        if (count < 8 || (count == 8 && top < 0x80)) {
            uint64_t v = 0;
            for (Py_ssize_t i = 0; i < count; ++i) v = (v << 8) | (big ? p[first + i] : p[last - 1 - i]);
            return static_cast<int64_t>(v);
        }
    }
    Ref order = byte_order(byteorder);
    if (order) {
        Ref value = host::call_method(host::type_object(&PyLong_Type), QSTR("from_bytes"), b ? b : Py_None, order);
        if (value) {
            long long v = PyLong_AsLongLong(value.get());
            if (!(v == -1 && PyErr_Occurred())) return v;
        }
    }
    host::report_ignored(where);
    return 0;
}

// Under major version 3 the major-version-2 forms convert exactly as the
// major-version-3 ones do (the hexadecimal route that the old interpreter
// needed buys nothing here); only the name in their error reports differs.
PyObject* py2_int_to_bytes(int64_t n, int32_t length, PyObject* byteorder) {
    return int_to_bytes(n, length, byteorder);
}
PyObject* py3_int_to_bytes(int64_t n, int32_t length, PyObject* byteorder) {
    return int_to_bytes(n, length, byteorder);
}
int64_t py2_int_from_bytes(PyObject* b, PyObject* byteorder) {
    return int_from_bytes(b, byteorder, "qorm.common.numbers.__py2__intFromBytes");
}
int64_t py3_int_from_bytes(PyObject* b, PyObject* byteorder) {
    return int_from_bytes(b, byteorder, "qorm.common.numbers.__py3__intFromBytes");
}

// ---------------------------------------------------------------------------
// Python-visible functions: argument conversions, then the native forms.

PyObject* to_number_py(PyObject*, const host::Args<"toNumber(num_any, margin=0)">& a) {
    float margin = 0;
    if (a[1]) {
        host::CallLevel guard;
        if (!guard) return nullptr;
        double m = PyFloat_AsDouble(a[1]);
        if (m == -1.0 && PyErr_Occurred()) return nullptr;
        margin = host::narrow_float(m);
    }
    return to_number(a[0], margin);
}

template <qorm::numbers::IntToBytesFn* fn, host::Text S>
PyObject* int_to_bytes_py(PyObject*, const host::Args<S>& a) {
    int64_t n;
    int32_t length;
    if (!host::as_int64(a[0], &n) || !host::as_int32(a[1], &length)) return nullptr;
    if (a[2] && !host::arg_exact(a[2], &PyUnicode_Type, "byteorder")) return nullptr;
    return fn(n, length, a[2]);
}

template <qorm::numbers::IntFromBytesFn* fn, host::Text S>
PyObject* int_from_bytes_py(PyObject*, const host::Args<S>& a) {
    if (!host::arg_exact(a[0], &PyBytes_Type, "b")) return nullptr;
    if (a[1] && !host::arg_exact(a[1], &PyUnicode_Type, "byteorder")) return nullptr;
    return PyLong_FromLongLong(static_cast<long long>(fn(a[0], a[1])));
}

constexpr auto py2_to_py = int_to_bytes_py<py2_int_to_bytes, "__py2__intToBytes(n, length, byteorder='big')">;
constexpr auto py3_to_py = int_to_bytes_py<py3_int_to_bytes, "__py3__intToBytes(n, length, byteorder='big')">;
constexpr auto py2_from_py = int_from_bytes_py<py2_int_from_bytes, "__py2__intFromBytes(b, byteorder='big')">;
constexpr auto py3_from_py = int_from_bytes_py<py3_int_from_bytes, "__py3__intFromBytes(b, byteorder='big')">;

// intFromBytes and intToBytes: the forms of the running interpreter's
// generation, read from sys.version_info.major.
bool bind_by_generation(PyObject* m, PyObject* sys) {
    int generation = host::python_generation(sys);
    if (!generation) return false;
    const char* from_name = generation == 2 ? "__py2__intFromBytes" : "__py3__intFromBytes";
    const char* to_name = generation == 2 ? "__py2__intToBytes" : "__py3__intToBytes";
    return host::bind(m, "intFromBytes", host::getattr(m, from_name)) &&
           host::bind(m, "intToBytes", host::getattr(m, to_name));
}

bool exec_module(PyObject* m) {
    Ref sys = host::import("sys");
    if (!host::bind_import(m, "math", "math") || !host::bind(m, "sys", sys)) return false;
    if (!host::bind_from(m, "plainshim", "qorm.backends", "plainshim")) return false;
    Ref logging = host::import_from("qorm.common", "logging");
    if (!host::bind(m, "logging", logging) ||
        !host::bind(m, "logger", host::call_method(logging, QSTR("getColorLogger"), host::getattr(m, QSTR("__name__")))))
        return false;

    if (!host::add_function<to_number_py, py2_to_py, py3_to_py, py2_from_py, py3_from_py>(m)) return false;
    if (!bind_by_generation(m, sys.get())) return false;

    using namespace qorm::numbers;
    return host::export_function(m, "toNumber", to_number, to_number_sig) &&
           host::export_function(m, "__py2__intToBytes", py2_int_to_bytes, int_to_bytes_sig) &&
           host::export_function(m, "__py3__intToBytes", py3_int_to_bytes, int_to_bytes_sig) &&
           host::export_function(m, "__py2__intFromBytes", py2_int_from_bytes, int_from_bytes_sig) &&
           host::export_function(m, "__py3__intFromBytes", py3_int_from_bytes, int_from_bytes_sig);
}

}  // namespace

QORM_MODULE(numbers, "functions for numbers", exec_module)
