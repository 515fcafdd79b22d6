import abc
import collections
import copy
import gc
import pickle
import sys
import weakref

import pytest

from qorm.smt.trans_models import records as R
from qorm.smt.trans_models.records import CoOccurrence, MosesRecord, Record, TravatarRecord

NAME = R.__name__


class StrSub(str):
    pass


def fields(rec):
    return (rec.src, rec.trg, rec.features, (rec.counts.src, rec.counts.trg, rec.counts.cooc), rec.aligns, rec.data)


def test_defaults():
    empty = ("", "", {}, (0.0, 0.0, 0.0), set(), None)
    a, b = Record(), Record(1, 2, key=3)
    assert fields(a) == fields(b) == empty
    assert a.features is not b.features and a.counts is not b.counts and a.aligns is not b.aligns
    assert a.features is a.features and a.aligns is a.aligns
    assert type(a.counts) is CoOccurrence and a.fixOrder() is False
    with pytest.raises(AttributeError):
        a.other = 1
    assert not hasattr(a, "__dict__")


def test_abstract_derived_classes_are_not_instantiated():
    class Abstract(Record, metaclass=abc.ABCMeta):
        @abc.abstractmethod
        def needed(self):
            pass
    with pytest.raises(TypeError, match="abstract"):
        Abstract()


def test_derived_classes_get_the_defaults_before_their_own_construction():
    class Mine(Record):
        def __init__(self, seen):
            seen.append(fields(self))
    seen = []
    Mine(seen)
    assert seen == [("", "", {}, (0.0, 0.0, 0.0), set(), None)]


@pytest.mark.parametrize("field, value, message", [
    ("src", b"a", "Expected unicode, got bytes"),
    ("src", StrSub("a"), "Expected unicode, got StrSub"),
    ("trg", 1, "Expected unicode, got int"),
    ("features", collections.OrderedDict(), "Expected dict, got collections.OrderedDict"),
    ("features", [], "Expected dict, got list"),
    ("aligns", frozenset(), "Expected set, got frozenset"),
    ("aligns", ["0-0"], "Expected set, got list"),
    ("counts", 5, "Cannot convert int to %s.CoOccurrence" % NAME),
    ("counts", Record(), "Cannot convert %s.Record to %s.CoOccurrence" % (NAME, NAME)),
])
def test_field_types(field, value, message):
    rec = Record()
    before = getattr(rec, field)
    with pytest.raises(TypeError) as info:
        setattr(rec, field, value)
    assert str(info.value) == message
    assert getattr(rec, field) is before


def test_field_writes_and_deletes():
    class Counts(CoOccurrence):
        pass
    rec = Record()
    values = {"src": "a", "trg": "b", "features": {"p": 1}, "counts": Counts(), "aligns": {"0-0"}, "data": [1]}
    for field, value in values.items():
        setattr(rec, field, value)
        assert getattr(rec, field) is value
        delattr(rec, field)
        assert getattr(rec, field) is None
        setattr(rec, field, None)
        assert getattr(rec, field) is None


def example():
    rec = Record()
    rec.src, rec.trg = "a b c", "x y"
    rec.features = {"egfp": 0.5, "fgel": 0.25, "p": 1, "other": 7}
    rec.counts = CoOccurrence(4, 2, 1)
    rec.aligns = {"0-1", "2-0"}
    rec.data = "kept"
    return rec


def test_reversal():
    rec = example()
    before = fields(rec)
    rev = rec.getReversed()
    assert type(rev) is Record
    assert fields(rev) == ("x y", "a b c", {"fgep": 0.5, "egfl": 0.25, "p": 1, "w": 3}, (2.0, 4.0, 1.0),
                           {"1-0", "0-2"}, None)
    assert list(rev.features) == ["fgep", "egfl", "p", "w"]
    assert rev.src is rec.trg and rev.features["fgep"] is rec.features["egfp"]
    assert fields(rec) == before


def test_reversal_of_every_pair_and_empty_source():
    rec = Record()
    rec.features = {"w": 9, "p": 2, "fgel": 4, "fgep": 3, "egfl": 2, "egfp": 1}
    rev = rec.getReversed()
    assert list(rev.features.items()) == [("fgep", 1), ("fgel", 2), ("egfp", 3), ("egfl", 4), ("p", 2), ("w", 1)]


