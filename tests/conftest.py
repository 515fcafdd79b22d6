import logging
import sys

import pytest


@pytest.fixture(autouse=True)
def _restore_logger_class():
    # Importing the package's modules installs its logger class on the host's
    # manager; give every test back the class it found.
    manager = logging.Logger.manager
    saved = manager.loggerClass
    yield
    manager.loggerClass = saved


@pytest.fixture
def host_prints_ignored():
    """Ignored-exception notices are printed by the host during the test,
    not collected by the test runner (see pytest_runtest_call below)."""


@pytest.hookimpl(hookwrapper=True, trylast=True)
def pytest_runtest_call(item):
    # Some versions of the runner set their own sys.unraisablehook around the
    # test body only, after the fixtures ran; this wrapper runs inside theirs.
    if "host_prints_ignored" not in item.fixturenames or not hasattr(sys, "unraisablehook"):
        yield
        return
    saved = sys.unraisablehook
    sys.unraisablehook = sys.__unraisablehook__
    try:
        yield
    finally:
        sys.unraisablehook = saved
