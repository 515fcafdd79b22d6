import ctypes
import functools
import gc
import sys
import textwrap

import pytest
import support

from qorm.common import compat

CONVERTER_SIG = b"PyObject *(PyObject *)"
TERNARY_SIG = b"PyObject *(PyObject *, PyObject *, PyObject *)"

ENTRY_POINTS = [
    "py2_bytes_to_str", "py3_bytes_to_str",
    "py2_bytes_to_unicode", "py3_bytes_to_unicode",
    "py2_str_to_bytes", "py3_str_to_bytes",
    "py2_str_to_unicode", "py3_str_to_unicode",
    "py2_unicode_to_bytes", "py3_unicode_to_bytes",
    "py2_unicode_to_str", "py3_unicode_to_str",
    "py2_to_bytes", "py3_to_bytes",
    "py2_to_str", "py3_to_str",
    "py2_to_unicode", "py3_to_unicode",
    "__py3__MethodType", "convert_struct",
]


class BytesSub(bytes):
    pass


class StrSub(str):
    pass


def arg_type_message(name, expected, obj):
    return "Argument '%s' has incorrect type (expected %s, got %s)" % (
        name, expected, type(obj).__name__)


def native(name):
    """Calls compat's native entry point `name` through its capsule."""
    ternary = name in ("__py3__MethodType", "convert_struct")
    nargs = 3 if ternary else 1
    return support.native(compat, name, TERNARY_SIG if ternary else CONVERTER_SIG, *[ctypes.py_object] * (nargs + 1))


# ---------------------------------------------------------------------------
# Module layout

def test_module_attributes_in_binding_order():
    names = [n for n in vars(compat) if not (n.startswith("__") and n.endswith("__"))
             or n == "__py3__MethodType"]
    assert names == ["collections", "sys", "types", "plainshim", "__py3__MethodType",
                     "functools", "to_bytes", "to_str", "to_unicode", "bytes_to_str",
                     "unicode_to_str", "range", "reduce", "zip", "MethodType"]
    assert compat.__doc__ == "Utility functions for Python 2/3 compatibility"
    from qorm.backends import plainshim
    assert compat.plainshim is plainshim
    assert compat.range is range and compat.zip is zip
    assert compat.reduce is functools.reduce
    assert compat.MethodType is compat.__py3__MethodType


def test_unsupported_major_version_fails_import():
    code = textwrap.dedent("""
        import collections, collections.abc, functools, sys, types
        import qorm.backends.plainshim
        real_info, real_version = sys.version_info, sys.version
        sys.version_info = types.SimpleNamespace(major=4)
        sys.version = "4.0.0 (imaginary)"
        try:
            import qorm.common.compat
        except SystemError as e:
            print(type(e).__name__, e)
        finally:
            sys.version_info, sys.version = real_info, real_version
        print('qorm.common.compat' in sys.modules)
    """)
    out = support.run_python(code, check=True).stdout
    assert out.splitlines() == ["SystemError Unsupported python version: 4.0.0 (imaginary)", "False"]


# ---------------------------------------------------------------------------
# Python-visible converters

def test_identity_for_own_type():
    s, b = "abc", b"abc"
    assert compat.to_str(s) is s
    assert compat.to_unicode(s) is s
    assert compat.unicode_to_str(s) is s
    assert compat.to_bytes(b) is b
    empty = b""
    assert compat.to_bytes(empty) is empty


@pytest.mark.parametrize("func, arg, expected", [
    ("to_str", b"a\xffb", "a\\xffb"),
    ("bytes_to_str", b"a\xffb", "a\\xffb"),
    ("to_unicode", "h\u00e9".encode("utf-8"), "h\u00e9"),
    ("to_str", b"", ""),
    ("bytes_to_str", b"", ""),
    ("to_unicode", b"", ""),
    ("to_str", None, "None"),
    ("to_unicode", None, "None"),
    ("unicode_to_str", None, "None"),
    ("to_bytes", None, b"None"),
    ("to_str", 5, "5"),
    ("to_bytes", 5, b"5"),
    ("to_bytes", "h\u00e9", b"h\xc3\xa9"),
    ("to_str", bytearray(b"ab"), "bytearray(b'ab')"),
    ("to_unicode", bytearray(b"ab"), "bytearray(b'ab')"),
    ("to_bytes", bytearray(b"ab"), b"bytearray(b'ab')"),
    ("to_str", BytesSub(b"ab"), "b'ab'"),
    ("to_unicode", BytesSub(b"ab"), "ab"),
    ("to_str", StrSub("ab"), "ab"),
    ("to_unicode", StrSub("ab"), "ab"),
    ("to_bytes", StrSub("ab"), b"ab"),
])
def test_conversion_results(func, arg, expected):
    result = getattr(compat, func)(arg)
    assert result == expected
    assert type(result) is type(expected)


