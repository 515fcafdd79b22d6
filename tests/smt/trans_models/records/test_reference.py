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


def written(cls, line):
    rec = cls(line)
    rev = rec.getReversed()
    extra = [rec.fixOrder(), rec.src, rec.trg] if hasattr(rec, "fixOrder") else []
    return [rec.to_str(), rec.to_str("\t"), rev.to_str(), outcome(rev.getReversed().to_str)] + extra


@pytest.mark.parametrize("kind", ["moses", "travatar"])
@pytest.mark.parametrize("odd", [False, True])
def test_same_lines_as_the_reference(ref, lines, kind, odd):
    make = lines.moses_lines if kind == "moses" else lines.travatar_lines
    name = "MosesRecord" if kind == "moses" else "TravatarRecord"
    for line in make(150, seed=7, odd=odd):
        assert outcome(written, getattr(records, name), line) == outcome(written, getattr(ref, name), line), line
