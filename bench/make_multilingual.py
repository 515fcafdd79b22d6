"""Writes a multilingual text file for the line-reading benchmark.

    python bench/make_multilingual.py PATH [--mib M] [--seed S]

gives M MiB (default 256) of lines of about 60 bytes (40 to 80), the same
bytes for the same arguments.  About one word in ten is non-ASCII, drawn
from accented Latin, Cyrillic, Greek and CJK words, so that most lines mix
ASCII with one or two other scripts.
"""
import argparse
import random

ASCII = ("the of and to in is was for that with as on by at from this be are have it an which or not but "
         "translation corpus sentence alignment phrase model language source target decoder weight table "
         "score length word count rule tree node left right head tail first last next line file").split()
LATIN = ["caf\u00e9", "na\u00efve", "\u00e9l\u00e8ve", "Stra\u00dfe", "\u00fcber", "a\u00f1o", "cora\u00e7\u00e3o",
         "d\u00e9j\u00e0", "s\u00f8ster", "\u00c5ngstr\u00f6m", "gar\u00e7on", "p\u00e2te", "fa\u00e7ade",
         "\u0142\u00f3d\u017a", "\u0161koda", "\u00fe\u00f3r"]
CYRILLIC = ["\u043f\u0435\u0440\u0435\u0432\u043e\u0434", "\u044f\u0437\u044b\u043a", "\u0441\u043b\u043e\u0432\u043e",
            "\u043c\u043e\u0434\u0435\u043b\u044c", "\u0442\u0435\u043a\u0441\u0442", "\u0434\u0430\u043d\u043d\u044b\u0435",
            "\u043a\u043e\u0440\u043f\u0443\u0441", "\u0444\u0440\u0430\u0437\u0430"]
GREEK = ["\u03bb\u03cc\u03b3\u03bf\u03c2", "\u03b3\u03bb\u03ce\u03c3\u03c3\u03b1", "\u03ba\u03b5\u03af\u03bc\u03b5\u03bd\u03bf",
         "\u03bc\u03bf\u03bd\u03c4\u03ad\u03bb\u03bf", "\u03c6\u03c1\u03ac\u03c3\u03b7", "\u03b1\u03c1\u03c7\u03ae"]
CJK = ["\u7ffb\u8a33", "\u8a00\u8a9e", "\u6587\u7ae0", "\u30e2\u30c7\u30eb", "\u5bfe\u8a33", "\u30b3\u30fc\u30d1\u30b9",
       "\u7edf\u8ba1", "\u673a\u5668", "\ud55c\uad6d\uc5b4"]
OTHER = [LATIN, CYRILLIC, GREEK, CJK]


def write_lines(path, lines, size):
    """Writes the lines (bytes) that `lines` gives until `size` bytes are written."""
    total = 0
    block = []
    with open(path, "wb") as f:
        for line in lines:
            if total >= size:
                break
            block.append(line)
            total += len(line)
            if len(block) == 10000:
                f.write(b"".join(block))
                block = []
        f.write(b"".join(block))


def multilingual_lines(seed):
    rng = random.Random(seed)
    other = [[w.encode("utf-8") for w in script] for script in OTHER]
    plain = [w.encode("ascii") for w in ASCII]
    while True:
        target = rng.randint(40, 80)
        words, length = [], 0
        while length < target:
            if rng.random() < 0.1:
                word = rng.choice(rng.choice(other))
            else:
                word = rng.choice(plain)
            words.append(word)
            length += len(word) + 1
        yield b" ".join(words) + b"\n"


def write(path, size, seed):
    write_lines(path, multilingual_lines(seed), size)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("path")
    parser.add_argument("--mib", type=int, default=256, help="size in MiB (default 256)")
    parser.add_argument("--seed", type=int, default=1, help="random seed (default 1)")
    args = parser.parse_args()
    write(args.path, args.mib << 20, args.seed)


if __name__ == "__main__":
    main()
