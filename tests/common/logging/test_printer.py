"""The debug printer: CustomLogger.debug_print and the module's debug_print."""
import importlib.util
import linecache
import logging
import os
import subprocess
import sys
import textwrap
import uuid
import zipfile

import pytest

import qorm.common.logging as qlogging
from qorm.backends import plainshim

OLD_LINES = sys.version_info < (3, 8)  # 3.7 places a multi-line call at its last line

SOURCE = textwrap.dedent('''\
    import sys


    def simple(logger, x):
        logger.debug_print(x)


    def show(logger, value):
        logger.debug_print(value)


    def nothing(logger):
        return logger.debug_print()


    def spread(logger, value):
        logger.debug_print(
            value)


    def enclosed(logger, x):
        print(logger.debug_print(x))


    def outer(logger, x):
        return inner(logger, x)


    def inner(logger, x, **kw):
        logger.debug_print(x, **kw)


    def expression(logger, a):
        s = "\u00e9\u00e8"; logger.debug_print(a[0] + len(a), limit=0)


    def options(logger, x, limit, offset):
        logger.debug_print(x, limit=limit, offset=offset)


    def relay(logger, x):
        return options(logger, x, 1, 1)


    def last(logger, value):
        logger.debug_print(
            value)
    ''')

LINE = {name: n for n, text in enumerate(SOURCE.splitlines(), 1) for name in [text.split("(")[0][4:]]
        if text.startswith("def ")}


class Capture(logging.Handler):
    def __init__(self):
        logging.Handler.__init__(self)
        self.records = []

    def emit(self, record):
        self.records.append(record)


@pytest.fixture
def logger():
    lg = qlogging.CustomLogger("qorm.test.printer")
    lg.capture = Capture()
    lg.addHandler(lg.capture)
    return lg


def messages(lg):
    return [r.getMessage() for r in lg.capture.records]


@pytest.fixture
def mod(tmp_path):
    path = tmp_path / ("printer_probe_%s.py" % uuid.uuid4().hex)
    path.write_text(SOURCE)
    spec = importlib.util.spec_from_file_location(path.stem, str(path))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture
def errors(caplog):
    caplog.set_level(logging.ERROR, logger="qorm.common.logging")
    return lambda: [r for r in caplog.records if r.name == "qorm.common.logging"]


def test_call_site_and_message(logger, mod, errors):
    mod.simple(logger, 3)
    (record,) = logger.capture.records
    assert record.getMessage() == "x => int(3)"
    assert record.filename == mod.__file__
    assert record.funcName == "simple"
    assert record.lineno == LINE["simple"] + 1
    assert record.levelno == logging.DEBUG
    assert errors() == []


class Number(int):
    pass


class Text(str):
    pass


@pytest.mark.parametrize("value, shown", [
    (3, "value => int(3)"),
    (True, "value => bool(True)"),
    (2.5, "value => float(2.5)"),
    (Number(7), "value => Number(7)"),
    ("hi", "value => hi"),
    (Text("sub"), "value => sub"),
    (b"hi", "value => b'hi'"),
    ([1, "a"], "value => [1, 'a']"),
    (None, "value => None"),
    ("a\nb", "value => (see following lines)\na\nb"),
    ("100% %s %(x)s", "value => 100% %s %(x)s"),
])
def test_value_forms(logger, mod, value, shown):
    mod.show(logger, value)
    assert messages(logger) == [shown]


def test_without_argument_logs_the_value_alone(logger, mod):
    assert mod.nothing(logger) is None
    assert messages(logger) == ["None"]


def test_leftmost_call_and_expression_text(logger, mod):
    mod.enclosed(logger, 3)
    mod.expression(logger, [4])
    assert messages(logger) == ["logger.debug_print(x) => int(3)", "a[0] + len(a) => int(5)"]


def test_call_spread_over_lines(logger, mod, errors):
    mod.spread(logger, 5)
    (record,) = logger.capture.records
    assert record.getMessage() == " value => int(5)"
    assert record.lineno == LINE["spread"] + (2 if OLD_LINES else 1)
    # the file's last call: 3.7 reports a line after its start, where no
    # call is chosen, and the printer falls back to the value
    mod.last(logger, 6)
    if OLD_LINES:
        assert messages(logger)[-1] == "6"
        assert isinstance(errors()[0].exc_info[1], AttributeError)
    else:
        assert messages(logger)[-1] == " value => int(6)"


