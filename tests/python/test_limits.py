"""Requests the core cannot serve fail cleanly with the documented exception,
and the module keeps working afterwards."""

import os
import threading

import pytest

import tavelin

# The sanitizer runtimes abort on an allocation they cannot serve instead of
# letting operator new throw.
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")
needs_plain_allocator = pytest.mark.skipif(
    SANITIZED, reason="the sanitizer allocator aborts where operator new would throw")

TOO_LONG = "Sequence and window context exceed the supported length"


def still_works():
    engine = tavelin.Engine(1, 6)
    assert engine.predict(b"CGCGCGCGCGCGCG").start == (0, 1, 2)


@pytest.mark.parametrize("maxdn", [2**62, 2**63 - 1], ids=["2^62", "2^63-1"])
@pytest.mark.parametrize("call", ["predict", "stream"])
def test_circular_extension_past_the_supported_length(maxdn, call):
    engine = tavelin.Engine(1, maxdn, wrap=True)
    with pytest.raises(OverflowError, match=TOO_LONG):
        getattr(engine, call)(b"A")
    # Without nucleotides there is nothing to extend.
    assert len(engine.predict(b"")) == 0
    assert list(engine.stream(b"")) == []
    still_works()


@needs_plain_allocator
@pytest.mark.parametrize("maxdn", [2**49, 2**61], ids=["2^49", "2^61"])
@pytest.mark.parametrize("call", ["predict", "stream"])
def test_circular_extension_beyond_memory(maxdn, call):
    # L + 2 * maxdn - 1 bytes: more than any address space offers, so the
    # allocation fails whatever the machine's overcommit policy.
    engine = tavelin.Engine(1, maxdn, wrap=True)
    with pytest.raises(MemoryError):
        getattr(engine, call)(b"ACGT")
    still_works()


@pytest.mark.parametrize("maxdn", [2**40, 2**63 - 1], ids=["2^40", "2^63-1"])
def test_huge_window_on_a_long_linear_sequence_has_no_positions(maxdn):
    engine = tavelin.Engine(1, maxdn)
    sequence = b"ACGT" * 250_000
    assert len(engine.predict(sequence)) == 0
    assert list(engine.stream(sequence)) == []
    with pytest.raises(StopIteration):
        engine.stream(sequence).consume()


def test_long_window_on_a_small_thread_stack():
    # A window of 2048 dinucleotides scanned on a thread with a 256 KiB stack:
    # the scan's depth must not grow with the window.
    engine = tavelin.Engine(1, 2**11)
    sequence = b"ACGT" * 2**10
    results = []
    previous = threading.stack_size(256 * 1024)
    try:
        worker = threading.Thread(target=lambda: results.append(engine.predict(sequence)))
        worker.start()
        worker.join()
    finally:
        threading.stack_size(previous)
    assert len(results) == 1
    assert results[0].start == (0,) and results[0].tvscore[0] > 0


def test_largest_chunk_takes_everything_in_one():
    engine = tavelin.Engine(1, 4)
    sequence = b"ACGTTGCACGCGAATT" * 8
    expected = engine.predict(sequence)
    assert list(engine.stream(sequence, 2**64 - 1)) == [expected]
    it = engine.stream(sequence, chunk=2**64 - 1)
    assert it.consume() == expected
    with pytest.raises(StopIteration):
        it.consume()
    # consume() after a first chunk asks for 2^64 - 1 positions from a cursor
    # past 0: the count must not overflow.
    it = engine.stream(sequence, chunk=5)
    first = next(it)
    rest = it.consume()
    assert first.start + rest.start == expected.start
    assert first.tvscore + rest.tvscore == expected.tvscore


@pytest.mark.parametrize("chunk", [2**64, 2**100, -1])
def test_chunk_outside_64_bits(chunk):
    with pytest.raises(OverflowError) as raised:
        tavelin.Engine(1, 2).stream(b"ACGT", chunk)
    assert raised.value.__notes__ == ["while processing 'chunk'"]


@pytest.mark.parametrize("call, wrap", [("predict", False), ("stream", True)])
def test_hundreds_of_megabytes_rejected_at_the_last_byte(call, wrap):
    sequence = b"ACGT" * 75_000_000 + b"!"
    engine = tavelin.Engine(2, 8, wrap=wrap)
    with pytest.raises(ValueError, match="^Invalid nucleotide byte: 33$"):
        getattr(engine, call)(sequence)
    del sequence
    still_works()


def test_hundreds_of_megabytes_with_a_window_longer_than_the_sequence():
    sequence = b"acgtn" * 60_000_000
    engine = tavelin.Engine(1, len(sequence) // 2 + 1)
    assert len(engine.predict(sequence)) == 0
    with pytest.raises(StopIteration):
        engine.stream(sequence).consume()
