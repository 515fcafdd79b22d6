import ctypes
import math
import struct
import sys
from decimal import Decimal
from fractions import Fraction

import pytest
import support

from qorm.backends import plainshim
from qorm.common import numbers
from qorm.common.numbers import intFromBytes, intToBytes, toNumber

NAN = float("nan")
INF = float("inf")


class FloatLike:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class FloatSub(float):
    pass


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


def test_module_surface():
    import qorm.common.logging

    assert numbers.__doc__ == "functions for numbers"
    names = [n for n in vars(numbers) if not n.startswith("__") or n.startswith(("__py2__", "__py3__"))]
    assert names == [
        "math", "sys", "plainshim", "logging", "logger", "toNumber",
        "__py2__intToBytes", "__py3__intToBytes", "__py2__intFromBytes", "__py3__intFromBytes",
        "intFromBytes", "intToBytes",
    ]
    assert numbers.math is math and numbers.sys is sys and numbers.plainshim is plainshim
    assert numbers.logging is qorm.common.logging
    assert numbers.logger.name == "qorm.common.numbers"
    assert intToBytes is numbers.__py3__intToBytes and intFromBytes is numbers.__py3__intFromBytes
    assert intToBytes.__name__ == "__py3__intToBytes" and intFromBytes.__name__ == "__py3__intFromBytes"


# ---------------------------------------------------------------------------
# toNumber

@pytest.mark.parametrize("args, expected", [
    ((3,), 3),
    (("3.0",), 3),
    ((b"7",), 7),
    ((True,), 1),
    ((-0.0,), 0),
    ((2.5,), 2.5),
    ((2.5, 0.5), 2),  # ties to even, inclusive bound
    ((3.5, 0.5), 4),
    ((-2.5, 0.5), -2),
    ((2.1, 0.1), 2),  # 0.10000000000000009 <= single-precision 0.1
    ((0.4499999999, 0.45), 0.4499999999),  # the margin narrows to 0.44999998807907104
    ((2.4, 1), 2),
    ((1e20,), 10 ** 20),
    ((2 ** 53 + 1,), 2 ** 53),
    ((3, -1), 3.0),
    ((3, NAN), 3.0),
    ((3, -0.0), 3),
    ((2.3, 1e39), 2),  # beyond the single-precision range: an infinity
    ((2.3, -1e39), 2.3),
    ((2.3, INF), 2),
    ((-7.25, 3.4028235677973366e38), -7),
    ((" 4.0\n",), 4),
    (("1_000.5", 0.5), 1000),
    (("\u0661\u0662",), 12),  # non-ASCII digits
    (("+.5e1",), 5),
    (("-0",), 0),
    ((b" 5\t",), 5),
    ((bytearray(b"6.5"),), 6.5),
    ((StrSub("8"),), 8),
    ((Decimal("2.0"),), 2),
    ((Fraction(5, 2),), 2.5),
    ((FloatLike(3.0),), 3),
    ((FloatLike(FloatSub(1.25)),), 1.25),
    ((FloatSub(9.0),), 9),
])
def test_to_number(args, expected):
    result = toNumber(*args)
    assert type(result) is type(expected)
    assert result == expected


def test_to_number_keywords_and_new_float():
    assert toNumber(num_any=2.5, margin=0.5) == 2
    value = 1.75
    result = toNumber(value)
    assert result == value and result is not value
    assert type(toNumber(FloatSub(1.75))) is float


@pytest.mark.parametrize("args, exc, message", [
    ((NAN,), ValueError, "cannot convert float NaN to integer"),
    ((NAN, INF), ValueError, "cannot convert float NaN to integer"),
    ((INF, 1.0), OverflowError, "cannot convert float infinity to integer"),
    ((-INF,), OverflowError, "cannot convert float infinity to integer"),
    (("nan",), ValueError, "cannot convert float NaN to integer"),
    (("inf",), OverflowError, "cannot convert float infinity to integer"),
    (("1e400",), OverflowError, "cannot convert float infinity to integer"),
    ((10 ** 400,), OverflowError, "int too large to convert to float"),
    ((FloatLike(3),), TypeError, "__float__ returned non-float (type int)"),
    ((None,), TypeError, None),
    ((object(),), TypeError, None),
    ((1, None), TypeError, None),
    ((1, "0.5"), TypeError, None),
    ((), TypeError, "toNumber() takes at least 1 positional argument (0 given)"),
    ((1, 2, 3), TypeError, "toNumber() takes at most 2 positional arguments (3 given)"),
])
def test_to_number_errors(args, exc, message):
    with pytest.raises(exc) as info:
        toNumber(*args)
    if message is not None:
        assert str(info.value) == message


