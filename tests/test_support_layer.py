"""What every module gets from the native support layer: signatures for
help() and inspect, bounded native recursion, refusal of sub-interpreters,
sound calls of the binding methods, iteration that tells the end from a
failure, and a quiet exit while daemon threads
are inside native calls."""
import functools
import inspect
import pydoc
import subprocess
import sys
import textwrap

import pytest

from support import run_python
from qorm.backends import scrivo
from qorm.common import compat, dialog, environ, files, numbers, progress, validation
import qorm.common.logging as qlogging
import qorm.smt.trans_models.records as records


@pytest.mark.parametrize("fn, shown", [
    (validation.to_type_names_string, "(types, conjunction='or')"),
    (validation.check_argument_type, "(val, name, expected_types)"),
    (compat.to_str, "(o, /)"),
    (compat.MethodType, "(function, instance, cls=None)"),
    (dialog.ask_continue_if_exist, "(filepath, default=None)"),
    (environ.get_env, "(key, default=None, system=True)"),
    (environ.StackHolder, "(affect_system=True)"),
    (environ.StackHolder.get, "(self, /, key, default='')"),
    (environ.StackHolder.unset, "(self, key, /)"),
    (environ.StackHolder().set, "(key, value)"),
    (numbers.toNumber, "(num_any, margin=0)"),
    (numbers.intToBytes, "(n, length, byteorder='big')"),
    (qlogging.getColorLogger, "(name, level_mode='auto', add_handler='auto')"),
    (qlogging.LoggingConfig, "(loggers=None)"),
    (qlogging.LoggingConfig.set_debug, "(self, /, enable=True)"),
    (qlogging.ColorizingFormatter.setLevelColor, "(self, level, color_name)"),
    (qlogging.ColorizingFormatter().setLevelColor, "(level, color_name)"),
    (qlogging.CustomLogger.makeRecord,
     "(self, name, level, fn, lno, msg, args, exc_info, func=None, extra=None, sinfo=None)"),
])
def test_native_functions_show_their_parameters(fn, shown):
    assert str(inspect.signature(fn)) == shown
    name = getattr(fn, "__name__", None)
    if name and not inspect.isclass(fn):
        # As the host's pydoc shows a function of that name and signature.
        def stand_in():
            """STAND-IN"""
        stand_in.__name__ = stand_in.__qualname__ = name
        stand_in.__signature__ = inspect.signature(fn)
        heading = pydoc.plaintext.docroutine(stand_in).split("\n    STAND-IN")[0]
        assert heading.startswith(name) and heading in pydoc.render_doc(fn, renderer=pydoc.plaintext)


def test_signatures_leave_the_docstrings_as_they_were():
    assert environ.StackHolder.__doc__.startswith("Class to manage layer")
    assert environ.StackHolder.get.__doc__.startswith("Get configuration\n")
    for fn in (environ.get_env, environ.StackHolder.clear, qlogging.LoggingConfig, qlogging.getLogger,
               qlogging.ColorizingFormatter.format, validation.to_type_names_string):
        assert fn.__doc__ is None
    assert qlogging.CustomLogger.makeRecord.__doc__.startswith("\n        A factory method")
    assert compat.to_str.__doc__.startswith("Text of `o`")


def test_many_arguments_to_a_binding_method_stay_out_of_the_collector():
    # Arguments beyond sixteen went through a tuple that the collector could
    # see, holding references it did not own.
    result = run_python("""
        import gc
        from qorm.common import logging as qlogging

        held = []

        class Formatter(qlogging.ColorizingFormatter):
            def setColor(self, keyword, color_name):
                gc.collect()
                held.extend(r for r in gc.get_referrers(color_name) if type(r) is tuple and len(r) > 2)

        Formatter().setColors(**{"k%d" % i: ["colour"] for i in range(20)})
        print(len(held), [list(t) for t in held])
    """)
    assert (result.returncode, result.stdout) == (0, "0 []\n")


def test_binding_methods_called_every_way():
    F = qlogging.ColorizingFormatter
    f = F()
    calls = [
        lambda: f.setColor("INFO", "Red"),
        lambda: f.setColor(keyword="INFO", color_name="Red"),
        lambda: F.setColor(f, "INFO", color_name="Red"),
        lambda: getattr(f, "setColor")(*("INFO", "Red")),
        lambda: F.setColor(*(f, "INFO"), **{"color_name": "Red"}),
        lambda: functools.partial(F.setColor, f, "INFO")("Red"),
        lambda: list(map(f.setColor, ["INFO"], ["Red"]))[0],
    ]
    for call in calls:
        f._colors.clear()
        assert call() is None
        assert f._colors == {"info": "red"}
    assert F.setColor.__get__(None, F) is F.setColor
    bound = f.setColor
    assert bound.__self__ is f and bound.__func__ is F.setColor
    # An instance attribute shadows the class's method, for Python and for
    # the native callers alike.
    f.setColor = lambda keyword, color_name: "shadowed"
    assert f.setColor("x", "y") == "shadowed"
    assert f.setColors(info="red") is None and f._colors == {"info": "red"}
    for bad in (lambda: f.setColors("info"), lambda: F.setColor(f, "INFO"),
                lambda: F.setColor(f, "INFO", "Red", keyword="x"), lambda: F.setColor(f, "a", "b", "c")):
        with pytest.raises(TypeError):
            bad()


