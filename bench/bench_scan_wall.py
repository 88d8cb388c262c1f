"""Wall time of `tavelin-scan` with its defaults (BED on stdout, threshold 1000,
all cores) on the E. coli genome of ../shared/data, whole process: the
interpreter's start, imports, reading and decompressing, the scan, writing.

    python bench/bench_scan_wall.py                          # the package this interpreter imports
    python bench/bench_scan_wall.py before=/tmp/main/src:/tmp/build/src/py after=src:build-py/src/py
    python bench/bench_scan_wall.py --rounds 30 --threads 15,1 --input other.fa.gz

Each LABEL=PATH runs `python -m tavelin_scan` with PYTHONPATH=PATH (a source tree's
src and a directory holding a built `tavelin` module, ':'-separated); without
any, the interpreter's own installation. Every round runs each build once per
thread count, in an order that changes from round to round, so that the
machine's drift falls on all of them alike. Stdout goes to a file on /tmp; the
rows of all builds must be identical (checked after each run; the first line,
which names the version, may differ). Printed per
build and thread count: the minimum and the median wall time, the median CPU
time of the process (user + system, all threads), and the ratios of minimum and
median to the first build's.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import random
import resource
import statistics
import subprocess
import sys
import tempfile
import time

DATA = pathlib.Path(__file__).resolve().parents[2] / "shared" / "data"
ECOLI = DATA / "ecoli_K12_MG1655_NC_000913.2.fa.gz"


def run_once(env, threads: int, path: pathlib.Path, out) -> tuple[float, float]:
    command = [sys.executable, "-m", "tavelin_scan", "--threads", str(threads), str(path)]
    out.seek(0)
    out.truncate()
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.perf_counter()
    subprocess.run(command, env=env, stdout=out, stderr=subprocess.DEVNULL, check=True)
    wall = time.perf_counter() - started
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("builds", nargs="*", metavar="LABEL=PYTHONPATH")
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--threads", default=f"{len(os.sched_getaffinity(0))},1",
                        help="comma-separated thread counts (default: all cores, then 1)")
    parser.add_argument("--input", type=pathlib.Path, default=ECOLI)
    args = parser.parse_args()
    builds = {}
    # Source trees run with their bytecode cached, as an installed package does.
    pycache = pathlib.Path(tempfile.gettempdir()) / "tavelin-bench" / "pycache"
    for entry in args.builds or ["installed="]:
        label, _, path = entry.partition("=")
        env = dict(os.environ)
        env.pop("PYTHONPATH", None)
        env.pop("PYTHONDONTWRITEBYTECODE", None)
        env["PYTHONPYCACHEPREFIX"] = str(pycache)
        if path:
            env["PYTHONPATH"] = ":".join(os.path.abspath(p) for p in path.split(":"))
        builds[label] = env
    threads = [int(t) for t in args.threads.split(",")]
    walls = {(b, t): [] for b in builds for t in threads}
    cpus = {(b, t): [] for b in builds for t in threads}
    with tempfile.TemporaryDirectory() as scratch:
        out_path = pathlib.Path(scratch) / "out.bed"
        with open(out_path, "w+b") as out:
            for label, env in builds.items():  # warm the page cache and the bytecode caches
                run_once(env, threads[0], args.input, out)
            reference = None
            for round_ in range(args.rounds):
                order = [(b, t) for b in builds for t in threads]
                random.Random(round_).shuffle(order)
                for label, t in order:
                    wall, cpu = run_once(builds[label], t, args.input, out)
                    walls[label, t].append(wall)
                    cpus[label, t].append(cpu)
                    out.flush()
                    # The provenance line names each build's version: rows only.
                    text = out_path.read_bytes().partition(b"\n")[2]
                    if reference is None:
                        reference = text
                    elif text != reference:
                        sys.exit(f"{label} on {t} threads wrote other output")
    first = next(iter(builds))
    print(f"{args.input.name}, {args.rounds} rounds; seconds")
    print(f"{'build':<12} {'threads':>7} {'min':>8} {'median':>8} {'cpu med':>8} "
          f"{'min/' + first:>12} {'med/' + first:>12}")
    for t in threads:
        base_min = min(walls[first, t])
        base_med = statistics.median(walls[first, t])
        for label in builds:
            w = walls[label, t]
            print(f"{label:<12} {t:>7} {min(w):>8.3f} {statistics.median(w):>8.3f} "
                  f"{statistics.median(cpus[label, t]):>8.3f} {min(w) / base_min:>12.3f} "
                  f"{statistics.median(w) / base_med:>12.3f}")


if __name__ == "__main__":
    main()
