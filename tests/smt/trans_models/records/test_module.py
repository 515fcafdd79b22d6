import json
import math

import pytest
import support

import qorm.common.compat
import qorm.common.logging
import qorm.common.numbers
from qorm.smt.trans_models import records as R

PUBLIC = [
    "CoOccurrence", "Record", "TravatarRecord", "math", "compat", "logging", "numbers", "MATCH", "MosesRecord",
    "getAlignMap", "getAlignSet", "getCounts", "getNumber", "getRevAlignSet", "getMosesFeatures",
    "getStrMosesFeatures", "getFlattenSymbols", "getStrTravatarFeatures", "getTravatarFeatures", "isTree",
    "syncTags",
]
FUNCTIONS = PUBLIC[9:]


def test_surface():
    assert R.__doc__ == "classes handling rule table records"
    assert [n for n in vars(R) if not n.startswith("_")] == PUBLIC
    assert R.MATCH == ["tree", "tag", "string", "ftree"]
    assert R.math is math and R.compat is qorm.common.compat
    assert R.logging is qorm.common.logging and R.numbers is qorm.common.numbers
    assert issubclass(R.TravatarRecord, R.Record) and issubclass(R.MosesRecord, R.Record)
    assert R.Record.__bases__ == (object,) and R.CoOccurrence.__bases__ == (object,)
    for cls in (R.CoOccurrence, R.Record, R.TravatarRecord, R.MosesRecord):
        assert (cls.__module__, cls.__qualname__, cls.__doc__) == (R.__name__, cls.__name__, None)
    assert type(R.MosesRecord()).__module__ == R.__name__ and type(R.MosesRecord()).__name__ == "MosesRecord"
    docs = {"getStrMosesFeatures": "convert back the feature dictionary to score string separated by space",
            "getStrTravatarFeatures": "convert features dict into string in format of 'key=val' list"}
    for name in FUNCTIONS:
        fn = getattr(R, name)
        assert (fn.__module__, fn.__name__, fn.__doc__) == (R.__name__, name, docs.get(name))


@pytest.mark.parametrize("call", [
    lambda: R.getAlignSet(strField="0-0"),
    lambda: R.getRevAlignSet(aligns=["0-0"]),
    lambda: R.getCounts(field="1 2 3"),
    lambda: R.getMosesFeatures(field="1 2 3 4"),
    lambda: R.getStrMosesFeatures(dicFeatures={}),
    lambda: R.getStrTravatarFeatures(dict_features={}),
    lambda: R.getTravatarFeatures(field="p=1"),
    lambda: R.isTree(symbols=[]),
    lambda: R.getCounts(),
    lambda: R.getCounts("1", "2"),
    lambda: R.syncTags([], []),
    lambda: R.getFlattenSymbols(),
])
def test_one_parameter_functions_take_no_keyword(call):
    with pytest.raises(TypeError):
        call()


def test_several_parameters_by_keyword():
    assert R.getNumber(anyNum="2.4", margin=0.5) == 2
    assert R.getAlignMap(aligns=["0-1"], reverse=True) == {1: [0]}
    symbols = ["S", "(", "x0:NP", ")"]
    assert R.getFlattenSymbols(symbols=symbols, grammar="hiero") == ["x0:X", "@", "X"]
    trg = ["x0"]
    assert R.syncTags(src_symbols=symbols, trgSymbols=trg, sync="scfg") == (symbols, ["x0:NP", "@", "S"])


def run(code, **kwargs):
    proc = support.run_python(code, **kwargs)
    assert proc.returncode == 0, proc.stderr
    return proc


def test_import_has_no_effects_of_its_own(tmp_path):
    # Only the imported package modules' own loggers appear; nothing is
    # printed, written or set in the environment.
    proc = run("""
        import json, logging, os
        from qorm.common import compat, logging as qlogging, numbers
        before = (sorted(logging.Logger.manager.loggerDict), dict(os.environ), os.listdir("."),
                  list(logging.root.handlers))
        from qorm.smt.trans_models import records
        after = (sorted(logging.Logger.manager.loggerDict), dict(os.environ), os.listdir("."),
                 list(logging.root.handlers))
        print(json.dumps(before == after))
        """, cwd=str(tmp_path))
    assert (json.loads(proc.stdout), proc.stderr) == (True, "")


@pytest.mark.parametrize("missing", ["compat", "logging", "numbers"])
def test_import_fails_without_a_package_module(missing):
    proc = run("""
        import sys
        sys.modules["qorm.common.%s"] = None
        try:
            from qorm.smt.trans_models import records
        except ImportError as e:
            print("qorm.common.%s" in str(e), "qorm.smt.trans_models.records" in sys.modules)
        """ % (missing, missing))
    assert proc.stdout.split() == ["True", "False"]
