"""ColorizingFormatter.format and a colour logger's .info, next to the host's
logging.Formatter and a host logger with the same format and date format.

Run with an interpreter that has qorm installed:

    python bench/bench_formatter.py [--number N] [--rounds R]

The colourising formatter is the one that the colour logger's handler gets
(five level rules, DEFAULT_FORMAT and DEFAULT_DATE_FORMAT), once without and
once with colours; the host's formatter has the same format and date format.
Both loggers write to os.devnull, at INFO, without propagation.
"""
import argparse
import logging
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sidebyside  # noqa: E402

import qorm.common.logging as qlogging  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--number", type=int, default=20000, help="calls per timing")
    parser.add_argument("--rounds", type=int, default=15, help="rounds of timings")
    args = parser.parse_args()

    devnull = open(os.devnull, "w")
    fmt, datefmt = qlogging.DEFAULT_FORMAT, qlogging.DEFAULT_DATE_FORMAT

    plain_handler = logging.StreamHandler(devnull)
    colorizing = qlogging.colorizeHandler(plain_handler, mode="off")
    color_handler = logging.StreamHandler(devnull)
    colored = qlogging.colorizeHandler(color_handler, mode="on")
    host_formatter = logging.Formatter(fmt, datefmt)
    record = logging.LogRecord("bench", logging.INFO, __file__, 1, "hello %s", ("world",), None)

    ours = qlogging.getColorLogger("bench.formatter", add_handler=plain_handler)
    ours.setLevel(logging.INFO)
    ours.propagate = False
    host = logging.Logger("bench.host")  # a plain host Logger, whatever the manager's class
    host.setLevel(logging.INFO)
    host.propagate = False
    host_handler = logging.StreamHandler(devnull)
    host_handler.setFormatter(logging.Formatter(fmt, datefmt))
    host.addHandler(host_handler)
    assert type(plain_handler.formatter) is qlogging.ColorizingFormatter and ours.handlers == [plain_handler]

    ns = {"colorizing": colorizing, "colored": colored, "host_formatter": host_formatter, "record": record,
          "ours": ours, "host": host}
    cases = [
        ("ColorizingFormatter.format", "colorizing.format(record)"),
        ("ColorizingFormatter.format, colours", "colored.format(record)"),
        ("logging.Formatter.format", "host_formatter.format(record)"),
        ("colour logger .info", "ours.info('hello %s', 'world')"),
        ("host logger .info", "host.info('hello %s', 'world')"),
    ]
    times = sidebyside.measure(cases, args.number, args.rounds, ns)
    print("Python %s" % sys.version.split()[0])
    ok = sidebyside.report("formatter and logger, per record", times, [
        ("ColorizingFormatter.format", "logging.Formatter.format", 1.3),
        ("colour logger .info", "host logger .info", 1.3),
    ])
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
