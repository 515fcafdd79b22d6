"""The scoped logging configuration: LoggingConfig and using_config."""
import ctypes
import gc
import logging
import os
import pickle
import sys
import uuid

import pytest

import qorm
import qorm.common.environ as environ
import qorm.common.logging as qlogging
import support
from qorm.common.logging import LoggingConfig, using_config

SWITCHES = ("QORM_DEBUG", "DEBUG", "QORM_QUIET", "QUIET")
IGNORED = "qorm.common.logging.LoggingConfig._reconfigureLogger"


@pytest.fixture(autouse=True)
def clean_switches(monkeypatch, host_prints_ignored):
    for name in SWITCHES:
        monkeypatch.delenv(name, raising=False)
    package_logger = qorm.logger
    level = package_logger.level
    # getColorLogger installs its logger class in the host's manager
    manager = logging.Logger.manager
    monkeypatch.setattr(manager, "loggerClass", manager.loggerClass)
    yield
    package_logger.setLevel(level)


def settle(cfg):
    """Gives an uninitialised configuration fields its release can clear."""
    cfg.__setstate__((False, [], {}, 0, None))


@pytest.fixture
def lg():
    return logging.getLogger("qorm.test.config." + uuid.uuid4().hex)


@pytest.fixture
def calls(monkeypatch):
    """Records configureLogger calls, then configures as usual."""
    seen = []
    configure = qlogging.configureLogger

    def recording(logger, *args):
        seen.append(logger)
        return configure(logger, *args)

    monkeypatch.setattr(qlogging, "configureLogger", recording)
    return seen


def state_of(cfg):
    reduced = cfg.__reduce__()
    return reduced[2] if len(reduced) == 3 else reduced[1][2]


def held(cfg):
    return state_of(cfg)[4]


def test_class_and_layer():
    assert issubclass(LoggingConfig, environ.StackHolder)
    assert LoggingConfig.__module__ == "qorm.common.logging"
    assert LoggingConfig.__doc__ is None
    cfg = LoggingConfig()
    assert cfg.affect_system is True
    assert cfg.level == len(environ.env_stack)
    assert held(cfg) is None
    assert cfg.__enter__() is cfg


def test_using_config_debug(lg):
    with using_config(lg, debug=True) as cfg:
        assert cfg.get("QORM_DEBUG") == "1"
        assert os.environ["QORM_DEBUG"] == "1"
        assert environ.get_env("QORM_DEBUG") == "1"
        assert lg.level == logging.DEBUG
        assert held(cfg) == {lg}
    assert "QORM_DEBUG" not in os.environ
    assert lg.level == logging.INFO
    # the configuration can be used again, in the same layer
    cfg.set_debug()
    assert os.environ["QORM_DEBUG"] == "1"
    cfg.clear()
    assert "QORM_DEBUG" not in os.environ


def test_using_config_restores_an_earlier_value(lg, monkeypatch):
    monkeypatch.setenv("QORM_DEBUG", "0")
    with using_config(lg, debug=True):
        assert lg.level == logging.DEBUG
    assert os.environ["QORM_DEBUG"] == "0"
    assert lg.level == logging.INFO


@pytest.mark.parametrize("debug, quiet, expected", [
    (True, None, {"QORM_DEBUG": "1"}),
    (None, True, {"QORM_QUIET": "1"}),
    (False, True, {"QORM_DEBUG": "0", "QORM_QUIET": "1"}),
    (True, True, {"QORM_DEBUG": "1", "QORM_QUIET": "1"}),
    (0, None, {"QORM_DEBUG": "0"}),
    ("no", None, {"QORM_DEBUG": "1"}),  # a non-empty str is true
    (None, None, {}),
])
def test_using_config_switches(lg, calls, debug, quiet, expected):
    with using_config(lg, debug=debug, quiet=quiet) as cfg:
        assert {k: os.environ[k] for k in SWITCHES if k in os.environ} == expected
        assert {k: cfg.get(k, None) for k in SWITCHES if cfg.get(k, None) is not None} == expected
        assert len(calls) == (debug is not None) + (quiet is not None)
        if quiet:
            assert lg.level == logging.ERROR
        elif expected.get("QORM_DEBUG") == "1":
            assert lg.level == logging.DEBUG
        else:
            assert lg.level in (logging.NOTSET, logging.INFO)
    # leaving the block reconfigures, switches or not
    assert calls[-1] is lg
    assert lg.level == logging.INFO
    assert not any(k in os.environ for k in SWITCHES)