def host_notices(monkeypatch):
    """Lets the host print its ignored-exception notices (the test runner
    collects them through sys.unraisablehook where the host has one), and
    puts back the last exception that the reports record."""
    if hasattr(sys, "unraisablehook"):
        monkeypatch.setattr(sys, "unraisablehook", sys.__unraisablehook__)
    for attr in ("last_type", "last_value", "last_traceback"):
        monkeypatch.setattr(sys, attr, None, raising=False)


def _outcome(fn, *args):
    try:
        value = fn(*args)
    except Exception as e:  # noqa: BLE001 - compared as data
        return type(e), str(e)
    return type(value), repr(value)


def _reference(x, margin=0.0):
    m = struct.unpack("f", struct.pack("f", margin))[0]
    f = float(x)
    i = round(f)
    return i if abs(f - i) <= m else f


TEXTS = [
    "1", "-1", "+1", "1.5", "2.5", "-3.5", "-0.5", "0.5", "4503599627370495.5", "1.7976931348623157e308", "1e5", "1E-5", ".5", "5.", "0.49999999999999994",
    "9007199254740993", "4.9e-324", "1e309", "-1e309", "1e-400", "123456789012345678901234567890",
    "", " ", "+", "-", ".", "e", "e1", "1e", "1e+", "+-1", "--1", "1..2", "1.2.3", "1-2", "0x10",
    "1_0", "_1", "1__0", " 1", "1 ", "\t1\n", "1 2", "Infinity", "-inf", "+nan", "-NaN", "nane",
    "1\x00", "\u00a01", "\u0663.5", "abc",
]


@pytest.mark.parametrize("margin", [0.0, 0.25, 0.5])
def test_text_agrees_with_host_float(margin):
    for text in TEXTS:
        for value in (text, text.encode("utf-8")):
            assert _outcome(toNumber, value, margin) == _outcome(_reference, value, margin), value


# ---------------------------------------------------------------------------
# intToBytes / intFromBytes

TO_BYTES = [numbers.__py3__intToBytes, numbers.__py2__intToBytes]
FROM_BYTES = [numbers.__py3__intFromBytes, numbers.__py2__intFromBytes]


@pytest.mark.parametrize("fn", TO_BYTES)
@pytest.mark.parametrize("args, kwargs, expected", [
    ((1, 2), {}, b"\x00\x01"),
    ((1, 2, "little"), {}, b"\x01\x00"),
    ((0, 0), {}, b""),
    ((2.9, 1), {}, b"\x02"),
    ((), {"n": 255, "length": 1, "byteorder": "big"}, b"\xff"),
    ((2 ** 63 - 1, 8), {}, b"\x7f" + b"\xff" * 7),
    ((258, 4, "little"), {}, b"\x02\x01\x00\x00"),
])
def test_int_to_bytes(fn, args, kwargs, expected):
    assert fn(*args, **kwargs) == expected


@pytest.mark.parametrize("fn", TO_BYTES)
@pytest.mark.parametrize("args, exc, message", [
    ((256, 1), OverflowError, None),
    ((-1, 1), OverflowError, None),
    ((2 ** 63, 100), OverflowError, None),
    ((1, -1), ValueError, None),
    ((1, 1, "middle"), ValueError, None),
    ((1, 1, None), TypeError, None),
    ((1, 2 ** 31), OverflowError, "value too large to convert to int"),
    ((1, -2 ** 31 - 1), OverflowError, "value too large to convert to int"),
    ((1, 2 ** 64), OverflowError, None),
    (("1", 1), TypeError, "an integer is required"),
    ((1, None), TypeError, "an integer is required"),
    ((1, 1, b"big"), TypeError, "Argument 'byteorder' has incorrect type (expected str, got bytes)"),
    ((1, 1, StrSub("big")), TypeError, "Argument 'byteorder' has incorrect type (expected str, got StrSub)"),
])
def test_int_to_bytes_errors(fn, args, exc, message):
    with pytest.raises(exc) as info:
        fn(*args)
    if message is not None:
        assert str(info.value) == message


def test_int_to_bytes_argument_count():
    with pytest.raises(TypeError) as info:
        intToBytes(1)
    assert str(info.value) == "__py3__intToBytes() takes at least 2 positional arguments (1 given)"
    with pytest.raises(TypeError):
        intToBytes(1, 2, length=2)


