"""The host base's format as ColorizingFormatter runs it: the host's own code,
with whatever replaces the host's functions, the formatter's methods or its
style, read at each call.

The reference is the same formatter taking the Python-visible steps."""
import logging as host_logging
import sys
import time

import pytest

import qorm.common.logging as L
from qorm.common.logging import ColorizingFormatter

CREATED = 1700000000.25


def record(msg="hello %s", args=("world",), exc_info=None, sinfo=None, cls=host_logging.LogRecord):
    r = cls("rec", host_logging.INFO, "/src/mod.py", 7, msg, args, exc_info, "func", sinfo)
    r.created, r.msecs = CREATED, 250.0
    return r


def exc_info_of(error):
    try:
        raise error
    except Exception:
        return sys.exc_info()


def python_steps(f):
    """The same formatter whose every call takes the Python-visible steps:
    its _colorizeText is an instance attribute (the class's own, bound)."""
    f._colorizeText = f._colorizeText
    return f


def own_steps(f):
    return f


def outcome(formatter, rec):
    """What formatting `rec` shows: the text or the error (with its context),
    and what it leaves on the record and the formatter."""
    try:
        result = ("text", formatter.format(rec))
    except Exception as e:
        context = e.__context__
        result = ("error", type(e), str(e), type(context), str(context) if context else None)
    after = {name: rec.__dict__.get(name, "<absent>") for name in ("message", "asctime", "exc_text")}
    return result, after, formatter._fmt, formatter._style._fmt


class Text(str):
    pass


class Shown:
    def __str__(self):
        return "shown"


class StrWithInit(str):
    inits = 0

    def __init__(self, *args):
        StrWithInit.inits += 1


class GivesStrWithInit:
    def __str__(self):
        return StrWithInit("given")


def msec_format(value):
    def change(f):
        f.default_msec_format = value
    return change


def set_attr(name, value):
    def change(f):
        setattr(f, name, value)
    return change


def set_style(style_class, fmt):
    def change(f):
        f._default_fmt = fmt
        f._style = style_class(fmt)
    return change


def with_defaults(f):
    f._style._defaults = {"extra": "default", "message": "shadowed"}


CASES = [
    # (id, fmt, datefmt, record keywords, change of the formatter)
    ("args", "[%(asctime)s %(name)s] %(message)s", "%Y/%m/%d %H:%M:%S", {}, None),
    ("no args", "%(message)s", None, {"msg": "100%", "args": ()}, None),
    ("mapping args", "%(message)s", None, {"msg": "%(a)s-%(b)d", "args": ({"a": "x", "b": 2},)}, None),
    ("str subclass message", "%(message)s", None, {"msg": Text("sub %s")}, None),
    ("object message", "%(message)s", None, {"msg": Shown(), "args": None}, None),
    ("str subclass with __init__", "%(message)s", None, {"msg": GivesStrWithInit(), "args": None}, None),
    ("bad args", "%(message)s", None, {"msg": "%d", "args": ("x",)}, None),
    ("default date and msecs", "%(asctime)s|%(msecs)d", None, {}, None),
    ("empty datefmt", "%(asctime)s", "", {}, None),
    ("msec format", "%(asctime)s", None, {}, msec_format("%s.%03d")),
    ("no msec format", "%(asctime)s", None, {}, msec_format(None)),
    ("empty msec format", "%(asctime)s", None, {}, msec_format("")),
    ("time format", "%(asctime)s", None, {}, set_attr("default_time_format", "%H:%M")),
    ("gmtime", "%(asctime)s", "%H:%M:%S %Z", {}, set_attr("converter", time.gmtime)),
    ("no time", "%(levelname)s %(message)s", "%H", {}, None),
    ("missing key", "%(nope)s %(message)s", None, {}, None),
    ("bad format", "%(message)d", None, {}, None),
    ("exception", "%(message)s", None, {"exc_info": exc_info_of(ValueError("boom"))}, None),
    ("stack", "%(message)s", None, {"sinfo": "Stack (most recent call last):\n  here"}, None),
    ("exception and stack", "%(message)s\n", None,
     {"exc_info": exc_info_of(KeyError("k")), "sinfo": "Stack:\n  there\n"}, None),
    ("brace style", "%(message)s", None, {}, set_style(host_logging.StrFormatStyle, "{asctime} {message}")),
    ("template style", "%(message)s", None, {}, set_style(host_logging.StringTemplateStyle, "${asctime} ${message}")),
    ("brace style, missing key", "%(message)s", None, {}, set_style(host_logging.StrFormatStyle, "{nope}")),
]
if sys.version_info >= (3, 10):
    CASES.append(("style defaults", "%(extra)s %(message)s", None, {}, with_defaults))


