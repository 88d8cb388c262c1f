"""tavelin-scan on a Dask LocalCluster against local threads, and the task size.

    python bench/bench_cluster.py [--threads 8] [--rounds 3]

Each run is the whole command in a fresh process (python start, reading,
scanning, writing to /dev/null). `local:N` starts its N worker processes
within the run; "running N" sends the scan to a LocalCluster of N worker
processes started once by this script, so it shows the cluster's scan
without that start-up, which the 40-nt run measures alone. The same number
of threads is used throughout: local threads, or 2 and 4 worker processes
sharing them. Rounds alternate the configurations; medians in seconds. The
last tables scan the Klebsiella assembly on the running clusters for several
task sizes (--chunk, nucleotides per task).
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


def medians(runs, rounds):
    """Runs each (label, argv) `rounds` times in turn; medians by label."""
    times = {label: [] for label, _ in runs}
    for _ in range(rounds):
        for label, argv in runs:
            times[label].append(timed(argv))
    return {label: statistics.median(values) for label, values in times.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    from dask.distributed import LocalCluster

    threads, rounds = args.threads, args.rounds
    with tempfile.NamedTemporaryFile("w", suffix=".fa") as tiny, \
            LocalCluster(n_workers=2, threads_per_worker=threads // 2, dashboard_address=":0") as two, \
            LocalCluster(n_workers=4, threads_per_worker=threads // 4, dashboard_address=":0") as four:
        tiny.write(">tiny\n" + "ACGT" * 10 + "\n")
        tiny.flush()
        files = [("start-up only (40 nt)", pathlib.Path(tiny.name))]
        files += [(name, DATA / name) for name in FILES]
        columns = ["local threads", "local:2", "local:4", "running 2", "running 4"]
        print(f"{threads} threads in all; median of {rounds} rounds, seconds of the whole command")
        print(f"{'input':48}" + "".join(f"{c:>14}" for c in columns))
        for label, path in files:
            got = medians([
                ("local threads", command(path, threads)),
                ("local:2", command(path, threads, "local:2")),
                ("local:4", command(path, threads, "local:4")),
                ("running 2", command(path, threads, two.scheduler_address)),
                ("running 4", command(path, threads, four.scheduler_address)),
            ], rounds)
            print(f"{label:48}" + "".join(f"{got[c]:>14.2f}" for c in columns))
        path = DATA / FILES[0]
        sizes = [1 << 14, 1 << 16, 1 << 17, 1 << 18, 1 << 19, 1 << 20, 1 << 22]
        for name, cluster in (("2", two), ("4", four)):
            got = medians([(size, command(path, threads, cluster.scheduler_address, size))
                           for size in sizes], rounds)
            print(f"\ntask size (--chunk) on {FILES[0]}, running cluster of {name} workers, "
                  f"median of {rounds} rounds, seconds")
            for size in sizes:
                print(f"--chunk {size:>9}: {got[size]:6.2f}")


if __name__ == "__main__":
    main()
