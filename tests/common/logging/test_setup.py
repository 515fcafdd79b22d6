import importlib
import json
import logging as host_logging
import sys

import pytest
import support

import qorm.backends.scrivo
import qorm.common.logging as L


def run(code):
    """Runs `code` in a fresh interpreter; returns what it printed as JSON."""
    proc = support.run_python(code)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def test_constants():
    assert L.__doc__ == "Customizable logging functions"
    assert L.DEFAULT_DATE_FORMAT == "%Y/%m/%d %H:%M:%S"
    assert L.DEFAULT_FORMAT == "[%(asctime)s %(name)s] %(message)s"
    assert L.DEFAULT_DEBUG_FORMAT == "[%(asctime)s %(name)s %(filename)s:%(funcName)s:%(lineno)s] %(message)s"
    for level in ("INFO", "WARNING", "ERROR", "CRITICAL"):
        assert getattr(L, "DEFAULT_%s_FORMAT" % level) is L.DEFAULT_FORMAT
    colors = [getattr(L, "DEFAULT_%s_COLOR" % level) for level in ("DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL")]
    assert colors == ["yellow", "cyan", "yellow", "yellow", "red"]


def test_imported_names():
    import ast, codecs, inspect, os, re, traceback
    from qorm.backends import plainshim
    from qorm.common import colors, compat, environ, validation
    assert L.logging is qorm.backends.scrivo
    for module in (ast, codecs, inspect, os, re, sys, traceback, environ, validation, compat):
        assert getattr(L, module.__name__.rpartition(".")[2]) is module
    assert L.plainshim is plainshim
    assert L.put_color is colors.put_color
    assert L.MethodType is compat.MethodType
    for name in ("NOTSET", "INFO", "DEBUG", "WARNING", "ERROR", "CRITICAL", "Filter", "StreamHandler",
                 "FileHandler"):
        assert getattr(L, name) is getattr(host_logging, name)
    assert L.getLogger is not host_logging.getLogger
    assert issubclass(L.LoggingConfig, environ.StackHolder)
    for name in ("warn", "log", "__all__", "Formatter", "Logger", "Handler", "LogRecord", "getLevelName",
                 "_get_cached_line", "_seek_str"):
        assert not hasattr(L, name)


FUNCTIONS = ["get_debug_status", "get_color_status", "get_quiet_status", "getLevelString", "debug_print",
             "colorizeHandler", "_checkLoggerColorized", "colorizeLogger", "colorize", "configureLogger",
             "_get_feeder", "getLogger", "getColorLogger", "using_config"]


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_surface(name):
    fn = getattr(L, name)
    assert (fn.__module__, fn.__qualname__, fn.__doc__) == ("qorm.common.logging", name, None)


@pytest.mark.parametrize("cls, base, methods", [
    (L.FilterCondition, host_logging.Filter, ["__init__", "filter"]),
    (L.ColorizingFormatter, host_logging.Formatter,
     ["__init__", "addFormatRule", "_setColorizedFormat", "_colorizeText", "format", "formatStack",
      "formatException", "setColor", "setColors", "setLevelFormat", "setLevelColor"]),
    (L.CustomLogger, host_logging.Logger, ["debug_print", "makeRecord"]),
])
def test_class_surface(cls, base, methods):
    assert cls.__bases__ == (base,) and type(cls) is type
    assert (cls.__module__, cls.__qualname__, cls.__doc__) == ("qorm.common.logging", cls.__name__, None)
    names = list(vars(cls))
    assert names[0] == "__module__"
    assert [n for n in names if n not in ("__module__", "__dict__", "__weakref__", "__doc__")] == methods
    for method in methods:
        fn = vars(cls)[method]
        assert fn.__qualname__ == "%s.%s" % (cls.__name__, method)
        assert fn.__module__ == "qorm.common.logging"
        if method != "makeRecord":
            assert fn.__doc__ is None


def test_methods_bind_like_functions():
    f = L.ColorizingFormatter()
    bound = f.setColor
    assert bound.__self__ is f and bound.__func__ is vars(L.ColorizingFormatter)["setColor"]
    assert L.ColorizingFormatter.setColor is vars(L.ColorizingFormatter)["setColor"]


@pytest.mark.parametrize("call", [
    lambda: L.getLevelString(level=10),
    lambda: L.getLevelString(),
    lambda: L.get_debug_status(1),
    lambda: L.colorize(obj=None),
    lambda: L.colorize(None, None),
    lambda: L._checkLoggerColorized(),
    lambda: L.getColorLogger(),
    lambda: L.getColorLogger("x", name="x"),
    lambda: L.colorizeHandler(None, "auto", 1),
    lambda: L.ColorizingFormatter(style="%"),
    lambda: L.ColorizingFormatter().addFormatRule(),
    lambda: L.ColorizingFormatter()._setColorizedFormat("x"),
    lambda: L.ColorizingFormatter().setLevelColor(10),
])
def test_call_errors(call):
    with pytest.raises(TypeError):
        call()


