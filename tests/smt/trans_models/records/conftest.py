import re

import pytest

MODULE = "qorm.smt.trans_models.records"


@pytest.fixture
def ignored(capfd, host_prints_ignored):
    """Lets the host print its ignored-exception notices (the test runner
    collects them through sys.unraisablehook where the host has one), and
    returns a reader: the operations named in the notices printed since the
    last read, and the whole standard error text."""
    def read():
        err = capfd.readouterr().err
        return re.findall(r"Exception ignored in: '([^']*)'", err), err
    return read