@pytest.mark.parametrize("fn", FROM_BYTES)
@pytest.mark.parametrize("args, expected", [
    ((b"\x00\x01",), 1),
    ((b"\x01\x00", "little"), 1),
    ((b"",), 0),
    ((b"\x7f" + b"\xff" * 7,), 2 ** 63 - 1),
    ((b"\xff" * 7 + b"\x7f", "little"), 2 ** 63 - 1),
    ((b"\x00" * 20 + b"\x05",), 5),
])
def test_int_from_bytes(fn, args, expected, capfd):
    result = fn(*args)
    assert type(result) is int and result == expected
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("fn, name", [
    (numbers.__py3__intFromBytes, "qorm.common.numbers.__py3__intFromBytes"),
    (numbers.__py2__intFromBytes, "qorm.common.numbers.__py2__intFromBytes"),
])
@pytest.mark.parametrize("args, exc", [
    ((b"\xff" * 8,), OverflowError),
    ((b"\x80" + b"\x00" * 7,), OverflowError),
    ((None,), TypeError),
    ((b"\x01", "middle"), ValueError),
    ((b"\x01", None), TypeError),
])
def test_int_from_bytes_reports(fn, name, args, exc, capfd, monkeypatch):
    host_notices(monkeypatch)
    assert fn(*args) == 0
    err = capfd.readouterr().err
    notice = err.index("Exception ignored in: %r" % name)
    # The traceback through the exception hook comes first, then the notice.
    assert err.index(exc.__name__ + ":") < notice
    assert err.count(exc.__name__ + ":") == 2
    assert sys.last_type is exc and isinstance(sys.last_value, exc)


def test_int_from_bytes_uses_excepthook(capfd, monkeypatch):
    seen = []
    host_notices(monkeypatch)
    monkeypatch.setattr(sys, "excepthook", lambda *info: seen.append(info))
    assert intFromBytes(b"\x01", "sideways") == 0
    [(etype, value, _tb)] = seen
    assert etype is ValueError and isinstance(value, ValueError)
    assert "qorm.common.numbers.__py3__intFromBytes" in capfd.readouterr().err


@pytest.mark.parametrize("fn", FROM_BYTES)
@pytest.mark.parametrize("args, message", [
    ((bytearray(b"\x01"),), "Argument 'b' has incorrect type (expected bytes, got bytearray)"),
    ((memoryview(b"\x01"),), "Argument 'b' has incorrect type (expected bytes, got memoryview)"),
    ((BytesSub(b"\x01"),), "Argument 'b' has incorrect type (expected bytes, got BytesSub)"),
    ((b"\x01", b"big"), "Argument 'byteorder' has incorrect type (expected str, got bytes)"),
])
def test_int_from_bytes_argument_types(fn, args, message):
    with pytest.raises(TypeError) as info:
        fn(*args)
    assert str(info.value) == message


def test_int_from_bytes_keywords():
    assert intFromBytes(byteorder="little", b=b"\x02\x01") == 258
    with pytest.raises(TypeError):
        intFromBytes(b"", b=b"")
    with pytest.raises(TypeError):
        intFromBytes(b"", order="big")


def _bytes_outcome(fn, *args):
    try:
        return fn(*args)
    except Exception as e:  # the error is part of the outcome
        return type(e), str(e)


def test_byte_conversions_agree_with_the_host(capfd):
    values = {0, 1, 255, 256, 258, 2 ** 63 - 1}
    values |= {2 ** k + d for k in range(63) for d in (-1, 0, 1)}
    for n in sorted(values):
        for length in range(10):
            for order in ("big", "little"):
                expected = _bytes_outcome(n.to_bytes, length, order)
                assert _bytes_outcome(intToBytes, n, length, order) == expected, (n, length, order)
                if isinstance(expected, bytes):
                    assert intFromBytes(expected, order) == n
                    assert intFromBytes(b"\x00" + expected if order == "big" else expected + b"\x00", order) == n
    for data in (b"\x00" * 9, b"\x00\x7f" + b"\xff" * 7, b"\x00" * 3 + b"\x01" + b"\x00" * 7):
        assert intFromBytes(data[::-1], "little") == intFromBytes(data) == int.from_bytes(data, "big")
    assert capfd.readouterr().err == ""


# ---------------------------------------------------------------------------
# Native exports

