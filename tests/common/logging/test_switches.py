import logging as host_logging
import sys
import textwrap
import uuid

import pytest
import support

import qorm.common.logging as L

SWITCH_VARS = ("QORM_DEBUG", "DEBUG", "QORM_COLOR", "COLOR", "QORM_QUIET", "QUIET")


class Stream:
    def __init__(self, answer):
        self.answer = answer

    def isatty(self):
        return self.answer


@pytest.fixture
def tty(monkeypatch):
    """Replaces sys.stderr by a stream whose isatty() gives a marker (call it
    in the test itself: the capture resets the stream after the fixtures)."""
    def install():
        marker = object()
        monkeypatch.setattr(sys, "stderr", Stream(marker))
        return marker
    return install


@pytest.fixture
def logger():
    lg = host_logging.getLogger("qorm_test_switches_%s" % uuid.uuid4().hex)
    yield lg
    lg.setLevel(host_logging.NOTSET)


@pytest.mark.parametrize("values, expected", [
    ({}, False),
    ({"QORM_DEBUG": "1"}, True),
    ({"QORM_DEBUG": "no"}, True),
    ({"QORM_DEBUG": " 0"}, True),
    ({"QORM_DEBUG": "False"}, False),
    ({"QORM_DEBUG": "OFF"}, False),
    ({"QORM_DEBUG": "0", "DEBUG": "1"}, False),
    ({"QORM_DEBUG": "", "DEBUG": "yes"}, True),
    ({"DEBUG": "on"}, True),
    ({"DEBUG": "0"}, False),
])
def test_debug_switch(env, values, expected):
    env(**values)
    assert L.get_debug_status() is expected


@pytest.mark.parametrize("values, expected", [
    ({}, "tty"),
    ({"QORM_COLOR": "auto"}, "tty"),
    ({"QORM_COLOR": "AUTO"}, "tty"),
    ({"QORM_COLOR": "", "COLOR": "Auto"}, "tty"),
    ({"QORM_COLOR": "yes"}, False),
    ({"QORM_COLOR": " on"}, False),
    ({"QORM_COLOR": "Force"}, True),
    ({"QORM_COLOR": "always"}, True),
    ({"QORM_COLOR": "1"}, True),
    ({"QORM_COLOR": "TRUE"}, True),
    ({"QORM_COLOR": "off", "COLOR": "on"}, False),
    ({"COLOR": "off"}, False),
    ({"COLOR": "on"}, True),
    ({"QORM_COLOR": "0"}, False),
])
def test_color_switch(env, tty, values, expected):
    env(**values)
    marker = tty()
    result = L.get_color_status()
    if expected == "tty":
        assert result is marker  # the stream's answer, unchanged
    else:
        assert result is expected


@pytest.mark.parametrize("values, expected", [
    ({}, False),
    ({"QORM_QUIET": "yes"}, False),
    ({"QORM_QUIET": "TRUE"}, True),
    ({"QORM_QUIET": "1"}, True),
    ({"QUIET": "1"}, True),
    ({"QORM_QUIET": "0", "QUIET": "1"}, False),
    ({"QORM_QUIET": "", "QUIET": "true"}, True),
    ({"QORM_QUIET": "on"}, False),
])
def test_quiet_switch(env, values, expected):
    env(**values)
    assert L.get_quiet_status() is expected


@pytest.mark.parametrize("stderr", [None, object()], ids=["none", "no-isatty"])
def test_color_switch_without_usable_stderr_is_off(env, monkeypatch, stderr):
    monkeypatch.setattr(sys, "stderr", stderr)
    assert L.get_color_status() is False
    monkeypatch.setenv("QORM_COLOR", "always")
    assert L.get_color_status() is True


