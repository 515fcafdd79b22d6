import ctypes
import functools
import itertools
import gc
import logging
import os
import pickle
import sys
import types
import weakref

import pytest
import support

from qorm.common import environ
from qorm.common.environ import StackHolder, get_env, push

TAG = 0x3B35C7C
A, B, X = "QORM_TEST_ENV_A", "QORM_TEST_ENV_B", "QORM_TEST_ENV_X"


@pytest.fixture(autouse=True)
def restore_environ():
    saved = dict(os.environ)
    yield
    os.environ.clear()
    os.environ.update(saved)


@pytest.fixture
def traces(caplog):
    """The module's DEBUG records, as (level, message) pairs."""
    caplog.set_level(logging.DEBUG, logger="qorm.common.environ")

    def read():
        return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == "qorm.common.environ"]

    return read


def state_of(holder):
    """(affect_system, back_log, env_layer, level[, dict]) as pickling sees it."""
    reduced = holder.__reduce__()
    return reduced[2] if len(reduced) == 3 else reduced[1][2]


def run_python(code):
    return support.run_python(code)


class Sub(StackHolder):
    pass


# ---------------------------------------------------------------------------
# Module surface


def test_module_attributes():
    from qorm.backends import plainshim, scrivo

    assert environ.__doc__ == "this module provides globally shared stack of environment"
    assert environ.os is os and environ.logging is scrivo and environ.plainshim is plainshim
    assert environ.logger is logging.getLogger("qorm.common.environ")
    assert isinstance(environ.env_stack, list)
    names = [n for n in vars(environ) if not n.startswith("__") or n == "__restore_StackHolder"]
    assert names == ["os", "logging", "plainshim", "logger", "env_stack", "_safe_debug_print", "get_env",
                     "StackHolder", "push", "__restore_StackHolder"]
    assert StackHolder.__module__ == "qorm.common.environ" and StackHolder.__name__ == "StackHolder"


def test_holder_has_no_dict_no_weakref_and_read_only_fields():
    h = StackHolder(False)
    assert not hasattr(h, "__dict__")
    assert not hasattr(h, "env_layer") and not hasattr(h, "back_log")
    with pytest.raises(TypeError):
        weakref.ref(h)
    with pytest.raises(AttributeError):
        h.level = 3
    with pytest.raises(AttributeError):
        h.affect_system = False
    assert h.affect_system is False and type(h.level) is int
    # A Python-level subclass gets a dictionary and weak references as usual.
    s = Sub(False)
    s.note = 1
    weakref.ref(s)


def test_docstrings():
    assert StackHolder.__doc__.splitlines()[0] == "Class to manage layer on the stack of environment variables"
    assert StackHolder.get.__doc__.startswith("Get configuration\n\n        Arguments:\n")
    assert StackHolder.set.__doc__.endswith("value {[str]} -- value of variable (must be string)\n        ")
    assert StackHolder.clear.__doc__ is None and StackHolder.unset.__doc__ is None
    assert get_env.__doc__ is None and push.__doc__ is None


# ---------------------------------------------------------------------------
# get_env


def test_get_env_falls_back_to_process_environment():
    os.environ[A] = "from-os"
    assert get_env(A) == "from-os"
    assert get_env(A, system=False) is None
    assert get_env(A, "d", False) == "d"
    del os.environ[A]
    assert get_env(A) is None
    assert get_env(A, default="d") == "d"
    assert get_env(A, "d", system=False) == "d"


@pytest.mark.parametrize("layer_value", ["", "v"])
def test_layer_shadows_older_layers_and_process_environment(layer_value):
    os.environ[A] = "from-os"
    older = StackHolder(False)
    older.set(A, "older")
    newer = StackHolder(False)
    newer.set(A, layer_value)
    assert get_env(A) == layer_value
    assert get_env(A, system=False) == layer_value
    newer.clear()
    assert get_env(A) == "older"
    older.clear()
    assert get_env(A) == "from-os"


