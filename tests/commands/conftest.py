import os
import subprocess
import sys

import pytest

SWITCH_VARS = ("QORM_DEBUG", "DEBUG", "QORM_COLOR", "COLOR", "QORM_QUIET", "QUIET")


def _command_env(**extra):
    """The process environment without the logging switches, colour off and
    UTF-8 as the default file encoding; `extra` sets or (with None) removes."""
    env = {key: value for key, value in os.environ.items() if key not in SWITCH_VARS}
    env.update(QORM_COLOR="0", PYTHONUTF8="1")
    for key, value in extra.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


@pytest.fixture
def command_env():
    return _command_env


@pytest.fixture
def run_command():
    """run_command(name, *args, cwd=..., env=...) runs the command's main() in
    a fresh interpreter, with `name` as the program name; returns the
    completed process with text output."""
    def run(name, *args, cwd=None, env=None, timeout=120):
        code = "import sys; sys.argv[0] = %r; from qorm.commands.%s import main; main()" % (name, name)
        return subprocess.run([sys.executable, "-c", code] + [str(a) for a in args], cwd=None if cwd is None else str(cwd),
                              env=_command_env() if env is None else env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, universal_newlines=True, encoding="utf-8",
                              errors="backslashreplace", timeout=timeout)
    return run


@pytest.fixture
def switches_cleared(monkeypatch):
    for key in SWITCH_VARS:
        monkeypatch.delenv(key, raising=False)