def test_without_loggers_the_package_logger_is_configured(calls):
    for loggers in (None, [], (), ""):
        cfg = using_config(loggers)
        assert held(cfg) is None
        cfg.set_debug(True)
        assert calls[-1] is qorm.logger
        assert qorm.logger.level == logging.DEBUG
        cfg.clear()


def test_set_loggers(lg):
    name = "qorm.test.config.named." + uuid.uuid4().hex
    cfg = LoggingConfig()
    cfg.set_loggers([name])
    named = logging.getLogger(name)
    assert held(cfg) == {named}
    assert isinstance(named, qlogging.CustomLogger)
    cfg.set_loggers([])
    assert held(cfg) == {named}
    cfg.set_loggers(name)
    assert held(cfg) == {named}
    cfg.set_loggers((lg, name, lg))
    assert held(cfg) == {lg, named}
    cfg.set_loggers(lg)
    assert held(cfg) == {lg}
    # a set, or anything else that is not a list or tuple, is one element
    with pytest.raises(TypeError):
        cfg.set_loggers({lg})
    assert held(cfg) == {lg}
    cfg.set_loggers(frozenset([lg]))
    assert held(cfg) == {frozenset([lg])}
    assert LoggingConfig(loggers=[lg]).__reduce__()[2][4] == {lg}


def test_set_loggers_keeps_the_old_set_on_errors(lg, monkeypatch):
    cfg = LoggingConfig([lg])

    def failing(name):
        raise LookupError(name)

    monkeypatch.setattr(qlogging, "getColorLogger", failing)
    with pytest.raises(LookupError):
        cfg.set_loggers([lg, "other"])
    assert held(cfg) == {lg}


def test_unset_debug(lg, calls):
    with using_config(lg, debug=True, quiet=False) as cfg:
        assert lg.level == logging.DEBUG
        assert cfg.unset_debug() is None
        assert cfg.get("QORM_DEBUG", None) is None
        assert "QORM_DEBUG" not in os.environ
        assert os.environ["QORM_QUIET"] == "0"
        assert lg.level == logging.DEBUG
        assert len(calls) == 2


def test_nested_configurations(lg):
    with using_config(lg, debug=True):
        with using_config(lg, quiet=True):
            assert lg.level == logging.ERROR
            assert environ.get_env("QORM_DEBUG") == "1"
        assert lg.level == logging.DEBUG
        assert "QORM_QUIET" not in os.environ
    assert lg.level == logging.INFO


def test_release_restores_the_environment_but_not_levels(lg):
    cfg = using_config(lg, debug=True)
    assert os.environ["QORM_DEBUG"] == "1"
    del cfg
    assert "QORM_DEBUG" not in os.environ
    assert lg.level == logging.DEBUG


def test_with_block_exception_passes_on(lg):
    with pytest.raises(KeyError):
        with using_config(lg, quiet=True):
            raise KeyError("inner")
    assert lg.level == logging.INFO
    assert "QORM_QUIET" not in os.environ


class Box:
    """A hashable object that can close a reference cycle."""


def test_cycle_through_loggers_restores_at_collection():
    cfg = LoggingConfig()
    box = Box()
    box.cfg = cfg
    cfg.set_loggers([box])
    cfg.set("QORM_DEBUG", "1")
    del cfg, box
    assert os.environ["QORM_DEBUG"] == "1"
    gc.collect()
    assert "QORM_DEBUG" not in os.environ


def test_cycle_through_subclass_attributes_restores_at_collection():
    class Sub(LoggingConfig):
        pass

    cfg = Sub()
    cfg.me = cfg
    cfg.set_quiet(True)
    assert os.environ["QORM_QUIET"] == "1"
    del cfg
    gc.collect()
    assert "QORM_QUIET" not in os.environ


def test_subclass_overrides_set_and_unset(lg):
    seen = []

    class Traced(LoggingConfig):
        def set(self, key, value):
            seen.append(("set", key, value))
            return LoggingConfig.set(self, key, value)

        def unset(self, key):
            seen.append(("unset", key))

    cfg = Traced(lg)
    cfg.set_debug(False)
    cfg.set_quiet()
    cfg.unset_debug()
    assert seen == [("set", "QORM_DEBUG", "0"), ("set", "QORM_QUIET", "1"), ("unset", "QORM_DEBUG")]
    assert os.environ["QORM_DEBUG"] == "0"
    assert lg.level == logging.ERROR
    cfg.clear()


def test_subclass_init_and_super_calls(lg):
    class Named(LoggingConfig):
        def __init__(self, loggers=None, tag=None):
            self.tag = tag
            LoggingConfig.__init__(self, loggers)

        def set_loggers(self, loggers):
            LoggingConfig.set_loggers(self, [loggers, lg])

    cfg = Named("qorm.test.config.sub." + uuid.uuid4().hex, tag=1)
    assert len(held(cfg)) == 2 and lg in held(cfg)
    assert cfg.level == len(environ.env_stack)


