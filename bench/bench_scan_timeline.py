"""One default run of `tavelin-scan` as a timeline of its threads: when each
scanning thread is inside `Engine.predict`, and when the reading and writing
thread reads (checks and joins a block), waits for the decompressed input,
writes rows, or waits for a task.

    python bench/bench_scan_timeline.py this=src:build-py/src/py
    python bench/bench_scan_timeline.py --perf this=src:build-py/src/py    # as root
    python bench/bench_scan_timeline.py --threads 4 --input other.fa.gz this=...
    python bench/bench_scan_timeline.py --threshold 0 --input first-1Mb.fa this=...

LABEL=PYTHONPATH as for bench_scan_wall.py (bytecode cached the same way). The
moments come from wrapping the engine and the scanner's functions in the child
process. With --perf, `perf record -a -e sched:sched_switch` runs beside it
and every thread's time is split into on a core, asleep (waiting for the
interpreter lock, a task or the input) and runnable but without a core; inside
`predict` the lock is held only at the call's two ends, so time asleep there is
time spent waiting for it. Printed: the phases (ms from the child's first line),
the totals, and one line a thread with a character per millisecond:

    S  in predict, on a core (thread CPU time at least 80 % of the call's)
    s  in predict, off a core most of the time
    R  reading: a block's letters checked and joined to the record
    D  waiting for the next decompressed block
    G  the gunzip thread in isal's reader, decompressing a block
    W  writing rows (formatting them, where the writing thread does that)
    w  waiting for a task's rows
"""

from __future__ import annotations

import argparse
import collections
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile

DATA = pathlib.Path(__file__).resolve().parents[2] / "shared" / "data"
ECOLI = DATA / "ecoli_K12_MG1655_NC_000913.2.fa.gz"

CHILD = r"""
import json, os, sys, threading, time
T0 = time.monotonic()
now = lambda: (time.monotonic() - T0) * 1000
marks = {}
import tavelin_scan.cli as cli, tavelin_scan.fasta as fasta, tavelin_scan.inputs as inputs
import tavelin_scan.scan as scan, tavelin_scan.writer as writer
marks["imports"] = now()
events, tids = [], {}
def record(kind, start, end, extra=None):
    name = threading.current_thread().name
    tids[name] = threading.get_native_id()
    events.append((name, kind, start, end, extra))
class Timed:
    def __init__(self, engine):
        self.engine = engine
        for key in ("mindn", "maxdn", "threshold", "wrap"):
            setattr(self, key, getattr(engine, key))
    def predict(self, data):
        start, cpu = now(), time.thread_time()
        p = self.engine.predict(data)
        if len(data) > 1000:  # not the warm-up
            record("P", start, now(), (time.thread_time() - cpu) * 1000)
        return p
make_engine = cli.make_engine
cli.make_engine = lambda args: Timed(make_engine(args))
def wrap(owner, name, kind, least=0.0):
    call = getattr(owner, name)
    def timed(*args):
        start, cpu = now(), time.thread_time()
        try:
            return call(*args)
        finally:
            if now() - start > least:
                record(kind, start, now(), (time.thread_time() - cpu) * 1000)
    setattr(owner, name, timed)
wrap(fasta._Sequence, "add", "R")
for name in ("add", "add_formatted"):
    if hasattr(writer.TextWriter, name):
        wrap(writer.TextWriter, name, "W")
wrap(scan, "_wait", "w")
import tavelin_scan.pool as pool
wrap(pool.Task, "result", "w", 0.05)
blocks = inputs.Input.blocks
def timed_blocks(self, size=1 << 20):
    source = blocks(self, size)
    while True:
        start = now()
        try:
            block = next(source)
        except StopIteration:
            record("D", start, now())
            return
        record("D", start, now())
        yield block
inputs.Input.blocks = timed_blocks
class TimedReader:  # isal's reader, on the gunzip thread
    def __init__(self, reader):
        self.reader = reader
    def read(self, size):
        start, cpu = now(), time.thread_time()
        try:
            return self.reader.read(size)
        finally:
            record("G", start, now(), (time.thread_time() - cpu) * 1000)
    def close(self):
        self.reader.close()
Decompressing = getattr(inputs, "_Decompressing", None)
if Decompressing is not None:
    decompressing = Decompressing.__init__
    Decompressing.__init__ = lambda self, reader, *rest: decompressing(self, TimedReader(reader),
                                                                        *rest)
wrap(fasta, "_finish", "F")  # a record read
sys.argv = ["tavelin-scan"] + sys.argv[1:]
status = cli.main()
marks["main end"] = now()
sys.stdout.flush()
with open(os.environ["TIMELINE_OUT"], "w") as f:
    json.dump({"T0": T0, "marks": marks, "events": events, "tids": tids}, f)
os._exit(status)
"""

SWITCH = re.compile(r"\s(\d+\.\d+): sched:sched_switch: .*prev_pid=(\d+) prev_prio=\d+ "
                    r"prev_state=(\S+) ==> .*next_pid=(\d+)")
PRIORITY = {"w": 1, "D": 2, "s": 3, "S": 4, "R": 4, "W": 5, "G": 4}


def states(perf_data: pathlib.Path, t0: float) -> dict[int, list[tuple[float, str]]]:
    """Per thread id, the moments (ms) it went on a core ('run') or off
    ('S' asleep, 'R' runnable)."""
    text = subprocess.run(["perf", "script", "-i", str(perf_data)], capture_output=True,
                          text=True, check=True).stdout
    found = collections.defaultdict(list)
    for line in text.splitlines():
        m = SWITCH.search(line)
        if m:
            t = (float(m.group(1)) - t0) * 1000
            found[int(m.group(2))].append((t, "R" if m.group(3).startswith("R") else "S"))
            found[int(m.group(4))].append((t, "run"))
    return found


