import threading

import pytest
from hypothesis import given, strategies as st

from conftest import random_sequence
from test_prediction import columns, engines, rows, sequences
from tavelin import Engine, Prediction, PredictionIterator

ALL = Engine(1, 2)  # threshold 0: every start position gives a row


def concatenate(chunks):
    merged = [[] for _ in range(5)]
    for chunk in chunks:
        for column, values in zip(merged, columns(chunk)):
            column.extend(values)
    return Prediction(*merged)


def test_ten_positions_in_chunks_of_four():
    sequence = random_sequence(13, 1)  # 13 - 4 + 1 = 10 start positions
    it = ALL.stream(sequence, 4)
    assert isinstance(it, PredictionIterator)
    chunks = list(it)
    assert [c.start for c in chunks] == [(0, 1, 2, 3), (4, 5, 6, 7), (8, 9)]
    assert all(type(c) is Prediction for c in chunks)
    assert concatenate(chunks) == ALL.predict(sequence)
    with pytest.raises(StopIteration) as info:
        next(it)
    assert info.value.value is None


def test_chunk_without_rows_is_still_yielded():
    sequence = b"CGCGCGCG" + b"AAAAAAAA" * 2 + b"CGCGCGCG"
    engine = Engine(2, 4, 1000)
    chunks = list(engine.stream(sequence, 4))
    assert len(chunks) == 7
    assert [len(c) for c in chunks][2:4] == [0, 0]
    assert concatenate(chunks) == engine.predict(sequence)


def test_default_chunk_is_1024():
    sequence = random_sequence(2500 + 3, 2)  # 2500 start positions with maxdn 2
    for it in (ALL.stream(sequence), ALL.stream(sequence, 1024), ALL.stream(sequence=sequence)):
        assert [len(c) for c in it] == [1024, 1024, 452]


def test_chunk_larger_than_the_sequence():
    sequence = random_sequence(13, 3)
    chunks = list(ALL.stream(sequence, 2**64 - 1))
    assert len(chunks) == 1 and chunks[0] == ALL.predict(sequence)


def test_consume_takes_everything_left():
    sequence = random_sequence(40, 4)
    assert ALL.stream(sequence, 5).consume() == ALL.predict(sequence)
    it = ALL.stream(sequence, 5)
    first = next(it)
    rest = it.consume()
    assert rest.start == tuple(range(5, 37))
    assert concatenate([first, rest]) == ALL.predict(sequence)
    for _ in range(2):
        with pytest.raises(StopIteration) as info:
            it.consume()
        assert info.value.value == "No predictions left" and str(info.value) == "No predictions left"
        with pytest.raises(StopIteration) as info:
            next(it)
        assert info.value.value is None


@pytest.mark.parametrize("engine, sequence", [(ALL, b""), (Engine(3, 5), b"ACGTACGTA"),
                                              (Engine(1, 4, wrap=True), b"")])
def test_sequence_without_start_positions(engine, sequence):
    it = engine.stream(sequence)
    assert list(it) == []
    with pytest.raises(StopIteration) as info:
        engine.stream(sequence).consume()
    assert info.value.value == "No predictions left"
    assert len(engine.predict(sequence)) == 0


STREAM_ERRORS = [
    ((b"ACGT", 0), ValueError, "Stream size cannot be zero"),
    ((b"ACGU", 0), ValueError, "Stream size cannot be zero"),
    ((b"ACGU",), ValueError, "Invalid nucleotide byte: 85"),
    ((b"ACGU", 4), ValueError, "Invalid nucleotide byte: 85"),
]


@pytest.mark.parametrize("args, exception, message", STREAM_ERRORS)
def test_stream_creation_errors(args, exception, message):
    with pytest.raises(exception) as info:
        ALL.stream(*args)
    assert info.value.args == (message,)
    assert not hasattr(info.value, "__notes__")


def test_stream_sequence_too_long():
    with pytest.raises(OverflowError, match="Sequence and window context exceed the supported length"):
        Engine(1, 2**62, wrap=True).stream(b"A")


def test_stream_keeps_engine_alive_and_copies_the_sequence():
    import gc
    import sys

    engine = Engine(1, 2)
    sequence = bytes(random_sequence(23, 5))
    before = sys.getrefcount(sequence)
    it = engine.stream(sequence, 4)
    assert sys.getrefcount(sequence) == before
    expected = engine.predict(sequence)
    del engine, sequence
    gc.collect()
    assert concatenate(it) == expected


@given(sequence=sequences, engine=engines(max_maxdn=8), chunk=st.integers(1, 70))
def test_chunks_concatenated_equal_predict(sequence, engine, chunk):
    chunks = list(engine.stream(sequence, chunk))
    expected = engine.predict(sequence)
    assert concatenate(chunks) == expected
    positions = len(sequence) if engine.wrap else max(0, len(sequence) - 2 * engine.maxdn + 1)
    assert len(chunks) == -(-positions // chunk)


def drain(it, consumers, action):
    results, errors = [], []
    lock = threading.Lock()
    barrier = threading.Barrier(consumers)

    def worker(index):
        barrier.wait()
        try:
            got = action(it, index)
            with lock:
                results.extend(got)
        except BaseException as error:  # surfaced below
            errors.append(error)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(consumers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    return results


def test_eight_threads_drain_one_iterator(phix):
    engine = Engine(2, 6, 20)
    sequence = phix[:3000]
    it = engine.stream(sequence, 37)
    chunks = drain(it, 8, lambda it, _: list(it))
    assert len(chunks) == -(-(3000 - 11) // 37)
    starts = sorted(c.start[0] if c.start else None for c in chunks if c.start)
    assert len(starts) == len(set(starts))
    merged = sorted((row for c in chunks for row in rows(c)), key=lambda row: row[0])
    assert merged == rows(engine.predict(sequence))


def test_threads_mixing_next_and_consume(phix):
    engine = Engine(2, 5, 10)
    sequence = phix[:2000]

    def mixed(it, index):
        got = []
        while True:
            try:
                got.append(it.consume() if index % 3 == 0 and len(got) == 2 else next(it))
            except StopIteration:
                return got

    for _ in range(3):
        chunks = drain(engine.stream(sequence, 16), 6, mixed)
        merged = sorted((row for c in chunks for row in rows(c)), key=lambda row: row[0])
        assert merged == rows(engine.predict(sequence))
