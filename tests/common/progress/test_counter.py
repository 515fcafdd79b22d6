import collections.abc
import ctypes
import datetime
import gc
import logging
import math
import pickle
import struct
import sys
import time

import pytest
import support

from qorm.common import progress
from qorm.common.progress import FileReader, Iterator, SpeedCounter

BACK_WHITE = "  \b\b"
MiB = 1 << 20
TAG = 0x42A7200
FIELDS = ("force", "header", "refresh", "start_time", "last_time", "count", "pos", "last_count", "max_count", "color")


def fields(counter):
    return tuple(getattr(counter, name) for name in FIELDS)


def state_of(obj):
    reduced = obj.__reduce__()
    return reduced[2] if len(reduced) == 3 else reduced[1][2]


def line(text):
    """A drawn line as put_color receives it, stamped at the fixture's date."""
    return "[2020/05/01 12:00:05] " + text + BACK_WHITE


def texts(stream):
    return [text for _, text in stream.lines]


# ---------------------------------------------------------------------------
# Module frame and native exports


def test_module_frame():
    from qorm.backends import plainshim
    from qorm.common import colors, compat, files
    from qorm.common import logging as qlogging

    assert progress.__doc__ == "Utilities for viewing I/O progress"
    names = [n for n in vars(progress) if not n.startswith("__") or n.startswith("__restore_")]
    assert names == ["SpeedCounter", "FileReader", "Iterator", "Iterable", "datetime", "sys", "time", "plainshim",
                     "files", "logging", "put_color", "logger", "compat", "bytes_to_str", "open", "pipe_view", "view",
                     "__restore_SpeedCounter", "__restore_FileReader", "__restore_Iterator"]
    assert progress.Iterable is collections.abc.Iterable and progress.datetime is datetime.datetime
    assert (progress.sys, progress.time, progress.plainshim) == (sys, time, plainshim)
    assert (progress.files, progress.logging, progress.compat) == (files, qlogging, compat)
    assert progress.put_color is colors.put_color
    assert progress.logger is logging.getLogger("qorm.common.progress")
    for cls in (SpeedCounter, FileReader, Iterator):
        assert cls.__module__ == "qorm.common.progress" and cls.__bases__ == (object,)


def test_class_surface():
    assert SpeedCounter.__doc__ is None
    assert [n for n in vars(SpeedCounter) if n in FIELDS] == list(FIELDS)
    starts = {"add": "count up the counter", "set_count": "set the counter value",
              "set_position": "set the current position (work with bytes input)", "flush": "update the console",
              "view": "update the console on condition", "reset": "reset the counter", "__init__": "constructor"}
    for name, first in starts.items():
        assert getattr(SpeedCounter, name).__doc__.startswith(first), name
    doc = SpeedCounter.__init__.__doc__
    assert "text color of progress line" in doc and "force mode, to work with non tty output" in doc
    assert not hasattr(SpeedCounter, "_get_fobj")
    assert not hasattr(FileReader, "_read_byte_line")
    assert not hasattr(Iterator, "close")
    for name in ("about", "format_time", "BACK_WHITE", "DEFAULT_BUFFER_SIZE", "DEFAULT_REFRESH_INTERVAL"):
        assert not hasattr(progress, name)


@pytest.mark.parametrize("arg, result", [
    (b"caf\xc3\xa9\n", "caf\xe9\n"),
    (b"\xff", "\\xff"),
    (b"", ""),
])
def test_bytes_to_str(arg, result):
    assert progress.bytes_to_str(arg) == result


@pytest.mark.parametrize("call, error, message", [
    (lambda f: f("x"), TypeError, "Argument 'b' has incorrect type (expected bytes, got str)"),
    (lambda f: f(bytearray(b"x")), TypeError, "Argument 'b' has incorrect type (expected bytes, got bytearray)"),
    (lambda f: f(type("Raw", (bytes,), {})(b"x")), TypeError, "(expected bytes, got Raw)"),
    (lambda f: f(None), AttributeError, "decode"),
    (lambda f: f(b=b"x"), TypeError, None),
])
def test_bytes_to_str_refusals(call, error, message):
    with pytest.raises(error) as info:
        call(progress.bytes_to_str)
    if message:
        assert message in str(info.value)


