"""Every entry point of the records module that has a native path goes
down its Python-visible path as a whole once one thing its native path
relies on no longer holds: a module attribute it calls rebound (the
attribute itself, or the module that holds it), an argument of a subclass
of the host's type, the class of the record changed or derived from.  Each
need is broken in turn; the call must give what the unbroken call gives,
and show that it took the visible path: the rebound function or the
subclass's method was called, or the record's fields were made into
objects (the native paths keep the fields of a line as plain values)."""
import gc
import types
from contextlib import contextmanager

import pytest

from qorm.smt.trans_models import records as R

MOSES_LINE = "a b ||| c d ||| 0.5 0.25 1 0.125 ||| 1-1 0-0 10-2 ||| 2 4 1"
TRAVATAR_LINE = 'x0:NP "a" ||| x0 "b" ||| egfp=-0.5 fgel=0.25 p=1 ||| 3 4 2 ||| 1-1 0-0'


def held(rec):
    """How many of the record's fields hold plain values (no object yet)."""
    return sum(type(o) is object for o in gc.get_referents(rec))


def fields(rec):
    c = rec.counts
    return (rec.src, rec.trg, rec.features, rec.aligns, (c.src, c.trg, c.cooc))


def counted(fn, calls):
    def wrapper(*args, **kwargs):
        calls.append(1)
        return fn(*args, **kwargs)
    return wrapper


class E(float):
    """math.e standing in for itself, counting the powers taken of it."""
    calls = None

    def __pow__(self, other, mod=None):
        E.calls.append(1)
        return float(self) ** other


def stand_in(owner, name, calls):
    value = getattr(owner, name)
    if name == "e":
        E.calls = calls
        return E(value)
    return counted(value, calls)


@contextmanager
def rebound(monkeypatch, attr):
    """Rebinds the module attribute `attr` ("name" or "module.name") to a
    counting stand-in; for "module.name:holder", the module attribute
    holding that module is rebound to a namespace with the stand-in.
    Yields the list of the stand-in's calls."""
    calls = []
    path, _, holder = attr.partition(":")
    outer, _, inner = path.rpartition(".")
    with monkeypatch.context() as m:
        if not outer:
            m.setattr(R, inner, stand_in(R, inner, calls))
        elif holder:
            module = getattr(R, outer)
            namespace = types.SimpleNamespace(**vars(module))
            setattr(namespace, inner, stand_in(module, inner, calls))
            m.setattr(R, outer, namespace)
        else:
            m.setattr(getattr(R, outer), inner, stand_in(getattr(R, outer), inner, calls))
        yield calls


def str_sub(text, calls, method):
    """`text` as a str subclass whose `method` counts its calls."""
    def counting(self, *args):
        calls.append(1)
        return getattr(str, method)(self, *args)
    return type("Text", (str,), {method: counting})(text)


def attrs(*names):
    """Each attribute, and for those of a module held in an attribute, that
    attribute too."""
    return [n for name in names for n in ([name, name + ":holder"] if "." in name else [name])]


# ---------------------------------------------------------------------------
# Each route: the unbroken call, the module attributes its native path
# stands in for, and its needs on the call's objects (each breaks its need
# and gives the result and whether the visible path showed).

def moses_load(line=MOSES_LINE, delim="|||", cls=None):
    rec = (cls or R.MosesRecord)()
    R.MosesRecord.loadLine(rec, line, delim)
    visible = held(rec) == 0
    return fields(rec), visible


def moses_load_subclass():
    class Mine(R.MosesRecord):
        pass
    return moses_load(cls=Mine)


@contextmanager
def moses_property(name):
    base = R.Record.__dict__[name]
    calls = []
    prop = property(counted(base.__get__, calls), counted(base.__set__, calls))
    setattr(R.MosesRecord, name, prop)
    try:
        yield calls
    finally:
        delattr(R.MosesRecord, name)


def moses_load_patched_class(name):
    def run():
        with moses_property(name) as calls:
            result, _ = moses_load()
        return result, bool(calls)
    return run


def moses_to_str(cls=None):
    rec = R.MosesRecord(MOSES_LINE)
    if cls:
        rec.__class__ = cls
    return rec.to_str(), held(rec) == 0


def moses_to_str_subclass():
    class Mine(R.MosesRecord):
        pass
    return moses_to_str(Mine)


def moses_to_str_patched_class(name):
    def run():
        rec = R.MosesRecord(MOSES_LINE)
        with moses_property(name) as calls:
            text = rec.to_str()
        return text, bool(calls)
    return run


