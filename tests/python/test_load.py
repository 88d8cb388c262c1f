"""Sixteen threads for a bounded time: Engine.predict and streams on one
shared engine and on several, each result equal to the single-thread one.

TAVELIN_LOAD_SECONDS sets the duration of each test (default 2)."""

import os
import threading
import time

import pytest

import tavelin

THREADS = 16
SECONDS = float(os.environ.get("TAVELIN_LOAD_SECONDS", "2"))

# (mindn, maxdn, threshold, wrap, offset, length) into phiX174; the first
# engine is the one every thread shares.
SETUPS = [
    (1, 6, 0.0, False, 0, 600),
    (2, 8, 10.0, True, 1000, 400),
    (3, 10, 1.0, False, 2500, 500),
    (1, 3, 0.0, True, -300, 300),
]


@pytest.fixture(scope="module")
def cases(phix):
    built = []
    for mindn, maxdn, threshold, wrap, offset, length in SETUPS:
        engine = tavelin.Engine(mindn, maxdn, threshold, wrap)
        sequence = phix[offset:offset + length] if offset >= 0 else phix[offset:]
        expected = engine.predict(sequence)
        assert len(expected) > 0
        built.append((engine, sequence, expected))
    return built


def merged(chunks):
    """Rows of chunks gathered by several threads, in start order."""
    rows = sorted(row for chunk in chunks
                  for row in zip(chunk.start, chunk.end, chunk.tvscore, chunk.sequence,
                                 chunk.conformation))
    return tavelin.Prediction(*(list(column) for column in zip(*rows))) if rows else None


def run_threads(target, barrier=None):
    errors = []

    def guarded(index):
        try:
            target(index)
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)
            if barrier is not None:
                barrier.abort()  # release the others instead of leaving them waiting

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]


def test_predictions_and_private_streams_on_shared_and_separate_engines(cases):
    deadline = time.monotonic() + SECONDS
    done = [0] * THREADS
    mismatches = []

    def work(index):
        n = index
        while time.monotonic() < deadline:
            # Even steps use the shared engine, odd ones rotate through the others.
            engine, sequence, expected = cases[0] if n % 2 == 0 else cases[1 + (n // 2) % 3]
            kind = (n // 2) % 3
            if kind == 0:
                got = engine.predict(sequence)
            elif kind == 1:
                got = merged(list(engine.stream(sequence, chunk=1 + n % 41)))
            else:
                it = engine.stream(sequence, 1 + n % 17)
                got = merged([next(it), it.consume()])
            if got != expected:
                mismatches.append((index, n, kind))
            done[index] += 1
            n += 1

    run_threads(work)
    assert mismatches == []
    assert all(count > 0 for count in done)
    print(f"\n{THREADS} threads, {sum(done)} operations in {SECONDS} s")


def test_streams_drained_by_all_threads_at_once(cases):
    deadline = time.monotonic() + SECONDS
    barrier = threading.Barrier(THREADS, timeout=600)
    state = {"stream": None, "stop": False, "round": 0}
    gathered = [[] for _ in range(THREADS)]
    mismatches = []

    def work(index):
        while True:
            if index == 0:
                engine, sequence, _ = cases[state["round"] % len(cases)]
                state["stop"] = time.monotonic() >= deadline
                state["stream"] = engine.stream(sequence, chunk=1 + state["round"] % 13)
            barrier.wait()
            if state["stop"]:
                return
            it = state["stream"]
            # One thread per round takes whatever is left in one request.
            if index == state["round"] % THREADS and state["round"] % 2:
                try:
                    gathered[index].append(it.consume())
                except StopIteration:
                    pass
            gathered[index].extend(it)
            barrier.wait()
            if index == 0:
                expected = cases[state["round"] % len(cases)][2]
                chunks = [chunk for mine in gathered for chunk in mine]
                if merged(chunks) != expected:
                    mismatches.append(state["round"])
                for mine in gathered:
                    mine.clear()
                state["round"] += 1
            barrier.wait()

    run_threads(work, barrier)
    assert mismatches == []
    assert state["round"] > 0
    print(f"\n{THREADS} threads, {state['round']} shared streams in {SECONDS} s")
