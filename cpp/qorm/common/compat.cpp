// qorm.common.compat: text and byte-string conversions in UTF-8, and the
// names whose meaning depends on the interpreter generation.
//
// The converters are the hot path of the package: every line the progress
// reader returns and every corpus line goes through one of them.  Exact str
// and bytes are recognised by their type alone, bytes are decoded straight
// from their buffer, and text is encoded straight to UTF-8.
#include "qorm/common/compat.hpp"

using host::Ref;
using qorm::compat::Converter;

namespace {

// ---------------------------------------------------------------------------
// Building blocks.

// AttributeError for None handed to a typed decoder or encoder, as the host
// reports `None.decode` / `None.encode`.
PyObject* none_has_no(const char* method) {
    PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", method);
    return nullptr;
}

// A converter typed for bytes or str may be called natively with anything:
// refuse what cannot be read as that type instead of reading it blindly.
bool is_bytes_arg(PyObject* o) {
    if (PyBytes_Check(o)) return true;
    host::raise_expected("bytes", o);
    return false;
}
bool is_text_arg(PyObject* o) {
    if (PyUnicode_Check(o)) return true;
    host::raise_expected("str", o);
    return false;
}

// Native callers may pass null by mistake; never dereference it.
bool present(PyObject* o) {
    if (o) return true;
    PyErr_BadInternalCall();
    return false;
}

PyObject* empty_text() { return PyUnicode_New(0, 0); }

// UTF-8 decoding of a bytes object (or subclass) from its buffer.
PyObject* decode(PyObject* b, const char* errors) {
    Py_ssize_t n = PyBytes_GET_SIZE(b);
    if (n == 0) return empty_text();
    return PyUnicode_DecodeUTF8(PyBytes_AS_STRING(b), n, errors);
}

// UTF-8 encoding of a str object (or subclass).
PyObject* encode_strict(PyObject* u) { return PyUnicode_AsUTF8String(u); }
PyObject* encode_escaped(PyObject* u) { return PyUnicode_AsEncodedString(u, "utf-8", "backslashreplace"); }

PyObject* same(PyObject* o) { return Ref::borrow(o).release(); }

// str(o)
PyObject* host_str(PyObject* o) {
    host::CallLevel guard;
    return guard ? PyObject_Str(o) : nullptr;
}

// bytes(o), exactly as the host's constructor does it.
PyObject* host_bytes(PyObject* o) {
    host::CallLevel guard;
    return guard ? host::call(host::type_object(&PyBytes_Type), o).release() : nullptr;
}

// Decoders over bytes-or-None.
PyObject* decode_bytes_or_none(PyObject* b, const char* errors) {
    if (!present(b)) return nullptr;
    if (b == Py_None) return none_has_no("decode");
    if (!is_bytes_arg(b)) return nullptr;
    return decode(b, errors);
}

// Encoders over str-or-None.
PyObject* encode_text_or_none(PyObject* u, PyObject* (*encoder)(PyObject*)) {
    if (!present(u)) return nullptr;
    if (u == Py_None) return none_has_no("encode");
    if (!is_text_arg(u)) return nullptr;
    return encoder(u);
}

// ---------------------------------------------------------------------------
// The converters, one object reference in, a new reference out.

PyObject* py2_bytes_to_str(PyObject* o) { return present(o) ? same(o) : nullptr; }

PyObject* py3_bytes_to_str(PyObject* b) {
    // The line decoder of the progress reader: exact bytes first.
    if (b && Py_TYPE(b) == &PyBytes_Type) return decode(b, "backslashreplace");
    return decode_bytes_or_none(b, "backslashreplace");
}

PyObject* py2_bytes_to_unicode(PyObject* b) { return decode_bytes_or_none(b, "strict"); }
PyObject* py3_bytes_to_unicode(PyObject* b) { return decode_bytes_or_none(b, "strict"); }

PyObject* py2_str_to_bytes(PyObject* o) { return present(o) ? same(o) : nullptr; }
PyObject* py3_str_to_bytes(PyObject* u) { return encode_text_or_none(u, encode_escaped); }

PyObject* py2_str_to_unicode(PyObject* b) { return decode_bytes_or_none(b, "strict"); }

PyObject* py3_str_to_unicode(PyObject* u) {
    if (!present(u)) return nullptr;
    if (u == Py_None) return PyObject_Str(u);  // no code of the caller's runs
    if (!is_text_arg(u)) return nullptr;
    return same(u);
}

PyObject* py2_unicode_to_bytes(PyObject* u) { return encode_text_or_none(u, encode_strict); }
PyObject* py3_unicode_to_bytes(PyObject* u) { return encode_text_or_none(u, encode_strict); }
PyObject* py2_unicode_to_str(PyObject* u) { return encode_text_or_none(u, encode_strict); }

PyObject* py3_unicode_to_str(PyObject* o) { return present(o) ? host_str(o) : nullptr; }

PyObject* py2_to_bytes(PyObject* o) {
    if (!present(o)) return nullptr;
    if (PyUnicode_Check(o)) {
        // The text's own encode method: a subclass may override it.
        host::CallLevel guard;
        if (!guard) return nullptr;
        Ref result = host::call_method(o, QSTR("encode"), QSTR("utf-8"));
        if (!result) return nullptr;
        if (Py_TYPE(result.get()) != &PyBytes_Type && result.get() != Py_None) {
            host::raise_expected("bytes", result.get());
            return nullptr;
        }
        return result.release();
    }
    return host_bytes(o);
}

PyObject* py3_to_bytes(PyObject* o) {
    if (!present(o)) return nullptr;
    if (PyUnicode_Check(o)) return encode_strict(o);
    if (PyBytes_Check(o)) {
        if (Py_TYPE(o) == &PyBytes_Type) return same(o);
        host::raise_expected("bytes", o);
        return nullptr;
    }
    Ref text = Ref::steal(host_str(o));
    if (!text) return nullptr;
    return encode_strict(text.get());
}

PyObject* py2_to_str(PyObject* o) { return present(o) ? host_bytes(o) : nullptr; }

PyObject* py3_to_str(PyObject* o) {
    if (!present(o)) return nullptr;
    PyTypeObject* type = Py_TYPE(o);
    if (type == &PyUnicode_Type) return same(o);
    if (type == &PyBytes_Type) return decode(o, "backslashreplace");
    return host_str(o);
}

PyObject* py2_to_unicode(PyObject* o) {
    if (!present(o)) return nullptr;
    PyTypeObject* type = Py_TYPE(o);
    if (type == &PyUnicode_Type) return same(o);
    if (type == &PyBytes_Type) return decode(o, "strict");
    return host_str(o);
}

PyObject* py3_to_unicode(PyObject* o) {
    if (!present(o)) return nullptr;
    PyTypeObject* type = Py_TYPE(o);
    if (type == &PyUnicode_Type) return same(o);
    // str(o, 'utf-8') for bytes and its subclasses: strict decoding.
    if (PyBytes_Check(o)) return decode(o, "strict");
    return host_str(o);
}

// ---------------------------------------------------------------------------
// The other two entry points.

// types.MethodType(function, instance), with `types` read from this module
// at the time of the call.  `cls` is accepted for the older signature and
// never used.
PyObject* method_type(PyObject* function, PyObject* instance, PyObject* /*cls*/) {
    if (!present(function) || !present(instance)) return nullptr;
    host::CallLevel guard;
    if (!guard) return nullptr;
    return host::call(host::global(QSTR("types"), QSTR("MethodType")), function, instance).release();
}

// collections.abc.<name>, through this module's `collections` attribute.
Ref abstract_type(PyObject* name) { return host::global(QSTR("collections"), QSTR("abc"), name); }

// Rebuilds a mapping or other iterable as its own type from f_struct
// applied to each item; anything else is a leaf given to f_elem.  Nested
// structures are not descended into here: f_struct decides that, and when
// it comes back here for each level, the nesting is bounded.
PyObject* convert_struct(PyObject* data, PyObject* f_struct, PyObject* f_elem) {
    if (!present(data) || !present(f_struct) || !present(f_elem)) return nullptr;
    host::RecursionGuard guard(" while converting a structure");
    if (!guard) return nullptr;
    // Text and byte strings are iterable, but rebuilding them from mapped
    // characters or byte values means nothing: they are leaves.
    if (PyUnicode_Check(data) || PyBytes_Check(data)) return host::call(f_elem, data).release();

    PyObject* map_type = host::type_object(&PyMap_Type);
    // type(data) is taken before items() or iter() run: they may reassign
    // the object's class, so the type is held for the constructor call.
    auto type_of = [](PyObject* o) { return Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(o))); };

    Ref mapping = abstract_type(QSTR("Mapping"));
    if (!mapping) return nullptr;
    int is_mapping = PyObject_IsInstance(data, mapping.get());
    if (is_mapping < 0) return nullptr;
    if (is_mapping) {
        Ref data_type = type_of(data);
        Ref items = host::call_method(data, QSTR("items"));
        return host::call(data_type, host::call(map_type, f_struct, items)).release();
    }

    Ref iterable = abstract_type(QSTR("Iterable"));
    if (!iterable) return nullptr;
    int is_iterable = PyObject_IsInstance(data, iterable.get());
    if (is_iterable < 0) return nullptr;
    if (is_iterable) {
        Ref data_type = type_of(data);
        return host::call(data_type, host::call(map_type, f_struct, data)).release();
    }
    return host::call(f_elem, data).release();
}