def moses_construct_patched_load():
    own = R.MosesRecord.__dict__["loadLine"]
    calls = []
    R.MosesRecord.loadLine = counted(own, calls)
    try:
        return fields(R.MosesRecord(MOSES_LINE)), bool(calls)
    finally:
        R.MosesRecord.loadLine = own


def travatar_to_str():
    return R.TravatarRecord(TRAVATAR_LINE).to_str()


def travatar_init_str_sub():
    calls = []
    line = type("Text", (str,), {"__str__": lambda self: calls.append(1) or str.__str__(self)})(TRAVATAR_LINE)
    return fields(R.TravatarRecord(line)), bool(calls)


def calling(method, call, text):
    def run():
        calls = []
        return call(str_sub(text, calls, method)), bool(calls)
    return run


ROUTES = {
    "getCounts": (lambda: R.getCounts("2 4.5 1"), attrs("numbers.toNumber"), {
        "a str subclass": calling("split", R.getCounts, "2 4.5 1"),
    }),
    "getAlignSet": (lambda: R.getAlignSet(" 0-0 1-2 "), [], {
        "a str subclass": calling("strip", R.getAlignSet, " 0-0 1-2 "),
    }),
    "getMosesFeatures": (lambda: R.getMosesFeatures("0.5 1 2 3.5"), attrs("getNumber"), {
        "a str subclass": calling("split", R.getMosesFeatures, "0.5 1 2 3.5"),
    }),
    "getTravatarFeatures": (lambda: R.getTravatarFeatures("egfp=-0.5 p=1 w=2.5"), attrs("getNumber", "math.e"), {
        "a str subclass": calling("split", R.getTravatarFeatures, "egfp=-0.5 p=1 w=2.5"),
    }),
    "getStrTravatarFeatures": (lambda: R.getStrTravatarFeatures({"egfp": 0.5, "p": 1}), attrs("math.log"), {}),
    "Record.getAlignMap": (lambda: R.MosesRecord(MOSES_LINE).alignMapRev, attrs("getAlignMap"), {}),
    "Record.getReversed": (lambda: fields(R.MosesRecord(MOSES_LINE).getReversed()), attrs("getRevAlignSet"), {}),
    "MosesRecord.loadLine": (
        lambda: moses_load()[0],
        attrs("getMosesFeatures", "getAlignSet", "getCounts", "getNumber", "numbers.toNumber"), {
            "a str subclass line": calling("strip", lambda line: moses_load(line)[0], MOSES_LINE),
            "a str subclass delimiter": lambda: moses_load(delim=type("Delim", (str,), {})("|||")),
            "a subclass": moses_load_subclass,
            "the class's features changed": moses_load_patched_class("features"),
            "the class's counts changed": moses_load_patched_class("counts"),
        }),
    "MosesRecord.to_str": (lambda: moses_to_str()[0], attrs("getStrMosesFeatures"), {
        "a subclass": moses_to_str_subclass,
        "the class's aligns changed": moses_to_str_patched_class("aligns"),
        "the class's src changed": moses_to_str_patched_class("src"),
    }),
    "MosesRecord()": (lambda: fields(R.MosesRecord(MOSES_LINE)), [], {
        "the class's loadLine changed": moses_construct_patched_load,
    }),
    "TravatarRecord.loadLine": (
        lambda: fields(R.TravatarRecord(TRAVATAR_LINE)),
        attrs("getTravatarFeatures", "getNumber", "math.e", "getCounts", "numbers.toNumber", "getAlignSet"), {}),
    "TravatarRecord.to_str": (travatar_to_str, attrs("math.log"), {}),
    "TravatarRecord()": (lambda: fields(R.TravatarRecord(TRAVATAR_LINE)), attrs("compat.to_str"), {
        "a str subclass line": travatar_init_str_sub,
    }),
}


def cases():
    for route, (call, attributes, objects) in ROUTES.items():
        for attr in attributes:
            yield pytest.param(route, attr, None, id="%s, %s rebound" % (route, attr))
        for need in objects:
            yield pytest.param(route, None, need, id="%s, %s" % (route, need))


@pytest.mark.parametrize("route, attr, need", list(cases()))
def test_a_broken_need_sends_the_call_down_the_visible_path(monkeypatch, route, attr, need):
    call, _, objects = ROUTES[route]
    expected = call()
    if attr:
        with rebound(monkeypatch, attr) as calls:
            assert call() == expected
        assert calls, "the rebound %s was not called" % attr
    else:
        result, visible = objects[need]()
        assert result == expected
        assert visible, "the native path ran"
    assert call() == expected  # and the unbroken call again

