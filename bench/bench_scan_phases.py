"""Where a default run of `tavelin-scan` spends its wall time: the moments,
from the parent's start of the process, at which the interpreter runs its
first line, the scanner's imports are done, the first slice starts on a
worker, the input is read, the last slice ends and `main` returns; and how
many worker threads were scanning on average from the first slice to the last.

    python bench/bench_scan_phases.py main=/tmp/main/src:build-py/src/py this=src:build-py/src/py
    python bench/bench_scan_phases.py --rounds 10 --threads 4 --input other.fa.gz

Each LABEL=PATH is a PYTHONPATH, as for bench_scan_wall.py (bytecode cached
the same way). The moments come from wrapping the scanner's own functions in
the child process (the reader's record growth, the slices' scans), so they
cost a little time themselves: compare builds side by side, not with
bench_scan_wall.py's figures. Printed: medians over the rounds, in ms.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

DATA = pathlib.Path(__file__).resolve().parents[2] / "shared" / "data"
ECOLI = DATA / "ecoli_K12_MG1655_NC_000913.2.fa.gz"

# Runs in the child: the command's main with its reading and scanning timed.
CHILD = r"""
import json, os, sys, threading, time
T0 = float(os.environ["PHASES_T0"])
now = lambda: (time.time() - T0) * 1000
marks = {"up": now()}
import tavelin_scan.cli as cli, tavelin_scan.scan as scan, tavelin_scan.ahead as ahead
import tavelin_scan.fasta as fasta
marks["imports"] = now()
spans, lock = [], threading.Lock()
def timed(call):
    def run(*args):
        start = now()
        try:
            return call(*args)
        finally:
            with lock:
                spans.append((start, now()))
    return run
# Slices scanned ahead go through the same function; ahead also hands its
# tasks out by this name.
scan.scan_batch = ahead.scan_batch = timed(scan.scan_batch)
finish = fasta._finish
def finished(*args):
    marks["read"] = now()
    return finish(*args)
fasta._finish = finished
sys.argv = ["tavelin-scan"] + sys.argv[1:]
status = cli.main()
marks["main end"] = now()
sys.stdout.flush()
with open(os.environ["PHASES_OUT"], "w") as f:
    json.dump({"marks": marks, "spans": spans}, f)
os._exit(status)
"""

PHASES = ("up", "imports", "first slice", "read", "last slice", "main end")


def run_once(env, threads, path, out, record):
    env = dict(env, PHASES_T0=repr(time.time()), PHASES_OUT=str(record))
    started = time.perf_counter()
    subprocess.run([sys.executable, "-c", CHILD, "--threads", str(threads), str(path)],
                   env=env, stdout=out, stderr=subprocess.DEVNULL, check=True)
    wall = (time.perf_counter() - started) * 1000
    data = json.loads(record.read_text())
    spans = data["spans"]
    first, last = min(s for s, _ in spans), max(e for _, e in spans)
    busy = sum(e - s for s, e in spans) / (last - first)
    marks = data["marks"]
    return [wall] + [marks["up"], marks["imports"], first, marks["read"], last,
                     marks["main end"], busy]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("builds", nargs="+", metavar="LABEL=PYTHONPATH")
    parser.add_argument("--rounds", type=int, default=8)
    parser.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--input", type=pathlib.Path, default=ECOLI)
    args = parser.parse_args()
    pycache = pathlib.Path(tempfile.gettempdir()) / "tavelin-bench" / "pycache"
    builds = {}
    for entry in args.builds:
        label, _, path = entry.partition("=")
        env = dict(os.environ)
        env.pop("PYTHONDONTWRITEBYTECODE", None)
        env["PYTHONPYCACHEPREFIX"] = str(pycache)
        env["PYTHONPATH"] = ":".join(os.path.abspath(p) for p in path.split(":"))
        builds[label] = env
    results = {label: [] for label in builds}
    with tempfile.TemporaryDirectory() as scratch:
        record = pathlib.Path(scratch) / "phases.json"
        with open(pathlib.Path(scratch) / "out.bed", "wb") as out:
            for env in builds.values():  # bytecode and page cache
                run_once(env, args.threads, args.input, out, record)
            for round_ in range(args.rounds):
                for label in (list(builds) if round_ % 2 == 0 else list(builds)[::-1]):
                    out.seek(0)
                    out.truncate()
                    results[label].append(run_once(builds[label], args.threads, args.input,
                                                   out, record))
    print(f"{args.input.name}, {args.threads} threads, {args.rounds} rounds; "
          f"medians, ms from the process's start")
    print(f"{'build':<10} {'wall':>7} " + " ".join(f"{p:>11}" for p in PHASES)
          + f" {'scanning':>9}")
    for label, rows in results.items():
        medians = [statistics.median(column) for column in zip(*rows)]
        print(f"{label:<10} {medians[0]:>7.1f} "
              + " ".join(f"{m:>11.1f}" for m in medians[1:-1]) + f" {medians[-1]:>9.1f}")


if __name__ == "__main__":
    main()
