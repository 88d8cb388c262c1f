#!/usr/bin/env python3
"""Instructions per start position of Engine(mindn, maxdn, threshold).predict, by callgrind.

    python3 bench/instructions.py LABEL=MODULE_DIR [LABEL=MODULE_DIR ...] [--jobs N]

Each MODULE_DIR holds a built `tavelin` module for this interpreter (for example
build-py/src/py of `cmake -DTAVELIN_PYTHON=ON`); the builds are measured in one
run and printed side by side, with each build's ratio to the first. A figure is
the whole process's instruction count (valgrind --tool=callgrind) for 50,000
positions less that for 40, divided by the 49,960 positions between: the
predict call and the conversion of its rows to Python objects, without the
interpreter's start-up. Slices: E. coli from position 1,000,000; the GC-richest
genome of ../shared/data (the Klebsiella assembly, 57 % GC) from position
100,000 of its longest record. The interpreter runs with PYTHONHASHSEED=0:
randomised string hashes otherwise move a figure by ten or so between runs.
"""

import argparse
import concurrent.futures
import gzip
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "..", "shared", "data")
GENOMES = [
    ("E. coli", "ecoli_K12_MG1655_NC_000913.2.fa.gz", 1_000_000),
    ("GC-rich", "klebsiella_fragmented_assembly_119contigs.fa.gz", 100_000),
]
LENGTHS = [(6, 12), (10, 16)]
THRESHOLDS = [0.0, 1000.0, 1e6]
LONG, SHORT = 50_000, 40

CHILD = """
import sys
sys.path.insert(0, sys.argv[1])
import tavelin
with open(sys.argv[2], "rb") as f:
    sequence = f.read()
rows = tavelin.Engine(int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])).predict(sequence)
len(rows)
"""


def longest_record(path):
    records, name, parts = {}, None, []
    with gzip.open(path, "rt") as f:
        for line in f:
            if line.startswith(">"):
                if name is not None:
                    records[name] = "".join(parts)
                name, parts = line, []
            else:
                parts.append(line.strip())
    records[name] = "".join(parts)
    return max(records.values(), key=len).upper()


def slices(scratch):
    """Files of LONG and SHORT positions' windows for each genome and maxdn."""
    files = {}
    for label, name, offset in GENOMES:
        bases = longest_record(os.path.join(DATA, name))
        for _, maxdn in LENGTHS:
            for positions in (LONG, SHORT):
                path = os.path.join(scratch, f"{name}.{maxdn}.{positions}")
                with open(path, "w") as f:
                    f.write(bases[offset:offset + positions + 2 * maxdn - 1])
                files[label, maxdn, positions] = path
    return files


def instructions(module, sequence, mindn, maxdn, threshold):
    run = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable, "-c",
         CHILD, module, sequence, str(mindn), str(maxdn), repr(threshold)],
        capture_output=True, text=True, check=True, env={**os.environ, "PYTHONHASHSEED": "0"})
    return int(re.search(r"Collected : (\d+)", run.stderr).group(1))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("builds", nargs="+", metavar="LABEL=MODULE_DIR")
    parser.add_argument("--jobs", type=int, default=6)
    args = parser.parse_args()
    builds = [b.split("=", 1) for b in args.builds]
    with tempfile.TemporaryDirectory(prefix="tavelin-instructions.") as scratch:
        files = slices(scratch)
        cases = [(g, l, t) for g, _, _ in GENOMES for l in LENGTHS for t in THRESHOLDS]
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            counts = {
                (label, case, n): pool.submit(instructions, os.path.abspath(module),
                                              files[case[0], case[1][1], n], *case[1], case[2])
                for label, module in builds for case in cases for n in (LONG, SHORT)}
            counts = {key: future.result() for key, future in counts.items()}
    header = f"{'genome':<8} {'lengths':<8} {'threshold':>9}" + "".join(
        f" {label:>10}" for label, _ in builds) + "".join(
        f" {label + '/' + builds[0][0]:>14}" for label, _ in builds[1:])
    print(f"instructions per position ({LONG:,} positions less {SHORT}, conversion included)")
    print(header)
    for case in cases:
        per = [(counts[label, case, LONG] - counts[label, case, SHORT]) / (LONG - SHORT)
               for label, _ in builds]
        genome, (mindn, maxdn), threshold = case
        print(f"{genome:<8} {f'({mindn},{maxdn})':<8} {threshold:>9g}" +
              "".join(f" {p:>10,.0f}" for p in per) +
              "".join(f" {p / per[0]:>14.3f}" for p in per[1:]))


if __name__ == "__main__":
    main()
