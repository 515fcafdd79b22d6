import types

import pytest

from qorm.smt.trans_models import records as R
from qorm.smt.trans_models.records import (CoOccurrence, MosesRecord, Record, getMosesFeatures,
                                           getStrMosesFeatures)

LINE = "a ||| b ||| 0.5 0.25 1 0.125 ||| 1-1 0-0 10-2 2-3 ||| 2 4 1"


class StrSub(str):
    pass


def fields(rec):
    return (rec.src, rec.trg, rec.features, (rec.counts.src, rec.counts.trg, rec.counts.cooc), rec.aligns)


def test_class():
    assert MosesRecord.__bases__ == (Record,) and MosesRecord.__doc__ is None
    assert [n for n in vars(MosesRecord) if not n.startswith("__") or n == "__init__"] == [
        "__init__", "loadLine", "to_str"]
    rec = MosesRecord()
    rec.extra = 1
    assert rec.__dict__ == {"delim": "|||", "extra": 1}


@pytest.mark.parametrize("make", [
    lambda: MosesRecord(), lambda: MosesRecord(""), lambda: MosesRecord(None), lambda: MosesRecord(line="", delim="#"),
])
def test_empty_record(make):
    rec = make()
    assert fields(rec) == ("", "", {}, (0.0, 0.0, 0.0), set())
    assert rec.to_str() == " |||  ||| 0 0 0 0 |||  ||| 0.0 0.0 0.0"


def test_read_and_write():
    rec = MosesRecord(LINE)
    assert fields(rec) == ("a", "b", {"fgep": 0.5, "fgel": 0.25, "egfp": 1, "egfl": 0.125}, (4.0, 2.0, 1.0),
                           {"1-1", "0-0", "10-2", "2-3"})
    assert list(rec.features) == ["fgep", "fgel", "egfp", "egfl"] and type(rec.features["egfp"]) is int
    expected = "a ||| b ||| 0.5 0.25 1 0.125 ||| 0-0 1-1 10-2 2-3 ||| 2.0 4.0 1.0"
    assert rec.to_str() == rec.to_str(s=" ||| ") == expected
    assert rec.to_str("\t") == expected.replace(" ||| ", "\t")


@pytest.mark.parametrize("line, delim, expected", [
    (" \ta  b \t|||\u3000c d\n||| 1.0 2.50 3 4 5 ||| 0-0 ||| 7 8 9 ||| more\r\n", "|||",
     "a  b ||| c d ||| 1 2.5 3 4 ||| 0-0 ||| 7.0 8.0 9.0"),
    ("a # b # 1 2 3 4 # 0-0 # 1 2 3", "#", "a ||| b ||| 1 2 3 4 ||| 0-0 ||| 1.0 2.0 3.0"),
    ("a|||b|||1e20 -0.0 1E-5 \u0663|||||| 0.1 1 1", "|||",
     "a ||| b ||| 100000000000000000000 0 1e-05 3 |||  ||| 0.10000000149011612 1.0 1.0"),
    ("a ||| b ||| 0.1 1_0 2 3 ||| 0-0 ||| 16777217 0.1234567 3.4e38", "|||",
     "a ||| b ||| 0.1 10 2 3 ||| 0-0 ||| 16777216.0 0.12345699965953827 3.3999999521443642e+38"),
])
def test_lines(line, delim, expected):
    assert MosesRecord(line, delim).to_str() == expected


def test_counts_are_rounded_in_place_and_zero_keeps_the_old_count():
    rec = MosesRecord("a ||| b ||| 1 1 1 1 ||| ||| 5 0.1234567 1")
    assert rec.counts.src == 0.12345670163631439
    rec.to_str()
    assert rec.counts.src == 0.12345699965953827
    rec.loadLine("c ||| d ||| 1 1 1 1 ||| ||| 0 3 1")
    assert (rec.counts.trg, rec.counts.src, rec.counts.cooc) == (5.0, 3.0, 1.0)


