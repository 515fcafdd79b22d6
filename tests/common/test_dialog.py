import functools
import io
import os
import sys
import types

import pytest
import support

from qorm.common import dialog

QUESTION = "Do you want to continue? %s: "


@pytest.fixture
def console(monkeypatch):
    """Replaces the standard streams (from the test body, after the test
    runner has set up its own capture): feed() gives the typed lines and a
    fresh standard error stream."""

    class Console:
        def feed(self, text, err=None):
            self.stdin = io.StringIO(text)
            self.err = err if err is not None else io.StringIO()
            monkeypatch.setattr(sys, "stdin", self.stdin)
            monkeypatch.setattr(sys, "stderr", self.err)

        @property
        def written(self):
            return self.err.getvalue()

        @property
        def unread(self):
            return self.stdin.read()

    return Console()


def test_module_surface():
    assert dialog.__doc__ == "User-dialog functions"
    assert dialog.os is os and dialog.sys is sys
    names = [n for n in vars(dialog) if not n.startswith("__")]
    assert names == ["os", "sys", "get_yes_no_string", "get_answer", "ask_continue", "ask_continue_if_exist"]


@pytest.mark.parametrize("default, marker", [
    ("yes", "[Y/n]"),
    ("no", "[y/N]"),
    (None, "[y/n]"),
    ("y", "[y/n]"),
    ("n", "[y/n]"),
    ("YES", "[y/n]"),
    (b"yes", "[y/n]"),
    (1, "[y/n]"),
])
def test_yes_no_string(default, marker):
    assert dialog.get_yes_no_string(default) == marker
    assert dialog.get_yes_no_string(default=default) == marker


@pytest.mark.parametrize("line, default, answer", [
    ("Y\n", None, True),
    ("  yes \n", None, True),
    ("YES\n", None, True),
    ("y", None, True),  # a last line without its line end
    ("N\n", None, False),
    ("no\n", "yes", False),
    ("yep\n", None, None),
    ("yes please\n", None, None),
    ("\n", "yes", True),
    ("\n", "y", True),
    ("\n", "no", False),
    ("\n", "n", False),
    ("\n", None, None),
    ("\n", "YES", None),  # the default is used as given
    ("  \t\n", "n", False),
    ("", "yes", True),  # end of input counts as an empty line
    ("", None, None),
])
def test_get_answer(console, line, default, answer):
    rest = "rest\n" if line.endswith("\n") else ""
    console.feed(line + rest)
    assert dialog.get_answer(default) is answer
    assert console.unread == rest
    assert console.written == ""


@pytest.mark.parametrize("default, lines, questions", [
    (None, "maybe\n\ny\n", 3),
    (None, "Yes\n", 1),
    ("yes", "\n", 1),
    ("y", "\n", 1),
    ("yes", "", 1),  # end of input gives the default's outcome
    ("no", "what\nyes\n", 2),
])
def test_ask_continue_goes_on(console, default, lines, questions):
    console.feed(lines + "rest\n" if lines else "")
    assert dialog.ask_continue(default) is None
    assert console.written == (QUESTION % dialog.get_yes_no_string(default)) * questions
    assert console.unread == ("rest\n" if lines else "")


@pytest.mark.parametrize("default, lines, questions", [
    (None, "n\n", 1),
    ("no", "\n", 1),
    ("n", "", 1),
    # At the end of the input an unrecognised answer is a no rather than
    # a question asked for ever.
    (None, "", 1),
    (None, "maybe\n", 2),
    ("YES", "\n", 2),
    ("maybe", "huh\nwhat\n", 3),
])
def test_ask_continue_stops(console, default, lines, questions):
    console.feed(lines)
    with pytest.raises(SystemExit) as info:
        dialog.ask_continue(default=default)
    assert info.value.code == 1
    assert console.written == (QUESTION % dialog.get_yes_no_string(default)) * questions


def test_ask_continue_flushes_each_question(console, monkeypatch):
    events = []

    class Recorder(io.StringIO):
        def write(self, text):
            events.append(("write", text))
            return super().write(text)

        def flush(self):
            events.append(("flush",))

    console.feed("?\ny\n", Recorder())
    dialog.ask_continue()
    q = QUESTION % "[y/n]"
    assert events == [("write", q), ("flush",), ("write", q), ("flush",)]


def test_ask_continue_uses_module_attributes(console, monkeypatch):
    console.feed("")
    calls = []

    def fake_answer(default):
        calls.append(default)
        return len(calls) > 1

    monkeypatch.setattr(dialog, "get_yes_no_string", lambda default: "<%s>" % default)
    monkeypatch.setattr(dialog, "get_answer", fake_answer)
    with pytest.raises(SystemExit):
        dialog.ask_continue("d")
    assert calls == ["d"]
    assert console.written == QUESTION % "<d>"

    # A replaced get_answer that ends no input keeps being asked.
    answers = iter([None, None, True])
    monkeypatch.setattr(dialog, "get_answer", lambda default: next(answers))
    assert dialog.ask_continue() is None
    assert console.written.count("Do you want") == 4

    exits = []
    monkeypatch.setattr(dialog, "sys", type("FakeSys", (), {"stderr": sys.stderr, "exit": exits.append}))
    monkeypatch.setattr(dialog, "get_answer", lambda default: False)
    assert dialog.ask_continue() is None
    assert exits == [1]