def test_native_recursion_through_binding_methods_ends_in_recursion_error():
    # A rule whose filter is the formatter's own bound format: every call
    # stays native, without a frame of the host's.
    result = run_python("""
        import logging, sys
        from qorm.common import logging as qlogging
        sys.setrecursionlimit(10 ** 6)
        f = qlogging.ColorizingFormatter()
        class Rule:
            pass
        rule = Rule()
        rule.filter = f.format
        f.addFormatRule(rule, "%(message)s")
        try:
            f.format(logging.LogRecord("r", 20, "p", 1, "m", None, None))
        except RecursionError as e:
            print("RecursionError", e)
    """)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout == "RecursionError maximum recursion depth exceeded while calling a Python object\n"


DEEP = """
    import sys
    # Whether the host bounds native recursion apart from the limit set here
    # (3.12 on): a structure deeper than the limit then still has its repr.
    sys.setrecursionlimit(200)
    nested = []
    for _ in range(300):
        nested = [nested]
    try:
        repr(nested)
        print("apart")
    except RecursionError:
        print("shared")
    sys.setrecursionlimit(10 ** 6)
    data = {leaf}
    for _ in range(200000):
        data = [data]
    try:
        {call}
    except RecursionError as e:
        print("RecursionError", e)
    except Exception as e:  # a step of the host's that wraps it (ctypes converting an argument)
        print(type(e).__name__, e)
"""


@pytest.mark.parametrize("leaf, call, where", [
    ("int", "from qorm.common import validation; validation.to_type_names_string(data)",
     "while phrasing type names"),
    ("0", """from qorm.common import compat
        from ctypes import PYFUNCTYPE, py_object, pythonapi, c_char_p, c_void_p
        pythonapi.PyCapsule_GetPointer.restype = c_void_p
        pythonapi.PyCapsule_GetPointer.argtypes = [py_object, c_char_p]
        convert = PYFUNCTYPE(py_object, py_object, py_object, py_object)(pythonapi.PyCapsule_GetPointer(
            compat.__qorm_capi__["convert_struct"], b"PyObject *(PyObject *, PyObject *, PyObject *)"))
        f_struct = lambda item: convert(item, f_struct, lambda leaf: leaf)
        convert(data, f_struct, lambda leaf: leaf)""", "while converting a structure"),
], ids=["type-names", "structure"])
def test_deep_input_ends_in_recursion_error_whatever_the_limit(leaf, call, where):
    result = run_python(DEEP.format(leaf=leaf, call=call))
    assert result.returncode == 0, result.stderr[-2000:]
    counting, message = result.stdout.split("\n", 1)
    if counting == "shared":
        assert message == "RecursionError maximum recursion depth exceeded %s\n" % where
    else:
        # The guard counts as the host's own native code does, and the
        # host's calls inside a level count with it: the refusal may come
        # from one of those, in the host's words.
        assert counting == "apart" and "RecursionError" in message
        assert "maximum recursion depth exceeded" in message


def test_sub_interpreters_cannot_import_the_modules():
    # The modules keep process-wide state; a sub-interpreter sharing it
    # cleared the main interpreter's module when it ended.
    pytest.importorskip("_testcapi")
    result = run_python('''
        import os, _testcapi
        from qorm.common import environ, logging
        _testcapi.run_in_subinterp(
            "try:\\n"
            "    from qorm.common import environ\\n"
            "except ImportError as e:\\n"
            "    print('refused:', e, flush=True)\\n")
        print(environ.os is os, logging.getColorLogger is not None, flush=True)
    ''')
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "refused: qorm.common.environ cannot be imported in a sub-interpreter: it keeps process-wide state "
        "of the main interpreter",
        "True True",
    ]


SHUTDOWN = """
    import logging, threading, time
    from qorm.common import environ

    class Slow(logging.Handler):
        def handle(self, record):
            time.sleep(0.001)

    log = logging.getLogger("qorm.common.environ")
    log.addHandler(Slow())
    log.setLevel(logging.DEBUG)
    log.propagate = False

    def work():
        while True:
            environ.StackHolder()

    for _ in range(32):
        threading.Thread(target=work, daemon=True).start()
    junk = [{"k": [i]} for i in range(200000)]
    time.sleep(0.1)
"""


def test_exit_with_daemon_threads_inside_native_calls():
    # The host ends such threads with a forced unwind; it must run no
    # destructor of ours without the interpreter lock.
    code = textwrap.dedent(SHUTDOWN)
    for batch in range(5):
        runs = [subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                for _ in range(4)]
        for run in runs:
            _, err = run.communicate(timeout=120)
            assert run.returncode == 0, err.decode(errors="replace")[-2000:]


