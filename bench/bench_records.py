"""Speed of reading and writing rule-table lines: qorm.smt.trans_models.records
against the plain-Python version in bench/records_ref.py, on the same lines.

Run with an interpreter that has qorm installed:

    python bench/bench_records.py [--lines N] [--repeat R]

For each of MosesRecord and TravatarRecord it times `Class(line).to_str()`
over N made-up lines (bench/table_lines.py) with each implementation, and a
bare `line.split(' ||| ')` over the same lines.  Every timing runs in its
own interpreter, so the peak resident size is that run's own; the runs
alternate, R rounds, and the best time of each counts (the median of the
rounds' own ratios is shown beside it).  The written lines of the two
implementations must be identical.  Not a test: nothing is asserted but the
equality of the output.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

CHILD = r"""
import gc, hashlib, importlib.util, json, resource, sys, time
sys.path.insert(0, %(here)r)
import table_lines
kind, impl, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
lines = (table_lines.moses_lines if kind == "moses" else table_lines.travatar_lines)(n, seed=1)
cls_name = "MosesRecord" if kind == "moses" else "TravatarRecord"
if impl == "native":
    from qorm.smt.trans_models import records
    cls = getattr(records, cls_name)
elif impl == "reference":
    spec = importlib.util.spec_from_file_location("records_ref", %(ref)r)
    records = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(records)
    cls = getattr(records, cls_name)
gc.collect()
if impl == "split":
    start = time.perf_counter()
    out = [line.split(" ||| ") for line in lines]
    elapsed = time.perf_counter() - start
    digest = ""
else:
    start = time.perf_counter()
    out = [cls(line).to_str() for line in lines]
    elapsed = time.perf_counter() - start
    digest = hashlib.sha256("\n".join(out).encode("utf-8", "surrogatepass")).hexdigest()
print(json.dumps({"seconds": elapsed, "maxrss_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
                  "digest": digest}))
"""


def run(kind, impl, n):
    code = CHILD % {"here": HERE, "ref": os.path.join(HERE, "records_ref.py")}
    done = subprocess.run([sys.executable, "-c", code, kind, impl, str(n)], stdout=subprocess.PIPE,
                          universal_newlines=True, check=True)
    return json.loads(done.stdout)


def native_is_built():
    from qorm.smt.trans_models import records
    return not records.__file__.endswith(".py")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, default=300000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    impls = ["native", "reference", "split"] if native_is_built() else ["reference", "split"]
    if "native" not in impls:
        print("note: the records module is not the native build; timing the reference only")

    print("%d lines, best of %d, %s" % (args.lines, args.repeat, sys.version.split()[0]))
    print("%-16s %-10s %12s %10s %14s" % ("class", "impl", "lines/s", "x split", "peak RSS MiB"))
    for kind in ("moses", "travatar"):
        best = {}
        ratios = []
        for _ in range(args.repeat):
            this_round = {}
            for impl in impls:
                result = this_round[impl] = run(kind, impl, args.lines)
                if impl not in best or result["seconds"] < best[impl]["seconds"]:
                    best[impl] = result
            if "native" in this_round:
                ratios.append(this_round["reference"]["seconds"] / this_round["native"]["seconds"])
        split = best["split"]["seconds"]
        for impl in impls:
            r = best[impl]
            print("%-16s %-10s %12.0f %10.1f %14.1f" % (
                "MosesRecord" if kind == "moses" else "TravatarRecord", impl, args.lines / r["seconds"],
                r["seconds"] / split, r["maxrss_kb"] / 1024.0))
        if "native" in best:
            same = best["native"]["digest"] == best["reference"]["digest"]
            print("%-16s native is %.1fx the reference (median of the rounds %.1fx); output lines %s" % (
                "", best["reference"]["seconds"] / best["native"]["seconds"], statistics.median(ratios),
                "identical" if same else "DIFFER"))
            if not same:
                sys.exit(1)


if __name__ == "__main__":
    main()
