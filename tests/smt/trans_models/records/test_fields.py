import math
import random
import struct
import types
from decimal import Decimal
from fractions import Fraction

import pytest

from qorm.common import numbers
from qorm.smt.trans_models import records as R
from qorm.smt.trans_models.records import getAlignMap, getAlignSet, getCounts, getNumber, getRevAlignSet


class FloatSub(float):
    pass


class Truth:
    def __init__(self):
        self.calls = 0

    def __bool__(self):
        self.calls += 1
        return True


@pytest.mark.parametrize("field, expected", [
    ("0-0 1-1\t1-1\n", {"0-0", "1-1"}),
    ("", set()),
    (" \t\n", set()),
    ("\u30000-0\u00a01-1\u2003\x1c2-2\x85", {"0-0", "1-1", "2-2"}),  # Unicode white space
    ("0-0\u200b1-1", {"0-0\u200b1-1"}),  # a zero-width space is no white space
    ("03-1 x", {"03-1", "x"}),  # points are kept as written
])
def test_align_set(field, expected):
    assert getAlignSet(field) == expected


@pytest.mark.parametrize("field", [None, 5])
def test_align_set_without_strip(field):
    with pytest.raises(AttributeError):
        getAlignSet(field)


@pytest.mark.parametrize("aligns, expected", [
    ({"0-1", "2-3"}, {"1-0", "3-2"}),
    (["03-1"], {"1-3"}),
    (set(), set()),
    (["1-2", "01-02"], {"2-1"}),
    ([" 4 -\t5", "1_0-2", "\u0661-\u0662", "+3-4"], {"5-4", "2-10", "2-1", "4-3"}),
    (("123456789012345678901234567890-7",), {"7-123456789012345678901234567890"}),
    (iter(["0-1"]), {"1-0"}),
])
def test_rev_align_set(aligns, expected):
    assert getRevAlignSet(aligns) == expected


@pytest.mark.parametrize("aligns, exc, message", [
    (["3"], ValueError, "need more than 1 value to unpack"),
    (["1-2-3"], ValueError, "too many values to unpack (expected 2)"),
    (["1-2-x"], ValueError, "invalid literal for int() with base 10: 'x'"),
    (["-1-2"], ValueError, "invalid literal for int() with base 10: ''"),
    (["x"], ValueError, "invalid literal for int() with base 10: 'x'"),
    (["1-"], ValueError, "invalid literal for int() with base 10: ''"),
    (["1.0-2"], ValueError, None),
    (["\u00b2-1"], ValueError, None),  # a digit for isdigit(), but no decimal
    ([b"1-2"], TypeError, None),
    ([5], AttributeError, None),
    ([None], AttributeError, None),
    (None, TypeError, None),
])
@pytest.mark.parametrize("fn", [getRevAlignSet, getAlignMap, lambda a: getAlignMap(a, True)])
def test_point_errors(fn, aligns, exc, message):
    with pytest.raises(exc) as info:
        fn(aligns)
    if message is not None:
        assert str(info.value) == message


def test_align_map():
    points = ["0-1", "0-2", "1-2"]
    assert getAlignMap(points) == {0: [1, 2], 1: [2]}
    assert getAlignMap(points, reverse=True) == {1: [0], 2: [0, 1]}
    assert list(getAlignMap(["5-0", "1-1", "5-2"])) == [5, 1]
    assert getAlignMap(["0-1", "0-1", "2-01"], 1) == {1: [0, 0, 2]}
    assert getAlignMap([]) == {}
    truth = Truth()
    assert getAlignMap(points, truth) == {1: [0], 2: [0, 1]}
    assert truth.calls == 3


@pytest.mark.parametrize("field, expected", [
    ("2 4 1", [2, 4, 1]),
    ("0.5 1.0 3", [0.5, 1, 3]),
    ("", []),
    (" \u3000 2\u00a03\x0b", [2, 3]),
    ("1_000 \u0661\u0662 1e3 -0 +.5 2.5 1E-7", [1000, 12, 1000, 0, 0.5, 2.5, 1e-07]),
    ("1e20 3.4e38", [10 ** 20, int(3.4e38)]),
    ("4503599627370495.5", [4503599627370495.5]),
    (b"2 4.5", [2, 4.5]),
])
def test_counts(field, expected):
    result = getCounts(field)
    assert result == expected and [type(v) for v in result] == [type(v) for v in expected]


@pytest.mark.parametrize("field, exc", [
    ("1 x", ValueError), ("1 nan", ValueError), ("inf", OverflowError), ("1e400", OverflowError),
    ("1__0", ValueError), ("0x10", ValueError), (None, AttributeError),
])
def test_counts_errors(field, exc):
    with pytest.raises(exc):
        getCounts(field)


def test_counts_look_up_to_number_per_call(monkeypatch):
    monkeypatch.setattr(numbers, "toNumber", lambda piece: "<%s>" % piece)
    assert getCounts("1 2") == ["<1>", "<2>"]
    monkeypatch.setattr(R, "numbers", types.SimpleNamespace(toNumber=len))
    assert getCounts("1 22") == [1, 2]


