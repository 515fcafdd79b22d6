"""Python code of a caller run in the middle of reading or writing a line:
properties and methods of subclasses, keys' __hash__/__eq__, releases,
signal handlers.  Whatever it does, the call never reads freed memory and
shows what stood when each step was taken.  A fault here may crash the
interpreter, so each case runs in a fresh one."""
import functools
import itertools
import operator
import random
import signal
import sys
import time
from functools import partial

import pytest

from qorm.smt.trans_models.records import (MosesRecord, TravatarRecord, getAlignMap, getAlignSet, getCounts,
                                           getFlattenSymbols, getMosesFeatures, getRevAlignSet,
                                           getStrTravatarFeatures, getTravatarFeatures)
from support import Interrupted, pending_signal, run_deep, run_python

PRELUDE = """
from qorm.smt.trans_models.records import *

def points():
    # New str each time: nothing else holds them.
    return {"%d-%d" % (1000 + i, 2000 + i) for i in range(20)}

def churn():
    # Fills freed memory with other objects.
    for i in range(2000):
        ("%05d" % i) * 3
"""


def outcome(code):
    done = run_python(PRELUDE + code)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_points_written_as_they_stood_when_a_count_empties_them():
    assert outcome("""
rec = MosesRecord()
class Counts(CoOccurrence):
    @property
    def trg(self):
        rec.aligns.clear()
        churn()
        return 1.0
rec.aligns = points()
rec.counts = Counts()
print(rec.to_str().split(" ||| ")[3] == " ".join(sorted(points())), rec.aligns)
""") == "True set()\n"


# Python code that enters the module again from inside a call, without end:
# each case defines run().  The module's own levels count against the
# recursion limit and stop before the C stack runs out.
REENTRY = {
    "getRevAlignSet": """
class Point:
    def split(self, sep): return getRevAlignSet([Point()])
def run(): getRevAlignSet([Point()])
""",
    "getAlignMap": """
class Point:
    def split(self, sep): return getAlignMap([Point()])
def run(): getAlignMap([Point()])
""",
    "getNumber": """
class Number:
    def __float__(self): return float(getNumber(Number()))
def run(): getNumber(Number())
""",
    "getCounts": """
class Field:
    def split(self): return getCounts(Field())
def run(): getCounts(Field())
""",
    "getAlignSet": """
class Field:
    def strip(self): return getAlignSet(Field())
def run(): getAlignSet(Field())
""",
    "getMosesFeatures": """
class Field:
    def split(self): return getMosesFeatures(Field())
def run(): getMosesFeatures(Field())
""",
    "getStrMosesFeatures": """
class Features:
    def get(self, key, default): return getStrMosesFeatures(Features())
def run(): getStrMosesFeatures(Features())
""",
    "getTravatarFeatures": """
class Field:
    def split(self): return getTravatarFeatures(Field())
def run(): getTravatarFeatures(Field())
""",
    "getStrTravatarFeatures": """
class Value:
    def __str__(self): return getStrTravatarFeatures({"k": Value()})
def run(): getStrTravatarFeatures({"k": Value()})
""",
    "isTree": """
class Symbols:
    def __len__(self): return isTree(Symbols())
def run(): isTree(Symbols())
""",
    "syncTags": """
class Symbols:
    def __len__(self): return len(syncTags(Symbols(), [], "scfg"))
def run(): syncTags(Symbols(), [], "scfg")
""",
    "getSymbols": """
class Rule:
    def split(self, sep): return TravatarRecord.getSymbols(Rule())
def run(): TravatarRecord.getSymbols(Rule())
""",
    "MosesRecord.loadLine": """
class Line:
    def __bool__(self): return bool(MosesRecord(Line()))
def run(): MosesRecord(Line())
""",
    "MosesRecord.to_str": """
class Mine(MosesRecord):
    @property
    def src(self): return self.to_str()
def run(): Mine().to_str()
""",
    "Record.getReversed": """
class Mine(MosesRecord):
    def __init__(self): self.getReversed()
def run(): Mine()
""",
    "CoOccurrence.to_str": """
class Counts(CoOccurrence):
    def to_str(self, margin=0): return str(self)
def run(): str(Counts())
""",
}


@pytest.mark.parametrize("name", sorted(REENTRY))
def test_reentry_from_python_code_is_bounded(name):
    assert run_deep(PRELUDE + REENTRY[name]).stdout == "RecursionError\n"


# Long loops let a signal handler run: a signal is made pending just before
# the call, natively, and the handler's exception ends the call before the
# call after it.
N = 200000


