import math
import types

import pytest

from qorm.common import numbers
from qorm.smt.trans_models import records as R
from qorm.smt.trans_models.records import CoOccurrence

NAME = R.__name__ + ".CoOccurrence"
NAN = float("nan")


class FloatLike:
    def __float__(self):
        return 2.5


def counts(c):
    return (c.src, c.trg, c.cooc)


@pytest.mark.parametrize("args, kwargs, expected", [
    ((), {}, (0.0, 0.0, 0.0)),
    ((4, 2, 1), {}, (4.0, 2.0, 1.0)),
    ((), {"src": 1, "cooc": 2}, (1.0, 0.0, 2.0)),
    ((0.1, True, FloatLike()), {}, (0.10000000149011612, 1.0, 2.5)),
    ((16777217, -2.4, 1e-50), {}, (16777216.0, -2.4000000953674316, 0.0)),
    ((3.4028235e38, 1e39, -1e39), {}, (3.4028234663852886e38, math.inf, -math.inf)),
])
def test_construction(args, kwargs, expected):
    c = CoOccurrence(*args, **kwargs)
    assert counts(c) == expected and all(type(v) is float for v in counts(c))


@pytest.mark.parametrize("args, kwargs, exc", [
    (("3",), {}, TypeError),
    ((None,), {}, TypeError),
    ((b"1",), {}, TypeError),
    ((10 ** 400,), {}, OverflowError),
    ((1, 2, 3, 4), {}, TypeError),
    ((), {"count": 1}, TypeError),
])
def test_construction_errors(args, kwargs, exc):
    with pytest.raises(exc):
        CoOccurrence(*args, **kwargs)


def test_fields():
    c = CoOccurrence()
    c.src, c.trg, c.cooc = 2.4, 7, FloatLike()
    assert counts(c) == (2.4000000953674316, 7.0, 2.5)
    with pytest.raises(TypeError):
        c.trg = "1"
    assert c.trg == 7.0
    for field in ("src", "trg", "cooc"):
        with pytest.raises(NotImplementedError, match="^__del__$"):
            delattr(c, field)
    with pytest.raises(AttributeError):
        c.other = 1
    assert not hasattr(c, "__dict__") and not hasattr(c, "round")


def test_probabilities():
    c = CoOccurrence(4, 2, 1)
    assert (c.egfp, c.fgep, c.calcEGFP(), c.calcFGEP()) == (0.25, 0.5, 0.25, 0.5)
    assert CoOccurrence(3, 3, 1).calcEGFP() == 0.3333333432674408  # the single-precision quotient
    assert math.isnan(CoOccurrence(NAN, 1, 1).egfp)


@pytest.mark.parametrize("get, where", [
    (lambda c: c.egfp, "calcEGFP"),
    (lambda c: c.calcEGFP(), "calcEGFP"),
    (lambda c: c.fgep, "calcFGEP"),
    (lambda c: c.calcFGEP(), "calcFGEP"),
])
@pytest.mark.parametrize("zero", [0.0, -0.0])
def test_zero_divisor_is_reported(get, where, zero, ignored):
    assert get(CoOccurrence(zero, zero, 5)) == 0.0
    names, err = ignored()
    assert names == [NAME + "." + where]
    assert "ZeroDivisionError: float division\n" in err


def test_reversal():
    class Sub(CoOccurrence):
        pass
    c = Sub(4, 2.4, 1)
    r = c.getReversed()
    assert type(r) is CoOccurrence and counts(r) == (2.4000000953674316, 4.0, 1.0)
    assert counts(c) == (4.0, 2.4000000953674316, 1.0)