def test_reconfiguration_errors_are_reported_not_raised(capsys, calls):
    cfg = LoggingConfig([Box()])
    cfg.set_debug(True)  # configureLogger(Box()) fails
    err = capsys.readouterr().err
    assert "Traceback" in err
    assert "Exception ignored in" in err and IGNORED in err
    assert os.environ["QORM_DEBUG"] == "1"
    cfg.__exit__(None, None, None)
    assert IGNORED in capsys.readouterr().err
    assert "QORM_DEBUG" not in os.environ


def test_reconfiguration_stops_at_the_first_failure(monkeypatch, capsys):
    seen = []

    def failing(logger, *args):
        seen.append(logger)
        raise KeyboardInterrupt

    monkeypatch.setattr(qlogging, "configureLogger", failing)
    cfg = LoggingConfig([logging.getLogger("a." + uuid.uuid4().hex), logging.getLogger("b." + uuid.uuid4().hex)])
    cfg.set_quiet(False)
    assert len(seen) == 1
    assert "KeyboardInterrupt" in capsys.readouterr().err
    cfg.clear()


def test_package_logger_failure_goes_to_its_exception(monkeypatch, caplog, capsys):
    def failing(logger, *args):
        raise ValueError("no configuring today")

    monkeypatch.setattr(qlogging, "configureLogger", failing)
    caplog.set_level(logging.ERROR, logger="qorm")
    cfg = using_config(None, debug=True)
    (record,) = [r for r in caplog.records if r.name == "qorm"]
    assert record.getMessage() == "no configuring today"
    assert isinstance(record.exc_info[1], ValueError)
    assert IGNORED not in capsys.readouterr().err
    # the handler itself fails when the package has no logger
    monkeypatch.delattr(qorm, "logger")
    try:
        cfg.set_debug(False)
    finally:
        cfg.clear()
    err = capsys.readouterr().err
    assert IGNORED in err and err.count("has no attribute 'logger'") >= 2, err
    assert "During handling of the above exception" in err
    # configureLogger is looked up before its argument qorm.logger
    monkeypatch.delattr(qlogging, "configureLogger")
    try:
        cfg.set_debug(True)
    finally:
        cfg.clear()
    err = capsys.readouterr().err
    assert "NameError: name 'configureLogger' is not defined" in err, err
    assert IGNORED in err


def test_configure_logger_is_looked_up_for_each_logger(monkeypatch):
    seen = []

    def second(logger, *args):
        seen.append(("second", logger))

    def first(logger, *args):
        seen.append(("first", logger))
        monkeypatch.setattr(qlogging, "configureLogger", second)

    monkeypatch.setattr(qlogging, "configureLogger", first)
    loggers = [logging.getLogger("qorm.test.config." + uuid.uuid4().hex) for _ in range(2)]
    cfg = LoggingConfig(loggers)
    try:
        cfg.set_quiet(True)
    finally:
        cfg.clear()
    assert [which for which, _ in seen] == ["first", "second"]
    assert {logger for _, logger in seen} == set(loggers)


def test_arguments():
    cfg = LoggingConfig()
    with pytest.raises(TypeError):
        LoggingConfig(None, None)
    with pytest.raises(TypeError):
        LoggingConfig(logger=None)
    with pytest.raises(TypeError):
        cfg.set_loggers()
    with pytest.raises(TypeError):
        cfg.set_loggers(loggers=None)
    with pytest.raises(TypeError):
        cfg.set_debug(True, True)
    with pytest.raises(TypeError):
        cfg.set_quiet(on=True)
    with pytest.raises(TypeError):
        cfg.unset_debug(1)
    with pytest.raises(TypeError):
        cfg.__exit__(None, None)
    with pytest.raises(TypeError):
        using_config()
    with pytest.raises(TypeError):
        using_config(None, debug=1, loud=1)
    assert cfg.__exit__(exc_type=None, exc_val=None, exc_tb=None) is None


def test_bad_truth_value_passes_on_without_reconfiguring(lg, calls):
    class NoTruth:
        def __bool__(self):
            raise RuntimeError("no truth")

    cfg = LoggingConfig(lg)
    with pytest.raises(RuntimeError):
        cfg.set_debug(NoTruth())
    with pytest.raises(RuntimeError):
        cfg.set_loggers(NoTruth())
    assert calls == []


