import io
import logging as host_logging
import uuid

import pytest

import qorm.common.logging as L
from qorm.common.logging import CustomLogger


@pytest.fixture
def logger():
    """A CustomLogger with one handler writing file:function:line and message."""
    lg = CustomLogger("qorm_test_custom_%s" % uuid.uuid4().hex)
    stream = io.StringIO()
    handler = host_logging.StreamHandler(stream)
    handler.setFormatter(host_logging.Formatter("%(filename)s:%(funcName)s:%(lineno)s %(message)s"))
    lg.addHandler(handler)
    lg.stream = stream
    return lg


def test_extra_replaces_computed_attributes(logger):
    logger.warning("hi", extra={"filename": "x.py", "funcName": "fn", "lineno": 99, "custom": 1})
    assert logger.stream.getvalue() == "x.py:fn:99 hi\n"


def test_extra_message_is_accepted():
    record = CustomLogger("n").makeRecord("n", host_logging.INFO, "f.py", 3, "msg %s", ("a",), None,
                                          extra={"message": "set", "asctime": "t"})
    assert (record.message, record.asctime, record.getMessage()) == ("set", "t", "msg a")


def test_record_factory_is_not_used(logger):
    class Special(host_logging.LogRecord):
        pass
    seen = []
    logger.addFilter(lambda record: seen.append(type(record)) or True)
    saved = host_logging.getLogRecordFactory()
    host_logging.setLogRecordFactory(Special)
    try:
        logger.warning("x")
    finally:
        host_logging.setLogRecordFactory(saved)
    assert seen == [host_logging.LogRecord]


def test_make_record_parameters():
    lg = CustomLogger("n")
    record = lg.makeRecord(name="n", level=10, fn="p.py", lno=4, msg="m", args=(), exc_info=None,
                           func="f", sinfo="stack")
    assert (record.funcName, record.stack_info, record.levelname) == ("f", "stack", "DEBUG")
    assert lg.makeRecord("n", 10, "p.py", 4, "m", (), None, None, None, None).funcName is None
    with pytest.raises(TypeError):
        lg.makeRecord("n", 10, "p.py", 4, "m", ())
    with pytest.raises(TypeError):
        lg.makeRecord("n", 10, "p.py", 4, "m", (), None, bogus=1)


def test_extra_mapping_errors_pass():
    class Bad(dict):
        def __getitem__(self, key):
            raise KeyError(key)
    with pytest.raises(KeyError):
        CustomLogger("n").makeRecord("n", 10, "p", 1, "m", (), None, extra=Bad(a=1))


def test_class_surface():
    assert CustomLogger.__bases__ == (host_logging.Logger,)
    assert type(CustomLogger) is type
    assert (CustomLogger.__module__, CustomLogger.__qualname__, CustomLogger.__doc__) == (
        "qorm.common.logging", "CustomLogger", None)
    assert [k for k in vars(CustomLogger) if not k.startswith("__")] == ["debug_print", "makeRecord"]
    make_record = vars(CustomLogger)["makeRecord"]
    assert make_record.__qualname__ == "CustomLogger.makeRecord"
    assert make_record.__module__ == "qorm.common.logging"
    assert make_record.__doc__ == (
        "\n        A factory method which can be overridden in subclasses to create\n"
        "        specialized LogRecords.\n        ")
    assert vars(CustomLogger)["debug_print"].__qualname__ == "CustomLogger.debug_print"
    lg = CustomLogger("n")
    assert lg.makeRecord.__self__ is lg
    assert lg.name == "n" and lg.level == host_logging.NOTSET
    assert L.CustomLogger is CustomLogger
