"""An environment layer pushed and cleared, next to setting and deleting the
variable in os.environ directly.

Run with an interpreter that has qorm installed:

    python bench/bench_environ.py [--number N] [--rounds R]

`push(K='1').clear()` makes a layer that affects the process environment,
sets K, puts the environment back and releases the layer; the direct form is
`os.environ['K'] = '1'; del os.environ['K']`.  The environ module's logger
is at its host default (debug output off); the last case gives it a handler
at DEBUG level writing to os.devnull, where every trace is formatted and
sent.  Every push leaves an emptied mapping on the layer stack, so the
number of pushes per run stays moderate.
"""
import argparse
import logging
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sidebyside  # noqa: E402

from qorm.common import environ  # noqa: E402

KEY = "QORM_BENCH_ENVIRON"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--number", type=int, default=5000, help="cycles per timing")
    parser.add_argument("--rounds", type=int, default=15, help="rounds of timings")
    args = parser.parse_args()
    os.environ.pop(KEY, None)

    ns = {"push": environ.push, "environ": os.environ}
    cases = [
        ("push(K='1').clear()", "push(%s='1').clear()" % KEY),
        ("os.environ set and delete", "environ[%r] = '1'; del environ[%r]" % (KEY, KEY)),
    ]
    times = sidebyside.measure(cases, args.number, args.rounds, ns)
    print("Python %s" % sys.version.split()[0])
    ok = sidebyside.report("environment layer, per cycle, debug output off", times,
                           [(cases[0][0], cases[1][0], 6.0)])

    # With the traces on: every message is formatted and written.
    logger = environ.logger
    handler = logging.StreamHandler(open(os.devnull, "w"))
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    try:
        times = sidebyside.measure(cases, max(args.number // 10, 1), args.rounds, ns)
        sidebyside.report("environment layer, per cycle, traces written at DEBUG", times)
    finally:
        logger.removeHandler(handler)
        logger.setLevel(logging.NOTSET)
    assert KEY not in os.environ
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
