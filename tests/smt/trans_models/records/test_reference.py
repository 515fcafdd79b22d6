# The module writes the same lines as the plain-Python version kept beside
# the benchmark, on made-up lines that use the rarer spellings too.
import importlib.util
import os

import pytest

from qorm.smt.trans_models import records

BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), *[os.pardir] * 4, "bench")


def load(name):
    spec = importlib.util.spec_from_file_location("bench_" + name, os.path.join(BENCH, name + ".py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def ref():
    return load("records_ref")


@pytest.fixture(scope="module")
def lines():
    return load("table_lines")


def outcome(fn, *args):
    try:
        return fn(*args)
    except Exception as e:  # noqa: BLE001 - compared as data
        return type(e)


def fields(rec):
    counts = rec.counts
    return [rec.src, rec.trg, [(key, type(value), value) for key, value in rec.features.items()], list(rec.aligns),
            None if counts is None else (counts.src, counts.trg, counts.cooc)]


def written(cls, line):
    # The line written from the fields as read, then the fields as Python
    # code sees them (values, types, order), then what is made of them.
    rec = cls(line)
    first = rec.to_str()
    state = fields(rec)
    rev = rec.getReversed()
    extra = [rec.fixOrder(), rec.src, rec.trg] if hasattr(rec, "fixOrder") else []
    return [first, state, rec.to_str("\t"), rev.to_str(), outcome(rev.getReversed().to_str)] + extra


def same_as_the_reference(ref, name, line):
    assert outcome(written, getattr(records, name), line) == outcome(written, getattr(ref, name), line), line


@pytest.mark.parametrize("kind", ["moses", "travatar"])
@pytest.mark.parametrize("odd", [False, True])
def test_same_lines_as_the_reference(ref, lines, kind, odd):
    make = lines.moses_lines if kind == "moses" else lines.travatar_lines
    name = "MosesRecord" if kind == "moses" else "TravatarRecord"
    for line in make(150, seed=7, odd=odd):
        same_as_the_reference(ref, name, line)


MANY_POINTS = " ".join("%d-%d" % (i, j) for i in range(6) for j in range(6))


@pytest.mark.parametrize("line", [
    "a ||| b ||| 1 2 3 4 ||| 03-1 1-0 ||| 1 2 3",
    "a ||| b ||| 1 2 3 4 ||| 999-100 32-0 31-31 1000-1 ||| 1 2 3",
    "a ||| b ||| 1 2 3 4 ||| %s ||| 1 2 3" % MANY_POINTS,
    "a ||| b ||| 1e18 1e19 0.0000001 2.50e1 ||| 0-0 0-0 ||| 1 2 3",
    "a ||| b ||| 1.000000000000001 0.1234567890123456789 1_0 -0 ||| 0-0 ||| 1 2 3",
])
def test_same_moses_lines_as_the_reference(ref, line):
    same_as_the_reference(ref, "MosesRecord", line)


@pytest.mark.parametrize("features", [
    "egfp=-1 p=1 p=2 egfp=-3 w=0",
    "lfreq=2 lfreqs=2 egf=0.25 \u00e9=1 p=-0.0 w=1e18",
    " ".join("k%d=%d" % (i, i) for i in range(13)),
    "egfp=-800 egfl=1e-300 p=2.5",
    "egfp=1000",
    "p",
])
def test_same_travatar_lines_as_the_reference(ref, features):
    same_as_the_reference(ref, "TravatarRecord", 'x0:S ||| "a" x0 ||| %s ||| 3 2 1 ||| 0-1' % features)