// ---------------------------------------------------------------------------
// Python-visible functions.

PyObject* py_method_type(PyObject*, const host::Args<"__py3__MethodType(function, instance, cls=None)">& a) {
    return method_type(a[0], a[1], a.or_(2, Py_None));
}

// The five public converters of one interpreter generation.
template <Converter* ToBytes, Converter* ToStr, Converter* ToUnicode, Converter* BytesToStr, Converter* UnicodeToStr>
struct Visible {
    static PyObject* to_bytes(PyObject*, const host::Args<"to_bytes(o, /)">& a) { return ToBytes(a[0]); }
    static PyObject* to_str(PyObject*, const host::Args<"to_str(o, /)">& a) { return ToStr(a[0]); }
    static PyObject* to_unicode(PyObject*, const host::Args<"to_unicode(o, /)">& a) { return ToUnicode(a[0]); }
    // bytes_to_str(b) and unicode_to_str(u) take exactly their type or None.
    static PyObject* bytes_to_str(PyObject*, const host::Args<"bytes_to_str(b, /)">& a) {
        return host::arg_exact(a[0], &PyBytes_Type, "b") ? BytesToStr(a[0]) : nullptr;
    }
    static PyObject* unicode_to_str(PyObject*, const host::Args<"unicode_to_str(u, /)">& a) {
        return host::arg_exact(a[0], &PyUnicode_Type, "u") ? UnicodeToStr(a[0]) : nullptr;
    }

