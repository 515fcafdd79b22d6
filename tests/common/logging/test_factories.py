import logging as host_logging
import sys
import uuid

import pytest

import qorm.common.logging as L
from qorm.common.logging import ColorizingFormatter, CustomLogger

MANAGER = host_logging.Logger.manager


@pytest.fixture
def name():
    """Unique logger names under one prefix.  Afterwards the manager's logger
    class is restored and those loggers lose their handlers and levels."""
    saved_class = MANAGER.loggerClass
    prefix = "qorm_test_%s" % uuid.uuid4().hex
    yield lambda suffix="": prefix + suffix
    MANAGER.loggerClass = saved_class
    for key, lg in list(MANAGER.loggerDict.items()):
        if key.startswith(prefix) and isinstance(lg, host_logging.Logger):
            for handler in list(lg.handlers):
                lg.removeHandler(handler)
            lg.setLevel(host_logging.NOTSET)
            lg.propagate = True


def colorizing(handler):
    return isinstance(handler.formatter, ColorizingFormatter)


# ---- getLogger

def test_get_logger_installs_custom_logger_class_at_every_call(name):
    MANAGER.setLoggerClass(host_logging.Logger)
    before = host_logging.getLogger(name(".old"))
    assert type(before) is host_logging.Logger
    MANAGER.setLoggerClass(host_logging.Logger)
    assert L.getLogger(name(".old")) is before
    assert MANAGER.loggerClass is CustomLogger
    assert type(host_logging.getLogger(name(".new"))) is CustomLogger
    MANAGER.setLoggerClass(host_logging.Logger)
    created = L.getLogger(name=name(".x"))
    assert type(created) is CustomLogger
    assert (created.name, created.handlers, created.level) == (name(".x"), [], host_logging.NOTSET)
    assert host_logging.getLoggerClass() is host_logging.Logger  # the host module's default is kept


def test_get_logger_empty_name_is_not_root(name):
    lg = L.getLogger("")
    assert lg is not host_logging.getLogger()
    assert lg.name == ""


def test_get_logger_rejects_non_text_name_after_setting_class(name):
    MANAGER.setLoggerClass(host_logging.Logger)
    with pytest.raises(TypeError):
        L.getLogger(3)
    assert MANAGER.loggerClass is CustomLogger


# ---- getColorLogger

@pytest.mark.parametrize("values, level", [
    ({}, host_logging.INFO),
    ({"QORM_DEBUG": "1"}, host_logging.DEBUG),
    ({"QORM_QUIET": "1", "QORM_DEBUG": "1"}, host_logging.ERROR),
])
def test_color_logger_gets_stderr_handler_and_switch_level(env, name, values, level):
    env(**values)
    lg = L.getColorLogger(name(".a.b"))
    assert type(lg) is CustomLogger
    assert lg.level == level
    [handler] = lg.handlers
    assert type(handler) is host_logging.StreamHandler
    assert handler.stream is sys.stderr
    assert type(handler.formatter) is ColorizingFormatter
    # a second call attaches nothing and keeps a level set in between
    lg.setLevel(host_logging.CRITICAL)
    assert L.getColorLogger(name(".a.b")) is lg
    assert lg.handlers == [handler] and lg.level == host_logging.CRITICAL


@pytest.mark.parametrize("propagate", [True, False])
def test_child_of_color_logger_gets_nothing(env, name, propagate):
    L.getColorLogger(name())
    child = L.getLogger(name(".b"))
    child.propagate = propagate
    assert L.getColorLogger(name(".b")) is child
    assert child.handlers == [] and child.level == host_logging.NOTSET


def test_color_logger_explicit_level(env, name):
    env(QORM_QUIET="1")
    lg = L.getColorLogger(name(".c"), level_mode="DEBUG")
    assert lg.level == host_logging.DEBUG
    assert len(lg.handlers) == 1 and colorizing(lg.handlers[0])
    # an explicit level applies also when nothing is attached
    L.getColorLogger(name(".c"), "WARNING")
    assert lg.level == host_logging.WARNING and len(lg.handlers) == 1


@pytest.mark.parametrize("add_handler", [None, False, 0])
def test_color_logger_without_handler(env, name, add_handler):
    lg = L.getColorLogger(name(".d"), add_handler=add_handler)
    assert lg.handlers == [] and lg.level == host_logging.NOTSET


def test_color_logger_with_given_handler(env, name):
    handler = host_logging.StreamHandler()
    handler.setFormatter(host_logging.Formatter("%(message)s"))
    lg = L.getColorLogger(name(".e"), add_handler=handler)
    assert lg.handlers == [handler] and lg.level == host_logging.INFO
    assert colorizing(handler)
    formatter = handler.formatter
    lg.setLevel(host_logging.WARNING)
    L.getColorLogger(name(".e"), add_handler=handler)
    assert lg.handlers == [handler] and lg.level == host_logging.WARNING
    assert handler.formatter is formatter


def test_color_logger_bad_level_fails_before_handlers(env, name):
    with pytest.raises(ValueError):
        L.getColorLogger(name(".f"), level_mode="NOSUCHLEVEL")
    lg = host_logging.getLogger(name(".f"))
    assert type(lg) is CustomLogger and lg.handlers == []