def test_interned_phrases():
    a = MosesRecord("".join(["ab", "c"]) + " ||| x ||| 1 1 1 1 ||| 0-0 ||| 1 1 1")
    b = MosesRecord("abc  ||| x ||| 1 1 1 1 ||| 0-0 ||| 1 1 1")
    assert a.src is b.src and a.trg is b.trg


@pytest.mark.parametrize("line, exc, stored", [
    ("a ||| b ||| 1 2 3 4", IndexError, ("a", "b", {"fgep": 1, "fgel": 2, "egfp": 3, "egfl": 4})),
    (" \t", IndexError, ("",)),
    ("a ||| b ||| 1 2 3 ||| 0-0 ||| 1 1 1", IndexError, ("a", "b")),
    ("a ||| b ||| 1 2 3 4 x ||| 0-0 ||| 1 1 1", ValueError, ("a", "b")),
    ("a ||| b ||| 1 2 3 4 ||| 0-0 ||| 1 1", IndexError, ("a", "b", {"fgep": 1, "fgel": 2, "egfp": 3, "egfl": 4},
                                                         (0.0, 0.0, 0.0), {"0-0"})),
    ("a ||| b ||| 1 2 3 4 ||| 0-0 ||| 1 x 1", ValueError, ("a", "b", {"fgep": 1, "fgel": 2, "egfp": 3, "egfl": 4},
                                                           (0.0, 0.0, 0.0), {"0-0"})),
    (b"a ||| b", TypeError, ()),
])
def test_load_errors(line, exc, stored):
    rec = MosesRecord()
    rec.aligns = {"old"}
    with pytest.raises(exc):
        rec.loadLine(line)
    old = ("", "", {}, (0.0, 0.0, 0.0), {"old"})
    now = fields(rec)
    assert now[:len(stored)] == stored and now[len(stored):] == old[len(stored):]


def test_loads_through_the_instance_and_the_module(monkeypatch):
    seen = []

    class Mine(MosesRecord):
        def loadLine(self, line, delim="|||"):
            seen.append((line, delim))
    Mine(line="x", delim="#")
    assert seen == [("x", "#")]
    monkeypatch.setattr(R, "getMosesFeatures", lambda field: {"seen": field})
    monkeypatch.setattr(R, "getAlignSet", lambda field: {field})
    monkeypatch.setattr(R, "getCounts", lambda field: [3, 2, 1])
    monkeypatch.setattr(R, "getStrMosesFeatures", lambda features: "scores")
    rec = MosesRecord("a ||| b ||| s ||| al ||| c")
    assert fields(rec) == ("a", "b", {"seen": " s "}, (2.0, 3.0, 1.0), {" al "})
    assert rec.to_str() == "a ||| b ||| scores |||  al  ||| 3.0 2.0 1.0"


def test_class_attributes_changed_after_import(monkeypatch):
    # The class's own loadLine, __init__ and field properties stop being
    # taken for granted once the class is changed.
    seen = []
    monkeypatch.setattr(MosesRecord, "loadLine", lambda self, line, delim="|||": seen.append(line))
    assert MosesRecord(LINE).src == "" and seen == [LINE]
    monkeypatch.undo()
    monkeypatch.setattr(MosesRecord, "__init__", lambda self, line="", delim="|||": seen.append(("init", line)))
    MosesRecord("x")
    assert seen[-1] == ("init", "x")
    monkeypatch.undo()
    written = []
    monkeypatch.setattr(MosesRecord, "src", property(lambda self: "read", lambda self, value: written.append(value)),
                        raising=False)
    rec = MosesRecord(LINE)
    assert written == ["a"] and rec.to_str().startswith("read ||| b |||")
    monkeypatch.undo()
    assert MosesRecord(LINE).src == "a"


