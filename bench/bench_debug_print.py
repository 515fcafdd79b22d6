"""The debug printer near the top and near the end of a 5,000-line module,
next to icecream's ic() at the same sites.

Run with an interpreter that has qorm and icecream installed (a benchmark
environment; icecream is never a dependency):

    python bench/bench_debug_print.py [--number N] [--rounds R]

Both printers write to os.devnull: the qorm logger through its colour
handler at DEBUG level, ic() through its output function.  The module is
written to a temporary folder; its filler functions hold calls on most lines,
so the file has several thousand call nodes.
"""
import argparse
import importlib.util
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sidebyside  # noqa: E402

from icecream import ic  # noqa: E402

import qorm.common.logging as qlogging  # noqa: E402

HEAD = '''\
from icecream import ic


def top_qorm(logger, x):
    logger.debug_print(x)


def top_ic(x):
    ic(x)

'''

FILLER = '''
def filler_{n}(a, b):
    c = max(a, b) + min(abs(a), abs(b))
    d = sorted([a, b, c], key=abs)
    return str(len(d)) + repr(round(c, 2))
'''

TAIL = '''

def end_qorm(logger, x):
    logger.debug_print(x)


def end_ic(x):
    ic(x)
'''


def write_module(folder, lines):
    parts = [HEAD]
    n = 0
    while sum(p.count("\n") for p in parts) < lines - TAIL.count("\n"):
        parts.append(FILLER.format(n=n))
        n += 1
    parts.append(TAIL)
    path = os.path.join(folder, "bench_long_module.py")
    with open(path, "w") as f:
        f.write("".join(parts))
    spec = importlib.util.spec_from_file_location("bench_long_module", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return path, module


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--number", type=int, default=200, help="calls per timing")
    parser.add_argument("--rounds", type=int, default=15, help="rounds of timings")
    parser.add_argument("--lines", type=int, default=5000, help="length of the generated module")
    args = parser.parse_args()

    devnull = open(os.devnull, "w")
    logger = qlogging.getColorLogger("bench.debug_print")
    logger.setLevel(qlogging.DEBUG)
    for handler in logger.handlers:
        handler.setStream(devnull)
    ic.configureOutput(outputFunction=lambda text: devnull.write(text + "\n"))

    with tempfile.TemporaryDirectory() as folder:
        path, module = write_module(folder, args.lines)
        import ast
        with open(path) as f:
            source = f.read()
        calls = sum(isinstance(node, ast.Call) for node in ast.walk(ast.parse(source)))
        ns = {"m": module, "logger": logger, "x": 3}
        cases = [
            ("qorm top", "m.top_qorm(logger, x)"),
            ("qorm end", "m.end_qorm(logger, x)"),
            ("icecream top", "m.top_ic(x)"),
            ("icecream end", "m.end_ic(x)"),
        ]
        for _, stmt in cases:  # fill the caches of both printers
            exec(stmt, ns)
        times = sidebyside.measure(cases, args.number, args.rounds, ns)
    print("Python %s; module of %d lines, %d calls" % (sys.version.split()[0], source.count("\n"), calls))
    ok = sidebyside.report("debug printer, per call", times,
                           [("qorm end", "qorm top", 1.3), ("qorm end", "icecream end", 0.6)])
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