def test_get_env_key_of_other_type():
    assert get_env(12345, "d", system=False) == "d"
    with pytest.raises(TypeError):
        get_env(12345)


def test_get_env_reads_module_attributes_at_call(monkeypatch):
    monkeypatch.setattr(environ, "env_stack", [{A: "mine"}])
    assert get_env(A) == "mine"
    monkeypatch.setattr(environ, "os", types.SimpleNamespace(environ={B: "fake"}))
    assert get_env(B) == "fake"


# ---------------------------------------------------------------------------
# StackHolder: set, get, clear, unset


def test_init_puts_the_layer_on_the_stack_and_levels_rise():
    first = StackHolder()
    assert first.affect_system is True
    assert first.level == len(environ.env_stack)
    layer = state_of(first)[2]
    assert environ.env_stack[-1] is layer
    second = StackHolder(affect_system=0)
    assert second.affect_system is False and second.level == first.level + 1
    del first
    third = StackHolder([1])
    assert third.affect_system is True and third.level == second.level + 1
    # Initialising again appends a further layer.
    third.__init__(False)
    assert third.level == second.level + 2 and environ.env_stack[-1] is state_of(third)[2]


def test_holder_without_system_effect(traces):
    h = StackHolder(False)
    h.set(A, "1")
    h.set(B, None)
    assert A not in os.environ
    assert get_env(A) == "1" and get_env(B) is None
    assert h.get(A) == "1" and h.get(B) is None and h.get(X) == "" and h.get(X, None) is None
    assert state_of(h)[1] == []
    assert not [m for _, m in traces() if m.startswith("setting ")]
    h.clear()
    assert state_of(h)[2] == {} and get_env(A) is None


def test_set_twice_then_clear_restores_and_traces(traces):
    os.environ.pop(A, None)
    h = StackHolder()
    h.set(A, "first")
    h.set(A, "second")
    assert os.environ[A] == "second"
    assert state_of(h)[1] == [(A, False, ""), (A, True, "first")]
    h.clear()
    assert A not in os.environ
    assert state_of(h)[1:3] == ([], {})
    assert [m for _, m in traces()] == [
        "initializing environ stack",
        "setting %s='first' in env" % A,
        "setting %s='second' in env" % A,
        "record back %s='first' to env" % A,
        "unset key from env: %s" % A,
    ]


def test_clear_puts_back_a_replaced_value():
    os.environ[A] = "orig"
    with push(**{A: 1}) as h:
        assert os.environ[A] == "1"
        h.set(A, "2")
    assert os.environ[A] == "orig"
    # The holder serves another block in turn.
    with h:
        h.set(A, "3")
    assert os.environ[A] == "orig"


def test_unset_restores_one_variable_and_keeps_the_others():
    os.environ.pop(A, None)
    os.environ[B] = "b0"
    h = StackHolder()
    h.set(A, "first")
    h.set(B, "b1")
    h.set(A, "second")
    h.unset(A)
    assert A not in os.environ and os.environ[B] == "b1"
    assert state_of(h)[1:3] == ([(B, True, "b0")], {B: "b1"})
    h.clear()
    assert os.environ[B] == "b0" and A not in os.environ


def test_unset_without_records_or_unknown_name():
    h = StackHolder(False)
    h.set(A, "1")
    h.unset(X)
    assert state_of(h)[2] == {A: "1"}
    h.unset(A)
    assert state_of(h)[2] == {}
    with pytest.raises(TypeError, match="takes no keyword arguments"):
        h.unset(key=A)


def test_holders_cleared_out_of_nesting_order():
    os.environ.pop(X, None)
    one = StackHolder()
    one.set(X, "a")
    two = StackHolder()
    two.set(X, "b")
    one.clear()
    assert X not in os.environ
    two.clear()
    assert os.environ[X] == "a"


