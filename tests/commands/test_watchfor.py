import argparse
import logging as host_logging
import os
import sys
import time

import pytest
import support

import qorm.commands.watchfor as watchfor
from qorm.common import files, logging


def test_module_surface():
    names = [n for n in vars(watchfor) if not n.startswith("__")]
    assert names == ["argparse", "sys", "logging", "watchfor", "logger", "cmd_watchfor", "main"]
    assert (watchfor.argparse, watchfor.sys, watchfor.logging) == (argparse, sys, logging)
    assert watchfor.watchfor is files.watchfor
    assert watchfor.logger is logging.getColorLogger("qorm.commands.watchfor")
    assert type(watchfor.logger) is logging.CustomLogger
    assert watchfor.__doc__ is None


@pytest.fixture
def wait_spy(monkeypatch, switches_cleared):
    """Replaces the module's wait; records its arguments, the two switches
    and the logger's level as they stand during the wait."""
    calls = []

    def spy(*args, **kwargs):
        calls.append((args, kwargs, os.environ.get("QORM_DEBUG"), os.environ.get("QORM_QUIET"),
                      watchfor.logger.level))
    monkeypatch.setattr(watchfor, "watchfor", spy)
    return calls


@pytest.mark.parametrize("args, call, debug, quiet, level", [
    (["p"], (["p"], 1, 0, 0, False), None, None, host_logging.INFO),
    (["-q", "p"], (["p"], 1, 0, 0, True), "0", "1", host_logging.ERROR),
    (["--quiet", "--debug", "p", "q"], (["p", "q"], 1, 0, 0, True), "1", "0", host_logging.DEBUG),
    (["-D", "-d", "2", "-i", "-1", "-t", "5", "p"], (["p"], -1.0, 5.0, 2.0, False), "1", "0", host_logging.DEBUG),
    (["--delay", "0.5", "--interval", "0", "--timeout", "1e1", "p"], (["p"], 0.0, 10.0, 0.5, False),
     None, None, host_logging.INFO),
])
def test_wait_runs_under_a_scoped_configuration(wait_spy, caplog, args, call, debug, quiet, level):
    watchfor.logger.setLevel(host_logging.INFO)
    assert watchfor.cmd_watchfor(args) is None
    [(got, kwargs, got_debug, got_quiet, got_level)] = wait_spy
    assert (got, kwargs) == (call, {})
    assert [type(v) for v in got[1:4]] == [type(v) for v in call[1:4]]
    assert (got_debug, got_quiet, got_level) == (debug, quiet, level)
    # afterwards the process environment is as before and the level follows it
    assert "QORM_DEBUG" not in os.environ and "QORM_QUIET" not in os.environ
    assert watchfor.logger.level == host_logging.INFO
    shown = [r.getMessage() for r in caplog.records if r.name == "qorm.commands.watchfor"]
    if debug == "1":
        [message] = shown
        assert message.startswith("Namespace(") and "debug=True" in message
        assert "filepaths=%r" % call[0] in message and "timeout=%r" % call[2] in message
    else:
        assert shown == []


def test_switches_come_back_after_an_error(wait_spy, monkeypatch):
    monkeypatch.setenv("QORM_DEBUG", "old")

    def fail(*args):
        assert os.environ["QORM_DEBUG"] == "0"
        raise KeyError("boom")
    monkeypatch.setattr(watchfor, "watchfor", fail)
    with pytest.raises(KeyError):
        watchfor.cmd_watchfor(["-q", "p"])
    assert os.environ["QORM_DEBUG"] == "old" and "QORM_QUIET" not in os.environ
    with pytest.raises(TypeError):
        watchfor.cmd_watchfor(args=["p"])


def test_main_reads_argv_when_called(wait_spy, monkeypatch):
    monkeypatch.setattr(sys, "argv", ["watchfor", "x", "y"])
    assert watchfor.main() is None
    assert wait_spy[0][0] == (["x", "y"], 1, 0, 0, False)


@pytest.mark.parametrize("args, status, stdout", [
    ([], 2, ""),
    (["-d", "soon", "p"], 2, ""),
    (["--nope", "p"], 2, ""),
    (["-h"], 0, "wait until file will be found"),
])
def test_usage(run_command, args, status, stdout):
    proc = run_command("watchfor", *args)
    assert proc.returncode == status
    assert stdout in proc.stdout
    if status == 0:
        text = " ".join(proc.stdout.split())
        assert "interval for next trial (default: 1 seconds)" in text
        assert "duration to waiting time before the first check (default: 0)" in text
    else:
        assert proc.stdout == "" and "usage: watchfor" in proc.stderr


@pytest.mark.parametrize("quiet", [False, True])
def test_timeout_still_ends_with_status_0(run_command, tmp_path, quiet):
    (tmp_path / "here").write_bytes(b"")
    start = time.time()
    args = ["-t", "0.3", "-i", "0.05", "here", "missing", "here"] + (["-q"] if quiet else [])
    proc = run_command("watchfor", *args, cwd=tmp_path)
    assert proc.returncode == 0
    assert time.time() - start >= 0.3
    assert proc.stdout == ""
    if quiet:
        assert proc.stderr == ""
    else:
        assert "waiting file (missing) was timed out (0.3 seconds)" in proc.stderr


def test_waits_until_the_path_appears(run_command, tmp_path):
    import threading
    target = tmp_path / "later"
    timer = threading.Timer(0.3, target.write_bytes, [b""])
    timer.start()
    try:
        proc = run_command("watchfor", "-i", "0.05", "-t", "30", str(target))
    finally:
        timer.join()
    assert proc.returncode == 0 and "timed out" not in proc.stderr


def test_recursion_through_the_callers_code_is_bounded():
    done = support.run_deep("""
        import types
        import qorm.commands.watchfor as w
        def run():
            w.logging = types.SimpleNamespace(using_config=lambda logger: w.cmd_watchfor(["x"]))
            w.cmd_watchfor(["x"])
        """)
    assert done.stdout == "RecursionError\n"