def test_fresh_process_state():
    state = run("""
        import json, logging
        import qorm.common.logging as L
        names = [n for n in vars(L) if not n.startswith("__")]
        print(json.dumps({
            "name": L.logger.name, "handlers": len(L.logger.handlers), "level": L.logger.level,
            "plain": type(L.logger) is logging.Logger,
            "caches": [L._cached_lines, L._cached_calls],
            "names": names,
        }))
    """)
    assert state["name"] == "qorm.common.logging"
    assert (state["handlers"], state["level"], state["plain"]) == (0, 0, True)
    assert state["caches"] == [{}, {}]
    expected = ["LoggingConfig", "ast", "codecs", "inspect", "os", "re", "sys", "traceback", "plainshim", "logging", "environ",
                "validation", "put_color", "compat", "MethodType", "logger", "get_debug_status",
                "get_color_status", "get_quiet_status", "FilterCondition", "getLevelString",
                "ColorizingFormatter", "CustomLogger", "debug_print", "DEFAULT_DATE_FORMAT", "DEFAULT_FORMAT",
                "DEFAULT_DEBUG_FORMAT", "DEFAULT_INFO_FORMAT", "DEFAULT_WARNING_FORMAT", "DEFAULT_ERROR_FORMAT",
                "DEFAULT_CRITICAL_FORMAT", "DEFAULT_DEBUG_COLOR", "DEFAULT_INFO_COLOR", "DEFAULT_WARNING_COLOR",
                "DEFAULT_ERROR_COLOR", "DEFAULT_CRITICAL_COLOR", "colorizeHandler", "_checkLoggerColorized",
                "colorizeLogger", "colorize", "configureLogger", "_cached_lines", "_cached_calls", "_get_feeder",
                "getLogger", "getColorLogger", "using_config", "NOTSET", "INFO", "DEBUG", "WARNING", "ERROR",
                "CRITICAL", "Filter", "StreamHandler", "FileHandler"]
    assert [n for n in state["names"] if n in expected] == expected


def test_star_import():
    namespace = {}
    exec("from qorm.common.logging import *", namespace)
    assert namespace["logging"] is qorm.backends.scrivo
    assert namespace["logger"] is L.logger and namespace["sys"] is sys
    assert namespace["getColorLogger"] is L.getColorLogger
    assert not [n for n in namespace if n.startswith("_") and n != "__builtins__"]


def test_shim_decorator_result_becomes_format():
    state = run("""
        import json
        from qorm.backends import plainshim
        seen = []
        def locals(*args, **kw):
            seen.append([len(args), sorted(kw), kw.get("text") is str])
            def decorator(func):
                seen.append(func.__qualname__)
                def wrapper(self, record):
                    return "wrapped:" + func(self, record)
                return wrapper
            return decorator
        plainshim.locals = locals
        import logging
        import qorm.common.logging as L
        f = L.ColorizingFormatter("%(message)s")
        record = logging.LogRecord("n", 20, "p", 1, "hi", None, None)
        print(json.dumps([seen, f.format(record), L.ColorizingFormatter.format.__qualname__]))
    """)
    assert state == [[[0, ["text"], True], "ColorizingFormatter.format"], "wrapped:hi", "locals.<locals>.decorator.<locals>.wrapper"]


@pytest.mark.parametrize("setup, exc, message", [
    ("import qorm.common.compat as c; del c.MethodType", "ImportError", "cannot import name MethodType"),
    ("import qorm.common.colors as c; del c.put_color", "ImportError", "cannot import name put_color"),
    ("import qorm.backends.plainshim as s; s.locals = lambda **kw: 1 / 0", "ZeroDivisionError", None),
])
def test_import_failures(setup, exc, message):
    state = run("""
        import json, sys
        %s
        try:
            import qorm.common.logging
        except Exception as e:
            print(json.dumps([type(e).__name__, str(e), "qorm.common.logging" in sys.modules]))
    """ % setup)
    assert state[0] == exc and state[2] is False
    if message:
        assert state[1] == message


def test_reload_runs_no_step_again(monkeypatch):
    monkeypatch.setitem(L._cached_lines, "/reload/probe", ["line"])
    monkeypatch.setattr(L, "DEFAULT_FORMAT", "rebound")
    logger, formatter_class = L.logger, L.ColorizingFormatter
    assert importlib.reload(L) is L
    assert L._cached_lines["/reload/probe"] == ["line"]
    assert L.DEFAULT_FORMAT == "rebound"
    assert L.logger is logger and L.ColorizingFormatter is formatter_class


def test_reimport_gives_the_same_module():
    state = run("""
        import json, sys
        import qorm.common.logging as first
        first._cached_calls["k"] = 1
        del sys.modules["qorm.common.logging"]
        import qorm.common.logging as second
        print(json.dumps([first is second, second._cached_calls]))
    """)
    assert state == [True, {"k": 1}]