    static bool bind(PyObject* m) {
        return host::add_function(m, host::def<to_bytes, "UTF-8 bytes of `o`: text is encoded, bytes are returned as they are.">()) &&
               host::add_function(m, host::def<to_str, "Text of `o`: bytes are decoded from UTF-8 with backslash escapes.">()) &&
               host::add_function(m, host::def<to_unicode, "Text of `o`: bytes are decoded strictly from UTF-8.">()) &&
               host::add_function(m, host::def<bytes_to_str, "Text of the bytes `b`, decoded from UTF-8 with backslash escapes.">()) &&
               host::add_function(m, host::def<unicode_to_str, "The text `u` as the native string type.">());
    }
};
using Py3 = Visible<py3_to_bytes, py3_to_str, py3_to_unicode, py3_bytes_to_str, py3_unicode_to_str>;
using Py2 = Visible<py2_to_bytes, py2_to_str, py2_to_unicode, py2_bytes_to_str, py2_unicode_to_str>;

// ---------------------------------------------------------------------------
// Import.

bool export_entry_points(PyObject* m) {
    using qorm::compat::converter_signature;
    using qorm::compat::ternary_signature;
    struct Entry {
        const char* name;
        qorm::compat::Converter* fn;
    };
    static const Entry converters[] = {
        {"py2_bytes_to_str", py2_bytes_to_str},         {"py3_bytes_to_str", py3_bytes_to_str},
        {"py2_bytes_to_unicode", py2_bytes_to_unicode}, {"py3_bytes_to_unicode", py3_bytes_to_unicode},
        {"py2_str_to_bytes", py2_str_to_bytes},         {"py3_str_to_bytes", py3_str_to_bytes},
        {"py2_str_to_unicode", py2_str_to_unicode},     {"py3_str_to_unicode", py3_str_to_unicode},
        {"py2_unicode_to_bytes", py2_unicode_to_bytes}, {"py3_unicode_to_bytes", py3_unicode_to_bytes},
        {"py2_unicode_to_str", py2_unicode_to_str},     {"py3_unicode_to_str", py3_unicode_to_str},
        {"py2_to_bytes", py2_to_bytes},                 {"py3_to_bytes", py3_to_bytes},
        {"py2_to_str", py2_to_str},                     {"py3_to_str", py3_to_str},
        {"py2_to_unicode", py2_to_unicode},             {"py3_to_unicode", py3_to_unicode},
    };
    for (const Entry& e : converters) {
        if (!host::export_function(m, e.name, e.fn, converter_signature)) return false;
    }
    return host::export_function(m, "__py3__MethodType", method_type, ternary_signature) &&
           host::export_function(m, "convert_struct", convert_struct, ternary_signature);
}