def test_variable_removed_by_someone_else_is_logged(traces):
    h = StackHolder()
    h.set(A, "1")
    del os.environ[A]
    h.clear()
    assert state_of(h)[1:3] == ([], {})
    errors = [m for level, m in traces() if level == logging.ERROR]
    assert errors == [repr(A)]


def test_failed_put_back_propagates_and_keeps_the_layer(monkeypatch):
    os.environ[A] = "orig"
    h = StackHolder()
    h.set(A, "1")
    h.set(B, "2")

    class Refusing(dict):
        def __setitem__(self, key, value):
            raise OSError("refused")

    monkeypatch.setattr(environ, "os", types.SimpleNamespace(environ=Refusing(x="1")))
    with pytest.raises(OSError, match="refused"):
        h.clear()
    assert get_env(A, system=False) == "1" and len(state_of(h)[1]) == 2
    monkeypatch.undo()
    h.clear()
    assert os.environ[A] == "orig" and B not in os.environ


def test_empty_process_environment_at_clear(monkeypatch):
    h = StackHolder()
    h.set(A, "1")
    monkeypatch.setattr(environ, "os", types.SimpleNamespace(environ={}))
    h.clear()
    monkeypatch.undo()
    assert os.environ[A] == "1"
    assert state_of(h)[1:3] == ([], {})


def test_refused_write_keeps_the_record_and_leaves_the_layer():
    h = StackHolder()
    with pytest.raises(TypeError):
        h.set(A, None)
    assert state_of(h)[1:3] == ([(A, False, "")], {})
    h.unset(A)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda h: h.set(A, 1), "Argument 'value' has incorrect type (expected str, got int)"),
        (lambda h: h.set(type("S", (str,), {})(A), "1"), "Argument 'key' has incorrect type (expected str, got S)"),
        (lambda h: h.get(b"k"), "Argument 'key' has incorrect type (expected str, got bytes)"),
        (lambda h: h.get(A, 0), "Argument 'default' has incorrect type (expected str, got int)"),
        (lambda h: h.unset(1.5), "Argument 'key' has incorrect type (expected str, got float)"),
        (lambda h: h.set(A), "set() takes exactly 2 positional arguments (1 given)"),
        (lambda h: h.get(), "get() takes at least 1 positional argument (0 given)"),
        (lambda h: h.get(A, "", ""), "get() takes at most 2 positional arguments (3 given)"),
        (lambda h: h.set(A, "1", key=A), "set() got multiple values for keyword argument 'key'"),
        (lambda h: h.__exit__(None, None), "__exit__() takes exactly 3 positional arguments (2 given)"),
        (lambda h: h.__init__(True, False), "__init__() takes at most 1 positional argument (2 given)"),
        (lambda h: h.__init__(flag=True), "__init__() got an unexpected keyword argument 'flag'"),
    ],
)
def test_argument_errors(call, message):
    h = StackHolder(False)
    with pytest.raises(TypeError) as info:
        call(h)
    assert str(info.value) == message
    assert state_of(h)[2] == {}


def test_keyword_arguments():
    h = StackHolder(affect_system=False)
    h.set(value="v", key=A)
    assert h.get(default="d", key=A) == "v" and h.get(key=X, default="d") == "d"
    assert h.__exit__(exception_type=None, exception_value=None, traceback=None) is None


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda h: h.get(A), AttributeError),
        (lambda h: h.set(A, "1"), TypeError),
        (lambda h: h.clear(), AttributeError),
        (lambda h: h.unset(A), TypeError),
    ],
)
def test_uninitialised_holder(call, error):
    h = StackHolder.__new__(StackHolder)
    assert (h.affect_system, h.level, state_of(h)) == (False, 0, (False, None, None, 0))
    with pytest.raises(error):
        call(h)
    h.__setstate__((False, [], {}, 0))  # a quiet release


# ---------------------------------------------------------------------------
# Context manager, release


