import datetime as host_datetime
import logging
import types

import pytest

from qorm.common import progress

NOW = host_datetime.datetime(2020, 5, 1, 12, 0, 5)


class FakeStream:
    """A console stream that records its writes and flushes."""
    FLUSH = "<flush>"

    def __init__(self, tty):
        self.tty = tty
        self.events = []

    def isatty(self):
        return self.tty

    def write(self, text):
        self.events.append(text)

    def flush(self):
        self.events.append(self.FLUSH)

    @property
    def lines(self):
        """The coloured lines written, as (color, text) pairs."""
        return [e for e in self.events if isinstance(e, tuple)]


class Clock:
    """The module's clock and date, frozen until moved; a `step` moves the
    clock on by that much after each reading."""

    def __init__(self, start):
        self.now = start
        self.step = 0.0
        self.date = NOW

    def time(self):
        now = self.now
        self.now += self.step
        return now


@pytest.fixture
def clock(monkeypatch):
    c = Clock(1000.0)
    fake_datetime = type("datetime", (), {"now": staticmethod(lambda: c.date)})
    monkeypatch.setattr(progress, "time", c)
    monkeypatch.setattr(progress, "datetime", fake_datetime)
    return c


@pytest.fixture
def console(monkeypatch):
    """Both standard streams faked, neither a terminal; a drawn line arrives as
    (color, text) so the colour given to put_color shows."""
    streams = types.SimpleNamespace(stderr=FakeStream(False), stdout=FakeStream(False))
    monkeypatch.setattr(progress, "sys", streams)
    monkeypatch.setattr(progress, "put_color", lambda text, color: (color, text))
    return streams


@pytest.fixture
def tty(console):
    """The standard error stream is a terminal; returns it."""
    console.stderr.tty = True
    return console.stderr


@pytest.fixture
def errors(caplog):
    """ERROR records of the module's logger."""
    caplog.set_level(logging.DEBUG, logger="qorm.common.progress")

    def read():
        return [r for r in caplog.records if r.name == "qorm.common.progress" and r.levelno >= logging.ERROR]
    return read


@pytest.fixture(autouse=True)
def no_quiet(monkeypatch, host_prints_ignored):
    for name in ("QORM_QUIET", "QUIET"):
        monkeypatch.delenv(name, raising=False)