@pytest.mark.parametrize("name", ["getMosesFeatures", "getAlignSet"])
def test_a_field_function_removed_from_the_module_is_a_name_error(monkeypatch, name):
    monkeypatch.delattr(R, name)
    with pytest.raises(NameError, match=name):
        MosesRecord(LINE)


def test_counts_through_the_counts_object():
    seen = []

    class Counts(CoOccurrence):
        def setCounts(self, *args, **kwargs):
            seen.append((args, kwargs))
    rec = MosesRecord()
    rec.counts = Counts()
    rec.loadLine(LINE)
    assert [list(args) + sorted(kwargs.items()) for args, kwargs in seen] in (
        [[4, 2, 1]], [[("cooc", 1), ("src", 4), ("trg", 2)]])


def test_write_errors():
    rec = MosesRecord("a ||| b ||| 1 1 1 1 ||| ||| 1 0.1234567 1")
    with pytest.raises(TypeError):
        rec.to_str(None)
    assert rec.counts.src == 0.12345699965953827
    rec.counts = None
    with pytest.raises((TypeError, AttributeError), match="counts|NoneType"):
        rec.to_str()


@pytest.mark.parametrize("field, expected", [
    ("0.5 0.25 1 0.125", {"fgep": 0.5, "fgel": 0.25, "egfp": 1, "egfl": 0.125}),
    ("\u3000 1 2\t3 4 5 \n", {"fgep": 1, "fgel": 2, "egfp": 3, "egfl": 4}),
])
def test_read_scores(field, expected):
    assert getMosesFeatures(field) == expected


@pytest.mark.parametrize("field, exc", [
    ("1 2 3", IndexError), ("1 2 3 4 x", ValueError), ("1 2 3 nan", ValueError), (None, AttributeError),
])
def test_read_score_errors(field, exc):
    with pytest.raises(exc):
        getMosesFeatures(field)


@pytest.mark.parametrize("features, expected", [
    ({"egfl": 0.125, "egfp": 1, "fgel": 0.25, "fgep": 0.5, "p": 9}, "0.5 0.25 1 0.125"),
    ({"fgep": 0.1, "fgel": 1e-05, "egfp": 10 ** 20}, "0.1 1e-05 100000000000000000000 0"),
    ({}, "0 0 0 0"),
    (types.SimpleNamespace(get=lambda key, default: key), "fgep fgel egfp egfl"),
])
def test_write_scores(features, expected):
    assert getStrMosesFeatures(features) == expected


def test_write_scores_without_get():
    with pytest.raises(AttributeError):
        getStrMosesFeatures([1, 2, 3, 4])


def test_steps_of_a_subclass_find_the_functions_bound_when_they_run(monkeypatch):
    # Each field's function is looked up when its step comes, so a function
    # rebound by an earlier step is the one called.
    class Mine(MosesRecord):
        @property
        def features(self):
            return Record.features.__get__(self)

        @features.setter
        def features(self, value):
            Record.features.__set__(self, value)
            monkeypatch.setattr(R, "getAlignSet", lambda field: {"seen"})
            monkeypatch.setattr(R, "getCounts", lambda field: [3, 2, 1])

    rec = Mine(LINE)
    assert fields(rec) == ("a", "b", {"fgep": 0.5, "fgel": 0.25, "egfp": 1, "egfl": 0.125}, (2.0, 3.0, 1.0), {"seen"})
    monkeypatch.undo()
    assert MosesRecord(LINE).aligns == {"1-1", "0-0", "10-2", "2-3"}


SEEN = lambda *args: "seen"


