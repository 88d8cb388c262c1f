"""tavelin-scan's time per output format and with --plot, on the largest genomes
of ../shared/data, at the default threshold and at threshold 0.

    python bench/bench_scan_formats.py            # all cores
    python bench/bench_scan_formats.py --threads 6 --rounds 3
    python bench/bench_scan_formats.py --variants "bed,bed --plot,bed --plot pdf" --cpu
    python bench/bench_scan_formats.py --variants "bed,bed --plot" --baseline OTHER/src

Each round runs every variant of one genome and threshold back to back, in a
new order each round (the machine is shared and its speed drifts); the table
gives each variant's median time and its median ratio to the plain BED run of
the same round (with --cpu, also the CPU time of the run and all it started,
and its ratio). The genome is decompressed once beforehand, so reading gzip
is not part of the figures. At threshold 0 every start position is a row and
a whole genome takes minutes per variant, so those runs use the genome's first
--zero-slice nucleotides (default 1,000,000; 0 for the whole genome).

With --baseline SRC every variant runs twice a round, with the scanner of this
checkout's src folder and with the one in SRC (both with the tavelin module
installed), and each one's ratio is to plain BED of the same scanner; the
table then also gives the fastest time of each variant.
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
    parser.add_argument("--baseline", metavar="SRC", help="another checkout's src folder")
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
    here = str(pathlib.Path(__file__).resolve().parents[1] / "src")
    # (name, src folder or None for the installed scanner, variant, the BED run it is set against)
    runs = [(v, None, v, "bed") for v in VARIANTS]
    if args.baseline:
        runs = ([(v, here, v, "bed") for v in VARIANTS]
                + [(f"base {v}", args.baseline, v, "base bed") for v in VARIANTS])
    print(f"threads {args.threads}, rounds {args.rounds}; seconds (median"
          f"{', fastest' if args.baseline else ''}) and ratio to bed (median)")
    width = (31 if args.cpu else 15) + (7 if args.baseline else 0)
    print(f"{'genome':<18} {'threshold':>9} " + " ".join(f"{r[0]:>{width}}" for r in runs))
    with tempfile.TemporaryDirectory() as d:
        # Run from source folders where writing bytecode is turned off
        # (PYTHONDONTWRITEBYTECODE), every module would be compiled anew in each
        # run (plot.py alone takes 35 ms): an installed scanner has its
        # bytecode, so these get theirs, in a folder of their own, from one
        # run of each variant on a small input before the rounds.
        bytecode = dict(os.environ, PYTHONPYCACHEPREFIX=os.path.join(d, "bytecode"))
        bytecode.pop("PYTHONDONTWRITEBYTECODE", None)
        warm = pathlib.Path(d) / "warm.fa"
        warm.write_bytes(first_nucleotides(gzip.decompress((DATA / GENOMES[0]).read_bytes()),
                                           20_000))
        for _, source, v, _ in runs:
            if source:
                subprocess.run([*scan, str(warm), *(a.format(d=d) for a in VARIANTS[v])],
                               check=True, env=dict(bytecode, PYTHONPATH=source))
        for genome in GENOMES:
            whole = gzip.decompress((DATA / genome).read_bytes())
            for threshold in args.thresholds.split(","):
                fasta = pathlib.Path(d) / "in.fa"
                limit = args.zero_slice if float(threshold) == 0 else 0
                fasta.write_bytes(first_nucleotides(whole, limit) if limit else whole)
                names = [r[0] for r in runs]
                times = {v: [] for v in names}
                ratios = {v: [] for v in names}
                cpus = {v: [] for v in names}
                cpu_ratios = {v: [] for v in names}
                for round_ in range(args.rounds):
                    order = list(runs)
                    random.Random(round_).shuffle(order)
                    took, used = {}, {}
                    for name, source, v, _ in order:
                        argv = [a.format(d=d) for a in VARIANTS[v]]
                        env = dict(bytecode, PYTHONPATH=source) if source else None
                        before = resource.getrusage(resource.RUSAGE_CHILDREN)
                        started = time.perf_counter()
                        subprocess.run([*scan, "--threshold", threshold, str(fasta), *argv],
                                       check=True, env=env)
                        took[name] = time.perf_counter() - started
                        after = resource.getrusage(resource.RUSAGE_CHILDREN)
                        used[name] = (after.ru_utime + after.ru_stime
                                      - before.ru_utime - before.ru_stime)
                    for name, _, _, against in runs:
                        times[name].append(took[name])
                        ratios[name].append(took[name] / took[against])
                        cpus[name].append(used[name])
                        cpu_ratios[name].append(used[name] / used[against])
                cells = [f"{statistics.median(times[v]):6.2f}"
                         + (f" {min(times[v]):5.2f}" if args.baseline else "")
                         + f" ({statistics.median(ratios[v]):4.2f})"
                         + (f" cpu {statistics.median(cpus[v]):6.2f} "
                            f"({statistics.median(cpu_ratios[v]):4.2f})" if args.cpu else "")
                         for v in names]
                label = genome.split("_")[0] + (f" {limit // 1000} kb" if limit else "")
                print(f"{label:<18} {threshold:>9} " + " ".join(f"{c:>{width}}" for c in cells),
                      flush=True)


if __name__ == "__main__":
    main()