def test_with_block_that_raises_restores(traces):
    os.environ.pop(A, None)
    h = StackHolder()
    with pytest.raises(ValueError, match="inside"):
        with h as entered:
            assert entered is h
            h.set(A, "1")
            raise ValueError("inside")
    assert A not in os.environ
    messages = [m for _, m in traces()]
    assert "entering environ stack" in messages and "exiting from environ stack" in messages


def test_enter_logs_directly_while_traces_are_safe(monkeypatch):
    class Broken:
        def debug(self, msg):
            raise RuntimeError("no logging")

    h = StackHolder()
    monkeypatch.setattr(environ, "logger", Broken())
    h.set(A, "1")  # traced through _safe_debug_print
    assert environ._safe_debug_print("x") is None
    with pytest.raises(RuntimeError, match="no logging"):
        h.__enter__()
    h.clear()
    assert A not in os.environ


def test_release_restores():
    os.environ.pop(A, None)
    h = push(**{A: "x"})
    del h
    assert A not in os.environ


def test_release_keeps_a_pending_exception():
    os.environ.pop(A, None)
    with pytest.raises(IndexError):
        [push(**{A: "x"})][1]  # the list goes while IndexError is pending
    assert A not in os.environ


class WithDel(StackHolder):
    deleted = 0

    def __del__(self):
        WithDel.deleted += 1


@pytest.mark.parametrize("cls", [Sub, WithDel])
def test_holder_in_a_reference_cycle_restores_on_collection(cls):
    # A subclass with __del__ has its own finaliser in place of the
    # holder's; the collector still restores it, once.
    os.environ.pop(A, None)
    s = cls()
    s.set(A, "x")
    s.me = s
    gc.collect()  # anything pending from earlier tests
    deleted = WithDel.deleted
    del s
    assert os.environ[A] == "x"
    gc.collect()
    assert A not in os.environ
    assert WithDel.deleted == deleted + (cls is WithDel)


class Remembering(StackHolder):
    seen = []

    def clear(self):
        Remembering.seen.append(self.tag)
        return StackHolder.clear(self)


def test_clear_override_sees_instance_attributes_at_release():
    os.environ.pop(A, None)
    Remembering.seen[:] = []
    h = Remembering()
    h.tag = "mine"
    h.set(A, "1")
    del h
    assert Remembering.seen == ["mine"] and A not in os.environ
    cyclic = Remembering()
    cyclic.tag = "cyclic"
    cyclic.me = cyclic
    del cyclic
    gc.collect()
    assert Remembering.seen == ["mine", "cyclic"]


def test_release_failures_are_reported_not_raised():
    code = """if 1:
        import os, sys
        from qorm.common import environ
        from qorm.common.environ import StackHolder
        h = StackHolder.__new__(StackHolder)
        try:
            [h, h][2]
        except IndexError:
            del h
        else:
            sys.exit(3)
        print("after release")
        class Failing(StackHolder):
            def clear(self):
                raise KeyError("failing clear")
        f = Failing()
        del f
        print("after failing clear")
        os.environ["QORM_TEST_ENV_A"] = "kept"
        def bad(msg):
            raise RuntimeError("no trace")
        g = environ.push(QORM_TEST_ENV_A="1")
        environ._safe_debug_print = bad
        del g
        print("end", os.environ["QORM_TEST_ENV_A"])
    """
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:3] == ["after release", "after failing clear", "end 1"]
    err = done.stderr
    assert err.count("Exception ignored in") == 3
    assert err.count("qorm.common.environ.StackHolder.__dealloc__") == 3
    assert "AttributeError: 'NoneType' object has no attribute 'clear'" in err
    assert "KeyError: 'failing clear'" in err
    assert "RuntimeError: no trace" in err
    assert err.count("Traceback (most recent call last)") >= 3


# ---------------------------------------------------------------------------
# Python-level overrides


def test_exit_runs_a_python_override_and_the_base_methods_stay_native():
    calls = []

    class Logged(StackHolder):
        def set(self, key, value):
            calls.append(("set", key, value))
            return StackHolder.set(self, key, value + "!")

        def clear(self):
            calls.append(("clear",))
            return StackHolder.clear(self)

    os.environ.pop(A, None)
    with push(Logged, **{A: 2}) as h:
        assert type(h) is Logged and os.environ[A] == "2!"
    assert calls == [("set", A, "2"), ("clear",)]
    assert A not in os.environ


