import collections
import json
import logging
import math
import types

import pytest
import support

from qorm.smt.trans_models import records as R
from qorm.smt.trans_models.records import (CoOccurrence, TravatarRecord, getStrTravatarFeatures,
                                           getTravatarFeatures)

NAME = R.__name__
E = math.e
LINE = ('S ( x0:NP VP ( "eats" x1:NN ) ) ||| x0 "wa" x1 "wo" "taberu" @ X '
        '||| egfp=-0.5 egfl=-1.25 fgep=-2 fgel=-0.75 p=1 w=3 ||| 2 4 3 ||| 1-4 0-0 10-2 2-1')
WRITTEN = ('S ( x0:NP VP ( "eats" x1:NN ) ) ||| x0 "wa" x1 "wo" "taberu" @ X '
           '||| egfl=-1.25 egfp=-0.5 fgel=-0.75 fgep=-2.0 p=1 w=3 ||| 2.0 4.0 3.0 ||| 0-0 1-4 10-2 2-1')


class StrSub(str):
    pass


def fields(rec):
    return (rec.src, rec.trg, rec.features, (rec.counts.src, rec.counts.trg, rec.counts.cooc), rec.aligns, rec.data)


EMPTY = ("", "", {}, (0.0, 0.0, 0.0), set(), None)


@pytest.mark.parametrize("make", [
    lambda: TravatarRecord(), lambda: TravatarRecord(""), lambda: TravatarRecord(b""),
    lambda: TravatarRecord(line="", delim=None),
])
def test_empty_record(make):
    rec = make()
    assert fields(rec) == EMPTY
    assert rec.to_str() == " |||  |||  |||  ||| "
    assert not hasattr(rec, "delim") and not hasattr(rec, "__dict__")
    with pytest.raises(AttributeError):
        rec.sync = False


def test_read_and_write():
    rec = TravatarRecord(LINE)
    assert fields(rec)[:2] == tuple(f.strip() for f in LINE.split("|||")[:2])
    assert rec.features == {"egfp": E ** -0.5, "egfl": E ** -1.25, "fgep": E ** -2, "fgel": E ** -0.75, "p": 1, "w": 3}
    assert type(rec.features["p"]) is int
    assert (rec.counts.cooc, rec.counts.src, rec.counts.trg) == (2.0, 4.0, 3.0)
    assert rec.aligns == {"1-4", "0-0", "10-2", "2-1"}
    assert rec.to_str() == rec.to_str() == WRITTEN
    assert rec.to_str(" # ") == WRITTEN.replace(" ||| ", " # ")
    rec.data = "kept"
    rec.loadLine(" \t" + LINE.replace("2 4 3", "0 5 0") + " ||| ignored ||| \u3000\n", "|||")
    assert (rec.counts.cooc, rec.counts.src, rec.counts.trg, rec.data) == (2.0, 5.0, 3.0, "kept")


@pytest.mark.parametrize("line, src", [
    (LINE.encode("utf-8"), LINE.split(" |||")[0]),
    (b"\xff\xfe ||| b ||| p=1 ||| 1 1 1 ||| 0-0", "\\xff\\xfe"),
    (StrSub("s ||| t ||| p=1 ||| 1 1 1 ||| 0-0"), "s"),
    (bytearray(b"s ||| t"), None),
])
def test_constructor_converts_the_line(line, src):
    if src is None:
        with pytest.raises(IndexError):  # the text of a bytearray: two fields
            TravatarRecord(line)
    else:
        assert TravatarRecord(line).src == src