@pytest.mark.parametrize("args, expected", [
    (("3",), 3),
    (("3.0",), 3),
    ((2.5,), 2.5),
    (("-0.0",), 0),
    ((True,), 1),
    ((b" 8 ",), 8),
    ((bytearray(b"6.5"),), 6.5),
    (("1_5",), 15),
    (("\u0661\u0662.5",), 12.5),
    (("\u3000 7\n",), 7),
    (("1e300",), int(1e300)),
    ((FloatSub(2.5),), 2.5),
    ((Decimal("2.0"),), 2),
    ((2.4, 0.5), 2),
    ((2.5, 0.5), 2.5),  # the difference 0.5 is not below the margin
    ((2.5, 0.6), 2),    # halves go to the even neighbour
    ((3.5, 0.6), 4),
    ((-2.5, 0.6), -2),
    ((0.5, 0.6), 0),
    ((4503599627370495.5, 1), 4503599627370496),
    ((3.0000001, 0.001), 3),
    ((3.0, -1), 3),
    ((3.2, -1), 3.2),
    ((2.4, Fraction(1, 2)), 2),
    ((2.4, Decimal("0.3")), 2.4),
    ((2.4, True), 2),
    ((2.1, 0.1), 2.1),  # the margin keeps its double precision
])
def test_number(args, expected):
    result = getNumber(*args)
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize("args, exc", [
    (("nan",), ValueError), ((math.nan, None), ValueError), (("-inf", 1), OverflowError),
    ((None,), TypeError), (("abc",), ValueError), ((2, None), TypeError), ((2, "1"), TypeError),
    ((10 ** 400,), OverflowError), (("1__0",), ValueError),
])
def test_number_errors(args, exc):
    with pytest.raises(exc):
        getNumber(*args)


# Texts that a native number reader has to read as the host's float() does.
TEXTS = [
    "0", "-0", "+1", "1.5", "2.5", "-3.5", "0.5", ".5", "5.", "1e5", "1E-5", "1e+5", "0.49999999999999994",
    "9007199254740993", "4.9e-324", "2.4e-324", "1e309", "1e-400", "123456789012345678901234567890",
    "1.7976931348623157e308", "0.1", "0.30000000000000004", "1_0", "1_0.5_5", "1e1_0", "_1", "1_", "1__0",
    " 1", "1 ", "\t1\n", "\u00a01", "1\u3000", "\u0663.5", "\uff11", "1 2", "", " ", "+", "-", ".", "e",
    "e1", "1e", "1e+", "+-1", "1..2", "1-2", "0x10", "Infinity", "-inf", "+nan", "-NaN", "nane", "1\x00",
    "1\u200b", "abc",
]


def outcome(fn, *args):
    try:
        value = fn(*args)
    except (TypeError, ValueError, OverflowError) as e:
        return type(e)
    return type(value), repr(value)


def expected_number(text, margin):
    value = float(text)
    whole = round(value)
    if margin > 0:
        return whole if abs(whole - value) < margin else value
    return whole if value == whole else value


@pytest.mark.parametrize("margin", [0, 0.5, -1])
def test_number_texts_agree_with_the_host(margin):
    for text in TEXTS:
        for value in (text, text.encode("utf-8")):
            assert outcome(getNumber, value, margin) == outcome(expected_number, value, margin), value
    for text in TEXTS:
        assert outcome(getCounts, text) == outcome(lambda t: [numbers.toNumber(p) for p in t.split()], text)


def random_number_texts(rng, count):
    for _ in range(count):
        kind = rng.random()
        if kind < 0.3:
            yield "%.*g" % (rng.randint(1, 20), rng.uniform(-1, 1) * 10 ** rng.randint(-30, 30))
        elif kind < 0.5:
            yield "".join(rng.choice("0123456789") for _ in range(rng.randint(1, 25)))
        elif kind < 0.7:
            yield "".join(rng.choice("0123456789.eE+-") for _ in range(rng.randint(1, 8)))
        else:
            yield "%d.%0*d" % (rng.randint(0, 10 ** rng.randint(0, 16)), rng.randint(1, 18), rng.randint(0, 10 ** 6))


def random_floats(rng, count):
    for _ in range(count):
        kind = rng.random()
        if kind < 0.3:
            value = struct.unpack("d", struct.pack("Q", rng.getrandbits(64)))[0]
        elif kind < 0.6:
            value = float("%.*g" % (rng.randint(1, 17), rng.random() * 10 ** rng.randint(-12, 18)))
        elif kind < 0.8:
            value = math.ldexp(rng.random(), rng.randint(-1074, 1024))
        else:
            value = float("%.16g" % rng.uniform(-1, 1))
        if math.isfinite(value):
            yield value


def test_numbers_read_and_written_as_the_host_does():
    # Decimal text read, and floats written by repr, as the host's own
    # float(), round() and repr() do: the native shortcuts must never differ.
    rng = random.Random(1234)
    for text in random_number_texts(rng, 3000):
        assert outcome(getNumber, text, 0) == outcome(expected_number, text, 0), text
    for value in random_floats(rng, 3000):
        assert R.getStrMosesFeatures({"fgep": value}).split()[0] == repr(value)
        if value > 0:
            assert R.getStrTravatarFeatures({"egfp": value}) == "egfp=" + str(round(math.log(value), 6))
    # The same texts in the fields of a line, read and written back.
    for text in random_number_texts(rng, 2000):
        line = "a ||| b ||| %s 1 1 1 ||| ||| %s 1 1" % (text, text)
        try:
            value = expected_number(text, 0)
        except (ValueError, OverflowError) as e:
            with pytest.raises(type(e)):
                R.MosesRecord(line)
            continue
        rec = R.MosesRecord(line)
        assert rec.counts.trg == R.CoOccurrence(float(text)).src, text
        assert rec.to_str().split(" ||| ")[2] == "%r 1 1 1" % value, text
