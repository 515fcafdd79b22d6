// qorm.common.compat: text and byte-string conversions in UTF-8, and the
// names whose meaning depends on the interpreter generation.
//
// The converters are the hot path of the package: every line the progress
// reader returns and every corpus line goes through one of them.  Exact str
// and bytes are recognised by their type alone, bytes are decoded straight
// from their buffer, and text is encoded straight to UTF-8.
#include "qorm/common/compat.hpp"

using host::Ref;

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

// bytes(o), exactly as the host's constructor does it.
PyObject* host_bytes(PyObject* o) {
    return host::call(reinterpret_cast<PyObject*>(&PyBytes_Type), Ref::borrow(o)).release();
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
    if (u == Py_None) return PyObject_Str(u);
    if (!is_text_arg(u)) return nullptr;
    return same(u);
}

PyObject* py2_unicode_to_bytes(PyObject* u) { return encode_text_or_none(u, encode_strict); }
PyObject* py3_unicode_to_bytes(PyObject* u) { return encode_text_or_none(u, encode_strict); }
PyObject* py2_unicode_to_str(PyObject* u) { return encode_text_or_none(u, encode_strict); }

PyObject* py3_unicode_to_str(PyObject* o) { return present(o) ? PyObject_Str(o) : nullptr; }

PyObject* py2_to_bytes(PyObject* o) {
    if (!present(o)) return nullptr;
    if (PyUnicode_Check(o)) {
        // The text's own encode method: a subclass may override it.
        Ref encoding = host::str("utf-8");
        Ref result = encoding ? host::call_method(o, QSTR("encode"), encoding) : Ref();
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
    Ref text = Ref::steal(PyObject_Str(o));
    if (!text) return nullptr;
    return encode_strict(text.get());
}

PyObject* py2_to_str(PyObject* o) { return present(o) ? host_bytes(o) : nullptr; }

PyObject* py3_to_str(PyObject* o) {
    if (!present(o)) return nullptr;
    PyTypeObject* type = Py_TYPE(o);
    if (type == &PyUnicode_Type) return same(o);
    if (type == &PyBytes_Type) return decode(o, "backslashreplace");
    return PyObject_Str(o);
}

PyObject* py2_to_unicode(PyObject* o) {
    if (!present(o)) return nullptr;
    PyTypeObject* type = Py_TYPE(o);
    if (type == &PyUnicode_Type) return same(o);
    if (type == &PyBytes_Type) return decode(o, "strict");
    return PyObject_Str(o);
}

PyObject* py3_to_unicode(PyObject* o) {
    if (!present(o)) return nullptr;
    PyTypeObject* type = Py_TYPE(o);
    if (type == &PyUnicode_Type) return same(o);
    // str(o, 'utf-8') for bytes and its subclasses: strict decoding.
    if (PyBytes_Check(o)) return decode(o, "strict");
    return PyObject_Str(o);
}

// ---------------------------------------------------------------------------
// The other two entry points.

// types.MethodType(function, instance), with `types` read from this module
// at the time of the call.  `cls` is accepted for the older signature and
// never used.
PyObject* method_type(PyObject* function, PyObject* instance, PyObject* /*cls*/) {
    if (!present(function) || !present(instance)) return nullptr;
    Ref types = host::global(QSTR("types"));
    if (!types) return nullptr;
    Ref make = host::getattr(types.get(), QSTR("MethodType"));
    if (!make) return nullptr;
    return host::call(make.get(), Ref::borrow(function), Ref::borrow(instance)).release();
}

// collections.abc.<name>, through this module's `collections` attribute.
Ref abstract_type(PyObject* name) {
    Ref collections = host::global(QSTR("collections"));
    if (!collections) return {};
    Ref abc = host::getattr(collections.get(), QSTR("abc"));
    if (!abc) return {};
    return host::getattr(abc.get(), name);
}

// Rebuilds a mapping or other iterable as its own type from f_struct
// applied to each item; anything else is a leaf given to f_elem.  Nested
// structures are not descended into: f_struct decides that.
PyObject* convert_struct(PyObject* data, PyObject* f_struct, PyObject* f_elem) {
    if (!present(data) || !present(f_struct) || !present(f_elem)) return nullptr;
    // Text and byte strings are iterable, but rebuilding them from mapped
    // characters or byte values means nothing: they are leaves.
    if (PyUnicode_Check(data) || PyBytes_Check(data)) return host::call(f_elem, Ref::borrow(data)).release();

    PyObject* map_type = reinterpret_cast<PyObject*>(&PyMap_Type);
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
        if (!items) return nullptr;
        Ref mapped = host::call(map_type, Ref::borrow(f_struct), items);
        if (!mapped) return nullptr;
        return host::call(data_type.get(), mapped).release();
    }

    Ref iterable = abstract_type(QSTR("Iterable"));
    if (!iterable) return nullptr;
    int is_iterable = PyObject_IsInstance(data, iterable.get());
    if (is_iterable < 0) return nullptr;
    if (is_iterable) {
        Ref data_type = type_of(data);
        Ref mapped = host::call(map_type, Ref::borrow(f_struct), Ref::borrow(data));
        if (!mapped) return nullptr;
        return host::call(data_type.get(), mapped).release();
    }
    return host::call(f_elem, Ref::borrow(data)).release();
}

// ---------------------------------------------------------------------------
// Python-visible functions.

// __py3__MethodType(function, instance, cls=None)
PyObject* py_method_type(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr host::Sig sig{"__py3__MethodType", 2, {"function", "instance", "cls"}};
    PyObject* a[3];
    if (!host::parse(sig, args, nargs, kwnames, a)) return nullptr;
    return method_type(a[0], a[1], a[2] ? a[2] : Py_None);
}

