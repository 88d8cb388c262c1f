"""Every entry point, run many times, must not grow the memory in use.

Python objects are counted with sys.getallocatedblocks() (every small object
the interpreter allocates); native buffers show in the resident set size.
Each check warms up first, so that free lists and caches reach their steady
state, and allows a margin far below one leaked block or buffer per call.
"""
import copy
import gc
import os
import pickle
import sys

import pytest

from conftest import random_sequence
from tavelin import Engine, Prediction

ENGINE = Engine(2, 4, 5.0)
SEQUENCE = random_sequence(120, 11)
PREDICTION = ENGINE.predict(SEQUENCE)


def expect(exception, call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except exception:
        return
    raise AssertionError(f"{call} did not raise {exception}")


def engine_paths():
    e = Engine(3, 10, 0.5, True)
    Engine(mindn=1, maxdn=2, threshold=1e-5, wrap=False)
    repr(e), str(e), e.mindn, e.maxdn, e.threshold, e.wrap
    e == ENGINE, e != ENGINE, e == 1, e != None  # noqa: E711
    expect(TypeError, lambda: e < ENGINE)
    expect(TypeError, hash, e)
    e.__reduce__()
    pickle.loads(pickle.dumps(e)), copy.copy(e), copy.deepcopy(e)
    expect(TypeError, Engine, 1)
    expect(TypeError, Engine)
    expect(TypeError, Engine, 1, 2, 0.5, True, 3)
    expect(TypeError, Engine, 1, 2, mindn=1)
    expect(TypeError, Engine, 1, 2, chunk=1)
    expect(ValueError, Engine, 0, 2)
    expect(OverflowError, Engine, -1, 2)
    expect(TypeError, Engine, 1.5, 2)
    expect(TypeError, Engine, 1, 2, "x")
    expect(TypeError, Engine, 1, 2, wrap=1)
    expect(ValueError, Engine, 5, 3)
    expect(ValueError, Engine, 1, 2, float("nan"))
    expect(OverflowError, Engine, 1, 2**63)


def prediction_paths():
    p = Prediction([1, 2], [3, 4], [0.5, 1], ["AC", "GT"], ["AS", "SA"])
    repr(p), len(p), bool(p), p.start, p.end, p.tvscore, p.sequence, p.conformation
    p == PREDICTION, p != PREDICTION, p == p, p == None  # noqa: E711
    expect(TypeError, lambda: p < p)
    expect(TypeError, hash, p)
    p.__reduce__()
    pickle.loads(pickle.dumps(PREDICTION)), copy.copy(p), copy.deepcopy(p)
    Prediction(*[list(c) for c in PREDICTION.__reduce__()[1]])
    expect(TypeError, Prediction, [], [], [])
    expect(TypeError, Prediction, "0", [], [], [], [])
    expect(TypeError, Prediction, 5, [], [], [], [])
    expect(OverflowError, Prediction, [-1], [], [], [], [])
    expect(TypeError, Prediction, [0], [2], ["x"], [], [])
    expect(TypeError, Prediction, [0], [2], [1.0], [b"AC"], [])
    expect(UnicodeEncodeError, Prediction, [0], [2], [1.0], ["\ud800"], ["AS"])
    expect(ValueError, Prediction, [0], [2], [], ["AC"], ["AS"])


def predict_paths():
    ENGINE.predict(SEQUENCE)
    ENGINE.predict(sequence=SEQUENCE.lower())
    ENGINE.predict(b"")
    Engine(2, 4, wrap=True).predict(SEQUENCE[:50])
    expect(ValueError, ENGINE.predict, SEQUENCE + b"U")
    expect(TypeError, ENGINE.predict, "ACGT")
    expect(TypeError, ENGINE.predict, b"", b"")
    expect(OverflowError, Engine(1, 2**62, wrap=True).predict, b"A")


def stream_paths():
    list(ENGINE.stream(SEQUENCE, 64))
    it = ENGINE.stream(SEQUENCE[:100], chunk=16)
    next(it), it.consume()
    expect(StopIteration, it.consume)
    expect(StopIteration, next, it)
    iter(it)
    expect(StopIteration, ENGINE.stream(b"").consume)
    expect(ValueError, ENGINE.stream, SEQUENCE, 0)
    expect(ValueError, ENGINE.stream, b"ACGU")
    expect(TypeError, ENGINE.stream, b"ACGT", None)
    expect(OverflowError, ENGINE.stream, b"ACGT", -1)
    expect(TypeError, ENGINE.stream, "ACGT", 0)
    expect(TypeError, ENGINE.stream, b"ACGT", 1, 2)
    expect(OverflowError, Engine(1, 2**62, wrap=True).stream, b"A")


def line_paths():
    # The scanner's native BED and TSV lines: made, left to the Python, refused.
    from tavelin_scan import _native
    from tavelin_scan.scan import Row

    native = _native.native
    if native is None:
        return
    p = PREDICTION
    native.bed_column_lines("c", p.start, p.end, p.tvscore, 7)
    native.bed_row_lines("c\u03b1", list(zip(p.start, p.end, p.tvscore)))
    native.bed_row_lines("c", [(1, 2, 5)])
    native.bed_column_lines("c", p.start, p.end, p.tvscore, 2**70)
    expect(ValueError, native.bed_column_lines, "c", p.start, (), p.tvscore, 0)
    expect(TypeError, native.bed_row_lines, "c", ())
    native.tsv_column_lines("c", p.start, p.end, p.tvscore, p.sequence, p.conformation, 7)
    native.tsv_row_lines("c", [Row(1, 2, 0.1, "A", "Z")], Row)
    native.tsv_row_lines("c", [Row(1, 2, 0.1, "\u00e9", "Z")], Row)
    expect(TypeError, native.tsv_row_lines, "c", [], None)


def allocated_blocks():
    gc.collect()
    return sys.getallocatedblocks()


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def under_address_sanitizer():
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        return True
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


def assert_no_growth(body, calls=1000, warmup=200, windows=5):
    for _ in range(warmup):
        body()
    growths = []
    for _ in range(windows):
        before = allocated_blocks()
        for _ in range(calls):
            body()
        growths.append(allocated_blocks() - before)
    # A leak of one object per call shows as `calls` blocks or more in every
    # window; the interpreter's caches grow now and then, not in every window
    # (on 3.14 and 3.15 the exception paths still grow them for a few thousand calls).
    assert min(growths) < calls // 10, f"blocks more after each {calls} calls: {growths}"


@pytest.mark.parametrize("body", [engine_paths, prediction_paths, predict_paths, stream_paths,
                                  line_paths])
def test_python_objects_do_not_leak(body):
    assert_no_growth(body)


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc/self/statm")
def test_native_buffers_do_not_leak():
    if under_address_sanitizer():
        pytest.skip("the sanitizer's quarantine grows the resident set; it checks leaks itself")
    long_sequence = random_sequence(400_000, 12)
    reads_only = Engine(1, 10**6)  # longer windows than the sequence: read, then no positions
    scans = Engine(1, 2, 1e9)

    def body():
        reads_only.predict(long_sequence)
        it = scans.stream(long_sequence, 16)
        next(it)
        del it
        scans.predict(long_sequence[:2000])
        expect(ValueError, scans.stream, long_sequence + b"U")

    for _ in range(20):
        body()
    before = resident_bytes()
    for _ in range(100):
        body()
    growth = resident_bytes() - before
    # Leaking one sequence copy per call would add 40 MB or more.
    assert growth < 8 * 2**20, f"resident set grew by {growth} bytes"


def test_fault_paths_do_not_leak(faults, monkeypatch):
    t, control = faults.tavelin, faults.control
    monkeypatch.setattr(sys, "unraisablehook", lambda report: None)
    engine = t.Engine(1, 3)

    def body():
        for how in ("internal", "detached", "opaque", "memory"):
            expect(BaseException, control.fail, how)
        for tag in range(8):
            expect(Exception, control.raise_error, tag)
        expect(FileNotFoundError, control.raise_os_error, 2)
        expect(PermissionError, control.raise_category_error, 2, "denied")
        control.arm("scan", 3)
        expect(BaseException, engine.predict, b"ACGTACGTACGT")
        it = engine.stream(b"ACGTACGTACGTACGT", 4)
        control.arm("scan", 2)
        expect(BaseException, next, it)
        expect(RuntimeError, next, it)
        expect(RuntimeError, it.consume)
        control.arm("repr", 1)
        expect(BaseException, repr, engine)
        control.arm("dealloc", 1)
        del it
        control.disarm()

    assert_no_growth(body)
