"""Throughput of qorm.common.files' whole-file copies next to their peers.

Run with an interpreter that has qorm installed:

    python bench/bench_files.py [--size-mib N] [--repeat N] [--dir DIR]

On one file of N MiB (1024 by default; text lines, in /dev/shm when it
exists, so the disk does not decide), side by side in one run:
- in process: `load_to_buffer(path, progress=False)` against
  `shutil.copyfileobj(open(path, 'rb'), io.BytesIO())`, with the peer's
  default chunk size and with DEFAULT_BUFFER_SIZE chunks;
- whole processes: `concat_into([path], target)` against
  `cat path > target`.  Each process's start-up (the interpreter importing
  the modules, the shell starting cat on an empty file) is measured alone
  and taken out.  With the progress module installed the figure is taken
  with progress on, as a user runs it, and also with progress off.

Each figure is the best of --repeat runs.  Prints MiB/s and our ratio to
the peer.  Not a test: nothing is asserted.
"""

import argparse
import gc
import io
import os
import shutil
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


def best(func, repeat):
    times = []
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        func()
        times.append(time.perf_counter() - start)
    return min(times)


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
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size-mib", type=int, default=1024, help="size of the file")
    parser.add_argument("--repeat", type=int, default=5, help="runs per figure; the best counts")
    parser.add_argument("--dir", default="/dev/shm" if os.path.isdir("/dev/shm") else None,
                        help="where the files go")
    args = parser.parse_args()
    size = args.size_mib * MIB

    with tempfile.TemporaryDirectory(dir=args.dir) as folder:
        path = os.path.join(folder, "corpus.txt")
        target = os.path.join(folder, "target.txt")
        make_file(path, size)
        print("%s, %d MiB in %s, best of %d" % (sys.version.split()[0], args.size_mib, folder, args.repeat))

        def load():
            files.load_to_buffer(path, progress=False).close()

        def copy(*length):  # no length: the peer's own default
            with open(path, "rb") as f:
                out = io.BytesIO()
                shutil.copyfileobj(f, out, *length)
                out.close()

        # Alternating runs, so a noisy moment hurts both sides alike.
        ours, peer, peer_big = [], [], []
        for _ in range(args.repeat):
            ours.append(best(load, 1))
            peer.append(best(copy, 1))
            peer_big.append(best(lambda: copy(files.DEFAULT_BUFFER_SIZE), 1))
        report("load_to_buffer(path, progress=False)", size, min(ours), min(peer), "copyfileobj into BytesIO")
        report("", size, min(ours), min(peer_big), "copyfileobj, 10 MiB chunks")

        python = [sys.executable, "-c"]
        imports = "from qorm.common import files"
        settings = [False]
        if progress_installed():
            imports += "; import qorm.common.progress"
            settings.insert(0, True)
        start_python = best(lambda: run(python + [imports]), args.repeat)
        start_cat = best(lambda: run(["sh", "-c", 'cat /dev/null > "$1"', "sh", target]), args.repeat)
        for progress in settings:
            code = "%s; files.concat_into([%r], %r, progress=%r)" % (imports, path, target, progress)
            ours, peer = [], []
            for _ in range(args.repeat):
                ours.append(best(lambda: run(python + [code]), 1))
                peer.append(best(lambda: run(["sh", "-c", 'cat "$1" > "$2"', "sh", path, target]), 1))
            report("concat_into([path], target, progress=%s)" % progress, size,
                   min(ours) - start_python, min(peer) - start_cat, "cat path > target")
        if len(settings) == 1:
            print("(the progress module is not installed: the figure with progress is pending)")
        print("start-up taken out: python %.0f ms, sh+cat %.0f ms" % (start_python * 1e3, start_cat * 1e3))


if __name__ == "__main__":
    main()