# ---------------------------------------------------------------------------
# push


def test_push():
    os.environ.pop(A, None)
    h = push(**{A: 1, B: None})
    assert type(h) is StackHolder and h.affect_system is True
    assert os.environ[A] == "1" and os.environ[B] == "None"
    assert h.level == len(environ.env_stack) and get_env(A) == "1"
    empty = push()
    assert state_of(empty)[1:3] == ([], {})
    assert type(push(Class=Sub)) is Sub and type(push(Sub)) is Sub
    h.clear()
    assert A not in os.environ


def test_push_default_class_is_bound_at_import(monkeypatch):
    monkeypatch.setattr(environ, "StackHolder", Sub)
    assert type(push()) is StackHolder


def test_push_errors():
    with pytest.raises(TypeError) as info:
        push(Sub, Sub)
    assert str(info.value) == "push() takes at most 1 positional argument (2 given)"

    class Refusing(StackHolder):
        def set(self, key, value):
            if key == B:
                raise ValueError("refused")
            return StackHolder.set(self, key, value)

    os.environ.pop(A, None)
    with pytest.raises(ValueError, match="refused"):
        push(Refusing, **{A: 1, B: 2})
    # The holder made before the failure restores what it changed on release.
    gc.collect()
    assert A not in os.environ


def test_safe_debug_print_arguments():
    with pytest.raises(TypeError):
        environ._safe_debug_print()
    with pytest.raises(TypeError):
        environ._safe_debug_print(msg="x")


# ---------------------------------------------------------------------------
# Pickling


def test_pickle_round_trip():
    os.environ[B] = "b0"
    h = StackHolder()
    h.set(A, "1")
    h.set(B, "2")
    copy = pickle.loads(pickle.dumps(h))
    assert type(copy) is StackHolder
    assert (copy.affect_system, copy.level) == (True, h.level)
    assert state_of(copy)[1:3] == state_of(h)[1:3] == ([(A, False, ""), (B, True, "b0")], {A: "1", B: "2"})
    assert not any(layer is state_of(copy)[2] for layer in environ.env_stack)
    h.clear()
    copy.__setstate__((False, [], {}, 0))


def test_reduce_forms():
    restore = environ.__restore_StackHolder
    blank = StackHolder.__new__(StackHolder)
    assert blank.__reduce__() == (restore, (StackHolder, TAG, (False, None, None, 0)))
    restored = restore(StackHolder, TAG, (True, None, None, 7))
    assert (restored.affect_system, restored.level) == (True, 7)
    restored.__setstate__((False, [], {}, 0))
    s = Sub(False)
    s.note = "kept"
    fn, args, state = s.__reduce__()
    assert fn is restore and args == (Sub, TAG, None) and state[4] == {"note": "kept"}
    again = fn(*args)
    again.__setstate__(state)
    assert type(again) is Sub and again.note == "kept" and again.level == s.level
    again.__setstate__((False, [], {}, 0))
    blank.__setstate__((False, [], {}, 0))


def test_wrong_layout_tag():
    with pytest.raises(pickle.PickleError) as info:
        environ.__restore_StackHolder(StackHolder, 12345, None)
    assert str(info.value) == (
        "Incompatible checksums (12345 vs 0x3b35c7c = (affect_system, back_log, env_layer, level))"
    )


@pytest.mark.parametrize("cls", [dict, 1, object, type("Plain", (), {})])
def test_restore_refuses_foreign_classes(cls):
    with pytest.raises(TypeError):
        environ.__restore_StackHolder(cls, TAG, (True, [], {}, 1))