def test_reversal_of_derived_classes():
    class Mine(Record):
        def __init__(self):
            self.data = "made"
    rec = Mine()
    rec.src = "s t"
    rev = rec.getReversed()
    assert type(rev) is Mine and rev.data == "made" and rev.trg == "s t"
    moses = MosesRecord("a ||| b ||| 1 1 1 1 ||| 0-0 ||| 1 1 1", delim="|||")
    moses.delim = "#"
    assert type(moses.getReversed()) is MosesRecord and moses.getReversed().delim == "|||"


def breaks(field, value):
    def apply(rec):
        setattr(rec, field, value)
    return apply


@pytest.mark.parametrize("change, exc, message", [
    (breaks("aligns", None), TypeError, None),
    (breaks("aligns", {"1"}), ValueError, "need more than 1 value to unpack"),
    (breaks("features", None), TypeError, "'NoneType' object is not iterable"),
    (breaks("src", None), TypeError, None),
    (breaks("counts", None), (TypeError, AttributeError), "counts"),
])
def test_reversal_errors(change, exc, message):
    rec = example()
    change(rec)
    before = fields(rec) if rec.counts is not None else None
    with pytest.raises(exc) as info:
        rec.getReversed()
    if message is not None:
        assert message in str(info.value)
    if before is not None:
        assert fields(rec) == before


def test_reversal_needs_a_record_from_the_class():
    class Odd(Record):
        def __new__(cls, *args):
            return 5 if not args else Record.__new__(cls)

    class Needy(Record):
        def __init__(self, arg):
            pass
    with pytest.raises(TypeError, match="^Cannot convert int to %s.Record$" % NAME):
        Odd(1).getReversed()
    with pytest.raises(TypeError, match="argument"):
        Needy(1).getReversed()


def test_reversal_through_overrides(monkeypatch):
    class Counts(CoOccurrence):
        def getReversed(self):
            return self.answer
    rec = example()
    rec.counts = Counts()
    Counts.answer = None
    assert rec.getReversed().counts is None
    Counts.answer = 5
    with pytest.raises(TypeError, match="^Cannot convert int to %s.CoOccurrence$" % NAME):
        rec.getReversed()
    rec.counts = CoOccurrence()
    monkeypatch.setattr(R, "getRevAlignSet", lambda aligns: {"seen"})
    assert rec.getReversed().aligns == {"seen"}
    monkeypatch.setattr(R, "getRevAlignSet", lambda aligns: ["seen"])
    with pytest.raises(TypeError, match="^Expected set, got list$"):
        rec.getReversed()


def test_align_maps(monkeypatch):
    rec = Record()
    rec.aligns = {"0-1", "0-2", "1-2"}
    assert {k: sorted(v) for k, v in rec.alignMap.items()} == {0: [1, 2], 1: [2]}
    assert {k: sorted(v) for k, v in rec.getAlignMapRev().items()} == {1: [0], 2: [0, 1]}
    assert rec.alignMap == rec.getAlignMap() and rec.alignMapRev == rec.getAlignMapRev()
    calls = []
    monkeypatch.setattr(R, "getAlignMap", lambda aligns, reverse=None: calls.append((aligns, reverse)))
    rec.getAlignMap(), rec.alignMapRev
    assert calls == [(rec.aligns, False), (rec.aligns, True)]
    monkeypatch.undo()
    rec.aligns = None
    with pytest.raises(TypeError):
        rec.alignMap

    class Mine(Record):
        def getAlignMap(self):
            return "mine"

        def getAlignMapRev(self):
            return "rev"
    assert (Mine().alignMap, Mine().alignMapRev) == ("mine", "rev")


def test_symbols_and_terms():
    rec = Record()
    rec.src, rec.trg = "a  b", "c"
    assert rec.src_symbols == rec.srcTerms == rec.getSrcSymbols() == rec.getSrcTerms() == ["a", "", "b"]
    assert rec.trgSymbols == rec.trgTerms == ["c"]
    pieces = ["x"]
    assert Record.getTerms(None) is None and Record.getSymbols(pieces) is pieces
    assert Record.getTerms(phrase="p q") == ["p", "q"] and Record.getSymbols(StrSub("p q")) == ["p", "q"]
    for call in (lambda: Record.getTerms(), lambda: Record.getSymbols("a", "b")):
        with pytest.raises(TypeError):
            call()


