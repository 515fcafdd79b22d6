"""Throughput of qorm.common.progress.pipe_view into a pipe, next to its peers.

Run with an interpreter that has qorm installed, and pv on the PATH (a
system tool for the benchmark only, `apt-get install -y pv`; never a
dependency):

    python bench/bench_pipe_view.py [--size-mib N] [--rounds N] [--dir DIR]

One file of N MiB (1024 by default; text lines) in DIR (a directory on the
disk by default: pass --dir /dev/shm for memory), in the page cache, piped
into `cat > /dev/null` by each of, as whole processes:
- `python -c "pipe_view([path])"` (counting bytes) and
  `python -c "pipe_view([path], 'lines')"`;
- `pv -q path` (the peer: it moves the bytes with splice);
- `cat path` (the peer of a plain copy through memory).
Each round runs every case once, in turn; the figures are medians over
the rounds.  The interpreter's start-up with the import alone (piped the
same way) is measured in the same rounds and taken out of our cases.
Prints MiB/s and our throughput ratios to pv and to cat.  Not a test:
nothing is asserted.  The standard error stream is not a terminal, so no
progress line is drawn (as under cron or with 2>log).
"""

import shlex
import statistics
import subprocess
import sys
import time

from bench_files import MIB, copy_bench_args, copy_bench_folder


def timed(command):
    start = time.perf_counter()
    subprocess.run(["bash", "-c", "set -o pipefail; " + command + " | cat > /dev/null"], check=True)
    return time.perf_counter() - start


def main():
    args = copy_bench_args(__doc__, rounds=9)
    size = args.size_mib * MIB

    with copy_bench_folder(args) as (folder, path):
        def python(code):
            return "%s -c %s" % (shlex.quote(sys.executable), shlex.quote("from qorm.common import progress" + code))
        cases = [
            ("start-up", python("")),
            ("pipe_view (bytes)", python("; progress.pipe_view([%r])" % path)),
            ("pipe_view (lines)", python("; progress.pipe_view([%r], %r)" % (path, "lines"))),
            ("pv -q", "pv -q " + shlex.quote(path)),
            ("cat", "cat " + shlex.quote(path)),
        ]
        times = {label: [] for label, _ in cases}
        for _ in range(args.rounds):
            for label, command in cases:
                times[label].append(timed(command))
        median = {label: statistics.median(values) for label, values in times.items()}
        print("python %s, %d MiB in %s, median of %d rounds" % (sys.version.split()[0], args.size_mib, folder,
                                                               args.rounds))
        mib = size / MIB
        start = median["start-up"]
        print("  start-up and import %.0f ms (taken out of ours)" % (start * 1e3))
        for label in ("pv -q", "cat"):
            print("  %-20s %7.0f MiB/s" % (label, mib / median[label]))
        for label in ("pipe_view (bytes)", "pipe_view (lines)"):
            copy = median[label] - start
            print("  %-20s %7.0f MiB/s   ratio to pv %.2f, to cat %.2f"
                  % (label, mib / copy, median["pv -q"] / copy, median["cat"] / copy))


if __name__ == "__main__":
    main()