@pytest.mark.parametrize("args, kwargs, exc, message", [
    ((None,), {}, IndexError, None),
    ((5,), {}, IndexError, None),
    (("a ||| b",), {"delim": b"|||"}, TypeError, "Argument 'delim' has incorrect type (expected str, got bytes)"),
    (("a",), {"delim": StrSub("|||")}, TypeError, "Argument 'delim' has incorrect type (expected str, got StrSub)"),
    (("", "|||", 1), {}, TypeError, None),
    ((), {"lines": ""}, TypeError, None),
])
def test_constructor_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        TravatarRecord(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message


def test_constructor_converts_through_compat_and_loads_through_the_instance(monkeypatch):
    seen = []

    class Mine(TravatarRecord):
        def loadLine(self, line, delim="|||"):
            seen.append((line, delim))
    Mine()
    Mine(b"x", "#")
    monkeypatch.setattr(R, "compat", types.SimpleNamespace(to_str=lambda o: "converted %r" % (o,)))
    Mine(7)
    assert seen == [("", "|||"), ("x", "#"), ("converted 7", "|||")]


def line_with_counts(counts):
    return "a ||| b ||| p=1 ||| %s ||| 0-0" % counts


@pytest.mark.parametrize("counts, stored, text, after", [
    ("2 4 3", (2.0, 4.0, 3.0), "2.0 4.0 3.0", (2.0, 4.0, 3.0)),
    ("2 4", (0.0, 0.0, 0.0), "", (0.0, 0.0, 0.0)),
    ("1 2 3 4", (0.0, 0.0, 0.0), "", (0.0, 0.0, 0.0)),
    ("0 4 3", (0.0, 4.0, 3.0), "", (0.0, 4.0, 3.0)),
    ("-1 4 3", (-1.0, 4.0, 3.0), "", (-1.0, 4.0, 3.0)),
    ("0.1 1.5 1e20", (0.10000000149011612, 1.5, 1.0000000200408773e20), "0.1 1.5 1.0000000200408773e+20",
     (0.10000000149011612, 1.5, 1.0000000200408773e20)),
    ("0.1234567 1 2", (0.12345670163631439, 1.0, 2.0), "0.123457 1.0 2.0", (0.12345699965953827, 1.0, 2.0)),
    ("1e-7 2 3", (1.0000000116860974e-07, 2.0, 3.0), "", (0.0, 2.0, 3.0)),
    ("6e-7 2 3", (6.000000212225132e-07, 2.0, 3.0), "1e-06 2.0 3.0", (9.999999974752427e-07, 2.0, 3.0)),
    ("\u0662\t4_0\u30003", (2.0, 40.0, 3.0), "2.0 40.0 3.0", (2.0, 40.0, 3.0)),
    ("3.4e38 1 1", (3.3999999521443642e38, 1.0, 1.0), "3.3999999521443642e+38 1.0 1.0",
     (3.3999999521443642e38, 1.0, 1.0)),
])
def test_counts_field(counts, stored, text, after):
    rec = TravatarRecord(line_with_counts(counts))
    c = rec.counts
    assert (c.cooc, c.src, c.trg) == stored
    assert rec.to_str().split(" ||| ")[3] == text
    assert (c.cooc, c.src, c.trg) == after


@pytest.mark.parametrize("line, delim, exc, stored", [
    (" \t ", "|||", IndexError, ("",)),
    ("a ||| b ||| p=1 ||| 1 2 3", "|||", IndexError, ("a", "b", {"p": 1}, (2.0, 3.0, 1.0), {"old"})),
    ("a ||| b ||| p=1 ||| 1 x 3 ||| 0-0", "|||", ValueError, ("a", "b", {"p": 1}, (0.0, 0.0, 0.0), {"old"})),
    ("a ||| b ||| egfp ||| 1 2 3 ||| 0-0", "|||", ValueError, ("a", "b", {"old": 1})),
    ("a ||| b", "", ValueError, ()),
    (b"a ||| b", "|||", TypeError, ()),
    (StrSub("a ||| b"), "|||", TypeError, ()),
    ("a ||| b", 5, TypeError, ()),
])
def test_load_errors(line, delim, exc, stored):
    rec = TravatarRecord()
    rec.features, rec.aligns = {"old": 1}, {"old"}
    with pytest.raises(exc):
        rec.loadLine(line, delim)
    old = ("", "", {"old": 1}, (0.0, 0.0, 0.0), {"old"})
    now = fields(rec)
    assert now[:len(stored)] == stored and now[len(stored):5] == old[len(stored):]


def test_argument_type_messages():
    with pytest.raises(TypeError, match=r"^Argument 'line' has incorrect type \(expected str, got bytes\)$"):
        TravatarRecord().loadLine(b"a")
    with pytest.raises(TypeError, match=r"^Argument 'delim' has incorrect type \(expected str, got int\)$"):
        TravatarRecord().loadLine("a", 5)


def test_other_delimiters():
    rec = TravatarRecord("a b  p=1 2\t0-0", None)
    assert fields(rec)[:3] == ("a", "b", {"p": 1}) and rec.aligns == {"0-0"}
    rec = TravatarRecord("a # b # p=1 # 2 4 3 # 0-0", delim="#")
    assert rec.to_str("#") == "a#b#p=1#2.0 4.0 3.0#0-0"


def test_counts_go_through_the_counts_operation(ignored):
    seen = []

    class Counts(CoOccurrence):
        def setCounts(self, *args):
            seen.append(args)
            raise RuntimeError("refused")
    rec = TravatarRecord()
    rec.counts = Counts()
    rec.loadLine(LINE)
    assert seen == [(4, 3, 2)] and rec.aligns == {"1-4", "0-0", "10-2", "2-1"}
    names, err = ignored()
    assert names == [NAME + ".CoOccurrence.setCounts"] and "RuntimeError: refused" in err


def test_record_without_counts():
    rec = TravatarRecord(LINE)
    rec.counts = None
    rec.loadLine(line_with_counts("1 2"))
    for call in (lambda: rec.loadLine(LINE), rec.to_str, rec.getReversed):
        with pytest.raises((TypeError, AttributeError), match="counts"):
            call()
    assert rec.counts is None


def test_write_errors():
    rec = TravatarRecord(line_with_counts("0.1234567 1 1"))
    with pytest.raises(TypeError):
        rec.to_str(None)
    assert rec.counts.cooc == 0.12345699965953827  # rounded before the separator was needed
    with pytest.raises(TypeError):
        rec.to_str(b" ||| ")
    rec.features = None
    with pytest.raises(AttributeError):
        rec.to_str()
    rec.features, rec.aligns = {}, None
    with pytest.raises(TypeError):
        rec.to_str()


@pytest.mark.parametrize("field, expected", [
    ("egfp=-0.5 p=1 w=2", {"egfp": E ** -0.5, "p": 1, "w": 2}),
    ("egfp=0", {"egfp": 1.0}),
    ("abcd=1 abcd=2.5", {"abcd": E ** 2.5}),
    ("", {}),
    ("\u3000p=1\u00a0q=2.5\n", {"p": 1, "q": 2.5}),
    ("egf=0.5 lm=-1 long=1_0 x=\u0663", {"egf": 0.5, "lm": -1, "long": E ** 10, "x": 3}),
    ("k=1e20", {"k": 10 ** 20}),
])
def test_read_features(field, expected):
    result = getTravatarFeatures(field)
    assert result == expected and [type(v) for v in result.values()] == [type(v) for v in expected.values()]


@pytest.mark.parametrize("field, exc", [
    ("egfp", ValueError), ("a=b=c", ValueError), ("egfp=x", ValueError), ("egfp=1000", OverflowError),
    ("egfp=nan", ValueError), ("egfp=inf", OverflowError), (None, AttributeError),
])
def test_read_feature_errors(field, exc):
    with pytest.raises(exc):
        getTravatarFeatures(field)


@pytest.mark.parametrize("name", ["getTravatarFeatures", "getAlignSet"])
def test_a_field_function_removed_from_the_module_is_a_name_error(monkeypatch, name):
    monkeypatch.delattr(R, name)
    with pytest.raises(NameError, match=name):
        TravatarRecord(LINE)


def test_feature_functions_look_up_their_helpers(monkeypatch):
    monkeypatch.setattr(R, "getNumber", lambda value: 2)
    monkeypatch.setattr(R, "math", types.SimpleNamespace(e=3.0, log=lambda v: v + 0.5))
    assert getTravatarFeatures("egfp=x p=y") == {"egfp": 9.0, "p": 2}
    assert getStrTravatarFeatures({"egfp": 1, "p": 1}) == "egfp=1.5 p=1"


@pytest.mark.parametrize("features, expected", [
    ({"egfp": E ** -0.5, "p": 1, "w": 2}, "egfp=-0.5 p=1 w=2"),
    ({"pa": 1, "p": 1, "p2": 1}, "p2=1 p=1 pa=1"),
    ({}, ""),
    ({"egf": 0.25, "xfge": E, "fgexyz": 1, "lm": 2.5}, "egf=-1.386294 fgexyz=0.0 lm=2.5 xfge=1.0"),
    ({"egfp": True, "fgel": 10 ** 400}, "egfp=0.0 fgel=921.034037"),
    ({"egfp": float("nan"), "fgep": float("inf")}, "egfp=nan fgep=inf"),
    ({"\u03a9": 1, "z": 1e-05, StrSub("b"): 1}, "b=1 z=1e-05 \u03a9=1"),
    # log() gives -0.0013845, whose binary value lies just beyond the half:
    # rounding the scaled value -1384.5 would give -0.001384.
    ({"egfp": 0.9986164579779672}, "egfp=-0.001385"),
])
def test_write_features(features, expected, caplog):
    assert getStrTravatarFeatures(features) == expected
    assert caplog.records == []


def test_feature_round_trip():
    field = "egfl=-0.25 egfp=-0.5 fgel=-12.345678 fgep=-2.0 p=1 w=2"
    assert getStrTravatarFeatures(getTravatarFeatures(field)) == field


@pytest.mark.parametrize("value", [0, -1.5, "x", None, float("-inf")])
def test_write_feature_without_logarithm(value, caplog):
    handlers = list(logging.root.handlers)
    assert getStrTravatarFeatures({"egfp": value, "p": 1}) == "egfp=%s p=1" % (value,)
    assert [(r.name, r.levelno, r.msg, r.args) for r in caplog.records] == [
        ("root", logging.WARNING, ("egfp", value), ())]
    assert caplog.records[0].getMessage() == str(("egfp", value))
    assert logging.root.handlers == handlers


def test_root_warning_leaves_the_root_logger_unconfigured():
    proc = support.run_python("""
        import json, logging
        from qorm.smt.trans_models import records
        rec = records.TravatarRecord()
        rec.features = {"fgel": 0}
        print(json.dumps([rec.to_str(), len(logging.root.handlers), logging.root.level]))
        """)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == [" |||  ||| fgel=0 |||  ||| ", 0, logging.WARNING]
    assert proc.stderr == "('fgel', 0)\n"


@pytest.mark.parametrize("features, exc, message", [
    (None, AttributeError, None),
    (collections.OrderedDict(), TypeError, "Argument 'dict_features' has incorrect type (expected dict, got "
                                           "collections.OrderedDict)"),
    ([], TypeError, "Argument 'dict_features' has incorrect type (expected dict, got list)"),
    ({5: 1}, TypeError, None),
    ({b"egfp": 1}, TypeError, None),
    ({None: 1}, AttributeError, None),
])
def test_write_feature_errors(features, exc, message):
    with pytest.raises(exc) as info:
        getStrTravatarFeatures(features)
    if message is not None:
        assert str(info.value) == message


def test_writer_is_bound_natively(monkeypatch):
    monkeypatch.setattr(R, "getStrTravatarFeatures", lambda d: "patched")
    assert TravatarRecord(LINE).to_str() == WRITTEN


def test_reversal():
    class Mine(TravatarRecord):
        pass
    rec = Mine(LINE.replace("p=1 w=3", "p=1 w=3 lm=2"))
    rec.data = "kept"
    rev = rec.getReversed()
    assert type(rev) is TravatarRecord
    assert list(rev.features.items()) == [("fgep", E ** -0.5), ("fgel", E ** -1.25), ("egfp", E ** -2),
                                          ("egfl", E ** -0.75), ("p", 1), ("w", 1)]
    assert (rev.src, rev.trg) == (rec.trg, rec.src) and rev.data is None
    assert (rev.counts.src, rev.counts.trg, rev.counts.cooc) == (3.0, 4.0, 2.0)
    assert rev.aligns == {"4-1", "0-0", "2-10", "1-2"}
    assert rev.to_str().split(" ||| ")[3] == "2.0 3.0 4.0"
    assert TravatarRecord(line_with_counts("1 1 1")).getReversed().features == {"p": 1, "w": 0}
    assert TravatarRecord().getReversed().features == {"w": 0}


@pytest.mark.parametrize("src, trg, expected", [
    ("x0:A x1:B", "x9 x1", None),  # already in order: the very arguments
    ("S ( x1:A \"a\" x0:B )", "x0 \"b\" x1", ("S ( x0:A \"a\" x1:B )", "x1 \"b\" x0")),
    ("x1:A x1:B", "x1", ("x0:A x1:B", "x1")),  # a repeated digit is mapped again
    ("x10:NP x2", "x1 x2", ("x00:NP x1", "x0 x1")),
    ("x\u0663:A", "x\u0663 y", ("x0:A", "x0 y")),
    ("a x2", "x2", ("a x0", "x0")),
])
def test_fix_order_strings(src, trg, expected):
    result = TravatarRecord.fixOrderStrings(src, trg)
    if expected is None:
        assert result[0] is src and result[1] is trg
    else:
        assert result == expected and type(result) is tuple


@pytest.mark.parametrize("src, trg, exc, message", [
    ("x1:A", "x5", KeyError, "'5'"),
    ("x1:A", "", IndexError, "string index out of range"),
    ("x1:A  x2", "x1", IndexError, "string index out of range"),
    ("", "", IndexError, "string index out of range"),
    ("x", "", IndexError, "string index out of range"),
    (None, "", AttributeError, None),
    ("x1:A", None, AttributeError, None),
    (b"x1", "", TypeError, "Argument 'src' has incorrect type (expected str, got bytes)"),
    ("x1", StrSub(""), TypeError, "Argument 'trg' has incorrect type (expected str, got StrSub)"),
])
def test_fix_order_strings_errors(src, trg, exc, message):
    with pytest.raises(exc) as info:
        TravatarRecord.fixOrderStrings(src, trg)
    if message is not None:
        assert str(info.value) == message


def test_fix_order():
    class Mine(TravatarRecord):
        @staticmethod
        def fixOrderStrings(src, trg):
            return "own", "own"
    rec = Mine()
    rec.src, rec.trg = "x1:A x0:B", "x0 x1"
    assert rec.fixOrder() is True and (rec.src, rec.trg) == ("x0:A x1:B", "x1 x0")
    assert rec.fixOrder() is False and (rec.src, rec.trg) == ("x0:A x1:B", "x1 x0")
    rec.src, rec.trg = "x1:A", "x7"
    with pytest.raises(KeyError):
        rec.fixOrder()
    assert (rec.src, rec.trg) == ("x1:A", "x7")


@pytest.mark.parametrize("rule, hiero, expected", [
    ('S ( x0:NP "a" VP ( x1 "bc" "d e" ) ) @ S x2:Z', False, ["[NP]", "a", "[X]", "bc"]),
    ('S ( x0:NP "a" VP ( x1 "bc" ) )', True, ["[X]", "a", "[X]", "bc"]),
    ('x10:NP x0: x "" " @', False, ["[:NP]", "[X]", ""]),
    ('xa:NP  "q" x\u00b2:A', False, ["q", "[A]"]),
    ("", False, []),
])
def test_symbols(rule, hiero, expected):
    assert TravatarRecord.getSymbols(rule, hiero) == expected
    assert TravatarRecord.getSymbols(rule=rule, hiero=hiero) == expected


@pytest.mark.parametrize("symbols, expected", [
    ('x0:NP "a" ( "b_c" "d e" @ "f"', ["a", "b_c"]),
    (["x0", '"a"', "", '"b"'], ["a", "b"]),
    (('"a"', "@", '"b"'), ["a"]),
    (StrSub('"a" "b"'), []),  # walked character by character
    ("", []),
])
def test_terms(symbols, expected):
    assert TravatarRecord.getTerms(symbols) == expected


def test_symbol_argument_errors():
    for call, exc in [(lambda: TravatarRecord.getTerms(symbols="a"), TypeError),
                      (lambda: TravatarRecord.getTerms(), TypeError),
                      (lambda: TravatarRecord.getSymbols(None), AttributeError),
                      (lambda: TravatarRecord.getSymbols(b"a"), TypeError)]:
        with pytest.raises(exc):
            call()


def test_record_properties_use_the_travatar_forms():
    rec = TravatarRecord(LINE)
    assert rec.src_symbols == ["[NP]", "eats", "[NN]"] and rec.srcTerms == ["eats"]
    assert rec.trgSymbols == ["[X]", "wa", "[X]", "wo", "taberu"] and rec.trgTerms == ["wa", "wo", "taberu"]