@pytest.mark.parametrize("fmt, datefmt, fields, change", [case[1:] for case in CASES], ids=[c[0] for c in CASES])
def test_own_steps_and_python_visible_steps_agree_on_the_base_format(fmt, datefmt, fields, change):
    results = []
    for steps in (own_steps, python_steps):
        f = steps(ColorizingFormatter(fmt, datefmt))
        f.setLevelColor(host_logging.ERROR, "red")
        if change:
            change(f)
        results.append(outcome(f, record(**fields)))
    own, python = results
    assert own == python


def test_str_of_a_message_calls_what_the_host_calls():
    StrWithInit.inits = 0
    ColorizingFormatter("%(message)s").format(record(GivesStrWithInit(), None))
    ours = StrWithInit.inits
    StrWithInit.inits = 0
    host_logging.Formatter("%(message)s").format(record(GivesStrWithInit(), None))
    assert ours == StrWithInit.inits


def test_missing_key_is_the_host_error():
    with pytest.raises(KeyError if sys.version_info < (3, 8) else ValueError) as info:
        ColorizingFormatter("%(nope)s").format(record())
    if sys.version_info >= (3, 8):
        assert str(info.value) == "Formatting field not found in record: 'nope'"
        assert type(info.value.__context__) is KeyError


# ---- what runs: the functions found at each call

def test_base_format_is_found_through_the_class_order_at_each_call(monkeypatch):
    class Base(host_logging.Formatter):
        pass

    class Sub(ColorizingFormatter, Base):
        pass

    f = Sub("%(message)s")
    assert f.format(record()) == "hello world"
    monkeypatch.setattr(Base, "format", lambda self, rec: "base of " + rec.msg, raising=False)
    assert f.format(record()) == "base of hello %s"
    monkeypatch.setattr(host_logging.Formatter, "format", lambda self, rec: "patched")
    assert f.format(record()) == "base of hello %s"
    assert ColorizingFormatter("%(message)s").format(record()) == "patched"
    monkeypatch.setattr(L, "ColorizingFormatter", Base)  # super() finds the class through the module
    assert f.format(record()) == "patched"


@pytest.mark.filterwarnings("ignore:non-string key:RuntimeWarning")
def test_a_base_lookup_that_runs_code_runs_at_each_call():
    compared = []

    class Key:
        def __hash__(self):
            return hash("format")

        def __eq__(self, other):
            compared.append(other)
            return False

    class Base(host_logging.Formatter):
        locals()[Key()] = "a key of the class dict that is not a str"

    class Sub(ColorizingFormatter, Base):
        pass

    f = Sub("%(message)s")
    for _ in range(3):
        before = compared.count("format")
        assert f.format(record()) == "hello world"
        assert compared.count("format") > before


def test_replaced_host_functions_run(monkeypatch):
    calls = []

    def noting(name, result):
        return lambda *args: calls.append(name) or result(*args)

    original = {name: getattr(host_logging.Formatter, name) for name in ("formatTime", "usesTime", "formatMessage")}
    monkeypatch.setattr(host_logging.Formatter, "formatTime", noting("formatTime", original["formatTime"]))
    monkeypatch.setattr(host_logging.Formatter, "usesTime", noting("usesTime", original["usesTime"]))
    monkeypatch.setattr(host_logging.Formatter, "formatMessage", noting("formatMessage", original["formatMessage"]))
    monkeypatch.setattr(host_logging.LogRecord, "getMessage",
                        noting("getMessage", host_logging.LogRecord.getMessage))
    monkeypatch.setattr(host_logging.PercentStyle, "usesTime",
                        noting("style.usesTime", host_logging.PercentStyle.usesTime))
    monkeypatch.setattr(host_logging.PercentStyle, "format", noting("style.format", host_logging.PercentStyle.format))
    if sys.version_info >= (3, 8):
        monkeypatch.setattr(host_logging.PercentStyle, "_format",
                            noting("style._format", host_logging.PercentStyle._format))
    assert ColorizingFormatter("[%(asctime)s] %(message)s", "%H").format(record()) == "[%s] hello world" % (
        time.strftime("%H", time.localtime(CREATED)))
    assert calls == ["getMessage", "usesTime", "style.usesTime", "formatTime", "formatMessage", "style.format"] + (
        ["style._format"] if sys.version_info >= (3, 8) else [])


