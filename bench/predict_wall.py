#!/usr/bin/env python3
"""Wall and CPU time of Engine(mindn, maxdn, threshold).predict, builds side by side.

    python3 bench/predict_wall.py LABEL=MODULE_DIR [LABEL=MODULE_DIR ...]
        [--length 1000000] [--rounds 5] [--calls 2] [--lengths 6,12] [--threshold 0]

Each MODULE_DIR holds a built `tavelin` module for this interpreter (as for
instructions.py). The first `--length` nucleotides of E. coli (../shared/data)
are scanned `--calls` times in each of `--rounds` processes per build, the
builds' processes alternating in order from round to round; printed are the
medians of the calls' wall and CPU time (the scan and the conversion of its
rows into Python objects) and of the time to free the result, with each
build's ratio to the first.
"""

import argparse
import gzip
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ECOLI = os.path.join(HERE, "..", "..", "shared", "data", "ecoli_K12_MG1655_NC_000913.2.fa.gz")

CHILD = r"""
import sys, time
sys.path.insert(0, sys.argv[1])
import tavelin
with open(sys.argv[2], "rb") as f:
    sequence = f.read()
engine = tavelin.Engine(int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]))
engine.predict(sequence[:10000])
for _ in range(int(sys.argv[6])):
    t0, c0 = time.perf_counter(), time.process_time()
    rows = engine.predict(sequence)
    t1, c1 = time.perf_counter(), time.process_time()
    del rows
    print(t1 - t0, c1 - c0, time.perf_counter() - t1)
"""


def first_bases(path, length):
    parts, total = [], 0
    with gzip.open(path, "rt") as f:
        for line in f:
            if line.startswith(">"):
                if parts:
                    break
                continue
            parts.append(line.strip())
            total += len(parts[-1])
            if total >= length:
                break
    return "".join(parts)[:length].upper().encode()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("builds", nargs="+", metavar="LABEL=MODULE_DIR")
    parser.add_argument("--length", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--calls", type=int, default=2)
    parser.add_argument("--lengths", default="6,12", help="mindn,maxdn")
    parser.add_argument("--threshold", type=float, default=0.0)
    args = parser.parse_args()
    builds = [b.split("=", 1) for b in args.builds]
    mindn, maxdn = map(int, args.lengths.split(","))
    times = {label: [] for label, _ in builds}
    with tempfile.NamedTemporaryFile(prefix="tavelin-wall.") as sequence:
        sequence.write(first_bases(ECOLI, args.length))
        sequence.flush()
        for r in range(args.rounds):
            for label, module in builds if r % 2 == 0 else builds[::-1]:
                out = subprocess.run(
                    [sys.executable, "-c", CHILD, os.path.abspath(module), sequence.name, str(mindn),
                     str(maxdn), repr(args.threshold), str(args.calls)],
                    capture_output=True, text=True, check=True).stdout
                times[label] += [tuple(map(float, line.split())) for line in out.splitlines()]
    print(f"Engine({mindn}, {maxdn}, {args.threshold:g}).predict of {args.length:,} E. coli nucleotides, "
          f"medians of {args.rounds} x {args.calls} calls")
    print(f"{'build':<10} {'wall s':>8} {'cpu s':>8} {'free ms':>8}" +
          "".join(f" {'wall/' + builds[0][0]:>12} {'cpu/' + builds[0][0]:>12}" for _ in builds[1:2]))
    first = None
    for label, _ in builds:
        wall, cpu, free = (statistics.median(t[k] for t in times[label]) for k in range(3))
        first = first or (wall, cpu)
        ratios = f" {wall / first[0]:>12.3f} {cpu / first[1]:>12.3f}" if len(builds) > 1 else ""
        print(f"{label:<10} {wall:>8.3f} {cpu:>8.3f} {free * 1000:>8.1f}{ratios}")


if __name__ == "__main__":
    main()
