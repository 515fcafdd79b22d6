"""Timing of the text conversions over many short lines.

Run with an interpreter that has qorm installed:

    python bench/bench_compat.py [number-of-lines]
"""
import sys
import timeit

from qorm.common import compat


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 300000
    text_lines = ["line %d of the corpus, with caf\u00e9 and na\u00efve words\n" % i for i in range(count)]
    byte_lines = [line.encode("utf-8") for line in text_lines]
    byte_lines[::50] = [b"broken \xff byte\n"] * len(byte_lines[::50])
    clean_bytes = [line.encode("utf-8") for line in text_lines]

    cases = [
        ("to_str(bytes)", compat.to_str, byte_lines),
        ("to_str(str)", compat.to_str, text_lines),
        ("bytes_to_str(bytes)", compat.bytes_to_str, byte_lines),
        ("to_unicode(bytes)", compat.to_unicode, clean_bytes),
        ("to_unicode(str)", compat.to_unicode, text_lines),
        ("bytes.decode (reference)", lambda b: b.decode("utf-8", "backslashreplace"), byte_lines),
    ]
    print("%d lines, best of 3" % count)
    for label, func, lines in cases:
        best = min(timeit.repeat(lambda: list(map(func, lines)), number=1, repeat=3))
        print("%-26s %8.1f ms  %6.1f ns/line" % (label, best * 1e3, best * 1e9 / count))


if __name__ == "__main__":
    main()