@pytest.mark.parametrize(
    "state, error, message",
    [
        ([False, [], {}, 0], TypeError, "Expected tuple, got list"),
        (None, TypeError, None),
        ((False, (), {}, 0), TypeError, "Expected list, got tuple"),
        ((False, [], [], 0), TypeError, "Expected dict, got list"),
        ((False, [], {}, "1"), TypeError, "an integer is required"),
        ((False, [], {}, 2 ** 40), OverflowError, None),
        ((False, [], {}), IndexError, None),
        ((False, ["A"], {}, 0), TypeError, "back log records"),
        ((False, [("A", True)], {}, 0), TypeError, "back log records"),
        ((False, [(1, True, "x")], {}, 0), TypeError, "back log records"),
        ((False, [("A", "yes", "x")], {}, 0), TypeError, "back log records"),
        ((False, [("A", True, None)], {}, 0), TypeError, "back log records"),
    ],
)
def test_setstate_refuses_malformed_states(state, error, message):
    h = StackHolder.__new__(StackHolder)
    try:
        with pytest.raises(error) as info:
            h.__setstate__(state)
        if message:
            assert message in str(info.value)
        assert h.level == 0
    finally:
        h.__setstate__((False, [], {}, 0))


def test_restored_holder_with_junk_record_fails_cleanly():
    h = environ.__restore_StackHolder(StackHolder, TAG, (True, [], {}, 0))
    state_of(h)[1].append(("A", True))  # the back log handed out by __reduce__
    with pytest.raises(TypeError, match="back log records"):
        h.clear()
    with pytest.raises(TypeError, match="back log records"):
        h.unset("A")
    h.__setstate__((False, [], {}, 0))


def test_restored_mapping_of_other_values_fails_get():
    h = environ.__restore_StackHolder(StackHolder, TAG, (False, [], {A: 1}, 0))
    with pytest.raises(TypeError) as info:
        h.get(A)
    assert str(info.value) == "Expected unicode, got int"


# ---------------------------------------------------------------------------
# Traces reach whatever stands in the trace path; the process environment is
# used as it stands.

CYCLE = ["initializing environ stack", "setting %s='1' in env" % A, "unset key from env: %s" % A,
         "deallocating environ stack"]


def cycle():
    push(**{A: "1"}).clear()


@pytest.fixture
def quiet_logger():
    # Holders of earlier tests left in reference cycles go now, not among
    # the traces that a test records.
    gc.collect()
    logger = environ.logger
    logger.setLevel(logging.INFO)
    yield logger
    logger.setLevel(logging.NOTSET)


@pytest.mark.parametrize("replaced", ["_safe_debug_print", "logger", "the logger's debug", "Logger.debug"])
def test_a_replaced_trace_path_gets_every_trace(quiet_logger, monkeypatch, replaced):
    seen = []
    if replaced == "_safe_debug_print":
        monkeypatch.setattr(environ, "_safe_debug_print", seen.append)
    elif replaced == "logger":
        monkeypatch.setattr(environ, "logger", types.SimpleNamespace(debug=seen.append))
    elif replaced == "the logger's debug":
        monkeypatch.setitem(vars(quiet_logger), "debug", seen.append)
    else:
        monkeypatch.setattr(logging.Logger, "debug", lambda self, msg: seen.append(msg))
    cycle()
    assert seen == CYCLE


def test_the_module_logger_gets_the_traces_it_emits(quiet_logger, monkeypatch):
    class Recording(logging.Handler):
        def emit(self, record):
            seen.append(record.getMessage())

    class Failing:
        def __getitem__(self, level):
            raise RuntimeError("no answer")

    seen = []
    handler = Recording()
    quiet_logger.addHandler(handler)
    try:
        cycle()
        assert seen == []
        quiet_logger.setLevel(logging.DEBUG)
        cycle()
        assert seen == CYCLE
        quiet_logger.disabled = True
        cycle()
        quiet_logger.disabled = False
        # The logger's failing answer is dropped, as _safe_debug_print drops it.
        monkeypatch.setattr(quiet_logger, "_cache", Failing())
        cycle()
        assert seen == CYCLE and A not in os.environ
    finally:
        quiet_logger.removeHandler(handler)