def test_stack_lines(logger, mod):
    mod.inner(logger, 9, limit=2)
    here = sys._getframe().f_lineno - 1
    (record,) = logger.capture.records
    assert record.getMessage().split("\n") == [
        "x => int(9)",
        "  file:%s, line:%d, func:test_stack_lines, code:mod.inner(logger, 9, limit=2)" % (__file__, here),
        "  file:%s, line:%d, func:inner, code:logger.debug_print(x, **kw)" % (mod.__file__, LINE["inner"] + 1),
    ]


def test_offset_reports_the_callers_caller(logger, mod):
    mod.inner(logger, 4, offset=1)
    here = sys._getframe().f_lineno - 1
    (record,) = logger.capture.records
    assert (record.filename, record.funcName, record.lineno) == (__file__, "test_offset_reports_the_callers_caller",
                                                                 here)
    # the text is that of the call found there
    assert record.getMessage() == "logger => int(4)"


def test_offset_with_stack_lines(logger, mod):
    mod.relay(logger, 8)
    (record,) = logger.capture.records
    assert (record.funcName, record.lineno) == ("relay", LINE["relay"] + 1)
    assert record.getMessage().split("\n") == [
        "logger => int(8)",
        "  file:%s, line:%d, func:relay, code:return options(logger, x, 1, 1)" % (mod.__file__, LINE["relay"] + 1),
    ]


def test_level_gate(logger, mod):
    logger.setLevel(logging.INFO)
    assert mod.simple(logger, 1) is None
    assert messages(logger) == []
    assert mod.__file__ not in qlogging._cached_lines
    assert mod.__file__ not in qlogging._cached_calls


def test_effective_level_applies_after_the_lookup(logger, mod):
    parent = logging.Logger("qorm.test.printer.parent", logging.INFO)
    logger.parent = parent
    mod.simple(logger, 1)
    assert messages(logger) == []
    assert mod.__file__ in qlogging._cached_calls


def test_offset_beyond_the_stack(logger, mod):
    with pytest.raises(ValueError):
        logger.debug_print(1, offset=10000)
    assert messages(logger) == []


def test_arguments(logger):
    with pytest.raises(TypeError):
        logger.debug_print(1, 0, 0, 0)
    with pytest.raises(TypeError):
        logger.debug_print(1, value=1)
    with pytest.raises(TypeError):
        logger.debug_print(1, val=1)
    with pytest.raises(TypeError):
        qlogging.debug_print(1, 0, 0, 0)
    assert qlogging.CustomLogger.debug_print.__qualname__ == "CustomLogger.debug_print"


def test_compiled_flag_is_read_at_each_call(logger, mod, monkeypatch):
    monkeypatch.setattr(plainshim, "compiled", False)
    mod.inner(logger, 3)  # one frame more: this test function
    monkeypatch.setattr(plainshim, "compiled", True)
    mod.inner(logger, 3)
    first, second = logger.capture.records
    assert first.funcName == "test_compiled_flag_is_read_at_each_call"
    assert first.getMessage() == "logger => int(3)"
    assert second.funcName == "inner"
    assert second.getMessage() == "x => int(3)"


def test_value_errors_pass_on(logger, mod):
    class Broken:
        def __repr__(self):
            raise RuntimeError("no repr")

    with pytest.raises(RuntimeError):
        mod.show(logger, Broken())
    assert messages(logger) == []


@pytest.mark.parametrize("failure, passes", [(ValueError, False), (KeyboardInterrupt, True), (MemoryError, True)])
def test_unusable_line_numbers(logger, monkeypatch, failure, passes):
    # A stack entry whose line number does not convert is shown without its
    # source; an interrupt or lack of memory while converting it is not
    # swallowed.
    class Line:
        def __int__(self):
            raise failure

        def __format__(self, spec):
            return "?"

    class Entry:
        filename, lineno, name, line = "nowhere.py", Line(), "f", "code"

    class Traceback:
        @staticmethod
        def extract_stack(limit=None):
            return [Entry()] * limit

    monkeypatch.setattr(qlogging, "traceback", Traceback)
    if passes:
        with pytest.raises(failure):
            logger.debug_print(1, limit=1)
    else:
        logger.debug_print(1, limit=1)
        assert messages(logger) == ["1\n  file:nowhere.py, line:?, func:f, code:code"]


