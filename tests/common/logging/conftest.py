import pytest

SWITCH_VARS = ("QORM_DEBUG", "DEBUG", "QORM_COLOR", "COLOR", "QORM_QUIET", "QUIET")


@pytest.fixture
def env(monkeypatch):
    """A process environment without the switch variables; returns a setter."""
    for key in SWITCH_VARS:
        monkeypatch.delenv(key, raising=False)

    def set_vars(**values):
        for key, value in values.items():
            monkeypatch.setenv(key, value)
    return set_vars


