"""Python code of a caller run in the middle of reading or writing a line:
properties and methods of subclasses, keys' __hash__/__eq__, releases,
signal handlers.  Whatever it does, the call never reads freed memory and
shows what stood when each step was taken.  A fault here may crash the
interpreter, so each case runs in a fresh one."""
import pytest

from support import run_python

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