def test_native_using_config(lg):
    native = support.native(qlogging, "using_config", "PyObject *(PyObject *, PyObject *, PyObject *)",
                            ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.py_object)
    cfg = native(lg, None, True)
    assert type(cfg) is LoggingConfig
    assert lg.level == logging.ERROR and os.environ["QORM_QUIET"] == "1"
    cfg.clear()


# ---------------------------------------------------------------------------
# Pickling


def restored_from(state):
    cfg = LoggingConfig.__new__(LoggingConfig)
    cfg.__setstate__(state)
    return cfg


def test_pickle_round_trip(lg):
    state = (False, [], {"QORM_DEBUG": "1"}, 7, {lg})
    cfg = restored_from(state)
    copy = pickle.loads(pickle.dumps(cfg))
    assert type(copy) is LoggingConfig
    assert state_of(copy) == state
    assert copy.affect_system is False and copy.level == 7
    # not on the stack: the layer is invisible to get_env
    assert environ.get_env("QORM_DEBUG") is None
    assert copy.get("QORM_DEBUG") == "1"

    fresh = LoggingConfig.__new__(LoggingConfig)
    reduced = fresh.__reduce__()
    assert reduced[1] == (LoggingConfig, 0x49e71f6, (False, None, None, 0, None))
    assert reduced[0] is qlogging.__restore_LoggingConfig
    fresh_copy = pickle.loads(pickle.dumps(fresh))
    assert state_of(fresh_copy) == (False, None, None, 0, None)
    settle(fresh)
    settle(fresh_copy)


def test_pickle_live_configuration(lg):
    cfg = using_config([lg])
    copy = pickle.loads(pickle.dumps(cfg))
    assert state_of(copy) == (True, [], {}, cfg.level, {lg})
    assert not any(layer is state_of(copy)[2] for layer in environ.env_stack)
    assert any(layer is state_of(cfg)[2] for layer in environ.env_stack)


class Tagged(LoggingConfig):
    pass


def test_pickle_subclass_with_attributes():
    cfg = restored_from((False, None, None, 3, None))
    tagged = Tagged.__new__(Tagged)
    tagged.__setstate__((False, None, None, 3, None, {"note": "kept"}))
    assert tagged.note == "kept"
    copy = pickle.loads(pickle.dumps(tagged))
    assert type(copy) is Tagged and copy.note == "kept"
    assert state_of(copy) == (False, None, None, 3, None, {"note": "kept"})
    # a sixth element is dropped by an instance without a dictionary
    cfg.__setstate__((True, [], {}, 4, None, {"note": 1}))
    assert cfg.level == 4 and not hasattr(cfg, "note")
    for obj in (cfg, tagged, copy):
        settle(obj)


@pytest.mark.parametrize("state, error, message", [
    ([False, None, None, 0, None], TypeError, "Expected tuple, got list"),
    ((False, {}, None, 0, None), TypeError, "Expected list, got dict"),
    ((False, None, [], 0, None), TypeError, "Expected dict, got list"),
    ((False, None, None, 0, [1]), TypeError, "Expected set, got list"),
    ((False, None, None, 0, frozenset()), TypeError, "Expected set, got frozenset"),
    ((False, None, None, "x", None), TypeError, None),
    ((False, None, None, 2 ** 40, None), OverflowError, None),
    ((False, None, None, 0), IndexError, None),
    ((False, [("A", True)], None, 0, None), TypeError,
     "back log records must be (str, bool, str) tuples, got a tuple of 2 items"),
    ((False, [("A", True, 1)], None, 0, None), TypeError,
     "back log records must be (str, bool, str) tuples, got (str, bool, int)"),
])
def test_setstate_checks_types(state, error, message):
    cfg = LoggingConfig.__new__(LoggingConfig)
    with pytest.raises(error) as info:
        cfg.__setstate__(state)
    if message:
        assert str(info.value) == message
    settle(cfg)


def test_restore_checks_the_layout_tag():
    restore = qlogging.__restore_LoggingConfig
    with pytest.raises(pickle.PickleError) as info:
        restore(LoggingConfig, 62086268, None)
    assert str(info.value) == (
        "Incompatible checksums (62086268 vs 0x49e71f6 = (affect_system, back_log, env_layer, level, loggers))")
    with pytest.raises(TypeError):
        restore(environ.StackHolder, 0x49e71f6, None)
    settle(restore(LoggingConfig, 0x49e71f6, None))
    cfg = restore(Tagged, 0x49e71f6, (True, [], {}, 5, None))
    assert type(cfg) is Tagged and cfg.level == 5
    # no layer was pushed
    assert not any(layer is state_of(cfg)[2] for layer in environ.env_stack)