SIGNATURES = {
    "about": "PyObject *(PyObject *, int)",
    "format_time": "PyObject *(uint64_t)",
    "open": "PyObject *(PyObject *, PyObject *)",
    "pipe_view": "PyObject *(PyObject *, PyObject *, PyObject *, float, int)",
    "view": "PyObject *(PyObject *, PyObject *, int64_t, int)",
    "BACK_WHITE": "PyObject *",
    "DEFAULT_BUFFER_SIZE": "const int64_t *",
    "DEFAULT_REFRESH_INTERVAL": "const float *",
    "readline_raw": "PyObject *(PyObject *)",
    "bytes_to_str_is_native": "int (void)",
    "copy_reader_into": "int (PyObject *, PyObject *, PyObject *)",
}


def test_native_exports():
    assert set(progress.__qorm_capi__) == set(SIGNATURES)
    address = {name: support.capsule_address(progress, name, sig) for name, sig in SIGNATURES.items()}
    assert ctypes.cast(ctypes.c_void_p(address["BACK_WHITE"]), ctypes.py_object).value == BACK_WHITE
    assert ctypes.c_int64.from_address(address["DEFAULT_BUFFER_SIZE"]).value == 10485760
    assert ctypes.c_float.from_address(address["DEFAULT_REFRESH_INTERVAL"]).value == 0.5
    with pytest.raises(ValueError):
        support.capsule_address(progress, "about", "PyObject *(PyObject *)")


@pytest.mark.parametrize("number, binary, text", [
    (1023, True, "1023.000"),
    (1024, True, "1.000KiB"),
    (1536.0, True, "1.500KiB"),
    (1048576, True, "1.000MiB"),
    (1073741824, True, "1.000GiB"),
    (1 << 40, True, "1024.000GiB"),
    (999, False, "999.000"),
    (999.9999, False, "1000.000"),
    (1000, False, "1.000k"),
    (1000000, False, "1.000M"),
    (1000000000, False, "1.000G"),
    (12345, False, "12.345k"),
    (0, True, "0.000"),
    (0, False, "0.000"),
    (-5, True, "-5.000"),
    (-5000, False, "-5000.000"),
])
def test_about(number, binary, text):
    about = support.native(progress, "about", SIGNATURES["about"], ctypes.py_object, ctypes.py_object, ctypes.c_int)
    assert about(number, binary) == text


@pytest.mark.parametrize("seconds, text", [
    (0, "00:00:00"), (59, "00:00:59"), (3599, "00:59:59"), (3661, "01:01:01"), (86399, "23:59:59"),
    (360000, "100:00:00"),
])
def test_format_time(seconds, text):
    format_time = support.native(progress, "format_time", SIGNATURES["format_time"], ctypes.py_object,
                                 ctypes.c_uint64)
    assert format_time(seconds) == text


# ---------------------------------------------------------------------------
# Fields and arguments


def test_fields_after_creation_and_construction(clock):
    blank = SpeedCounter.__new__(SpeedCounter)
    assert fields(blank) == (False, None, 0.0, 0.0, 0.0, 0, 0, 0, 0, None)
    c = SpeedCounter()
    assert fields(c) == (False, "", 0.5, 1000.0, 1000.0, 0, 0, 0, -1, "green")
    assert type(c.force) is bool and type(c.refresh) is float
    c = SpeedCounter("h", 7.9, 0.1, "yes", None)
    single = struct.unpack("f", struct.pack("f", 0.1))[0]
    assert (c.header, c.max_count, c.refresh, c.force, c.color) == ("h", 7, single, True, None)
    assert c.refresh != 0.1
    # Held as a single-precision field holds it: the nearest value, and an
    # infinity only from half a unit beyond the largest one.
    largest = struct.unpack("f", struct.pack("f", 3.4028234663852886e38))[0]
    for value, held in [(float.fromhex("0x1.fffffe8p127"), largest), (float.fromhex("-0x1.fffffe8p127"), -largest),
                        (float.fromhex("0x1.ffffffp127"), math.inf), (1e300, math.inf)]:
        assert SpeedCounter(refresh=value).refresh == held
    with pytest.raises(AttributeError):
        c.count = 3
    with pytest.raises(AttributeError):
        c.extra = 1


