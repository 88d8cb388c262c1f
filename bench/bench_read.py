"""Read time of tavelin-scan's input stage: the standard library's gzip (what
the scanner used before), igzip, and igzip decompressing in a thread of its
own while the parser works; the same parser behind all three.

    python bench/bench_read.py [--big-gb 1] [--rounds 3]

Reads the E. coli genome of ../shared/data and a generated 1 Gb-class gzip
FASTA (ten 100 Mb records, written once under /tmp/tavelin-bench and kept
there, never in the repository). Rounds alternate the readers; the table
gives the median seconds of each and the ratios to the first.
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


READERS = [
    ("stdlib gzip", lambda base: gzip.GzipFile(fileobj=base, mode="rb")),
    ("igzip", lambda base: igzip.GzipFile(fileobj=base, mode="rb")),
    ("igzip thread", inputs._gunzip),  # the scanner's own
]


def timed(path, reader) -> float:
    inputs._gunzip = reader
    started = time.perf_counter()
    read_all(path)
    return time.perf_counter() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--big-gb", type=float, default=1.0)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    files = [DATA / "ecoli_K12_MG1655_NC_000913.2.fa.gz", big_input(args.big_gb)]
    print(f"{'input':36} {'nt':>14}" + "".join(f"{name + ' s':>15}" for name, _ in READERS)
          + "".join(f"{'ratio ' + str(i + 2):>9}" for i in range(len(READERS) - 1)))
    for path in files:
        times = {name: [] for name, _ in READERS}
        for _ in range(args.rounds):
            for name, reader in READERS:
                times[name].append(timed(path, reader))
        m = [statistics.median(times[name]) for name, _ in READERS]
        print(f"{path.name:36} {read_all(path):>14,}" + "".join(f"{t:>15.3f}" for t in m)
              + "".join(f"{m[0] / t:>9.2f}" for t in m[1:]))


if __name__ == "__main__":
    main()