# ---------------------------------------------------------------------------
# Code without a file on disk


FUNCTION_SOURCE = textwrap.dedent('''\
    def helper():
        return 1


    def probe(logger, x):
        y = helper()
        logger.debug_print(x + y)
    ''')


def test_code_from_a_string_inside_a_function(logger):
    name = "<qorm-printer-%s>" % uuid.uuid4().hex
    linecache.cache[name] = (len(FUNCTION_SOURCE), None, FUNCTION_SOURCE.splitlines(True), name)
    try:
        namespace = {"__name__": "printer_string_probe"}
        exec(compile(FUNCTION_SOURCE, name, "exec"), namespace)
        namespace["probe"](logger, 1)
    finally:
        del linecache.cache[name]
    (record,) = logger.capture.records
    assert record.getMessage() == "x + y => int(2)"
    assert (record.filename, record.funcName, record.lineno) == (name, "probe", 7)


def test_code_in_an_archive(logger, tmp_path, monkeypatch):
    archive = tmp_path / "printer_bundle.zip"
    with zipfile.ZipFile(str(archive), "w") as z:
        z.writestr("printer_zipped_probe.py", FUNCTION_SOURCE)
    monkeypatch.syspath_prepend(str(archive))
    import printer_zipped_probe
    try:
        printer_zipped_probe.probe(logger, 2)
    finally:
        del sys.modules["printer_zipped_probe"]
    assert messages(logger) == ["x + y => int(3)"]


def test_code_without_any_source(logger, errors):
    namespace = {"__name__": "printer_nosource_probe"}
    exec(compile(FUNCTION_SOURCE, "<qorm-printer-nosource>", "exec"), namespace)
    namespace["probe"](logger, 3)
    assert messages(logger) == ["4"]
    assert isinstance(errors()[0].exc_info[1], OSError)


# ---------------------------------------------------------------------------
# The module function, in a fresh process


SCRIPT = textwrap.dedent('''\
    import sys
    from qorm.backends import plainshim
    from qorm.common.logging import debug_print
    x = 3
    debug_print(x)
    def f(s):
        debug_print(s, limit=1)
    f("hi")
    debug_print()
    def g(v):
        debug_print(v, offset=1)
    g(7)
    plainshim.compiled = False
    def h():
        debug_print(0)
    def k():
        h()
    k()
    ''')


def run_script(tmp_path, **env):
    path = tmp_path / "printer_script.py"
    path.write_text(SCRIPT)
    environment = dict(os.environ, QORM_COLOR="0", **env)
    for name in ("QORM_DEBUG", "DEBUG", "QORM_QUIET", "QUIET"):
        environment.pop(name, None)
    environment.update(env)
    done = subprocess.run([sys.executable, str(path)], cwd=str(tmp_path), env=environment,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    assert done.returncode == 0, done.stderr
    return str(path), [line.split("] ", 1)[1] if "] " in line else line for line in done.stderr.splitlines()], \
        done.stderr


def test_module_function(tmp_path):
    path, lines, err = run_script(tmp_path, QORM_DEBUG="1")
    assert lines == [
        "x => int(3)",
        "s => hi",
        "  file:%s, line:7, func:f, code:debug_print(s, limit=1)" % path,
        "None",
        # offset 1: the text of the caller's call g(7); with the flag off
        # two frames more: the call k(), which has no argument
        "7 => int(7)",
        "0",
    ], err
    assert " __main__ %s:<module>:5] x => int(3)" % path in err
    assert ":<module>:12] 7 => int(7)" in err
    assert ":<module>:18] 0" in err


def test_module_function_is_silent_without_debug(tmp_path):
    assert run_script(tmp_path)[1] == []