def test_symbol_properties_use_the_base_methods():
    class Mine(Record):
        def getSrcSymbols(self):
            return "own"

        @staticmethod
        def getTerms(phrase):
            return ["terms", phrase]
    rec = Mine()
    rec.src = "a"
    assert rec.src_symbols == ["a"] and rec.getSrcSymbols() == "own"
    assert rec.srcTerms == rec.getSrcTerms() == ["terms", "a"] and rec.getReversed().features == {"w": 2}


@pytest.mark.parametrize("make", [CoOccurrence, Record, TravatarRecord, MosesRecord,
                                  type("Derived", (Record,), {})])
@pytest.mark.parametrize("refuse", [
    lambda o: pickle.dumps(o),
    lambda o: pickle.dumps(o, 0),
    lambda o: pickle.dumps(o, pickle.HIGHEST_PROTOCOL),
    copy.copy,
    copy.deepcopy,
    lambda o: o.__setstate__({}),
])
def test_pickling_and_copying_refused(make, refuse):
    with pytest.raises(TypeError, match="no default __reduce__"):
        refuse(make())


class Marker:
    pass


@pytest.mark.parametrize("cls", [Record, TravatarRecord, MosesRecord])
@pytest.mark.parametrize("close_cycle", [
    lambda rec, m: setattr(rec, "data", [rec, m]),
    lambda rec, m: setattr(rec, "features", {"self": rec, "m": m}),
    lambda rec, m: setattr(rec, "aligns", {rec, m}),
    lambda rec, m: setattr(rec, "counts", type("Counts", (CoOccurrence,), {})()) or
    rec.counts.__dict__.update(back=rec, m=m),
])
def test_cycles_through_fields_are_collected(cls, close_cycle):
    rec, marker = cls(), Marker()
    close_cycle(rec, marker)
    probe = weakref.ref(marker)
    del rec, marker
    gc.collect()
    assert probe() is None


MOSES_LINE = "a b ||| x ||| 0.5 0.25 1 2.50 ||| 1-0 0-0 1-0 ||| 2 0.1234567 1"
TRAVATAR_LINE = 'S ( x0:NP ) ||| x0 "y" ||| egfp=-0.5 p=1 p=2 w=1 ||| 3 0.1234567 2 ||| 0-1 0-0'


@pytest.mark.parametrize("cls, line, changed", [
    (MosesRecord, MOSES_LINE, "a b ||| x ||| 7 0.25 1 2.5 ||| 0-0 1-0 9-9 ||| 2.0 0.12345699965953827 5.0"),
    (TravatarRecord, TRAVATAR_LINE, 'S ( x0:NP ) ||| x0 "y" ||| egfp=-0.5 fgep=1.94591 p=2 w=1 ||| '
                                    '5.0 0.123457 2.0 ||| 0-0 0-1 9-9'),
])
def test_fields_read_from_a_line(cls, line, changed):
    # A line's fields are written as read until the first read from Python
    # makes their objects, which stay the fields from then on.
    rec = cls(line)
    written = rec.to_str()
    features, aligns, counts = rec.features, rec.aligns, rec.counts
    assert (rec.features, rec.aligns, rec.counts) == (features, aligns, counts)
    assert rec.features is features and rec.aligns is aligns and rec.counts is counts
    assert counts.src == 0.12345699965953827  # rounded by the writing
    assert rec.to_str() == written
    features["fgep"] = 7
    aligns.add("9-9")
    counts.cooc = 5
    assert rec.to_str() == changed
    rec.loadLine(line)
    assert rec.features is not features and rec.aligns is not aligns and rec.counts is counts
    assert rec.features != features and rec.aligns != aligns


def test_records_leave_no_memory_behind():
    # Counted in the host's small blocks, where the held fields live (the
    # count stays 0 when the host uses the system's allocator).
    def churn():
        for _ in range(2000):
            MosesRecord(MOSES_LINE).to_str()
            TravatarRecord(TRAVATAR_LINE).to_str()
            MosesRecord(MOSES_LINE).features
            TravatarRecord(TRAVATAR_LINE).aligns
        gc.collect()
    churn()
    before = sys.getallocatedblocks()
    churn()
    assert sys.getallocatedblocks() - before < 1000
