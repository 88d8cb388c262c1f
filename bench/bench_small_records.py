"""Many small records against one long one: tavelin-scan's per-record cost,
and what one Engine.predict call costs beyond its windows.

    python bench/bench_small_records.py                       # 300,000 records of 40 nt
    python bench/bench_small_records.py --records 100000 --threads 8 --rounds 3
    python bench/bench_small_records.py --baseline OTHER/src  # side by side with another checkout
    python bench/bench_small_records.py --mixed 4             # and 4 records of 1 Mnt among them

Writes, once, under /tmp/tavelin-bench (never in the repository), a FASTA of
--records random records of --length nt and one of a single record holding
the same nucleotides end to end, then runs `python -m tavelin_scan` on each
with --threads 1 and --threads N: the scanner of this checkout's src folder
and the tavelin module installed (-q, BED on stdout to /dev/null, default parameters).
With --baseline, the same runs also use the scanner in that source folder,
each round running every
variant back to back in a new order. The table gives median wall and CPU
seconds, the wall time per record, and the ratio of the small records' wall
time to the long record's in the same round.
"""

import argparse
import os
import pathlib
import random
import resource
import statistics
import subprocess
import sys
import time
import timeit

import tavelin


BIG = 1_000_000  # nt in each long record of --mixed


def inputs(records: int, length: int, mixed: int = 0) -> tuple[pathlib.Path, pathlib.Path]:
    folder = pathlib.Path("/tmp/tavelin-bench")
    tag = f"{records}x{length}" + (f"+{mixed}x{BIG}" if mixed else "")
    small = folder / f"small_{tag}.fa"
    long = folder / f"long_{tag}.fa"
    if small.exists() and long.exists():
        return small, long
    folder.mkdir(parents=True, exist_ok=True)
    to_dna = bytes.maketrans(bytes(range(256)), b"ACGT" * 64)
    sequence = random.Random(1).randbytes(records * length + mixed * BIG).translate(to_dna)
    # The long records (in lines of 60) at even intervals among the short ones.
    after = {(k + 1) * records // (mixed + 1) - 1: k for k in range(mixed)}
    with open(small, "wb") as out:
        for number in range(records):
            out.write(b">r%d\n%s\n" % (number, sequence[number * length:(number + 1) * length]))
            if number in after:
                start = records * length + after[number] * BIG
                out.write(b">big%d\n" % after[number])
                for at in range(start, start + BIG, 60):
                    out.write(sequence[at:min(at + 60, start + BIG)] + b"\n")
    with open(long, "wb") as out:
        out.write(b">all\n")
        for start in range(0, len(sequence), 60):
            out.write(sequence[start:start + 60] + b"\n")
    return small, long


def run(source: str, path: pathlib.Path, threads: int) -> tuple[float, float]:
    env = dict(os.environ)
    env["PYTHONPATH"] = source + os.pathsep + env.get("PYTHONPATH", "")
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.perf_counter()
    subprocess.run([sys.executable, "-m", "tavelin_scan", str(path), "-q", "--threads",
                    str(threads)], env=env, stdout=subprocess.DEVNULL, check=True)
    wall = time.perf_counter() - started
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def per_call() -> None:
    rng = random.Random(2)
    print("Engine.predict per call on random sequences, (6, 12), best of 5:")
    print(f"  {'nt':>5} {'positions':>9} {'threshold 0 us':>15} {'threshold 1000 us':>18}")
    for length in (23, 24, 40, 100, 1000):
        sequence = bytes(rng.choice(b"ACGT") for _ in range(length))
        number = max(20, 200_000 // length)
        cells = []
        for threshold in (0.0, 1000.0):
            engine = tavelin.Engine(6, 12, threshold)
            best = min(timeit.repeat(lambda: engine.predict(sequence), number=number, repeat=5))
            cells.append(best / number * 1e6)
        print(f"  {length:5} {max(0, length - 23):9} {cells[0]:15.2f} {cells[1]:18.2f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--records", type=int, default=300_000)
    parser.add_argument("--length", type=int, default=40)
    parser.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--mixed", type=int, default=0, metavar="K",
                        help=f"also K records of {BIG} nt among the short ones")
    parser.add_argument("--baseline", metavar="SRC", help="another checkout's src folder")
    args = parser.parse_args()
    small, long = inputs(args.records, args.length, args.mixed)
    here = str(pathlib.Path(__file__).resolve().parents[1] / "src")
    sources = [("this", here)] + ([("baseline", args.baseline)] if args.baseline else [])
    variants = [(name, source, threads) for name, source in sources
                for threads in sorted({1, args.threads})]
    times: dict[tuple, list[tuple[float, float, float]]] = {}
    order = random.Random(3)
    for _ in range(args.rounds):
        for variant in order.sample(variants, len(variants)):
            name, source, threads = variant
            a = run(source, small, threads)
            b = run(source, long, threads)
            times.setdefault(variant, []).append((*a, *b))
    mixed = f" and {args.mixed} of {BIG} nt" if args.mixed else ""
    print(f"{args.records} records of {args.length} nt{mixed} against one record of "
          f"{args.records * args.length + args.mixed * BIG} nt; medians of {args.rounds} rounds")
    print(f"{'scanner':10} {'threads':>7} {'small wall s':>12} {'cpu s':>8} {'us/record':>10} "
          f"{'long wall s':>12} {'cpu s':>8} {'small/long':>10}")
    for variant in variants:
        name, _, threads = variant
        rounds = times[variant]
        sw, sc, lw, lc = (statistics.median(r[k] for r in rounds) for k in range(4))
        ratio = statistics.median(r[0] / r[2] for r in rounds)
        print(f"{name:10} {threads:7} {sw:12.2f} {sc:8.2f} {sw / args.records * 1e6:10.1f} "
              f"{lw:12.2f} {lc:8.2f} {ratio:10.2f}")
    per_call()


if __name__ == "__main__":
    main()
