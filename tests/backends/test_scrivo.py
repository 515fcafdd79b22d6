import logging

import support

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
    out = support.run_python(code)
    assert out.stdout.strip() == "ok", out.stderr


def test_names_are_taken_before_any_value_is_fetched():
    # A module __getattr__ that empties __all__ while the values are fetched.
    code = (
        "import sys, types, qorm, qorm.backends\n"
        "fake = types.ModuleType('logging')\n"
        "fake.__all__ = ['a', 'b', 'late']\n"
        "fake.a, fake.b = 1, 2\n"
        "def late(name):\n"
        "    fake.__all__.clear()\n"
        "    return 3\n"
        "fake.__getattr__ = late\n"
        "sys.modules['logging'] = fake\n"
        "from qorm.backends import scrivo\n"
        "print(scrivo.a, scrivo.b, scrivo.late)\n"
    )
    out = support.run_python(code)
    assert out.stdout.strip() == "1 2 3", out.stderr
