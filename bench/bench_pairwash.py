"""pairwash against its plain-Python peer (bench/pairwash_ref.py), whole processes.

Run with an interpreter that has qorm installed:

    python bench/bench_pairwash.py [--pairs 1000000] [--normalize-pairs 200000]
                                   [--big-pairs 5000000] [--repeat 5] [--workdir DIR]

Generates the corpora with bench/make_corpus.py (kept in the work directory
between runs), runs both commands alternately on each case, checks that their
outputs are the same bytes, and prints the best wall time of each, the ratio
and the peak resident set size.  With --big-pairs the native command also runs
on the larger corpus, to show whether its peak memory stays flat.
"""
import argparse
import filecmp
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import make_corpus  # noqa: E402

NATIVE = [sys.executable, "-c", "import sys; sys.argv[0] = 'pairwash'; "
          "from qorm.commands.pairwash import main; main()"]
PEER = [sys.executable, os.path.join(HERE, "pairwash_ref.py")]


def corpus(workdir, pairs):
    prefix = os.path.join(workdir, "corpus%d" % pairs)
    paths = [prefix + ".en", prefix + ".fr"]
    if not all(os.path.exists(p) for p in paths):
        print("generating %d pairs ..." % pairs, file=sys.stderr)
        make_corpus.write_corpus(prefix, pairs)
    return paths


def run(command, inputs, options, outdir):
    """Runs one cleaning; returns (seconds, peak RSS in MiB, output paths)."""
    shutil.rmtree(outdir, ignore_errors=True)
    env = dict(os.environ)
    for key in ("QORM_QUIET", "QUIET", "QORM_DEBUG", "DEBUG"):
        env.pop(key, None)
    with open(os.path.join(os.path.dirname(outdir), "log.txt"), "wb") as log:
        start = time.perf_counter()
        proc = subprocess.Popen(command + inputs + ["clean", "-D", outdir] + options,
                                stdout=subprocess.DEVNULL, stderr=log, env=env)
        _, status, usage = os.wait4(proc.pid, 0)
        seconds = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status) if hasattr(os, "waitstatus_to_exitcode") else status >> 8
    if proc.returncode != 0:
        raise SystemExit("%s failed with status %d" % (command, proc.returncode))
    outputs = sorted(os.path.join(outdir, name) for name in os.listdir(outdir))
    return seconds, usage.ru_maxrss / 1024.0, outputs


def compare(label, inputs, options, workdir, repeat):
    times = {"native": [], "peer": []}
    rss = {"native": 0.0, "peer": 0.0}
    outputs = {}
    for _ in range(repeat):  # rounds interleaved, so that noise falls on both
        for name, command in (("native", NATIVE), ("peer", PEER)):
            seconds, peak, outs = run(command, inputs, options, os.path.join(workdir, "out-" + name))
            times[name].append(seconds)
            rss[name] = max(rss[name], peak)
            outputs[name] = outs
    same = [os.path.basename(p) for p in outputs["native"]] == [os.path.basename(p) for p in outputs["peer"]] and all(
        filecmp.cmp(a, b, shallow=False) for a, b in zip(outputs["native"], outputs["peer"]))
    native, peer = statistics.median(times["native"]), statistics.median(times["peer"])
    print("%-28s native %7.2f s %7.1f MiB | peer %7.2f s %7.1f MiB | %5.1fx | outputs %s" % (
        label, native, rss["native"], peer, rss["peer"], peer / native, "identical" if same else "DIFFER"))
    return same


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--pairs", type=int, default=1000000)
    parser.add_argument("--normalize-pairs", type=int, default=200000)
    parser.add_argument("--big-pairs", type=int, default=0)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--workdir", default=os.path.join(tempfile.gettempdir(), "qorm-bench-pairwash"))
    args = parser.parse_args()
    os.makedirs(args.workdir, exist_ok=True)

    print("python %s, %s" % (sys.version.split()[0], time.strftime("%Y-%m-%d")))
    ok = compare("default, %d pairs" % args.pairs, corpus(args.workdir, args.pairs), [], args.workdir, args.repeat)
    ok &= compare("--normalize --escape, %d" % args.normalize_pairs, corpus(args.workdir, args.normalize_pairs),
                  ["--normalize", "--escape"], args.workdir, args.repeat)
    ok &= compare("--normalize, %d" % args.normalize_pairs, corpus(args.workdir, args.normalize_pairs),
                  ["--normalize"], args.workdir, args.repeat)
    if args.big_pairs:
        for pairs in (args.pairs, args.big_pairs):
            seconds, rss, _ = run(NATIVE, corpus(args.workdir, pairs), [], os.path.join(args.workdir, "out-big"))
            print("native peak RSS, %8d pairs: %7.1f MiB (%.2f s)" % (pairs, rss, seconds))
    if not ok:
        raise SystemExit("outputs differ")


if __name__ == "__main__":
    main()