class Manager:
    """A context manager of a command's `with` block: records what its
    __exit__ gets and sees as the exception being handled."""

    def __init__(self, suppress=False, fail=False):
        self.suppress, self.fail, self.seen = suppress, fail, []

    def __call__(self, logger):
        return self

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.seen.append((exc, sys.exc_info()[1]))
        if self.fail:
            raise ValueError("exit failed")
        return self.suppress


@pytest.mark.parametrize("suppress, fail", [(False, False), (True, False), (False, True)])
def test_with_block_hands_the_body_failure_to_exit(monkeypatch, suppress, fail):
    import types
    from qorm.commands import watchfor
    manager = Manager(suppress, fail)
    boom = KeyError("boom")

    def wait(*args):
        raise boom
    monkeypatch.setattr(watchfor, "logging", types.SimpleNamespace(using_config=manager))
    monkeypatch.setattr(watchfor, "watchfor", wait)
    if suppress:
        assert watchfor.cmd_watchfor(["p"]) is None
    else:
        with pytest.raises(ValueError if fail else KeyError) as caught:
            watchfor.cmd_watchfor(["p"])
        assert (caught.value.__context__ is boom) if fail else (caught.value is boom)
    [((exc_type, exc, tb), handled)] = manager.seen
    assert (exc_type, exc, handled) == (KeyError, boom, boom)
    assert tb is not None
    # a body that succeeds: __exit__ gets three Nones and nothing is handled
    monkeypatch.setattr(watchfor, "watchfor", lambda *args: None)
    manager.seen.clear()
    if fail:
        with pytest.raises(ValueError):
            watchfor.cmd_watchfor(["p"])
    else:
        assert watchfor.cmd_watchfor(["p"]) is None
    assert manager.seen == [((None, None, None), None)]


def test_native_imports_keep_the_import_error_and_name_a_missing_export():
    result = run_python("""
        import sys, types
        sys.modules["qorm.common.compat"] = None
        try:
            import qorm.common.progress
        except ImportError as e:
            print(type(e).__name__, e)
        sys.modules["qorm.common.compat"] = types.ModuleType("qorm.common.compat")
        try:
            import qorm.common.progress
        except ImportError as e:
            print(type(e).__name__, e)
        print("qorm.common.progress" in sys.modules)
    """)
    assert result.stdout.splitlines() == [
        "ModuleNotFoundError import of qorm.common.compat halted; None in sys.modules",
        "ImportError qorm.common.compat does not export expected C function py2_bytes_to_str",
        "False",
    ], result.stderr


WATCHER_SLOTS = """
    import _testcapi
    if {load}:
        import importlib, logging
        for name in ("qorm.backends.scrivo", "qorm.common.compat", "qorm.common.validation", "qorm.common.dialog",
                     "qorm.common.environ", "qorm.common.logging", "qorm.common.numbers", "qorm.common.files",
                     "qorm.common.progress", "qorm.commands.fullroute", "qorm.commands.watchfor",
                     "qorm.commands.pairwash", "qorm.smt.trans_models.records"):
            importlib.import_module(name)
        from qorm.common import environ, logging as qlogging
        from qorm.smt.trans_models.records import MosesRecord
        environ.StackHolder().clear()
        qlogging.ColorizingFormatter().format(logging.LogRecord("r", 20, "p", 1, "m", None, None))
        MosesRecord("a ||| b ||| 1 1 1 1 ||| 0-0 ||| 1 1 1").to_str()
    free = []
    for add in (_testcapi.add_dict_watcher, _testcapi.add_type_watcher):
        count = 0
        while True:
            try:
                add(0)
            except RuntimeError:
                break
            count += 1
        free.append(count)
    print(*free)
"""


@pytest.mark.skipif(sys.version_info < (3, 12), reason="the host has watchers from 3.12")
def test_the_package_takes_one_watcher_of_each_kind():
    pytest.importorskip("_testcapi")
    before, after = (run_python(WATCHER_SLOTS.format(load=load)) for load in (False, True))
    assert before.returncode == 0 and after.returncode == 0, after.stderr[-2000:]
    assert [a - b for a, b in zip(*(map(int, r.stdout.split()) for r in (after, before)))] == [-1, -1]



class _Points:
    """Two points, then `end` raised."""

    def __init__(self, end):
        self.items, self.end = ["0-1", "1-2"], end

    def __iter__(self):
        return self

    def __next__(self):
        if self.items:
            return self.items.pop(0)
        raise self.end


@pytest.mark.parametrize("consume, ended", [
    (lambda items: list(progress.Iterator(items)), ["0-1", "1-2"]),  # one step at a time
    (records.getAlignMap, {0: [1], 1: [2]}),  # a loop over the items
    (lambda items: files.watchfor(items), None),
])
def test_native_iteration_tells_the_end_from_a_failure(consume, ended, monkeypatch):
    seen = []
    monkeypatch.setattr(files, "wait_file", lambda path, *args: seen.append(path))
    assert consume(_Points(StopIteration)) == ended
    assert consume(_Points(StopIteration("done"))) == ended
    with pytest.raises(LookupError, match="broken iterator"):
        consume(_Points(LookupError("broken iterator")))
    assert seen in ([], ["0-1", "1-2"] * 3)