SIGNATURES = {
    "toNumber": b"PyObject *(PyObject *, float)",
    "__py2__intToBytes": b"PyObject *(int64_t, int32_t, PyObject *)",
    "__py3__intToBytes": b"PyObject *(int64_t, int32_t, PyObject *)",
    "__py2__intFromBytes": b"int64_t (PyObject *, PyObject *)",
    "__py3__intFromBytes": b"int64_t (PyObject *, PyObject *)",
}
PROTOTYPES = {
    "toNumber": ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_float),
    "__py2__intToBytes": ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.c_int64, ctypes.c_int32, ctypes.py_object),
    "__py3__intToBytes": ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.c_int64, ctypes.c_int32, ctypes.py_object),
    "__py2__intFromBytes": ctypes.PYFUNCTYPE(ctypes.c_int64, ctypes.py_object, ctypes.py_object),
    "__py3__intFromBytes": ctypes.PYFUNCTYPE(ctypes.c_int64, ctypes.py_object, ctypes.py_object),
}
ABSENT = ctypes.py_object()  # a null reference


def native(name):
    return PROTOTYPES[name](support.capsule_address(numbers, name, SIGNATURES[name]))


def test_export_table():
    assert sorted(numbers.__qorm_capi__) == sorted(SIGNATURES)
    with pytest.raises(ValueError):
        support.capsule_address(numbers, "toNumber", "PyObject *(PyObject *, double)")


def test_native_to_number():
    fn = native("toNumber")
    assert fn(2.5, 0.5) == 2 and type(fn(2.5, 0.5)) is int
    assert fn(2.5, 0.0) == 2.5
    assert fn(b"7", 0.0) == 7
    assert fn(2.1, 0.1) == 2
    assert fn(3, -1.0) == 3.0
    with pytest.raises(ValueError):
        fn("abc", 0.0)


@pytest.mark.parametrize("name", ["__py2__intToBytes", "__py3__intToBytes"])
def test_native_int_to_bytes(name):
    fn = native(name)
    assert fn(1, 2, ABSENT) == b"\x00\x01"
    assert fn(1, 2, "little") == b"\x01\x00"
    with pytest.raises(OverflowError):
        fn(-1, 1, ABSENT)
    with pytest.raises(ValueError):
        fn(1, 1, "middle")


@pytest.mark.parametrize("name", ["__py2__intFromBytes", "__py3__intFromBytes"])
def test_native_int_from_bytes(name, capfd, monkeypatch):
    host_notices(monkeypatch)
    fn = native(name)
    assert fn(b"\x00\x01", ABSENT) == 1
    assert fn(b"\x01\x00", "little") == 1
    assert capfd.readouterr().err == ""
    assert fn(b"\xff" * 8, ABSENT) == 0
    assert fn(ABSENT, ABSENT) == 0
    err = capfd.readouterr().err
    assert err.count("Exception ignored in: 'qorm.common.numbers.%s'" % name) == 2


# ---------------------------------------------------------------------------
# Import in a fresh interpreter

def run_fresh(code):
    return support.run_python(code)


@pytest.mark.parametrize("code, expected", [
    ("""
        import sys
        from qorm.common import logging
        class Info(tuple):
            major = 4
        real = sys.version_info
        sys.version_info = Info(real)
        try:
            from qorm.common import numbers
        except SystemError as e:
            print(str(e) == "Unsupported python version: %s" % sys.version)
        """, "True"),
    ("""
        import sys
        from qorm.common import logging
        class Info(tuple):
            major = 2
        sys.version_info = Info(sys.version_info)
        from qorm.common import numbers
        print(numbers.intToBytes is numbers.__py2__intToBytes,
              numbers.intFromBytes is numbers.__py2__intFromBytes)
        """, "True True"),
    ("""
        from qorm.common import logging
        calls = []
        def fail(*args):
            calls.append(args)
            raise RuntimeError("no logger")
        logging.getColorLogger = fail
        try:
            from qorm.common import numbers
        except RuntimeError as e:
            print(calls, e)
        """, "[('qorm.common.numbers',)] no logger"),
], ids=["python-4", "python-2", "no-logger"])
def test_import_steps(code, expected):
    done = run_fresh(code)
    assert done.stdout.strip() == expected, done.stderr


@pytest.mark.parametrize("code", [
    """
    from qorm.common import numbers
    class F:
        def __float__(self): return float(numbers.toNumber(self))
    def run():
        numbers.toNumber(F())
    """,
    """
    from qorm.common import numbers
    class N:
        def __int__(self): return numbers.intFromBytes(numbers.intToBytes(self, 8))
    def run():
        numbers.intToBytes(N(), 8)
    """,
], ids=["float-converts", "int-converts"])
def test_recursion_through_the_callers_code_is_bounded(code):
    assert support.run_deep(code).stdout == "RecursionError\n"
