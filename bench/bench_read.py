"""Read time of tavelin-scan's input stage: gzip through igzip against the
standard library's gzip (what the scanner used before), same parser.

    python bench/bench_read.py [--big-gb 1] [--rounds 3]

Reads the E. coli genome of ../shared/data and a generated 1 Gb-class gzip
FASTA (ten 100 Mb records, written once under /tmp/tavelin-bench and kept
there, never in the repository). Rounds alternate the two readers; the
table gives the median seconds of each and their ratio.
"""

import argparse
import gzip
import os
import pathlib
import statistics
import time

from isal import igzip

from tavelin_scan import fasta, inputs

DATA = pathlib.Path(__file__).resolve().parents[1].parent / "shared" / "data"


def big_input(gb: float) -> pathlib.Path:
    path = pathlib.Path("/tmp/tavelin-bench") / f"random_{gb:g}gb.fa.gz"
    if path.exists():
        return path
    path.parent.mkdir(parents=True, exist_ok=True)
    to_dna = bytes.maketrans(bytes(range(256)), b"ACGT" * 64)
    record = 100_000_000
    with igzip.open(str(path) + ".part", "wb", compresslevel=1) as out:
        for number in range(max(1, round(gb * 1e9 / record))):
            out.write(f">chr{number + 1}\n".encode())
            sequence = os.urandom(record).translate(to_dna)
            for start in range(0, record, 6_000_000):
                block = sequence[start:start + 6_000_000]
                out.write(b"\n".join(block[i:i + 60] for i in range(0, len(block), 60)) + b"\n")
    os.replace(str(path) + ".part", path)
    return path


def read_all(path) -> int:
    return sum(len(r.sequence) for r in fasta.read_fasta(str(path)))


def timed(path, reader) -> float:
    inputs._gzip = reader
    started = time.perf_counter()
    read_all(path)
    return time.perf_counter() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--big-gb", type=float, default=1.0)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    files = [DATA / "ecoli_K12_MG1655_NC_000913.2.fa.gz", big_input(args.big_gb)]
    print(f"{'input':40} {'nt':>14} {'stdlib gzip s':>14} {'igzip s':>9} {'ratio':>6}")
    for path in files:
        before, after = [], []
        for _ in range(args.rounds):
            before.append(timed(path, gzip))
            after.append(timed(path, igzip))
        b, a = statistics.median(before), statistics.median(after)
        print(f"{path.name:40} {read_all(path):>14,} {b:>14.3f} {a:>9.3f} {b / a:>6.2f}")


if __name__ == "__main__":
    main()