def test_the_clock_is_the_host_clock_as_patched(monkeypatch):
    monkeypatch.setattr(time, "time", lambda: 12345.5)
    c = SpeedCounter()
    assert (c.start_time, c.last_time) == (12345.5, 12345.5)
    monkeypatch.undo()
    before = time.time()
    c.reset()
    assert before <= c.start_time <= time.time()


def test_counting_conversions():
    c = SpeedCounter()
    c.add(2.9)
    assert c.count == 2
    c.add()
    c.set_position(True)
    assert (c.count, c.pos) == (3, 1)
    c.set_count(2 ** 64 - 1)  # held as it comes in the signed field
    assert c.count == -1
    c.set_count(2 ** 63 - 1)
    c.add(1)  # wraps modulo 2 ** 64
    assert c.count == -2 ** 63


@pytest.mark.parametrize("call, error, message", [
    (lambda c: c.set_count(-1), OverflowError, "can't convert negative value to unsigned long"),
    (lambda c: c.add(-1.5), OverflowError, "can't convert negative value to unsigned long"),
    (lambda c: c.set_position(2 ** 64), OverflowError, None),
    (lambda c: c.add(None), TypeError, "an integer is required"),
    (lambda c: c.set_count("3"), TypeError, "an integer is required"),
    (lambda c: SpeedCounter(color=5), TypeError, "Expected unicode, got int"),
    (lambda c: SpeedCounter(color=type("Name", (str,), {})("red")), TypeError, "Expected unicode, got Name"),
    (lambda c: c.reset(color=b"red"), TypeError, "Expected unicode, got bytes"),
    (lambda c: SpeedCounter(refresh="0.5"), TypeError, None),
    (lambda c: SpeedCounter(max_count=2 ** 63), OverflowError, None),
    (lambda c: SpeedCounter(max_count=None), TypeError, None),
    (lambda c: SpeedCounter("", -1, 0.5, False, "green", 1), TypeError, None),
])
def test_argument_errors(call, error, message):
    c = SpeedCounter()
    with pytest.raises(error) as info:
        call(c)
    if message:
        assert str(info.value) == message


# ---------------------------------------------------------------------------
# Redraws


def test_view_when_due_and_not_due(clock, console):
    c = SpeedCounter(refresh=0.5)
    c.add(3)
    clock.now = 1000.25
    assert c.view() is False
    assert (c.last_time, c.last_count) == (1000.0, 0)
    # forced: due, though no stream is found (no terminal, not forced)
    assert c.view(flush=True) is True
    assert (c.last_time, c.last_count) == (1000.25, 3)
    clock.now = 1000.75
    assert c.view() is True
    assert console.stderr.events == console.stdout.events == []


@pytest.mark.parametrize("err_tty, out_tty, force, chosen", [
    (True, True, False, "stderr"),
    (True, False, True, "stderr"),
    (False, True, True, "stdout"),
    (False, True, False, "stdout"),
    (False, False, True, "stderr"),
    (False, False, False, None),
])
def test_stream_choice(clock, console, err_tty, out_tty, force, chosen):
    console.stderr.tty, console.stdout.tty = err_tty, out_tty
    SpeedCounter(force=force).flush()
    assert bool(console.stderr.events) == (chosen == "stderr")
    assert bool(console.stdout.events) == (chosen == "stdout")


