import re
import sys

import pytest

MODULE = "qorm.smt.trans_models.records"


@pytest.fixture
def ignored(capfd, monkeypatch):
    """Lets the host print its ignored-exception notices (the test runner
    collects them through sys.unraisablehook where the host has one), and
    returns a reader: the operations named in the notices printed since the
    last read, and the whole standard error text."""
    if hasattr(sys, "unraisablehook"):
        monkeypatch.setattr(sys, "unraisablehook", sys.__unraisablehook__)

    def read():
        err = capfd.readouterr().err
        return re.findall(r"Exception ignored in: '([^']*)'", err), err
    return read
