import importlib
import logging
import sys

import pytest

import qorm
from qorm.backends import plainshim
from qorm.common import colors, validation


def test_initialisers_and_package_logger():
    for name in ["qorm.common", "qorm.backends", "qorm.commands", "qorm.smt", "qorm.smt.trans_models"]:
        assert importlib.import_module(name).__path__
    assert isinstance(qorm.logger, logging.Logger)
    assert qorm.logger.name == "qorm"


def test_shim_decorator_returns_the_function():
    def f():
        pass
    assert plainshim.locals(text=str)(f) is f
    assert plainshim.compiled is True


@pytest.mark.parametrize("name, code", [("yellow", "33"), ("cyan", "36"), ("red", "31"), ("green", "32")])
def test_put_color(name, code):
    assert colors.put_color("hi", name) == "\x1b[%sm" % code + "hi" + "\x1b[0m"


def test_put_color_unknown_name_leaves_text():
    assert colors.put_color("hi", "no-such-colour") == "hi"


def test_extension_module_steps_run_once():
    # The import system's own records (__spec__, __loader__) may be made
    # afresh by the finder; everything the module's steps made stays.
    def made_by_the_module(attrs):
        return {k: v for k, v in attrs.items() if k not in ("__spec__", "__loader__")}

    before = dict(vars(validation))
    assert importlib.reload(validation) is validation
    assert made_by_the_module(vars(validation)) == made_by_the_module(before)
    assert validation.__spec__.origin == before["__spec__"].origin
    # Dropped from sys.modules, a new import gives back the same module.
    del sys.modules["qorm.common.validation"]
    try:
        again = importlib.import_module("qorm.common.validation")
        assert again is validation
        assert again.check_argument_type is before["check_argument_type"]
    finally:
        sys.modules["qorm.common.validation"] = validation