bool bind_from(PyObject* m, const char* name, const Ref& source, PyObject* attr) {
    return host::bind(m, name, host::getattr(source, attr));
}

bool exec_module(PyObject* m) {
    // The native entry points exist whatever the interpreter generation.
    if (!export_entry_points(m)) return false;

    if (!host::bind_import(m, "collections", "collections") || !host::bind_import(m, "sys", "sys") ||
        !host::bind_import(m, "types", "types"))
        return false;
    // collections.abc is a submodule: make sure the package carries it.
    if (!host::import("collections.abc")) return false;
    if (!host::bind_from(m, "plainshim", "qorm.backends", "plainshim")) return false;
    if (!host::add_function<py_method_type>(m)) return false;

    Ref builtins = Ref::borrow(host::builtins());
    Ref sys = host::getattr(m, QSTR("sys"));
    switch (sys ? host::python_generation(sys.get()) : 0) {
        case 3:
            return host::bind_import(m, "functools", "functools") && Py3::bind(m) &&
                   bind_from(m, "range", builtins, QSTR("range")) &&
                   bind_from(m, "reduce", host::getattr(m, QSTR("functools")), QSTR("reduce")) &&
                   bind_from(m, "zip", builtins, QSTR("zip")) &&
                   host::bind(m, "MethodType", host::getattr(m, QSTR("__py3__MethodType")));
        case 2:
            return host::bind_import(m, "itertools", "itertools") && Py2::bind(m) &&
                   bind_from(m, "range", builtins, QSTR("xrange")) && bind_from(m, "reduce", builtins, QSTR("reduce")) &&
                   bind_from(m, "zip", host::getattr(m, QSTR("itertools")), QSTR("izip")) &&
                   bind_from(m, "MethodType", host::getattr(m, QSTR("types")), QSTR("MethodType"));
        default:
            return false;
    }
}

}  // namespace

QORM_MODULE(compat, "Utility functions for Python 2/3 compatibility", exec_module)