def stops_for_a_signal(call):
    seen = []
    with pending_signal() as trip:
        with pytest.raises(Interrupted):
            list(map(operator.methodcaller("__call__"), [trip, call, functools.partial(seen.append, 1)]))
    return seen == []


class StrSub(str):
    pass


def moses_to_str_of_many_points():
    rec = MosesRecord()
    rec.aligns = {"%d-%d" % (i, i) for i in range(N)}
    return rec.to_str


LONG_CALLS = {
    "getAlignSet": lambda: partial(getAlignSet, "0-0 " * N),
    "getCounts": lambda: partial(getCounts, "1 " * N),
    "getCounts of a str subclass": lambda: partial(getCounts, StrSub("1 " * N)),
    "getMosesFeatures": lambda: partial(getMosesFeatures, "1 " * N),
    "getTravatarFeatures": lambda: partial(getTravatarFeatures, "a=1 " * N),
    "getRevAlignSet": lambda: partial(getRevAlignSet, itertools.repeat("1-2", N)),
    "getAlignMap": lambda: partial(getAlignMap, itertools.repeat("1-2", N)),
    "getStrTravatarFeatures": lambda: partial(getStrTravatarFeatures, {"k%d" % i: 1 for i in range(N)}),
    "getSymbols": lambda: partial(TravatarRecord.getSymbols, '"a" ' * N),
    "getFlattenSymbols": lambda: partial(getFlattenSymbols, ["S", "(", "x0", ")"] + ['"a"'] * N),
    "Moses points": lambda: partial(MosesRecord, "a ||| b ||| 1 2 3 4 ||| " + "0-0 " * N + "||| 1 2 3"),
    "Moses scores": lambda: partial(MosesRecord, "a ||| b ||| " + "1 " * N + "||| 0-0 ||| 1 2 3"),
    "Travatar features": lambda: partial(TravatarRecord, "a ||| b ||| " + "a=1 " * N + "||| 1 1 1 ||| 0-0"),
    "Travatar counts": lambda: partial(TravatarRecord, "a ||| b ||| p=1 ||| " + "1 " * N + "||| 0-0"),
    "MosesRecord.to_str": moses_to_str_of_many_points,
}


@pytest.mark.parametrize("name", sorted(LONG_CALLS))
def test_long_loops_let_signal_handlers_run(name):
    assert stops_for_a_signal(LONG_CALLS[name]())


def shuffled_points(n, seed):
    rng = random.Random(seed)
    return {"%d-%d" % (rng.randrange(n), rng.randrange(n)) for _ in range(n)}


def many_features(wide):
    rng = random.Random(7)
    prefix = "κ" if wide else "k"
    return {"%s%d" % (prefix, rng.randrange(10 ** 9)): 1 for _ in range(30000)}


@pytest.mark.parametrize("case", ["points", "ascii features", "wide features"])
def test_long_sorts_order_as_sorted_does(case):
    if case == "points":
        rec = MosesRecord()
        rec.aligns = points = shuffled_points(50000, seed=3)
        assert rec.to_str().split(" ||| ")[3] == " ".join(sorted(points))
    else:
        features = many_features(wide=case == "wide features")
        assert getStrTravatarFeatures(features) == " ".join(sorted("%s=1" % k for k in features))


def test_interrupts_anywhere_in_a_long_line_leave_it_whole():
    # A timer's handler raises at whatever step the line has reached:
    # reading the set, sorting (runs or merges) or joining.  The call is
    # made from native code with a mark right after it, so a stop before
    # the mark is one inside the call (a handler raising only once it has
    # returned would find the mark there).  Every point is still owned as
    # often as before, so the set and the next line are intact.
    rec = MosesRecord()
    rec.aligns = points = shuffled_points(200000, seed=5)
    expected = " ".join(sorted(points))
    references = sum(map(sys.getrefcount, points))
    start = time.perf_counter()
    rec.to_str()
    took = time.perf_counter() - start
    stops = 0

    def handler(signum, frame):
        raise Interrupted()

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        for delay in [took * k / 8 for k in range(1, 8)]:
            seen = []
            signal.setitimer(signal.ITIMER_REAL, delay)
            try:
                list(map(operator.methodcaller("__call__"), [rec.to_str, functools.partial(seen.append, 1)]))
            except Interrupted:
                stops += seen == []
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
    finally:
        signal.signal(signal.SIGALRM, previous)
    assert stops > 0
    assert sum(map(sys.getrefcount, points)) == references
    assert rec.aligns == points
    assert rec.to_str().split(" ||| ")[3] == expected