@pytest.mark.parametrize("args, kwargs, expected, reported", [
    ((), {"src": 0, "trg": 5}, (4.0, 5.0, 1.0), None),
    ((True, 0.0, ""), {}, (1.0, 2.0, 1.0), None),
    ((None, None, 2.5), {}, (4.0, 2.0, 2.5), None),
    ((), {"src": "3", "trg": 5}, (4.0, 2.0, 1.0), "TypeError"),
    ((7, "x", 9), {}, (7.0, 2.0, 1.0), "TypeError"),
    ((7, 10 ** 400), {}, (7.0, 2.0, 1.0), "OverflowError"),
])
def test_set_counts(args, kwargs, expected, reported, ignored):
    c = CoOccurrence(4, 2, 1)
    assert c.setCounts(*args, **kwargs) is None
    assert counts(c) == expected
    names, err = ignored()
    if reported is None:
        assert names == []
    else:
        assert names == [NAME + ".setCounts"] and reported + ":" in err


@pytest.mark.parametrize("args, kwargs", [((1, 2, 3, 4), {}), ((), {"count": 1})])
def test_set_counts_argument_errors(args, kwargs):
    with pytest.raises(TypeError):
        CoOccurrence().setCounts(*args, **kwargs)


@pytest.mark.parametrize("values, margin, expected", [
    ((3, 4, 1), None, "(src = 3, trg = 4, cooc = 1)"),
    ((0.1, 2.5, 0), 0, "(src = 0.10000000149011612, trg = 2.5, cooc = 0)"),
    ((2.4, 2.5, 3.5), 0.5, "(src = 2, trg = 2, cooc = 4)"),
    ((2.4, 1e20, -0.0), 0.25, "(src = 2.4000000953674316, trg = 100000002004087734272, cooc = 0)"),
    ((2.1, 3, 1), 0.1, "(src = 2, trg = 3, cooc = 1)"),
])
def test_to_str(values, margin, expected):
    c = CoOccurrence(*values)
    text = c.to_str() if margin is None else c.to_str(margin)
    assert text == NAME + expected
    if margin is None:
        assert str(c) == text == c.to_str(0) == c.to_str(margin=0)
    assert repr(c).startswith("<" + NAME + " object at 0x")


@pytest.mark.parametrize("value, exc", [(NAN, ValueError), (math.inf, OverflowError)])
def test_to_str_of_a_count_without_whole_value(value, exc):
    with pytest.raises(exc):
        str(CoOccurrence(value, 1, 1))


def test_to_str_errors():
    with pytest.raises(TypeError):
        CoOccurrence().to_str("0.5")
    with pytest.raises(TypeError):
        CoOccurrence().to_str(0, 1)


def test_to_str_looks_up_to_number_per_call(monkeypatch):
    seen = []

    def fake(value, margin):
        seen.append((value, margin))
        return "n"
    monkeypatch.setattr(numbers, "toNumber", fake)
    assert CoOccurrence(1, 2, 3).to_str(0.1) == NAME + "(src = n, trg = n, cooc = n)"
    assert seen == [(1.0, 0.10000000149011612), (2.0, 0.10000000149011612), (3.0, 0.10000000149011612)]
    monkeypatch.setattr(R, "numbers", types.SimpleNamespace(toNumber=lambda v, m: int(v) * 10))
    assert str(CoOccurrence(1, 2, 3)) == NAME + "(src = 10, trg = 20, cooc = 30)"


def test_overrides_in_derived_classes(ignored):
    class Mine(CoOccurrence):
        def calcEGFP(self):
            return 0.1

        def calcFGEP(self):
            return "x"

        def to_str(self, margin=0):
            return "mine %r" % margin
    c = Mine(1, 2, 3)
    assert c.egfp == 0.10000000149011612  # the result is held in single precision
    assert ignored()[0] == []
    assert c.fgep == 0.0
    names, err = ignored()
    assert names == [NAME + ".calcFGEP"] and "TypeError" in err
    assert str(c) == "mine 0"
    assert Mine.__module__ != R.__name__ and type(c).__name__ == "Mine"

    class Other(CoOccurrence):
        def to_str(self, margin=0):
            return 5
    with pytest.raises(TypeError, match="^Expected unicode, got int$"):
        str(Other())


def test_derived_to_str_names_the_class():
    class Mine(CoOccurrence):
        pass
    assert CoOccurrence.to_str(Mine(1, 2, 3)) == "%s.Mine(src = 1, trg = 2, cooc = 3)" % __name__