template <qorm::compat::Converter* F>
PyObject* visible(PyObject*, PyObject* o) {
    return F(o);
}

// bytes_to_str(b) and unicode_to_str(u) take exactly their type or None.
template <qorm::compat::Converter* F>
PyObject* visible_bytes(PyObject*, PyObject* b) {
    if (!host::arg_exact(b, &PyBytes_Type, "b")) return nullptr;
    return F(b);
}
template <qorm::compat::Converter* F>
PyObject* visible_text(PyObject*, PyObject* u) {
    if (!host::arg_exact(u, &PyUnicode_Type, "u")) return nullptr;
    return F(u);
}

const char to_bytes_doc[] = "to_bytes(o)\nUTF-8 bytes of `o`: text is encoded, bytes are returned as they are.";
const char to_str_doc[] = "to_str(o)\nText of `o`: bytes are decoded from UTF-8 with backslash escapes.";
const char to_unicode_doc[] = "to_unicode(o)\nText of `o`: bytes are decoded strictly from UTF-8.";
const char bytes_to_str_doc[] = "bytes_to_str(b)\nText of the bytes `b`, decoded from UTF-8 with backslash escapes.";
const char unicode_to_str_doc[] = "unicode_to_str(u)\nThe text `u` as the native string type.";

PyMethodDef method_type_def = host::def_fastkw("__py3__MethodType", py_method_type);

// The public converters, one set per interpreter generation.
PyMethodDef py3_defs[] = {
    host::def_o("to_bytes", visible<py3_to_bytes>, to_bytes_doc),
    host::def_o("to_str", visible<py3_to_str>, to_str_doc),
    host::def_o("to_unicode", visible<py3_to_unicode>, to_unicode_doc),
    host::def_o("bytes_to_str", visible_bytes<py3_bytes_to_str>, bytes_to_str_doc),
    host::def_o("unicode_to_str", visible_text<py3_unicode_to_str>, unicode_to_str_doc),
};
PyMethodDef py2_defs[] = {
    host::def_o("to_bytes", visible<py2_to_bytes>, to_bytes_doc),
    host::def_o("to_str", visible<py2_to_str>, to_str_doc),
    host::def_o("to_unicode", visible<py2_to_unicode>, to_unicode_doc),
    host::def_o("bytes_to_str", visible_bytes<py2_bytes_to_str>, bytes_to_str_doc),
    host::def_o("unicode_to_str", visible_text<py2_unicode_to_str>, unicode_to_str_doc),
};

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

bool bind_module(PyObject* m, const char* name) { return host::bind(m, name, host::import(name)); }

bool bind_from(PyObject* m, const char* name, PyObject* source, const char* attr) {
    return host::bind(m, name, host::getattr(source, attr));
}

bool bind_converters(PyObject* m, PyMethodDef* defs) {
    for (int i = 0; i < 5; ++i) {
        if (!host::add_function(m, &defs[i])) return false;
    }
    return true;
}

int exec_module(PyObject* m) {
    // The native entry points exist whatever the interpreter generation.
    if (!export_entry_points(m)) return -1;

    if (!bind_module(m, "collections") || !bind_module(m, "sys") || !bind_module(m, "types")) return -1;
    // collections.abc is a submodule: make sure the package carries it.
    if (!host::import("collections.abc")) return -1;
    if (!host::bind(m, "plainshim", host::import_from("qorm.backends", "plainshim"))) return -1;
    if (!host::add_function(m, &method_type_def)) return -1;

    Ref sys = host::getattr(m, QSTR("sys"));
    Ref version_info = sys ? host::getattr(sys.get(), QSTR("version_info")) : Ref();
    Ref major = version_info ? host::getattr(version_info.get(), QSTR("major")) : Ref();
    if (!major) return -1;
    Ref three = host::integer(3);
    Ref two = host::integer(2);
    if (!three || !two) return -1;
    int is3 = PyObject_RichCompareBool(major.get(), three.get(), Py_EQ);
    if (is3 < 0) return -1;
    int is2 = is3 ? 0 : PyObject_RichCompareBool(major.get(), two.get(), Py_EQ);
    if (is2 < 0) return -1;

    if (is3) {
        if (!bind_module(m, "functools") || !bind_converters(m, py3_defs)) return -1;
        Ref functools = host::getattr(m, QSTR("functools"));
        if (!functools) return -1;
        PyObject* builtins = host::detail::builtins;
        if (!bind_from(m, "range", builtins, "range") || !bind_from(m, "reduce", functools.get(), "reduce") ||
            !bind_from(m, "zip", builtins, "zip"))
            return -1;
        return host::bind(m, "MethodType", host::getattr(m, QSTR("__py3__MethodType"))) ? 0 : -1;
    }
    if (is2) {
        if (!bind_module(m, "itertools") || !bind_converters(m, py2_defs)) return -1;
        Ref itertools = host::getattr(m, QSTR("itertools"));
        Ref types = host::getattr(m, QSTR("types"));
        if (!itertools || !types) return -1;
        PyObject* builtins = host::detail::builtins;
        if (!bind_from(m, "range", builtins, "xrange") || !bind_from(m, "reduce", builtins, "reduce") ||
            !bind_from(m, "zip", itertools.get(), "izip") || !bind_from(m, "MethodType", types.get(), "MethodType"))
            return -1;
        return 0;
    }
    Ref version = sys ? host::getattr(sys.get(), QSTR("version")) : Ref();
    if (!version) return -1;
    PyErr_Format(PyExc_SystemError, "Unsupported python version: %S", version.get());
    return -1;
}

}  // namespace

QORM_MODULE(compat, "Utility functions for Python 2/3 compatibility", exec_module)