def test_ask_continue_if_exist(console, monkeypatch, tmp_path):
    missing = str(tmp_path / "missing")
    console.feed("y\n")
    assert dialog.ask_continue_if_exist(missing, "no") is None
    assert console.written == "" and console.unread == "y\n"

    present = str(tmp_path)
    console.feed("y\n")
    assert dialog.ask_continue_if_exist(present) is None
    assert console.written == '"%s" is found. ' % present + QUESTION % "[y/n]"

    console.feed("\n")
    with pytest.raises(SystemExit):
        dialog.ask_continue_if_exist(filepath=present, default="no")

    seen = []
    monkeypatch.setattr(dialog, "ask_continue", lambda default: seen.append(default) or "result")
    assert dialog.ask_continue_if_exist(present, "x") == "result"
    assert seen == ["x"]


def test_notice_is_not_flushed_alone(console, monkeypatch, tmp_path):
    events = []

    class Recorder(io.StringIO):
        def write(self, text):
            events.append("write")
            return super().write(text)

        def flush(self):
            events.append("flush")

    console.feed("y\n", Recorder())
    dialog.ask_continue_if_exist(str(tmp_path))
    assert events == ["write", "write", "flush"]


@pytest.mark.parametrize("call, exc", [
    (lambda: dialog.get_answer(None, None), TypeError),
    (lambda: dialog.get_yes_no_string(dflt=None), TypeError),
    (lambda: dialog.ask_continue_if_exist(), TypeError),
    (lambda: dialog.ask_continue_if_exist("x", filepath="y"), TypeError),
    (lambda: dialog.ask_continue_if_exist(1.5), TypeError),
])
def test_argument_errors(console, call, exc):
    console.feed("")
    with pytest.raises(exc):
        call()


def test_argument_count_message():
    with pytest.raises(TypeError) as info:
        dialog.ask_continue(1, 2)
    assert str(info.value) == "ask_continue() takes at most 1 positional argument (2 given)"


def test_stream_errors_pass(monkeypatch):
    monkeypatch.setattr(sys, "stdin", None)
    with pytest.raises(AttributeError):
        dialog.get_answer()
    closed = io.StringIO()
    closed.close()
    monkeypatch.setattr(sys, "stderr", closed)
    with pytest.raises(ValueError):
        dialog.ask_continue()


def test_questions_asked_again_let_a_signal_handler_run(monkeypatch):
    # Streams of native code only: nothing but the loop itself lets the
    # handler of the signal that the first flush makes pending run.
    with support.pending_signal() as trip:
        stdin = io.StringIO("maybe\n" * 100000 + "y\n")
        flush = functools.partial(max, iter(trip, 0), default=None)
        monkeypatch.setattr(sys, "stdin", stdin)
        monkeypatch.setattr(sys, "stderr", types.SimpleNamespace(write=io.StringIO().write, flush=flush))
        with pytest.raises(support.Interrupted):
            dialog.ask_continue()
        assert stdin.tell() < len(stdin.getvalue()) // 2


@pytest.mark.parametrize("code", [
    """
    import sys
    from qorm.common import dialog
    class In:
        def readline(self): return dialog.get_answer()
    def run():
        sys.stdin = In()
        dialog.get_answer()
    """,
    """
    from qorm.common import dialog
    def run():
        dialog.get_yes_no_string = lambda default: dialog.ask_continue()
        dialog.ask_continue()
    """,
], ids=["stdin-asks", "yes-no-asks"])
def test_recursion_through_the_callers_code_is_bounded(code):
    assert support.run_deep(code).stdout == "RecursionError\n"


@pytest.mark.parametrize("asks_in", ["readline", "strip"])
def test_question_asked_while_reading_does_not_end_the_input(console, monkeypatch, asks_in):
    # The stream, or the line it gives, asks a question of its own, whose
    # input has ended, before the outer answer is known: that end is not
    # the outer one.
    def ask_own(stream):
        monkeypatch.setattr(sys, "stdin", io.StringIO(""))
        dialog.ask_continue("yes")
        monkeypatch.setattr(sys, "stdin", stream)

    class Line(str):
        def strip(self):
            ask_own(sys.stdin)
            return str.strip(self)

    class Asking:
        lines = ["maybe\n", "y\n"]

        def readline(self):
            first = len(self.lines) == 2
            if first and asks_in == "readline":
                ask_own(self)
            line = self.lines.pop(0)
            return Line(line) if first and asks_in == "strip" else line

    console.feed("")
    monkeypatch.setattr(sys, "stdin", Asking())
    assert dialog.ask_continue() is None
    assert console.written == (QUESTION % "[y/n]") + (QUESTION % "[Y/n]") + (QUESTION % "[y/n]")
