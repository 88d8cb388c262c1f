"""One record's rows into pandas: the Prediction's tuples made into a DataFrame
against tavelin_scan.to_dataframe, on 1 Mb of E. coli at threshold 0 (a row for
every start position).

    python bench/bench_arrays.py [--length N] [--rounds R] [FASTA]

Each way runs in fresh interpreters of its own, rounds alternating, so that
one's memory never counts for another. Peak memory is the process's peak
resident size above what it held before the scan (the sequence read and
every module imported); time is wall clock and CPU for scan and conversion
together; both from runs without tracing. A second run of each way gives
tracemalloc's peak of Python's allocations (numpy's arrays included; the
core's own buffers are not Python's). Medians of the rounds.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
DEFAULT_FASTA = HERE.parent.parent / "shared" / "data" / "ecoli_K12_MG1655_NC_000913.2.fa.gz"

WAYS = {
    "tuples, then DataFrame of all 5 columns": "tuples",
    "tuples, then DataFrame of start and tvscore": "tuples2",
    "to_dataframe, start and tvscore": "frame2",
    "to_dataframe, all 5 columns": "frame5",
    "to_arrays, start and tvscore, 4 threads": "arrays4",
}

CHILD = r"""
import json, resource, sys, time, tracemalloc
import pandas as pd
import tavelin, tavelin_scan
from tavelin_scan import Record

way, path, length, trace = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "1"
record = next(tavelin_scan.read_records(path))
record = Record(record.name, record.sequence[:length])
engine = tavelin.Engine(6, 12, 0.0)
def rss_kb():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
before = rss_kb()
if trace:
    tracemalloc.start()
wall, cpu = time.perf_counter(), time.process_time()
if way.startswith("tuples"):
    p = engine.predict(record.sequence)
    names = ("start", "end", "tvscore", "sequence", "conformation") if way == "tuples" \
        else ("start", "tvscore")
    frame = pd.DataFrame({n: getattr(p, n) for n in names})
    del p
elif way == "frame2":
    frame = tavelin_scan.to_dataframe(engine, record)
elif way == "frame5":
    frame = tavelin_scan.to_dataframe(engine, record, columns=tavelin_scan.analysis.COLUMNS)
else:
    frame = tavelin_scan.to_arrays(engine, record, threads=4)
wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
traced = tracemalloc.get_traced_memory()[1]
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
rows = len(frame) if hasattr(frame, "columns") else len(frame["start"])
print(json.dumps({"rows": rows, "peak_mb": (peak - before) / 1024, "traced_mb": traced / 2**20,
                  "wall": wall, "cpu": cpu}))
"""


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("fasta", nargs="?", default=str(DEFAULT_FASTA))
    parser.add_argument("--length", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    results: dict[str, list[dict]] = {label: [] for label in WAYS}
    for _ in range(args.rounds):
        for label, way in WAYS.items():
            runs = []
            for trace in "01":
                out = subprocess.run([sys.executable, "-c", CHILD, way, args.fasta,
                                      str(args.length), trace],
                                     check=True, capture_output=True, text=True,
                                     env={**os.environ, "PYTHONWARNINGS": "ignore"}).stdout
                runs.append(json.loads(out))
            runs[0]["traced_mb"] = runs[1]["traced_mb"]
            results[label].append(runs[0])
    base = statistics.median(r["peak_mb"] for r in results[next(iter(WAYS))])
    base_wall = statistics.median(r["wall"] for r in results[next(iter(WAYS))])
    print(f"{args.length} nt at threshold 0, windows 6 to 12; medians of {args.rounds} rounds")
    print(f"{'way':46} {'rows':>8} {'peak MB':>8} {'B/row':>6} {'traced MB':>9} "
          f"{'wall s':>7} {'cpu s':>6} {'peak/first':>10} {'wall/first':>10}")
    for label, runs in results.items():
        peak = statistics.median(r["peak_mb"] for r in runs)
        traced = statistics.median(r["traced_mb"] for r in runs)
        wall = statistics.median(r["wall"] for r in runs)
        cpu = statistics.median(r["cpu"] for r in runs)
        rows = runs[0]["rows"]
        print(f"{label:46} {rows:8} {peak:8.1f} {peak * 2**20 / rows:6.0f} {traced:9.1f} "
              f"{wall:7.2f} {cpu:6.2f} {peak / base:10.3f} {wall / base_wall:10.3f}")


if __name__ == "__main__":
    main()
