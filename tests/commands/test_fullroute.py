import argparse
import itertools
import os
import sys
import types

import pytest
import support

import qorm.commands.fullroute as fullroute


def test_module_surface_and_no_package_imports():
    names = [n for n in vars(fullroute) if not n.startswith("__")]
    assert names == ["argparse", "os", "sys", "printFullRouteList", "cmdFullRoute", "main"]
    assert (fullroute.argparse, fullroute.os, fullroute.sys) == (argparse, os, sys)
    assert [fullroute.__doc__, fullroute.printFullRouteList.__doc__, fullroute.cmdFullRoute.__doc__,
            fullroute.main.__doc__] == [None] * 4
    proc = support.run_python("""
        import logging, os, sys
        env = dict(os.environ)
        import qorm.commands.fullroute
        print(sorted(m for m in sys.modules if m.startswith("qorm")))
        print(env == dict(os.environ), sorted(logging.Logger.manager.loggerDict))
    """)
    assert proc.stdout.split("\n")[:2] == ["['qorm', 'qorm.commands', 'qorm.commands.fullroute']", "True ['qorm']"]


@pytest.mark.parametrize("args, line", [
    (["a", "../b/./c"], "{cwd}/a {parent}/b/c"),
    (["/x//y/../z"], "/x/z"),
    ([""], "{cwd}"),
    (["--", "-a"], "{cwd}/-a"),
    (["a b", "c d"], "{cwd}/a b {cwd}/c d"),
    (["-5"], "{cwd}/-5"),
])
def test_prints_absolute_paths(run_command, tmp_path, args, line):
    cwd = os.path.realpath(str(tmp_path))
    proc = run_command("fullroute", *args, cwd=cwd)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == line.format(cwd=cwd, parent=os.path.dirname(cwd)) + "\n"
    assert proc.stderr == ""


@pytest.mark.parametrize("args, status", [([], 2), (["-a"], 2), (["a", "--x"], 2), (["-h"], 0), (["a", "--help"], 0)])
def test_usage(run_command, args, status):
    proc = run_command("fullroute", *args)
    assert proc.returncode == status
    if status:
        assert proc.stdout == "" and "usage: fullroute" in proc.stderr
    else:
        text = " ".join(proc.stdout.split())
        assert "Get absolute paths of given files or directories" in text
        assert "path of file to get the absolute paths" in text and "filepath" in text


def test_functions(monkeypatch, capsys, tmp_path):
    monkeypatch.chdir(tmp_path)
    cwd = os.getcwd()
    assert fullroute.printFullRouteList(p for p in ["x", "/y"]) is None
    assert capsys.readouterr().out == "%s/x /y\n" % cwd
    fullroute.printFullRouteList([])
    assert capsys.readouterr().out == "\n"
    for bad in ([b"x"], [3], 3):
        with pytest.raises(TypeError):
            fullroute.printFullRouteList(bad)
    with pytest.raises(TypeError):
        fullroute.printFullRouteList(filepaths=["x"])
    with pytest.raises(TypeError):
        fullroute.cmdFullRoute(args=["x"])
    assert capsys.readouterr().out == ""

    seen = []
    monkeypatch.setattr(fullroute, "printFullRouteList", seen.append)
    monkeypatch.setattr(sys, "argv", ["fullroute", "from", "argv"])
    assert fullroute.cmdFullRoute(["a", "b"]) is None
    assert fullroute.cmdFullRoute(None) is None
    assert fullroute.main() is None
    assert seen == [["a", "b"], ["from", "argv"], ["from", "argv"]]


def test_long_path_list_lets_a_signal_handler_run(monkeypatch, capsys):
    # Paths and abspath of native code only: nothing but the loop itself
    # lets the handler of the signal made pending before the first path run.
    monkeypatch.setattr(fullroute, "os", types.SimpleNamespace(path=types.SimpleNamespace(abspath=sys.intern)))
    with support.pending_signal() as trip:
        paths = itertools.repeat("p", 200000)
        with pytest.raises(support.Interrupted):
            fullroute.printFullRouteList(itertools.chain(iter(trip, 0), paths))
    assert support.remaining(paths) > 100000 and capsys.readouterr().out == ""


@pytest.mark.parametrize("code", [
    """
    import types
    import qorm.commands.fullroute as fr
    def run():
        fr.os = types.SimpleNamespace(path=types.SimpleNamespace(abspath=lambda p: fr.printFullRouteList([p])))
        fr.printFullRouteList(["a"])
    """,
    """
    import qorm.commands.fullroute as fr
    def run():
        fr.printFullRouteList = lambda paths: fr.cmdFullRoute(["x"])
        fr.cmdFullRoute(["x"])
    """,
], ids=["abspath-prints", "print-runs-command"])
def test_recursion_through_the_callers_code_is_bounded(code):
    assert support.run_deep(code).stdout == "RecursionError\n"