@pytest.mark.parametrize("setter", support.SETTERS, ids=["trace", "profile"])
def test_a_trace_or_profile_function_sees_the_logger_called(quiet_logger, setter):
    with support.python_calls(setter) as calls:
        cycle()
    seen = [name for module, name in calls if module == "logging" and name in ("debug", "isEnabledFor")]
    assert seen == ["debug", "isEnabledFor"] * 4


def c_getenv(name):
    getenv = ctypes.CDLL(None).getenv
    getenv.restype = ctypes.c_char_p
    return getenv(name.encode())


@pytest.mark.parametrize("value", ["1", "caf\u00e9", "raw \udcff byte"])
def test_the_process_environment_changes_down_to_the_c_level(value):
    h = push(**{A: value})
    assert os.environ[A] == value and c_getenv(A) == value.encode("utf-8", "surrogateescape")
    assert get_env(A, system=True) == value
    h.clear()
    assert A not in os.environ and c_getenv(A) is None
    os.environ[A] = "orig"
    h = push(**{A: value})
    assert state_of(h)[1] == [(A, True, "orig")]
    h.clear()
    assert os.environ[A] == "orig" and c_getenv(A) == b"orig"


@pytest.mark.parametrize("patched", ["class method", "instance function", "putenv", "unsetenv"])
def test_a_changed_process_environment_is_used_as_it_stands(monkeypatch, patched):
    calls = []

    def spy(original):
        return lambda *args: calls.append(args) or original(*args)

    env = os.environ
    if patched == "class method":
        original = type(env).__setitem__
        monkeypatch.setattr(type(env), "__setitem__", lambda self, k, v: calls.append(k) or original(self, k, v))
    elif patched == "instance function":
        monkeypatch.setattr(env, "encodekey", spy(env.encodekey))
    else:
        # 3.7 keeps putenv and unsetenv on the mapping, later versions in os.
        owner = env if hasattr(env, patched) else os
        monkeypatch.setattr(owner, patched, spy(getattr(owner, patched)))
    cycle()
    assert calls and A not in os.environ and c_getenv(A) is None


def test_a_replaced_process_environment_is_asked_for_the_key_then_its_value(monkeypatch):
    calls = []

    class Env(dict):
        def __contains__(self, key):
            calls.append(("in", key))
            return dict.__contains__(self, key)

        def __getitem__(self, key):
            calls.append(("get", key))
            return dict.__getitem__(self, key)

    monkeypatch.setattr(os, "environ", Env({A: "old"}))
    h = StackHolder()
    h.set(A, "new")
    assert calls == [("in", A), ("get", A)] and state_of(h)[1] == [(A, True, "old")]
    h.clear()
    del calls[:]
    assert get_env(A) == "old" and calls == [("in", A), ("get", A)]


def test_errors_of_the_process_environment_are_raised_by_it():
    h = StackHolder()
    for key, value, error in [("QORM=BAD", "1", ValueError), (A, "\ud800", UnicodeEncodeError)]:
        with pytest.raises(error) as info:
            h.set(key, value)
        tb = info.tb
        while tb.tb_next:
            tb = tb.tb_next
        assert tb.tb_frame.f_globals["__name__"] == "os"
    assert [r[0] for r in state_of(h)[1]] == ["QORM=BAD", A]
    h.clear()
    assert A not in os.environ


# ---------------------------------------------------------------------------
# Long walks let a signal handler run between two steps: the stack (which
# only grows) in get_env, the back log in unset.


def test_get_env_walk_checks_for_signals():
    with support.pending_signal() as trip:
        # The key's hash trips at the first layer, then counts the layers.
        hashes = itertools.repeat(hash("k"), 10 ** 9)

        class Key(str):
            __hash__ = itertools.chain(iter(trip, 0), hashes).__next__

        mark = len(environ.env_stack)
        environ.env_stack.extend([{"k": "found"}] + [{}] * 100000)
        try:
            with pytest.raises(support.Interrupted):
                get_env(Key("k"))
            assert 10 ** 9 - support.remaining(hashes) < 50000
        finally:
            del environ.env_stack[mark:]


