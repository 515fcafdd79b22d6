import logging

import pytest


@pytest.fixture(autouse=True)
def _restore_logger_class():
    # Importing the package's modules installs its logger class on the host's
    # manager; give every test back the class it found.
    manager = logging.Logger.manager
    saved = manager.loggerClass
    yield
    manager.loggerClass = saved
