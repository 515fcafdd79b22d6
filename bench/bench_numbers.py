"""Timings of qorm.common.numbers.toNumber over the kinds of values it meets.

Run with an interpreter that has qorm installed:

    python bench/bench_numbers.py [--number N]

Prints the time per call for each kind of input, next to the host's own
float() for comparison.  Not a test: nothing is asserted.
"""

import argparse
import timeit

from qorm.common.numbers import intFromBytes, intToBytes, toNumber

CASES = [
    ("int", "3"),
    ("float", "2.5"),
    ("float, margin", "2.1"),
    ("ASCII text", "'0.000123'"),
    ("ASCII text, integral", "'42'"),
    ("text with blanks", "' 42 '"),
    ("non-ASCII text", "'\u0664\u0662'"),
    ("bytes", "b'0.5'"),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--number", type=int, default=200000, help="calls per timing")
    args = parser.parse_args()
    ns = {"toNumber": toNumber, "intToBytes": intToBytes, "intFromBytes": intFromBytes}

    print("%-24s %12s %12s" % ("input", "toNumber", "float()"))
    for label, literal in CASES:
        margin = ", 0.1" if "margin" in label else ""
        ours = min(timeit.repeat("toNumber(%s%s)" % (literal, margin), globals=ns, number=args.number, repeat=3))
        host = min(timeit.repeat("float(%s)" % literal, globals=ns, number=args.number, repeat=3))
        print("%-24s %9.1f ns %9.1f ns" % (label, ours / args.number * 1e9, host / args.number * 1e9))

    for stmt in ("intToBytes(258, 4)", "intFromBytes(b'\\x01\\x02')"):
        t = min(timeit.repeat(stmt, globals=ns, number=args.number, repeat=3))
        print("%-24s %9.1f ns" % (stmt, t / args.number * 1e9))


if __name__ == "__main__":
    main()