@pytest.mark.parametrize("method, owner, name, value, call, expected", [
    ("split", R, "getNumber", SEEN, R.getMosesFeatures, dict.fromkeys(["fgep", "fgel", "egfp", "egfl"], "seen")),
    ("split", R.numbers, "toNumber", SEEN, R.getCounts, ["seen"] * 4),
    ("split", R, "getNumber", SEEN, lambda f: R.getTravatarFeatures(type(f)("p=1 w=2")), {"p": "seen", "w": "seen"}),
    ("split", R.math, "e", 2.0, lambda f: R.getTravatarFeatures(type(f)("egfp=3")), {"egfp": 8.0}),
    ("__str__", R.math, "log", lambda v: 42.0, lambda v: R.getStrTravatarFeatures({"a": v, "egfp": 2.0}),
     "a=1 2 3 4 egfp=42.0"),
    ("strip", R, "getAlignSet", lambda f: {"seen"}, lambda line: MosesRecord(line).aligns, {"seen"}),
    ("strip", R, "getMosesFeatures", lambda f: {"seen": 1}, lambda line: MosesRecord(line).features, {"seen": 1}),
    ("strip", R, "getCounts", lambda f: [3, 2, 1], lambda line: fields(MosesRecord(line))[3], (2.0, 3.0, 1.0)),
])
def test_functions_rebound_by_the_callers_code_are_the_ones_called(monkeypatch, method, owner, name, value, call,
                                                                   expected):
    # The caller's split(), strip() or __str__ runs before the steps that
    # call the module's functions, which find what it bound, as the Python
    # code's lookups do.
    def rebinding(self, *args):
        monkeypatch.setattr(owner, name, value)
        return getattr(str, method)(self, *args)

    text = "1 2 3 4" if method != "strip" else LINE
    assert call(type("Caller", (str,), {method: rebinding})(text)) == expected


@pytest.mark.parametrize("owner, name, call, expected", [
    (R, "getNumber", lambda: R.getMosesFeatures("1 2 3 4"), {"fgep": 1, "fgel": 2, "egfp": 2, "egfl": 2}),
    (R, "getNumber", lambda: R.getTravatarFeatures("p=1 w=2"), {"p": 1, "w": 2}),
    (R.numbers, "toNumber", lambda: R.getCounts("1 2 3"), [1, 2, 2]),
    (R.math, "log", lambda: R.getStrTravatarFeatures({"egfp": 2.0, "fgep": 3.0}), "egfp=1 fgep=2"),
])
def test_a_replaced_function_that_rebinds_itself_is_looked_up_at_each_step(monkeypatch, owner, name, call,
                                                                            expected):
    # The Python code looks the function up for every token or pair, so the
    # one a replaced function binds is called from the next step on.
    def first(*args):
        monkeypatch.setattr(owner, name, lambda *args: 2)
        return 1

    monkeypatch.setattr(owner, name, first)
    assert call() == expected


class Sub(MosesRecord):
    pass


class UpperLoad(MosesRecord):
    def loadLine(self, line, delim="|||"):
        MosesRecord.loadLine(self, line.upper() if isinstance(line, str) else line, delim)


def made(make, *args, **kwargs):
    try:
        rec = make(*args, **kwargs)
    except Exception as e:
        return type(e), str(e)
    return type(rec), fields(rec), rec.__dict__, rec.to_str()


def made_by_the_host(cls, *args, **kwargs):
    # The host's own two steps: the class's __new__, then its __init__.
    rec = cls.__new__(cls)
    cls.__init__(rec, *args, **kwargs)
    return rec


@pytest.mark.parametrize("cls", [MosesRecord, Sub, UpperLoad])
@pytest.mark.parametrize("args, kwargs", [
    ((), {}), ((LINE,), {}), ((LINE, "|||"), {}), ((), {"line": LINE}), ((LINE,), {"delim": "#"}),
    (("a # b # 1 2 3 4 # 0-0 # 1 2 3", "#"), {}), ((StrSub(LINE),), {}), ((None,), {}), ((1,), {}),
    (("a ||| b",), {}), ((LINE, "|||", 3), {}), ((), {"lines": LINE}),
])
def test_construction_is_the_hosts(cls, args, kwargs):
    assert made(cls, *args, **kwargs) == made(made_by_the_host, cls, *args, **kwargs)