def split(changes: list[tuple[float, str]], start: float, end: float) -> collections.Counter:
    out = collections.Counter()
    state, last = "run", start
    for t, s in changes:
        if t <= start:
            state = s
        elif t < end:
            out[state] += t - last
            state, last = s, t
    out[state] += end - last
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", metavar="LABEL=PYTHONPATH")
    parser.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--input", type=pathlib.Path, default=ECOLI)
    parser.add_argument("--threshold", help="the scan's threshold (default: the command's)")
    parser.add_argument("--perf", action="store_true",
                        help="also record the scheduler's switches (needs perf, as root)")
    parser.add_argument("--width", type=int, default=100, help="milliseconds a line")
    args = parser.parse_args()
    _, _, path = args.build.partition("=")
    env = dict(os.environ)
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    env["PYTHONPYCACHEPREFIX"] = str(pathlib.Path(tempfile.gettempdir()) / "tavelin-bench"
                                     / "pycache")
    env["PYTHONPATH"] = ":".join(os.path.abspath(p) for p in path.split(":"))
    with tempfile.TemporaryDirectory() as scratch:
        out = pathlib.Path(scratch) / "timeline.json"
        perf = pathlib.Path(scratch) / "perf.data"
        env["TIMELINE_OUT"] = str(out)
        command = [sys.executable, "-c", CHILD, "--threads", str(args.threads), str(args.input)]
        if args.threshold is not None:
            command[3:3] = ["--threshold", args.threshold]
        if args.perf:
            command = ["perf", "record", "-q", "-a", "-k", "CLOCK_MONOTONIC", "-e",
                       "sched:sched_switch", "-o", str(perf), "--"] + command
        subprocess.run(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=True)
        data = json.loads(out.read_text())
        switches = states(perf, data["T0"]) if args.perf else None
    events, marks, tids = data["events"], data["marks"], data["tids"]
    marks["read"] = max(e[2] for e in events if e[1] == "F")  # the last record's
    events = [e for e in events if e[1] != "F"]
    scans = [e for e in events if e[1] == "P"]
    first, last = min(e[2] for e in scans), max(e[3] for e in scans)
    print(f"{args.input.name}, {args.threads} threads; ms from the child's first line")
    print(f"imports {marks['imports']:.1f}  first slice {first:.1f}  read {marks['read']:.1f}  "
          f"last slice {last:.1f}  main end {marks['main end']:.1f}")
    wall = sum(e[3] - e[2] for e in scans)
    print(f"{len(scans)} predict calls: {wall:.1f} ms inside, {sum(e[4] for e in scans):.1f} ms "
          f"of their threads' CPU time; {wall / (last - first):.1f} threads inside on average")
    for kind, what in (("R", "main thread reading"), ("D", "main thread waiting for input"),
                       ("W", "main thread writing"), ("w", "main thread waiting for tasks"),
                       ("G", "gunzip thread decompressing")):
        spans = [e for e in events if e[1] == kind]
        cpu = (f", {sum(e[4] for e in spans):.1f} ms of CPU time" if kind in "RWG" and spans
               else "")
        print(f"  {what}: {sum(e[3] - e[2] for e in spans):.1f} ms in {len(spans)}{cpu}")
    if switches is not None:
        inside = collections.Counter()
        for name, _, start, end, _ in scans:
            inside.update(split(switches.get(tids[name], []), start, end))
        print("inside predict: on a core {run:.1f} ms, asleep {S:.1f}, runnable {R:.1f}".format(
            **{k: inside.get(k, 0.0) for k in ("run", "S", "R")}))
        for kind, what in (("R", "reading"), ("G", "decompressing")):
            spans, within = [e for e in events if e[1] == kind], collections.Counter()
            for name, _, start, end, _ in spans:
                within.update(split(switches.get(tids[name], []), start, end))
            if spans:
                print(f"{what} (its own thread): on a core {within['run']:.1f} ms, asleep "
                      f"{within['S']:.1f}, runnable {within['R']:.1f}")
        main_tid = tids.get("MainThread")
        if main_tid is not None:
            m = split(switches.get(main_tid, []), first, last)
            print(f"main thread from the first slice to the last: on a core {m['run']:.1f} ms, "
                  f"asleep {m['S']:.1f}, runnable {m['R']:.1f}")
    names = sorted({e[0] for e in events}, key=lambda n: (n != "MainThread", n))
    begin, end = int(marks["imports"]), int(max(e[3] for e in events)) + 1
    lines = {}
    for name in names:
        row, best = [" "] * (end - begin), [0] * (end - begin)
        for who, kind, start, stop, extra in events:
            if who != name:
                continue
            if kind == "P":
                kind = "S" if extra >= 0.8 * (stop - start) else "s"
            for i in range(max(int(start), begin), min(int(stop) + 1, end)):
                if PRIORITY[kind] > best[i - begin]:
                    best[i - begin], row[i - begin] = PRIORITY[kind], kind
        lines[name] = "".join(row)
    for offset in range(0, end - begin, args.width):
        print(f"--- {begin + offset} ms")
        for name in names:
            print(f"{name[-14:]:>14} |{lines[name][offset:offset + args.width]}")


if __name__ == "__main__":
    main()
