import logging
import subprocess
import sys

from qorm.backends import scrivo


def test_exports_the_host_names_themselves():
    assert scrivo.__doc__ is None
    for name in logging.__all__:
        assert getattr(scrivo, name) is getattr(logging, name), name
    assert scrivo.getLogger is logging.getLogger
    assert scrivo.DEBUG == logging.DEBUG


def test_binds_nothing_else():
    assert not hasattr(scrivo, "logging")
    own = {name for name in vars(scrivo) if not name.startswith("__")}
    assert own == set(logging.__all__)


def test_never_resolves_to_the_package_logging_module():
    # Imported first from inside the package's own logging module.
    code = (
        "import qorm.common.logging, qorm.backends.scrivo as s, logging;"
        "assert s.getLogger is logging.getLogger and s.Logger is logging.Logger;"
        "print('ok')"
    )
    out = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         universal_newlines=True)
    assert out.stdout.strip() == "ok", out.stderr
