"""tavelin-scan on a Dask LocalCluster against local threads, and the task size.

    python bench/bench_cluster.py [--threads 8] [--rounds 3]

Each run is the whole command in a fresh process (python start, reading,
scanning, writing to /dev/null), so the cluster's figures include starting
its worker processes; that start-up alone is measured too (a run on an empty
record). Rounds alternate the configurations; medians in seconds. The same
number of threads is used throughout: local threads, or 2 and 4 worker
processes sharing them. The second table scans the Klebsiella assembly on 4
workers for several task sizes (--chunk, nucleotides per task).
"""

import argparse
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

DATA = pathlib.Path(__file__).resolve().parents[1].parent / "shared" / "data"
FILES = ["klebsiella_fragmented_assembly_119contigs.fa.gz", "human_mRNAs_20records_bgzf.fa.gz",
         "ecoli_K12_MG1655_NC_000913.2.fa.gz"]


def command(path, threads, scheduler=None, chunk=None):
    argv = [sys.executable, "-m", "tavelin_scan", str(path), "-q", "--threads", str(threads),
            "-o", "/dev/null"]
    if scheduler:
        argv += ["--scheduler", scheduler]
    if chunk:
        argv += ["--chunk", str(chunk)]
    return argv


def timed(argv) -> float:
    started = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    configs = [("local threads", None), ("local:2", "local:2"), ("local:4", "local:4")]
    with tempfile.NamedTemporaryFile("w", suffix=".fa") as empty:
        empty.write(">e\nACGT\n")
        empty.flush()
        files = [("start-up only (4 nt)", pathlib.Path(empty.name))]
        files += [(name, DATA / name) for name in FILES]
        print(f"{args.threads} threads; median of {args.rounds} rounds, seconds")
        print(f"{'input':48}" + "".join(f"{label:>15}" for label, _ in configs))
        for label, path in files:
            times = {c: [] for c, _ in configs}
            for _ in range(args.rounds):
                for c, scheduler in configs:
                    times[c].append(timed(command(path, args.threads, scheduler)))
            print(f"{label:48}" + "".join(f"{statistics.median(times[c]):>15.2f}"
                                          for c, _ in configs))
    path = DATA / FILES[0]
    sizes = [1 << 14, 1 << 16, 1 << 18, 1 << 20, 1 << 22]
    print(f"\ntask size on {FILES[0]}, local:4, median of {args.rounds} rounds, seconds")
    times = {size: [] for size in sizes}
    for _ in range(args.rounds):
        for size in sizes:
            times[size].append(timed(command(path, args.threads, "local:4", size)))
    for size in sizes:
        print(f"--chunk {size:>9}: {statistics.median(times[size]):6.2f}")


if __name__ == "__main__":
    main()