def test_strict_conversions_raise():
    with pytest.raises(UnicodeDecodeError):
        compat.to_unicode(b"a\xffb")
    with pytest.raises(UnicodeEncodeError):
        compat.to_bytes("a\ud800b")
    with pytest.raises(TypeError, match=r"^Expected bytes, got BytesSub$"):
        compat.to_bytes(BytesSub(b"ab"))


@pytest.mark.parametrize("func, name, expected, arg", [
    ("bytes_to_str", "b", "bytes", "text"),
    ("bytes_to_str", "b", "bytes", bytearray(b"ab")),
    ("bytes_to_str", "b", "bytes", BytesSub(b"ab")),
    ("bytes_to_str", "b", "bytes", 5),
    ("unicode_to_str", "u", "str", b"ab"),
    ("unicode_to_str", "u", "str", StrSub("ab")),
])
def test_typed_converters_refuse_other_types(func, name, expected, arg):
    with pytest.raises(TypeError) as info:
        getattr(compat, func)(arg)
    assert str(info.value) == arg_type_message(name, expected, arg)


def test_bytes_to_str_none():
    with pytest.raises(AttributeError) as info:
        compat.bytes_to_str(None)
    assert str(info.value) == "'NoneType' object has no attribute 'decode'"


@pytest.mark.parametrize("func", ["to_bytes", "to_str", "to_unicode", "bytes_to_str", "unicode_to_str"])
@pytest.mark.parametrize("args, kwargs", [((), {}), (("a", "b"), {}), ((), {"x": 1}), (("a",), {"x": 1})])
def test_converters_take_exactly_one_positional(func, args, kwargs):
    with pytest.raises(TypeError):
        getattr(compat, func)(*args, **kwargs)


# ---------------------------------------------------------------------------
# MethodType

class Host:
    pass


def describe(self, suffix=""):
    return (self, suffix)


def test_method_type_binds_by_position_and_keyword():
    obj = Host()
    by_keyword = compat.MethodType(function=describe, instance=obj, cls=Host)
    by_position = compat.__py3__MethodType(describe, obj)
    for bound in (by_keyword, by_position):
        assert bound.__self__ is obj and bound.__func__ is describe
        assert bound("!") == (obj, "!")


def test_method_type_without_instance():
    with pytest.raises(TypeError):
        compat.MethodType(describe, None)


@pytest.mark.parametrize("args, kwargs", [
    ((describe,), {}),
    ((describe, 1, 2, 3), {}),
    ((describe, 1), {"function": describe}),
    ((describe, 1), {"other": 1}),
])
def test_method_type_argument_errors(args, kwargs):
    with pytest.raises(TypeError):
        compat.MethodType(*args, **kwargs)


def test_method_type_reads_types_at_call_time(monkeypatch):
    seen = []

    class FakeTypes:
        @staticmethod
        def MethodType(f, o):
            seen.append((f, o))
            return "bound"

    monkeypatch.setattr(compat, "types", FakeTypes)
    obj = Host()
    assert compat.MethodType(describe, obj) == "bound"
    assert native("__py3__MethodType")(describe, obj, None) == "bound"
    assert seen == [(describe, obj)] * 2


# ---------------------------------------------------------------------------
# Native entry points

def test_entry_points_in_publishing_order():
    assert list(compat.__qorm_capi__) == ENTRY_POINTS
    for name in ENTRY_POINTS:
        native(name)  # the capsule carries the expected signature


@pytest.mark.parametrize("name, arg, expected", [
    ("py3_bytes_to_str", b"a\xffb", "a\\xffb"),
    ("py3_bytes_to_str", "h\u00e9".encode("utf-8"), "h\u00e9"),
    ("py3_bytes_to_str", b"", ""),
    ("py3_bytes_to_str", BytesSub(b"ab"), "ab"),
    ("py3_bytes_to_unicode", b"ab", "ab"),
    ("py2_str_to_unicode", b"", ""),
    ("py3_str_to_bytes", "a\ud800b", b"a\\ud800b"),
    ("py3_str_to_unicode", None, "None"),
    ("py3_unicode_to_bytes", "h\u00e9", b"h\xc3\xa9"),
    ("py2_unicode_to_str", "ab", b"ab"),
    ("py3_unicode_to_str", 5, "5"),
    ("py2_to_bytes", "ab", b"ab"),
    ("py2_to_bytes", 3, b"\x00\x00\x00"),
    ("py2_to_str", bytearray(b"ab"), b"ab"),
    ("py2_to_unicode", b"ab", "ab"),
    ("py2_to_unicode", 5, "5"),
    ("py3_to_str", b"a\xffb", "a\\xffb"),
    ("py3_to_unicode", BytesSub(b"ab"), "ab"),
    ("py3_to_bytes", 5, b"5"),
])
def test_native_converter_results(name, arg, expected):
    result = native(name)(arg)
    assert result == expected
    assert type(result) is type(expected)


def test_native_identity_converters():
    obj = object()
    for name in ("py2_bytes_to_str", "py2_str_to_bytes"):
        assert native(name)(obj) is obj
    s = "ab"
    assert native("py3_str_to_unicode")(s) is s
    assert native("py2_to_unicode")(s) is s


