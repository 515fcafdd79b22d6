"""Throughput of qorm.common.files' whole-file copies next to their peers.

Run with an interpreter that has qorm installed:

    python bench/bench_files.py [--size-mib N] [--rounds N] [--dir DIR]

On one file of N MiB (1024 by default; text lines) in DIR (the system's
temporary folder by default, on the disk; pass --dir /dev/shm for memory),
in the page cache, side by side in one run:
- in process: `load_to_buffer(path, progress=False)` against
  `shutil.copyfileobj(open(path, 'rb'), io.BytesIO())`, with the peer's
  default chunk size and with DEFAULT_BUFFER_SIZE chunks;
- whole processes: `concat_into([path], target)` against
  `cat path > target` (GNU cat copies inside the kernel with
  copy_file_range where it can).  The interpreter's start-up with the
  imports alone is measured in the same rounds and taken out of ours; the
  shell's start-up is in the peer's figure.  With the progress module
  installed the figure is taken with progress on, as a user runs it, and
  also with progress off.

Each round runs every case once, in turn; the figures are medians over
the rounds.  Prints MiB/s and our ratio to the peer.  Not a test: nothing
is asserted.
"""

import argparse
import contextlib
import gc
import io
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from qorm.common import files

MIB = 1 << 20


def make_file(path, size):
    lines = b"".join(b"%d the quick brown fox jumps over the lazy dog %s\n" % (i, b"x" * (i % 61))
                     for i in range(20000))
    block = (lines * (MIB // len(lines) + 1))[:MIB]
    with open(path, "wb") as f:
        for _ in range(size // MIB):
            f.write(block)


def copy_bench_args(doc, rounds):
    """The command line of a copy benchmark: --size-mib, --rounds, --dir."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--size-mib", type=int, default=1024, help="size of the file")
    parser.add_argument("--rounds", type=int, default=rounds, help="rounds; the medians count")
    parser.add_argument("--dir", default=None, help="where the files go (default: the system's temporary folder)")
    return parser.parse_args()


@contextlib.contextmanager
def copy_bench_folder(args):
    """A temporary folder in args.dir and the path of the file of args.size_mib
    MiB made in it, read once so that it is in the page cache."""
    with tempfile.TemporaryDirectory(dir=args.dir) as folder:
        path = os.path.join(folder, "corpus.txt")
        make_file(path, args.size_mib * MIB)
        with open(path, "rb") as f:
            while f.read(1 << 24):
                pass
        yield folder, path


def timed(func):
    gc.collect()
    start = time.perf_counter()
    func()
    return time.perf_counter() - start


def run(argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def progress_installed():
    try:
        import qorm.common.progress  # noqa: F401
    except ImportError:
        return False
    return True


def report(label, size, ours, peer, peer_label):
    print("%-44s %8.0f MiB/s   %-34s %8.0f MiB/s   ratio %.2f"
          % (label, size / MIB / ours, peer_label, size / MIB / peer, peer / ours))


def main():
    args = copy_bench_args(__doc__, rounds=7)
    size = args.size_mib * MIB

    with copy_bench_folder(args) as (folder, path):
        target = os.path.join(folder, "target.txt")
        print("%s, %d MiB in %s, median of %d rounds" % (sys.version.split()[0], args.size_mib, folder, args.rounds))

        def load():
            files.load_to_buffer(path, progress=False).close()

        def copy(*length):  # no length: the peer's own default
            with open(path, "rb") as f:
                out = io.BytesIO()
                shutil.copyfileobj(f, out, *length)
                out.close()

        python = [sys.executable, "-c"]
        imports = "from qorm.common import files"
        settings = [False]
        if progress_installed():
            imports += "; import qorm.common.progress"
            settings.insert(0, True)
        cases = [
            ("load", load),
            ("copyfileobj", copy),
            ("copyfileobj 10 MiB", lambda: copy(files.DEFAULT_BUFFER_SIZE)),
            ("start-up", lambda: run(python + [imports])),
            ("cat", lambda: run(["sh", "-c", 'cat "$1" > "$2"', "sh", path, target])),
        ]
        for progress in settings:
            code = "%s; files.concat_into([%r], %r, progress=%r)" % (imports, path, target, progress)
            cases.append(("concat %s" % progress, lambda code=code: run(python + [code])))
        # Every case once per round, in turn, so a noisy moment hurts all alike.
        times = {label: [] for label, _ in cases}
        for _ in range(args.rounds):
            for label, func in cases:
                times[label].append(timed(func))
        median = {label: statistics.median(values) for label, values in times.items()}
        report("load_to_buffer(path, progress=False)", size, median["load"], median["copyfileobj"],
               "copyfileobj into BytesIO")
        report("", size, median["load"], median["copyfileobj 10 MiB"], "copyfileobj, 10 MiB chunks")
        start = median["start-up"]
        for progress in settings:
            report("concat_into([path], target, progress=%s)" % progress, size,
                   median["concat %s" % progress] - start, median["cat"], "cat path > target")
        if len(settings) == 1:
            print("(the progress module is not installed: the figure with progress is pending)")
        print("start-up taken out: python %.0f ms" % (start * 1e3))


if __name__ == "__main__":
    main()
