"""Timings of qorm.common.numbers: toNumber over the kinds of values it
meets, and the byte conversions next to the host's int methods.

Run with an interpreter that has qorm installed:

    python bench/bench_numbers.py [--number N] [--rounds R]

Prints the time per call of toNumber for each kind of input next to the
host's own float(), then intToBytes and intFromBytes side by side with
int.to_bytes and int.from_bytes (median of the rounds; the exit status is 1
when a goal is missed).
"""

import argparse
import os
import sys
import timeit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sidebyside  # noqa: E402

from qorm.common.numbers import intFromBytes, intToBytes, toNumber  # noqa: E402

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
    parser.add_argument("--rounds", type=int, default=15, help="rounds of the side-by-side timings")
    args = parser.parse_args()
    ns = {"toNumber": toNumber, "intToBytes": intToBytes, "intFromBytes": intFromBytes}

    print("%-24s %12s %12s" % ("input", "toNumber", "float()"))
    for label, literal in CASES:
        margin = ", 0.1" if "margin" in label else ""
        ours = min(timeit.repeat("toNumber(%s%s)" % (literal, margin), globals=ns, number=args.number, repeat=3))
        host = min(timeit.repeat("float(%s)" % literal, globals=ns, number=args.number, repeat=3))
        print("%-24s %9.1f ns %9.1f ns" % (label, ours / args.number * 1e9, host / args.number * 1e9))

    ns.update(n=258, b=b"\x01\x02")
    cases = [
        ("intToBytes(n, 4)", "intToBytes(n, 4)"),
        ("n.to_bytes(4, 'big')", "n.to_bytes(4, 'big')"),
        ("intFromBytes(b)", "intFromBytes(b)"),
        ("int.from_bytes(b, 'big')", "int.from_bytes(b, 'big')"),
    ]
    times = sidebyside.measure(cases, args.number, args.rounds, ns)
    print()
    ok = sidebyside.report("byte conversions, per call (n = 258, b = b'\\x01\\x02')", times,
                           [("intToBytes(n, 4)", "n.to_bytes(4, 'big')", 1.2)])
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