@pytest.mark.parametrize("name, exc, message", [
    ("py3_bytes_to_str", AttributeError, "'NoneType' object has no attribute 'decode'"),
    ("py2_bytes_to_unicode", AttributeError, "'NoneType' object has no attribute 'decode'"),
    ("py2_str_to_unicode", AttributeError, "'NoneType' object has no attribute 'decode'"),
    ("py3_str_to_bytes", AttributeError, "'NoneType' object has no attribute 'encode'"),
    ("py3_unicode_to_bytes", AttributeError, "'NoneType' object has no attribute 'encode'"),
    ("py2_unicode_to_str", AttributeError, "'NoneType' object has no attribute 'encode'"),
])
def test_native_typed_converters_with_none(name, exc, message):
    with pytest.raises(exc) as info:
        native(name)(None)
    assert str(info.value) == message


@pytest.mark.parametrize("name, arg, expected", [
    ("py3_bytes_to_str", "text", "bytes"),
    ("py3_bytes_to_str", bytearray(b"ab"), "bytes"),
    ("py2_bytes_to_unicode", "text", "bytes"),
    ("py3_bytes_to_unicode", 5, "bytes"),
    ("py2_str_to_unicode", "text", "bytes"),
    ("py3_str_to_bytes", b"ab", "str"),
    ("py3_str_to_unicode", b"ab", "str"),
    ("py2_unicode_to_bytes", b"ab", "str"),
    ("py3_unicode_to_bytes", 5, "str"),
    ("py2_unicode_to_str", [], "str"),
])
def test_native_typed_converters_refuse_wrong_type(name, arg, expected):
    with pytest.raises(TypeError) as info:
        native(name)(arg)
    assert str(info.value) == "Expected %s, got %s" % (expected, type(arg).__name__)


def test_native_strict_conversions_raise():
    with pytest.raises(UnicodeDecodeError):
        native("py3_bytes_to_unicode")(b"\xff")
    with pytest.raises(UnicodeEncodeError):
        native("py2_unicode_to_bytes")("\ud800")


def test_py2_to_bytes_checks_encode_result():
    class OddText(str):
        def encode(self, encoding):
            return bytearray(b"x")

    class NoneText(str):
        def encode(self, encoding):
            return None

    with pytest.raises(TypeError, match=r"^Expected bytes, got bytearray$"):
        native("py2_to_bytes")(OddText("ab"))
    assert native("py2_to_bytes")(NoneText("ab")) is None


# ---------------------------------------------------------------------------
# convert_struct

def swap(pair):
    return pair[1], pair[0]


def double(x):
    return x * 2


def leaf(x):
    return ("leaf", x)


class CountingDict(dict):
    pass


@pytest.mark.parametrize("data, f_struct, expected", [
    ({"a": 1}, swap, {1: "a"}),
    (CountingDict(a=1), swap, CountingDict({1: "a"})),
    ([1, 2], double, [2, 4]),
    ((1, 2), double, (2, 4)),
    ({1, 2}, double, {2, 4}),
    ([[1], [2]], double, [[1, 1], [2, 2]]),
    (3, double, ("leaf", 3)),
    (None, double, ("leaf", None)),
    ("ab", double, ("leaf", "ab")),
    (b"ab", double, ("leaf", b"ab")),
])
def test_convert_struct(data, f_struct, expected):
    result = native("convert_struct")(data, f_struct, leaf)
    assert result == expected
    assert type(result) is type(expected)


def test_convert_struct_errors_propagate():
    convert = native("convert_struct")

    def boom(x):
        raise KeyError(x)

    with pytest.raises(KeyError):
        convert([1], boom, leaf)
    with pytest.raises(KeyError):
        convert(1, boom, boom)
    with pytest.raises(TypeError):
        convert((i for i in range(2)), double, leaf)



class Swapped(dict):
    pass


class SwappedList(list):
    pass


@pytest.mark.parametrize("base, swapped, method, data, f_struct, expected", [
    (dict, Swapped, "items", {"a": 1}, swap, {1: "a"}),
    (list, SwappedList, "__iter__", [1, 2], double, [2, 4]),
])
def test_convert_struct_builds_the_type_it_found(base, swapped, method, data, f_struct, expected):
    # A class that only its instance keeps alive; the instance drops it (and
    # the collector frees it) while items() or iter() runs.
    def run(self):
        self.__class__ = swapped
        gc.collect()
        return getattr(base, method)(self)

    result = native("convert_struct")(type("Temporary", (base,), {method: run})(data), f_struct, leaf)
    assert type(result).__name__ == "Temporary" and base(result) == expected


def test_recursion_through_the_objects_own_code_is_bounded():
    done = support.run_deep("""
        from qorm.common import compat
        class A:
            def __str__(self): return compat.to_str(self)
        def run():
            compat.to_str(A())
        """)
    assert done.stdout == "RecursionError\n"