def test_unset_walk_checks_for_signals(monkeypatch):
    with support.pending_signal() as trip:
        monkeypatch.setattr(os, "environ", {A: "1"})
        h = StackHolder(False)
        h.set(A, "1")
        # A second holder, unset right after h with no check of its own:
        # X leaves it only when h's walk did not see the signal.
        after = StackHolder(False)
        after.set(X, "1")
        log = state_of(h)[1]
        records = [(A, False, "")] + [("K%d" % i, False, "") for i in range(100000)]
        log[:] = records
        # The next trace, of the removal of A, trips; native code only.
        monkeypatch.setattr(environ, "_safe_debug_print", functools.partial(itertools.product, iter(trip, 0)))
        try:
            with pytest.raises(support.Interrupted):
                list(map(StackHolder.unset, [h, after], [A, X]))
            # The walk is finished before the interrupt is raised: A is gone
            # from the process environment, the layer and the back log.
            assert A not in os.environ and get_env(A) is None and log == records[1:]
            assert after.get(X) == "1"
        finally:
            log[:] = []
            after.unset(X)


@pytest.mark.parametrize("existed", [False, True])
@pytest.mark.parametrize("changed", [True, False], ids=["after the change", "before the change"])
def test_an_interrupted_put_back_leaves_layer_and_back_log_as_the_environment_is(monkeypatch, existed, changed):
    class Env(dict):
        """Raises KeyboardInterrupt, once armed, from the Python code of its
        pop or __setitem__, after or before the change."""
        armed = False

        def interrupt(self):
            if self.armed:
                self.armed = False
                raise KeyboardInterrupt

        def pop(self, key):
            if not changed:
                self.interrupt()
            value = dict.pop(self, key)
            self.interrupt()
            return value

        def __setitem__(self, key, value):
            if not changed:
                self.interrupt()
            dict.__setitem__(self, key, value)
            self.interrupt()

    env = Env({B: "b", A: "orig"} if existed else {B: "b"})
    monkeypatch.setattr(environ, "os", types.SimpleNamespace(environ=env))
    h = StackHolder()
    for name, value in [(A, "1"), (X, "x"), (A, "2")]:
        h.set(name, value)
    log = state_of(h)[1]
    env.armed = True
    with pytest.raises(KeyboardInterrupt):
        h.unset(A)
    if changed:
        assert env.get(A) == ("orig" if existed else None)
        assert h.get(A, "-") == "-" and [r[0] for r in log] == [X]
    else:
        assert env[A] == "2" and h.get(A) == "2" and [r[0] for r in log] == [A, X, A]
    h.clear()
    assert env == ({B: "b", A: "orig"} if existed else {B: "b"})


@pytest.mark.parametrize("code", [
    # a layer key whose comparison looks the key up again
    """
    from qorm.common import environ
    class K(str):
        def __hash__(self): return 1
        def __eq__(self, other): return environ.get_env(K("x"))
    def run():
        environ.env_stack.append({K("x"): "1"})
        environ.get_env(K("x"))
    """,
    # a process environment that sets the variable again
    """
    import os
    from qorm.common import environ
    h = environ.StackHolder()
    class Env(dict):
        def __contains__(self, key): h.set(key, "1")
    def run():
        os.environ = Env()
        h.set("A", "1")
    """,
    # a holder class that pushes another layer
    """
    from qorm.common import environ
    def make():
        return environ.push(make)
    def run():
        environ.push(make)
    """,
], ids=["key-eq-looks-up", "environ-sets-again", "class-pushes"])
def test_recursion_through_the_callers_code_is_bounded(code):
    assert support.run_deep(code).stdout == "RecursionError\n"