def test_progress_lines(clock, tty):
    c = SpeedCounter(header="reading file 'a.txt'", max_count=3 * MiB)
    clock.now = 1004.5
    c.set_count(MiB)
    c.set_position(MiB, view=True)
    del tty.events[:]
    clock.now = 1005.0
    c.set_count(3 * MiB // 2)
    c.set_position(3 * MiB // 2, view=True)
    # the line is flushed as soon as it is written
    assert tty.events == ["\r", ("green", line("reading file 'a.txt': 1.500MiB (50.00%) 00:00:05 [1.000MiB/s]")),
                          tty.FLUSH]

    clock.now = 1000.0
    c = SpeedCounter(header="iterating", color="cyan")
    clock.now = 1064.5
    c.set_count(9845)
    c.flush()
    clock.now = 1065.0
    clock.date = datetime.datetime(2020, 5, 1, 12, 1, 5)
    c.add(2500, True)
    assert tty.lines[-1] == ("cyan", "[2020/05/01 12:01:05] iterating: 12.345k 00:01:05 [5.000k/s]" + BACK_WHITE)


@pytest.mark.parametrize("header, max_count, count, pos, text", [
    ("h", 0, 50, 0, "h: 50.000 00:00:00 [100.000/s]"),
    ("h", -1, 50, 0, "h: 50.000 00:00:00 [100.000/s]"),
    ("h", 200, 50, 0, "h: 50.000 (25.00%) 00:00:00 [100.000/s]"),
    ("h", 200, 50, 100, "h: 50.000 (50.00%) 00:00:00 [100.000/s]"),
    ("h", 200, 50, 300, "h: 50.000 (150.00%) 00:00:00 [100.000/s]"),
    ("", 0, 50, 0, "50.000 00:00:00 [100.000/s]"),
    (None, 0, 50, 0, "50.000 00:00:00 [100.000/s]"),
    (0, 0, 50, 0, "50.000 00:00:00 [100.000/s]"),
    (("a",), 0, 50, 0, "a: 50.000 00:00:00 [100.000/s]"),
    ("h", 0, 1024, 1024, "h: 1.000KiB 00:00:00 [2.000KiB/s]"),
    ("h", 0, 1024, 1023, "h: 1.024k 00:00:00 [2.048k/s]"),
])
def test_line_parts(clock, tty, header, max_count, count, pos, text):
    c = SpeedCounter(header=header, max_count=max_count)
    clock.now = 1000.5
    c.set_count(count)
    c.set_position(pos)
    c.flush()
    assert texts(tty) == [line(text)]


def test_streams_are_looked_up_at_each_redraw(clock, console, tty):
    c = SpeedCounter(header="h")
    c.flush()
    console.stderr = type(tty)(True)
    clock.now = 1000.5
    c.set_count(3)  # below: the speed goes negative
    c.flush()
    clock.now = 1001.0
    c.set_count(2, view=True)
    assert texts(tty) == [line("h: 0.000 00:00:00 [0.000/s]")]
    assert texts(console.stderr) == [line("h: 3.000 00:00:00 [6.000/s]"), line("h: 2.000 00:00:01 [-2.000/s]")]


def test_redraw_with_no_time_passed_draws_speed_zero(clock, tty, errors):
    c = SpeedCounter(header="h", refresh=0)
    c.add(5, view=True)
    c.add(5, view=True)
    c.flush()
    assert texts(tty) == [line("h: 5.000 00:00:00 [0.000/s]"), line("h: 10.000 00:00:00 [0.000/s]"),
                          line("h: 10.000 00:00:00 [0.000/s]")]
    assert errors() == []
    assert (c.last_time, c.last_count) == (1000.0, 10)


class FailingWrite:
    def isatty(self):
        return True

    def write(self, text):
        raise OSError("stream gone")


def set_clock_back(clock, monkeypatch):
    clock.now = 998.0


def fail_stream(clock, monkeypatch):
    monkeypatch.setattr(progress.sys, "stderr", FailingWrite())


def fail_color(clock, monkeypatch):
    def put_color(text, color):
        raise LookupError(color)
    monkeypatch.setattr(progress, "put_color", put_color)


@pytest.mark.parametrize("spoil, error, written", [
    (set_clock_back, OverflowError, ["\r"]),
    (fail_stream, OSError, []),
    (fail_color, LookupError, ["\r"]),
])
def test_drawing_failures_are_logged_and_the_redraw_counts(clock, tty, errors, monkeypatch, spoil, error,
                                                           written):
    c = SpeedCounter(header="h")
    c.add(4)
    spoil(clock, monkeypatch)
    assert c.view(flush=True) is True
    assert tty.events == written
    (record,) = errors()
    assert record.levelno == logging.ERROR and isinstance(record.msg, error) and record.exc_info[1] is record.msg
    assert (c.last_time, c.last_count) == (clock.now, 4)


def test_failures_outside_the_drawing_go_to_the_caller(clock, console, errors):
    class Interrupting(FailingWrite):
        def write(self, text):
            raise KeyboardInterrupt

    class NoTerminal:
        def isatty(self):
            raise ValueError("closed")

    c = SpeedCounter(refresh=0)
    c.add(1)
    console.stderr = Interrupting()
    with pytest.raises(KeyboardInterrupt):
        c.view()
    console.stderr = NoTerminal()
    with pytest.raises(ValueError):
        c.view()
    assert (c.last_time, c.last_count) == (1000.0, 0) and errors() == []
    # the header text is "%s: " % header: a pair is two arguments for one place
    console.stderr = FailingWrite()
    c = SpeedCounter(header=("a", "b"), refresh=0)
    c.add(1)
    with pytest.raises(TypeError):
        c.view()
    assert (c.last_time, c.last_count) == (1000.0, 0) and errors() == []


# ---------------------------------------------------------------------------
# Reset, with-block and release


def test_reset_ends_a_running_line_and_restarts(clock, tty):
    c = SpeedCounter(header="h", max_count=10)
    c.reset()  # fresh: nothing to end
    assert tty.events == []
    clock.now = 1001.0
    c.add(4, view=True)
    del tty.events[:]
    clock.now = 1001.25
    c.add(1)
    c.reset(refresh=2, header="again", force=True, color="red")
    assert tty.events == ["\r", ("green", line("h: 5.000 (50.00%) 00:00:01 [4.000/s]")), tty.FLUSH, "\n"]
    assert fields(c) == (True, "again", 2.0, 1001.25, 1001.25, 0, 0, 0, 10, "red")
    c.reset(header=None, color=None, force=False)
    assert (c.header, c.color, c.force) == ("again", "red", False)
    # a failing conversion comes after the earlier replacements
    with pytest.raises(TypeError):
        c.reset(refresh=1, color=5)
    assert (c.refresh, c.color) == (1.0, "red")


def test_reset_after_a_due_redraw_without_a_stream(clock, console):
    c = SpeedCounter()
    clock.now = 1001.0
    c.add(1, view=True)
    clock.now = 1002.0
    c.reset()
    assert console.stderr.events == console.stdout.events == []
    assert (c.start_time, c.last_time, c.count) == (1002.0, 1002.0, 0)


def test_with_block_ends_the_line_and_lets_the_error_through(clock, tty):
    with pytest.raises(KeyError):
        with SpeedCounter(header="h") as c:
            assert isinstance(c, SpeedCounter)
            clock.now = 1001.0
            c.add(2, view=True)
            raise KeyError("inside")
    assert texts(tty) == [line("h: 2.000 00:00:01 [2.000/s]"), line("h: 2.000 00:00:01 [0.000/s]")]
    assert tty.events[-1] == "\n"
    with pytest.raises(TypeError):
        c.__exit__(None, None)


def test_del_is_an_ordinary_method_and_release_writes_nothing(clock, tty):
    c = SpeedCounter()
    clock.now = 1001.0
    c.add(1, view=True)
    c.__del__()
    assert tty.events[-1] == "\n" and c.count == 0
    clock.now = 1002.0
    c.add(1, view=True)
    del tty.events[:]
    del c
    gc.collect()
    assert tty.events == []


class Recording(SpeedCounter):
    def __init__(self, *args, **kwargs):
        self.calls = []
        SpeedCounter.__init__(self, *args, **kwargs)

    def view(self, flush=False):
        self.calls.append(("view", flush))
        return SpeedCounter.view(self, flush)

    def flush(self):
        self.calls.append(("flush",))
        return SpeedCounter.flush(self)

    def reset(self, *args, **kwargs):
        self.calls.append(("reset",) + args)
        return SpeedCounter.reset(self, *args, **kwargs)


def test_operations_reach_python_overrides(clock, console):
    r = Recording()
    assert r.calls == [("reset",)]
    r.add(1, True)
    r.set_count(2, True)
    r.set_position(3, True)
    r.add(1)
    assert r.calls[1:] == [("view", False)] * 3
    del r.calls[:]
    clock.now = 1001.0
    assert r.view() is True
    r.__exit__(None, None, None)
    assert r.calls == [("view", False), ("reset",), ("flush",), ("view", True)]
    del r.calls[:]
    r.__del__()
    assert r.calls == [("reset",)]


# ---------------------------------------------------------------------------
# Pickling


class Noted(SpeedCounter):
    pass


def test_pickle_round_trip(clock):
    c = SpeedCounter(header="h", max_count=10, refresh=0.25, force=True, color=None)
    c.set_count(4)
    c.set_position(2 ** 64 - 1)
    copy = pickle.loads(pickle.dumps(c))
    assert type(copy) is SpeedCounter and fields(copy) == fields(c)
    assert state_of(c) == (None, 4, True, "h", 0, 1000.0, 10, -1, 0.25, 1000.0)
    clock.now = 1001.0
    assert copy.view() is True and copy.last_count == 4


def test_reduce_forms(clock):
    restore = progress.__restore_SpeedCounter
    blank = SpeedCounter.__new__(SpeedCounter)
    assert blank.__reduce__() == (restore, (SpeedCounter, TAG, (None, 0, False, None, 0, 0.0, 0, 0, 0.0, 0.0)))
    c = SpeedCounter(header="h")
    assert c.__reduce__() == (restore, (SpeedCounter, TAG, None),
                              ("green", 0, False, "h", 0, 1000.0, -1, 0, 0.5, 1000.0))
    n = Noted()
    n.note = "kept"
    fn, args, state = n.__reduce__()
    assert args == (Noted, TAG, None) and state[10] == {"note": "kept"}
    copy = pickle.loads(pickle.dumps(n))
    assert type(copy) is Noted and copy.note == "kept" and fields(copy) == fields(n)


def test_restore_checks_the_tag_and_the_class():
    restore = progress.__restore_SpeedCounter
    with pytest.raises(pickle.PickleError) as info:
        restore(SpeedCounter, 12345, None)
    assert str(info.value) == ("Incompatible checksums (12345 vs 0x42a7200 = (color, count, force, header, "
                               "last_count, last_time, max_count, pos, refresh, start_time))")
    for cls in (Iterator, int, "SpeedCounter"):
        with pytest.raises(TypeError):
            restore(cls, TAG, None)
    r = restore(Recording, TAG, (None, 1, False, None, 0, 0.0, 0, 0, 0.0, 0.0))
    assert type(r) is Recording and r.count == 1 and not hasattr(r, "calls")  # no __init__ ran
    r.calls = []  # a Python subclass finds __del__, so its release resets through the override


GOOD = (None, 0, False, None, 0, 0.0, 0, 0, 0.0, 0.0)


def with_item(index, value):
    state = list(GOOD)
    state[index] = value
    return tuple(state)


@pytest.mark.parametrize("state, error, message", [
    (list(GOOD), TypeError, "Expected tuple, got list"),
    (with_item(0, 5), TypeError, "Expected unicode, got int"),
    (with_item(1, "4"), TypeError, None),
    (with_item(5, "late"), TypeError, None),
    (with_item(8, None), TypeError, None),
    (with_item(6, 2 ** 63), OverflowError, None),
    (GOOD[:4], IndexError, None),
])
def test_setstate_refuses_fields_of_the_wrong_type(state, error, message):
    c = SpeedCounter.__new__(SpeedCounter)
    with pytest.raises(error) as info:
        c.__setstate__(state)
    if message:
        assert str(info.value) == message
    with pytest.raises(error):
        progress.__restore_SpeedCounter(SpeedCounter, TAG, state)
