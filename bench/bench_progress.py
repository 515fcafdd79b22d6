"""Timings of qorm.common.progress against its peers, side by side in one run.

Run with an interpreter that has qorm installed, and tqdm for the first
comparison (a peer for the benchmark only, never a dependency):

    python bench/bench_progress.py [--items N] [--lines-mib M] [--pipe-mib P] [--cases items lines pipe]

1. Per-item overhead over a bare loop of a list: `Iterator(data, force=True)`
   and `view(data)` with the standard streams replaced by in-memory ones (so
   the forced counter draws into memory every refresh interval), against
   `tqdm(data, file=io.StringIO())`.  Goal: ours at most a third of tqdm's.
2. Line iteration, `for line in progress.open(p)` against
   `for line in open(p, encoding='utf-8', errors='backslashreplace')`, over two
   text files of M MiB: the bench corpus (lines of 40 to 120 bytes: mostly
   ASCII, some accented Latin and some CJK words, an invalid byte in one line
   of a thousand) and a multilingual one (make_multilingual.py, seed 1: lines
   of about 60 bytes, one word in ten accented Latin, Cyrillic, Greek or
   CJK).  The lines of both are checked to be the same first; then the two
   run in turn, round after round, and the medians are shown.  Goal: at most
   1.2 times the host's time on the bench corpus, 1.3 on the multilingual.
3. `pipe_view([p])` of a P MiB file to /dev/null against `cat p`, each as a
   process of its own, the interpreter's start-up and imports (the same
   command with the import only) taken out.  Goal: at least 0.8 times cat's
   throughput.

The files are made once under $TMPDIR/qorm-bench-progress and kept; the
timings of 1 and 3 are the best of several runs, the peers timed alternately
with ours.  Not a test: nothing is asserted.
"""

import argparse
import io
import itertools
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

from qorm.common import progress


def best_of(runs, *funcs):
    """The best time of each function, running them in turn `runs` times."""
    times = [[] for _ in funcs]
    for _ in range(runs):
        for i, func in enumerate(funcs):
            start = time.perf_counter()
            func()
            times[i].append(time.perf_counter() - start)
    return [min(t) for t in times]


# ---------------------------------------------------------------------------
# 1. Per-item overhead


def bench_items(count, runs):
    from tqdm import tqdm

    data = list(range(count))

    def bare():
        for _ in data:
            pass

    def ours_iterator():
        for _ in progress.Iterator(data, force=True):
            pass

    def ours_view():
        for _ in progress.view(data):
            pass

    def peer():
        for _ in tqdm(data, file=io.StringIO()):
            pass

    streams = sys.stdout, sys.stderr
    sys.stdout, sys.stderr = io.StringIO(), io.StringIO()  # not terminals: ours draws only when forced
    try:
        t_bare, t_iter, t_view, t_peer = best_of(runs, bare, ours_iterator, ours_view, peer)
    finally:
        sys.stdout, sys.stderr = streams
    per_item = [(t - t_bare) / count * 1e9 for t in (t_iter, t_view, t_peer)]
    print("1. items: %d, best of %d" % (count, runs))
    print("   bare loop               %7.1f ns/item" % (t_bare / count * 1e9))
    print("   Iterator(force=True)    %7.1f ns/item overhead" % per_item[0])
    print("   view(list)              %7.1f ns/item overhead" % per_item[1])
    print("   tqdm(file=StringIO)     %7.1f ns/item overhead" % per_item[2])
    print("   ratio to tqdm: Iterator %.2f, view %.2f (goal <= 0.33)" % (per_item[0] / per_item[2],
                                                                     per_item[1] / per_item[2]))


# ---------------------------------------------------------------------------
# 2. Line iteration


ASCII_WORDS = ("the of and to in is was for that with as on by at from this be are have it an which or "
               "translation corpus sentence alignment phrase model language source target decoder weight").split()
LATIN_WORDS = ["caf\u00e9", "na\u00efve", "\u00e9l\u00e8ve", "Stra\u00dfe", "\u00fcber", "a\u00f1o",
               "cora\u00e7\u00e3o", "d\u00e9j\u00e0"]
CJK_WORDS = ["\u7ffb\u8a33", "\u8a00\u8a9e", "\u6587\u7ae0", "\u30e2\u30c7\u30eb", "\u5bfe\u8a33",
             "\u30b3\u30fc\u30d1\u30b9"]


def corpus_lines():
    """Lines of 40 to 120 bytes: 70% ASCII, 20% with accented Latin words,
    10% with CJK words; every thousandth line ends with an invalid byte."""
    rnd = random.Random(12345)
    lines = 0
    while True:
        target = rnd.randint(40, 120)
        kind = rnd.random()
        words, length = [], 0
        while True:
            r = rnd.random()
            if kind < 0.1 and r < 0.5:
                word = rnd.choice(CJK_WORDS)
            elif kind < 0.3 and r < 0.2:
                word = rnd.choice(LATIN_WORDS)
            else:
                word = rnd.choice(ASCII_WORDS)
            word = word.encode("utf-8")
            if length + len(word) + 2 > target:
                break
            words.append(word)
            length += len(word) + 1
        lines += 1
        yield b" ".join(words) + (b" \xff\n" if lines % 1000 == 0 else b"\n")