def test_color_logger_uses_module_attributes(env, name, monkeypatch):
    calls = []
    real = L.configureLogger
    monkeypatch.setattr(L, "configureLogger", lambda *a, **k: calls.append((a, k)) or real(*a, **k))
    lg = L.getColorLogger(name(".g"), "DEBUG")
    assert calls == [((lg,), {"mode": "DEBUG"})]


# ---- colorizeHandler, colorizeLogger, colorize

@pytest.mark.parametrize("mode, colored", [
    ("ON", True), ("Force", True), (1, True), (True, True), ("always", True),
    ("off", False), (0, False), (None, False), ("yes", False), ("Auto", False), (" on", False),
])
def test_colorize_handler_modes(env, mode, colored):
    env(QORM_COLOR="on" if not colored else "off")
    handler = host_logging.StreamHandler()
    handler.setFormatter(ColorizingFormatter())
    formatter = L.colorizeHandler(handler, mode)
    assert handler.formatter is formatter and type(formatter) is ColorizingFormatter
    expected = {"debug": "yellow", "info": "cyan", "warning": "yellow", "error": "yellow", "critical": "red"}
    assert formatter._colors == (expected if colored else {})


def test_colorize_handler_auto(env):
    handler = host_logging.StreamHandler()
    env(QORM_COLOR="off")
    formatter = L.colorizeHandler(handler)
    assert handler.formatter is formatter and formatter._colors == {}
    assert formatter._default_fmt == L.DEFAULT_FORMAT and formatter.datefmt == L.DEFAULT_DATE_FORMAT
    levels = [host_logging.CRITICAL, host_logging.ERROR, host_logging.WARNING, host_logging.INFO,
              host_logging.DEBUG]
    assert [(rule.rules["level"], fmt) for rule, fmt in formatter._format_rules] == [
        (level, L.DEFAULT_DEBUG_FORMAT if level == host_logging.DEBUG else L.DEFAULT_FORMAT)
        for level in levels]
    # auto keeps an existing colourising formatter and returns the handler
    env(QORM_COLOR="on")
    assert L.colorizeHandler(handler) is handler
    assert handler.formatter is formatter
    again = L.colorizeHandler(handler, mode="on")
    assert again is not formatter and again._colors["critical"] == "red"


def test_colorize_handler_reads_constants_at_call(env, monkeypatch):
    monkeypatch.setattr(L, "DEFAULT_FORMAT", "F %(message)s")
    monkeypatch.setattr(L, "DEFAULT_CRITICAL_COLOR", "green")
    monkeypatch.setattr(L, "get_color_status", lambda: 1)
    formatter = L.colorizeHandler(host_logging.StreamHandler())
    assert formatter._default_fmt == "F %(message)s"
    assert formatter._colors["critical"] == "green"
    # the level formats are their own attributes, bound at import
    assert formatter._format_rules[1][1] == "[%(asctime)s %(name)s] %(message)s"


def test_colorize_handler_errors():
    with pytest.raises(AttributeError):
        L.colorizeHandler(object())
    with pytest.raises(AttributeError):
        L.colorizeHandler(object(), "on")


def test_check_logger_colorized(name):
    assert L._checkLoggerColorized(None) is False
    parent = L.getLogger(name())
    child = L.getLogger(name(".x.y"))
    assert L._checkLoggerColorized(child) is False
    handler = host_logging.NullHandler()
    parent.addHandler(handler)
    assert L._checkLoggerColorized(child) is False
    handler.setFormatter(type("Sub", (ColorizingFormatter,), {})())
    child.propagate = False
    assert L._checkLoggerColorized(child) is True
    with pytest.raises(TypeError):
        L._checkLoggerColorized(logger=child)


def test_colorize_logger(env, name):
    lg = L.colorizeLogger(name(".q.r"))
    assert lg is host_logging.getLogger(name(".q.r")) and type(lg) is CustomLogger
    assert lg.handlers == []
    first, second = host_logging.NullHandler(), host_logging.NullHandler()
    lg.addHandler(first)
    lg.addHandler(second)
    parent = host_logging.getLogger(name(".q"))
    parent_handler = host_logging.NullHandler()
    parent.addHandler(parent_handler)
    assert L.colorizeLogger(lg, mode="on") is lg
    assert colorizing(first) and colorizing(second) and parent_handler.formatter is None
    assert first.formatter is not second.formatter


def test_colorize_logger_stops_at_failing_handler(env, name):
    lg = L.getLogger(name())
    good = host_logging.NullHandler()
    lg.handlers[:] = [good, object(), host_logging.NullHandler()]
    with pytest.raises(AttributeError):
        L.colorizeLogger(lg)
    assert colorizing(good) and lg.handlers[2].formatter is None
    with pytest.raises(AttributeError):
        L.colorizeLogger(42)


def test_colorize(env, name):
    lg = L.getLogger(name())
    handler = host_logging.NullHandler()
    lg.addHandler(handler)
    assert L.colorize(lg) is lg and colorizing(handler)
    other = host_logging.NullHandler()
    formatter = L.colorize(other)
    assert other.formatter is formatter
    before = set(MANAGER.loggerDict)
    for obj in (name(".unknown"), None, 42):
        assert L.colorize(obj) is None
    assert set(MANAGER.loggerDict) == before
    with pytest.raises(TypeError):
        L.colorize(obj=lg)
