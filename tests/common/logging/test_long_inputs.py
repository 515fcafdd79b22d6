"""Inputs of any size or depth: a loop of the module over an input of any
length lets a signal handler end it at once, and native recursion through
objects a caller supplies stays within the thread's stack."""
import ctypes
import functools
import gc
import itertools
import logging as host_logging
import operator
import os
import signal
import textwrap
import types

import pytest

import qorm.common.logging as L
from qorm.common.logging import ColorizingFormatter, CustomLogger, FilterCondition, LoggingConfig
from support import native, run_python

LOOKUP = "PyObject *(PyObject *, uint32_t, PyObject *, PyObject *)"
_get_cached_calls = native(L, "_get_cached_calls", LOOKUP, ctypes.py_object, ctypes.py_object, ctypes.c_uint32,
                           ctypes.py_object, ctypes.py_object)
_parse_args = native(L, "_parse_args", "PyObject *(PyObject *, PyObject *, uint32_t, uint32_t)",
                     ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.c_uint32, ctypes.c_uint32)

# Long enough to take seconds without a look at signals.
N = 10 ** 7


class Interrupted(BaseException):
    pass


def interrupted(call):
    """call() with a timer signal due in 20 ms whose handler raises
    Interrupted: whether the handler ended it.  No collection runs
    meanwhile, so no finalizer's Python code takes the signal first."""
    def handler(signum, frame):
        raise Interrupted

    gc.collect()
    gc.disable()
    saved = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.02)
    try:
        call()
    except Interrupted:
        return True
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, saved)
        gc.enable()
    return False


# Each case makes (call, items) for the test's `request`: call() loops over
# the iterator `items`.

def scanner_lines(request):
    lines = itertools.repeat("\n", N)
    return lambda: _parse_args("f(\n", lines, 0, 0), lines


def format_rules(request):
    f = ColorizingFormatter("%(message)s")
    f._format_rules = rules = itertools.repeat([FilterCondition(level=99), "never"], N)
    record = host_logging.LogRecord("rec", host_logging.INFO, "/src/mod.py", 7, "hello", None, None)
    return lambda: f.format(record), rules


def handlers_of(make):
    handlers = itertools.repeat(make(), N)
    return types.SimpleNamespace(handlers=handlers, parent=None), handlers


def colorized_check(request):
    logger, handlers = handlers_of(lambda: host_logging.StreamHandler())
    return lambda: L._checkLoggerColorized(logger), handlers


def colorize_logger(request):
    def colorized():
        h = host_logging.StreamHandler()
        h.setFormatter(ColorizingFormatter())
        return h
    logger, handlers = handlers_of(colorized)
    return lambda: L.colorizeLogger(logger), handlers


def color_logger_handlers(request):
    logger = L.getLogger("qorm_test_long_inputs.color")
    logger.handlers = handlers = itertools.repeat(host_logging.NullHandler(), N)
    request.addfinalizer(lambda: setattr(logger, "handlers", []))
    return lambda: L.getColorLogger(logger.name, add_handler=host_logging.NullHandler()), handlers


def record_extra(request):
    class Extra(dict):
        def __iter__(self):
            return keys

    keys = itertools.repeat("key", N)
    extra = Extra(key=1)
    logger = CustomLogger("qorm_test_long_inputs.record")
    return lambda: logger.makeRecord("n", 20, "f.py", 1, "msg", None, None, extra=extra), keys


def config_loggers(request):
    class Loggers(list):
        def __iter__(self):
            return items

    items = itertools.repeat(host_logging.Logger("qorm_test_long_inputs.config"), N)
    config = LoggingConfig()
    return lambda: config.set_loggers(Loggers([None])), items


def call_choice(request):
    path = "<qorm_test_long_inputs>"
    L._cached_calls[path] = calls = itertools.repeat(types.SimpleNamespace(lineno=1, col_offset=0), N)
    request.addfinalizer(lambda: L._cached_calls.pop(path))
    return lambda: _get_cached_calls(path, 2, None, None), calls


def parsed_nodes(request):
    path = request.getfixturevalue("tmp_path") / "source.py"
    path.write_text("x = 1\n")
    nodes = itertools.repeat("not a call", N)
    request.getfixturevalue("monkeypatch").setattr(L, "ast", types.SimpleNamespace(parse=lambda source: None, walk=lambda tree: nodes,
                                                        Call=int))
    request.addfinalizer(lambda: L._cached_calls.pop(str(path), None))
    return lambda: _get_cached_calls(str(path), 1, None, None), nodes


@pytest.mark.parametrize("case", [scanner_lines, format_rules, colorized_check, colorize_logger,
                                  color_logger_handlers, record_extra, config_loggers, call_choice,
                                  parsed_nodes])
def test_a_signal_ends_a_long_loop(case, request):
    call, items = case(request)
    assert interrupted(call)
    assert operator.length_hint(items) > 0  # stopped on the way


def test_set_colors_stops_at_a_signal():
    colors = {"k%d" % i: "red" for i in range(10 ** 6)}
    f = ColorizingFormatter()
    # The keywords are handed over natively, with no Python code on the way.
    done = interrupted(functools.partial(f.setColors, **colors))  # no repr of that call on failure
    assert done
    assert 0 < len(f._colors) < len(colors)


# Each runs in a thread with a small stack and, where it helps the
# recursion along, a high recursion limit; it must end with RecursionError
# (reported, for the reconfiguration) rather than overflow the stack.
DEEP = {
    "nested parentheses": """
        import ctypes
        import qorm.common.logging as L
        from support import native
        parse = native(L, "_parse_args", "PyObject *(PyObject *, PyObject *, uint32_t, uint32_t)",
                       ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.c_uint32, ctypes.c_uint32)

        def run():
            try:
                parse("f(" + "(" * 299 + "x" + ")" * 300 + "\\n", iter(()), 0, 0)
                print("scanned")
            except RecursionError:
                print("RecursionError")
    """,
    "a logger that reconfigures its configuration": """
        import functools, logging, sys
        import qorm.common.logging as L

        config = L.LoggingConfig()
        logger = logging.Logger("again")
        logger.setLevel = functools.partial(L.LoggingConfig.set_debug, config)
        config.set_loggers([logger])
        sys.setrecursionlimit(10 ** 6)

        def run():
            config.set_debug(True)
            print("returned")
    """,
}


@pytest.mark.parametrize("setup", DEEP.values(), ids=list(DEEP))
def test_native_recursion_stays_within_the_stack(setup):
    code = textwrap.dedent(setup) + textwrap.dedent("""
        import threading
        threading.stack_size(48 * 1024)
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
    """)
    result = run_python(code, cwd=os.path.join(os.path.dirname(__file__), "..", ".."))
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout in ("scanned\n", "RecursionError\n", "returned\n")
    if "returned" in result.stdout:
        assert "RecursionError" in result.stderr