def make_corpus(path, size):
    import make_multilingual
    make_multilingual.write_lines(path + ".part", corpus_lines(), size)
    os.rename(path + ".part", path)


def warm(path):
    with open(path, "rb") as f:
        while f.read(1 << 24):
            pass


def same_lines(path):
    """Whether ours gives the host's lines, one for one."""
    ours = progress.open(path)
    with open(path, encoding="utf-8", errors="backslashreplace") as host:
        return all(a == b for a, b in itertools.zip_longest(ours, host))


def bench_lines(path, goal, rounds):
    def peer():
        for _ in open(path, encoding="utf-8", errors="backslashreplace"):
            pass

    def ours():
        for _ in progress.open(path):
            pass

    warm(path)
    streams = sys.stdout, sys.stderr
    sys.stdout, sys.stderr = io.StringIO(), io.StringIO()
    try:
        same = same_lines(path)
        times = {peer: [], ours: []}
        for _ in range(rounds):
            for func in (peer, ours):
                start = time.perf_counter()
                func()
                times[func].append(time.perf_counter() - start)
    finally:
        sys.stdout, sys.stderr = streams
    t_peer, t_ours = statistics.median(times[peer]), statistics.median(times[ours])
    ratio = statistics.median(o / p for o, p in zip(times[ours], times[peer]))
    print("2. lines of %s (%d MiB), medians of %d rounds, lines the same: %s"
          % (os.path.basename(path), os.path.getsize(path) >> 20, rounds, same))
    print("   open(utf-8, backslashreplace)  %6.3f s" % t_peer)
    print("   progress.open                  %6.3f s" % t_ours)
    print("   ratio %.2f, median of the rounds' (goal <= %.1f)" % (ratio, goal))


# ---------------------------------------------------------------------------
# 3. pipe_view against cat


def bench_pipe(path, runs):
    def command(argv):
        def run():
            subprocess.run(argv, stdout=subprocess.DEVNULL, check=True)
        return run

    python = sys.executable
    cat = command(["cat", path])
    ours = command([python, "-c", "from qorm.common import progress; progress.pipe_view([%r])" % path])
    start_up = command([python, "-c", "from qorm.common import progress"])
    warm(path)
    t_cat, t_ours, t_start = best_of(runs, cat, ours, start_up)
    copy = t_ours - t_start
    mib = os.path.getsize(path) / float(1 << 20)
    print("3. pipe_view of %d MiB to /dev/null, best of %d" % (mib, runs))
    print("   cat                    %6.3f s  %7.0f MiB/s" % (t_cat, mib / t_cat))
    print("   pipe_view              %6.3f s  (start-up and import %.3f s)" % (t_ours, t_start))
    print("   pipe_view, copy only   %6.3f s  %7.0f MiB/s" % (copy, mib / copy))
    print("   throughput ratio to cat %.2f (goal >= 0.8)" % (t_cat / copy))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--items", type=int, default=5000000, help="items of the list (default 5000000)")
    parser.add_argument("--lines-mib", type=int, default=256, help="size of the text file (default 256)")
    parser.add_argument("--pipe-mib", type=int, default=1024, help="size of the piped file (default 1024)")
    parser.add_argument("--runs", type=int, default=5, help="runs of each timing of 1 and 3 (default 5)")
    parser.add_argument("--rounds", type=int, default=9, help="rounds of the line timings (default 9)")
    parser.add_argument("--cases", nargs="+", default=["items", "lines", "pipe"],
                        help="the comparisons to run (default: items lines pipe)")
    args = parser.parse_args()

    folder = os.path.join(tempfile.gettempdir(), "qorm-bench-progress")
    os.makedirs(folder, exist_ok=True)
    corpus = os.path.join(folder, "corpus-%dm.txt" % args.lines_mib)
    if not os.path.exists(corpus):
        make_corpus(corpus, args.lines_mib << 20)
    piped = os.path.join(folder, "pipe-%dm.bin" % args.pipe_mib)
    if not os.path.exists(piped):
        with open(piped + ".part", "wb") as f:
            f.write(os.urandom(1 << 20) * args.pipe_mib)
        os.rename(piped + ".part", piped)

    multilingual = os.path.join(folder, "multilingual-%dm.txt" % args.lines_mib)
    if not os.path.exists(multilingual):
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import make_multilingual
        make_multilingual.write(multilingual + ".part", args.lines_mib << 20, 1)
        os.rename(multilingual + ".part", multilingual)

    print("python %s, %s" % (sys.version.split()[0], time.strftime("%Y-%m-%d")))
    if "items" in args.cases:
        bench_items(args.items, min(args.runs, 3))
    if "lines" in args.cases:
        bench_lines(corpus, 1.2, args.rounds)
        bench_lines(multilingual, 1.3, args.rounds)
    if "pipe" in args.cases:
        bench_pipe(piped, args.runs)


if __name__ == "__main__":
    main()