def test_replaced_code_of_a_host_function_runs(monkeypatch):
    def format_message(self, record):
        return "replaced"
    monkeypatch.setattr(host_logging.Formatter.formatMessage, "__code__", format_message.__code__)
    assert ColorizingFormatter("%(message)s").format(record()) == "replaced"


def test_overrides_on_the_formatter_and_its_style_run():
    class Sub(ColorizingFormatter):
        def formatTime(self, record, datefmt=None):
            return "T(%s)" % datefmt

        def usesTime(self):
            return True

    assert Sub("%(asctime)s %(message)s", "%H").format(record()) == "T(%H) hello world"
    f = ColorizingFormatter("%(message)s")
    f.formatMessage = lambda record: "instance"
    assert f.format(record()) == "instance"

    class Style(host_logging.PercentStyle):
        def usesTime(self):
            return False

    f = ColorizingFormatter("%(asctime)s|%(message)s")
    f._style = Style("%(message)s")
    with pytest.raises(KeyError if sys.version_info < (3, 8) else ValueError):
        f.format(record())  # no time made: asctime is missing


def noting_stores(stores):
    """A mixin that notes each store of _fmt."""
    class Noting:
        def __setattr__(self, name, value):
            if name == "_fmt":
                stores.append(type(self).__name__)
            super().__setattr__(name, value)
    return Noting


def fmt_property(stores):
    def store(self, value):
        stores.append(type(self).__name__)
        self.__dict__["_fmt"] = value
    return property(lambda self: self.__dict__["_fmt"], store)


@pytest.mark.parametrize("watch", ["setattr", "property", "property added after use"])
def test_each_record_stores_the_active_format_where_a_store_runs_code(watch):
    stores = []
    mixins = (noting_stores(stores),) if watch == "setattr" else ()

    class Formatter(*mixins, ColorizingFormatter):
        pass

    class Style(*mixins, host_logging.PercentStyle):
        pass

    f = Formatter("%(message)s")
    f._style = Style("%(message)s")
    if watch != "setattr":
        if watch == "property added after use":
            assert f.format(record()) == "hello world"
        for cls in (Formatter, Style):
            value = vars(f)["_fmt"] if cls is Formatter else vars(f._style)["_fmt"]
            cls._fmt = fmt_property(stores)
            (f if cls is Formatter else f._style).__dict__["_fmt"] = value
    del stores[:]
    for _ in range(2):
        assert f.format(record()) == "hello world"
    assert stores == ["Formatter", "Style"] * 2


def test_module_globals_of_the_host_code_are_read_at_each_call(monkeypatch):
    class Clock:
        @staticmethod
        def strftime(fmt, ct):
            return "clock " + fmt

    f = ColorizingFormatter("%(asctime)s %(message)s", "%H %Z")
    plain = "%s x" % time.strftime("%H %Z", time.localtime(CREATED))
    assert f.format(record("x", None)) == plain
    rec = record("x", None)
    monkeypatch.setattr(host_logging, "time", Clock)
    monkeypatch.setattr(host_logging, "str", lambda value: "str of " + value, raising=False)
    assert f.format(rec) == "clock %H %Z str of x"
    monkeypatch.undo()
    assert f.format(record("x", None)) == plain
    monkeypatch.setattr(time, "strftime", Clock.strftime)
    assert f.format(record("x", None)) == "clock %H %Z x"
    monkeypatch.undo()
    monkeypatch.setattr(host_logging.Formatter, "converter", time.gmtime)
    assert f.format(record("x", None)) == "%s x" % time.strftime("%H %Z", time.gmtime(CREATED))


def test_what_decides_on_the_time_is_read_at_each_call():
    f = ColorizingFormatter("%(message)s")
    rec = record()
    f.format(rec)
    assert "asctime" not in rec.__dict__
    f._style.asctime_search = "%(message)"
    f.format(rec)
    assert rec.asctime == f.formatTime(rec)


def test_message_arguments_are_read_as_the_host_reads_them():
    class Changing(host_logging.LogRecord):
        reads = 0

        @property
        def args(self):
            Changing.reads += 1
            return ("read %d" % Changing.reads,)

        @args.setter
        def args(self, value):
            pass

    texts = []
    for steps in (own_steps, python_steps):
        Changing.reads = 0
        texts.append(steps(ColorizingFormatter("%(message)s")).format(record(cls=Changing)))
    assert texts[0] == texts[1] == "hello read 2"

    class Later(host_logging.LogRecord):
        pass

    f = ColorizingFormatter("%(message)s")
    assert f.format(record(cls=Later)) == "hello world"
    rec = record(cls=Later)
    del rec.args
    Later.args = Changing.args
    Changing.reads = 0
    assert f.format(rec) == "hello read 2"
