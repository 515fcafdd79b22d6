import sys

import pytest

from qorm.smt.trans_models import records as R
from qorm.smt.trans_models.records import TravatarRecord, getFlattenSymbols, isTree, syncTags

TREE = ["S", "(", "x0:NP", '"a"', "VP", "(", "x1:V", ")", ")"]


@pytest.mark.parametrize("symbols, expected", [
    (["S", "(", "x0:NP", ")"], True),
    (["S", "(", "x0:NP"], False),
    (["S", "x0:NP", "(", ")"], False),
    ("S(ab", True),  # a text is looked at character by character
    ((), False),
])
def test_is_tree(symbols, expected):
    assert isTree(symbols) is expected


def test_is_tree_without_length():
    with pytest.raises(TypeError):
        isTree(None)


@pytest.mark.parametrize("grammar, expected", [
    ("scfg", ["x0:NP", '"a"', "x1:V", "@", "S"]),
    ("hiero", ["x0:X", '"a"', "x1:X", "@", "X"]),
    ("other", ["x0:X", '"a"', "x1:X", "@", "S"]),
    (None, ["x0:X", '"a"', "x1:X", "@", "S"]),
])
def test_flatten(grammar, expected):
    assert getFlattenSymbols(TREE, grammar) == expected
    if grammar == "scfg":
        assert getFlattenSymbols(TREE) == expected


def test_flatten_edges():
    flat = ["x0:NP", '"a"']
    assert getFlattenSymbols(flat) is flat
    symbols = ["T", "(", "xyz", "", "x1", "@", "L", "x2:A:B", ")"]
    assert getFlattenSymbols(symbols) == ["xyz", "x1", "x2:A:B", "@", "T"]
    assert getFlattenSymbols(symbols, "hiero") == ["xyz:X", "x1:X", "x2:X", "@", "X"]


SRC = ["S", "(", "x0:NP", "x1:VP", ")"]


@pytest.mark.parametrize("sync, expected", [
    ("scfg", ["x1:VP", '"a"', "x0:NP", "@", "S"]),
    ("hiero", ["x1:X", '"a"', "x0:X", "@", "X"]),
    (True, ["x1", '"a"', "x0", "@"]),
])
def test_sync_tags(sync, expected):
    trg = ["x1", '"a"', "x0"]
    result = syncTags(SRC, trg, sync)
    assert result == (SRC, expected) and result[0] is SRC and result[1] is trg
    assert SRC == ["S", "(", "x0:NP", "x1:VP", ")"]
    again = list(trg)
    syncTags(SRC, again, sync)
    if sync is True:
        assert again == trg + ["@"]  # no label after the marker: not synchronised
    else:
        assert again == trg  # synchronised already: it ends in "@" and a label


def test_sync_tags_symbol_forms():
    trg = ["x0:NP", "x0:", "x1", "y0", "x", ""]
    syncTags(SRC, trg, "scfg")
    assert trg == ["x0:NP", "x0:NP", "x1:VP", "y0", "x", "", "@", "S"]
    trg = ["x0:", "x\u0661"]
    syncTags(SRC, trg, "hiero")
    assert trg == ["x0::X", "x\u0661:X", "@", "X"]
    flat = ["x0:NP", "x1:VP"]
    trg = ["x0"]
    assert syncTags(flat, trg, "scfg") == (flat, ["x0"])


@pytest.mark.parametrize("trg, sync, exc", [
    (["x2"], "scfg", IndexError),
    (["x\u00b2"], "hiero", ValueError),  # a digit for isdigit() that int() refuses
    (("x0",), "hiero", TypeError),
    (('"a"',), "hiero", AttributeError),
    (None, "scfg", TypeError),
])
def test_sync_tags_errors(trg, sync, exc):
    with pytest.raises(exc):
        syncTags(SRC, trg, sync)


def test_sync_tags_keeps_changes_made_before_a_failure():
    trg = ["x0", "x1", "x5"]
    with pytest.raises(IndexError):
        syncTags(SRC, trg, "scfg")
    assert trg == ["x0:NP", "x1:VP", "x5"]


@pytest.mark.parametrize("src, trg, expected", [
    ("S ( x0:NP x1:VP )", 'x1 "a" x0', 'x1:X "a" x0:X @ X'),
    ("S ( x0:NP x1:VP )", 'x1:X "a" @ X', 'x1:X "a" @ X'),
    ("x0:NP @ NP", "x0 a", "x0 a"),  # one non-terminal, the head marker and its label
    ("x0:NP x1:NP", "x1 x0", "x1 x0"),
    ("", "", ""),
])
def test_record_sync_tags(src, trg, expected):
    rec = TravatarRecord()
    rec.src, rec.trg = src, trg
    assert rec.syncTags() is None
    assert rec.src is src and rec.trg == expected
    assert rec.trg is sys.intern(expected)


def test_record_sync_tags_indices_errors_and_overrides():
    rec = TravatarRecord()
    rec.src, rec.trg = "S ( x0:NP x1:VP )", "x5"
    rec.syncTags()
    assert rec.trg == "x5:X @ X"
    rec.src = None
    with pytest.raises(AttributeError):
        rec.syncTags()

    class Mine(TravatarRecord):
        def syncTags(self):
            return "mine"
    assert Mine().syncTags() == "mine"
