"""tavelin-scan's time per output format and with --plot, on the largest genomes
of ../shared/data, at the default threshold and at threshold 0.

    python bench/bench_scan_formats.py            # all cores
    python bench/bench_scan_formats.py --threads 6 --rounds 3
    python bench/bench_scan_formats.py --variants "bed,bed --plot,bed --plot pdf" --cpu

Each round runs every variant of one genome and threshold back to back, in a
new order each round (the machine is shared and its speed drifts); the table
gives each variant's median time and its median ratio to the plain BED run of
the same round (with --cpu, also the CPU time of the run and all it started,
and its ratio). The genome is decompressed once beforehand, so reading gzip
is not part of the figures. At threshold 0 every start position is a row and
a whole genome takes minutes per variant, so those runs use the genome's first
--zero-slice nucleotides (default 1,000,000; 0 for the whole genome).
"""

from __future__ import annotations

import argparse
import gzip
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
GENOMES = ("ecoli_K12_MG1655_NC_000913.2.fa.gz", "klebsiella_fragmented_assembly_119contigs.fa.gz",
           "vcholerae_N16961_AE003852.1_AE003853.1.fa.gz")
VARIANTS = {
    "bed": ["--format", "bed", "-o", "{d}/o.bed"],
    "bed --plot": ["--format", "bed", "-o", "{d}/p.bed", "--plot", "{d}/p.png"],
    "bed --plot pdf": ["--format", "bed", "-o", "{d}/q.bed", "--plot", "{d}/q.pdf"],
    "tsv": ["--format", "tsv", "-o", "{d}/o.tsv"],
    "bed.gz --index": ["--format", "bed", "-o", "{d}/o.bed.gz", "--index"],
    "bedgraph": ["--format", "bedgraph", "-o", "{d}/o.bg"],
    "bigwig": ["--format", "bigwig", "-o", "{d}/o.bw"],
    "bigbed": ["--format", "bigbed", "-o", "{d}/o.bb"],
    "bed --summary": ["--format", "bed", "-o", "{d}/s.bed", "--summary", "{d}/s.tsv"],
}


def first_nucleotides(fasta: bytes, limit: int) -> bytes:
    """The records of a FASTA text cut off after `limit` nucleotides in all."""
    out, left = [], limit
    for line in fasta.splitlines(keepends=True):
        if line.startswith(b">"):
            if left <= 0:
                break
            out.append(line)
        elif left > 0:
            kept = line.rstrip(b"\r\n")[:left]
            left -= len(kept)
            out.append(kept + b"\n")
    return b"".join(out)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--thresholds", default="1000,0")
    parser.add_argument("--zero-slice", type=int, default=1_000_000)
    parser.add_argument("--variants", default=",".join(v for v in VARIANTS if v != "bed --plot pdf"),
                        help="comma-separated names of the variants to run (bed always)")
    parser.add_argument("--cpu", action="store_true", help="also CPU seconds and their ratio")
    args = parser.parse_args()
    chosen = ["bed"] + [v for v in args.variants.split(",") if v != "bed"]
    for v in list(VARIANTS):
        if v not in chosen:
            VARIANTS.pop(v)
    try:
        import pybigtools  # noqa: F401
    except ImportError:
        VARIANTS.pop("bigbed")
    scan = [sys.executable, "-m", "tavelin_scan", "-q", "--ambiguous", "n",
            "--threads", str(args.threads)]
    print(f"threads {args.threads}, rounds {args.rounds}; seconds (median) and ratio to bed")
    width = 31 if args.cpu else 15
    print(f"{'genome':<18} {'threshold':>9} " + " ".join(f"{v:>{width}}" for v in VARIANTS))
    with tempfile.TemporaryDirectory() as d:
        for genome in GENOMES:
            whole = gzip.decompress((DATA / genome).read_bytes())
            for threshold in args.thresholds.split(","):
                fasta = pathlib.Path(d) / "in.fa"
                limit = args.zero_slice if float(threshold) == 0 else 0
                fasta.write_bytes(first_nucleotides(whole, limit) if limit else whole)
                times = {v: [] for v in VARIANTS}
                ratios = {v: [] for v in VARIANTS}
                cpus = {v: [] for v in VARIANTS}
                cpu_ratios = {v: [] for v in VARIANTS}
                for round_ in range(args.rounds):
                    order = list(VARIANTS)
                    random.Random(round_).shuffle(order)
                    took, used = {}, {}
                    for v in order:
                        argv = [a.format(d=d) for a in VARIANTS[v]]
                        before = resource.getrusage(resource.RUSAGE_CHILDREN)
                        started = time.perf_counter()
                        subprocess.run([*scan, "--threshold", threshold, str(fasta), *argv],
                                       check=True)
                        took[v] = time.perf_counter() - started
                        after = resource.getrusage(resource.RUSAGE_CHILDREN)
                        used[v] = (after.ru_utime + after.ru_stime
                                   - before.ru_utime - before.ru_stime)
                    for v in VARIANTS:
                        times[v].append(took[v])
                        ratios[v].append(took[v] / took["bed"])
                        cpus[v].append(used[v])
                        cpu_ratios[v].append(used[v] / used["bed"])
                cells = [f"{statistics.median(times[v]):6.2f} ({statistics.median(ratios[v]):4.2f})"
                         + (f" cpu {statistics.median(cpus[v]):6.2f} "
                            f"({statistics.median(cpu_ratios[v]):4.2f})" if args.cpu else "")
                         for v in VARIANTS]
                label = genome.split("_")[0] + (f" {limit // 1000} kb" if limit else "")
                print(f"{label:<18} {threshold:>9} " + " ".join(f"{c:>{width}}" for c in cells),
                      flush=True)


if __name__ == "__main__":
    main()