def test_process_without_stderr_can_make_colour_loggers():
    code = textwrap.dedent("""
        import sys
        sys.stderr = None
        import qorm.common.logging as L
        lg = L.getColorLogger("nostderr")
        f = lg.handlers[0].formatter
        print(type(f).__name__, f._colors)
    """)
    env = {k: v for k, v in __import__("os").environ.items() if k not in SWITCH_VARS}
    out = support.run_python(code, env=env, check=True)
    assert out.stdout.split() == ["ColorizingFormatter", "{}"]


def test_isatty_errors_pass(env, monkeypatch):
    class Broken:
        def isatty(self):
            raise ValueError("closed")
    monkeypatch.setattr(sys, "stderr", Broken())
    with pytest.raises(ValueError, match="closed"):
        L.get_color_status()


def test_switches_read_environ_get_env_at_each_call(monkeypatch):
    asked = []

    class FakeEnviron:
        @staticmethod
        def get_env(*args, **kwargs):
            assert not kwargs
            asked.append(args)
            return {"QORM_DEBUG": "", "DEBUG": "x", "QORM_QUIET": "1"}.get(args[0])

    monkeypatch.setattr(L, "environ", FakeEnviron)
    assert L.get_debug_status() is True
    assert L.get_quiet_status() is True
    assert asked == [("QORM_DEBUG",), ("DEBUG",), ("QORM_QUIET",)]


@pytest.mark.parametrize("func", ["get_debug_status", "get_color_status", "get_quiet_status"])
def test_status_functions_take_no_arguments(func):
    with pytest.raises(TypeError):
        getattr(L, func)(1)


@pytest.mark.parametrize("values, level", [
    ({}, host_logging.INFO),
    ({"QORM_DEBUG": "1"}, host_logging.DEBUG),
    ({"QORM_QUIET": "1"}, host_logging.ERROR),
    ({"QORM_QUIET": "1", "QORM_DEBUG": "1"}, host_logging.ERROR),
])
def test_configure_logger_auto(env, logger, values, level):
    env(**values)
    assert L.configureLogger(logger) is logger
    assert logger.level == level


@pytest.mark.parametrize("mode", ["DEBUG", 10])
def test_configure_logger_explicit_mode(env, logger, mode):
    env(QORM_QUIET="1")
    assert L.configureLogger(logger, mode=mode) is logger
    assert logger.level == host_logging.DEBUG


def test_configure_logger_mode_is_case_sensitive(env, logger, monkeypatch):
    monkeypatch.setattr(L, "get_quiet_status", lambda: pytest.fail("switch read"))
    logger.setLevel(host_logging.WARNING)
    with pytest.raises(ValueError):
        L.configureLogger(logger, "Auto")
    assert logger.level == host_logging.WARNING


def test_configure_logger_false_logger_reads_no_switch(monkeypatch):
    monkeypatch.setattr(L, "get_quiet_status", lambda: pytest.fail("switch read"))
    assert L.configureLogger(None) is None
    assert L.configureLogger(0, "DEBUG") == 0


def test_configure_logger_uses_module_attributes(logger, monkeypatch):
    calls = []
    monkeypatch.setattr(L, "get_quiet_status", lambda: calls.append("quiet") or False)
    monkeypatch.setattr(L, "get_debug_status", lambda: calls.append("debug") or True)
    L.configureLogger(logger)
    assert calls == ["quiet", "debug"]
    assert logger.level == host_logging.DEBUG


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    ((None, "auto", 3), {}),
    ((None,), {"level": 1}),
    ((None,), {"logger": None}),
])
def test_configure_logger_argument_errors(args, kwargs):
    with pytest.raises(TypeError):
        L.configureLogger(*args, **kwargs)


def test_newest_environment_layer_decides(env):
    from qorm.common import environ
    env(QORM_DEBUG="1")
    with environ.StackHolder(False) as older:
        older.set("QORM_DEBUG", "0")
        assert L.get_debug_status() is False
        with environ.StackHolder(False) as newer:
            newer.set("QORM_DEBUG", "yes")
            assert L.get_debug_status() is True
        assert L.get_debug_status() is False
    assert L.get_debug_status() is True
