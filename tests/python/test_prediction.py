import copy
import math
import pickle
import re
import sys

import pytest
from hypothesis import given, strategies as st

from conftest import random_sequence
from tavelin import Engine, Prediction

FIELDS = ["start", "end", "tvscore", "sequence", "conformation"]


def columns(p):
    return tuple(getattr(p, name) for name in FIELDS)


def rows(p):
    return list(zip(*columns(p)))


def make(*rows_):
    return Prediction(*map(list, zip(*rows_))) if rows_ else Prediction([], [], [], [], [])


def test_constructor_stores_tuples():
    p = Prediction([1], [3], [2], ["ac"], ["as"])
    assert columns(p) == ((1,), (3,), (2.0,), ("ac",), ("as",))
    assert type(p.tvscore[0]) is float
    assert all(type(c) is tuple for c in columns(p))
    assert p.start is p.start  # the stored tuple itself, not a copy


@pytest.mark.parametrize("column", [
    [0, 1], (0, 1), range(2), b"\x00\x01",
])
def test_constructor_accepts_any_sequence(column):
    p = Prediction(column, column, [0.5, 1.5], ["A", "é"], ["x", ""])
    assert p.start == (0, 1) and p.sequence == ("A", "é")


class Overstated:
    """A sequence whose length claims far more items than a list can hold."""

    def __len__(self):
        return self.length

    def __getitem__(self, index):
        return [7][index]


@pytest.mark.parametrize("length", [sys.maxsize, 2**61])
@pytest.mark.parametrize("column", [0, 2])
def test_column_longer_than_memory_is_memory_error(length, column):
    cols = [[7], [9], [0.5], ["A"], ["AS"]]
    cols[column] = Overstated()
    cols[column].length = length
    with pytest.raises(MemoryError) as info:  # as list() reports it
        Prediction(*cols)
    assert info.value.__notes__ == [f"while processing '{FIELDS[column]}'"]


def test_constructor_takes_values_unchecked():
    p = Prediction([9, 2], [1, 2**64 - 1], [math.inf, -1.0], ["not DNA", ""], ["??", "SA"])
    assert p.end == (1, 2**64 - 1) and p.tvscore == (math.inf, -1.0)


@pytest.mark.parametrize("lengths", [(1, 1, 0, 1, 1), (0, 1, 0, 0, 0), (2, 2, 2, 2, 1), (1, 0, 1, 1, 1)])
def test_unequal_column_lengths(lengths):
    cols = [[0] * lengths[0], [0] * lengths[1], [0.0] * lengths[2], ["A"] * lengths[3], ["AS"] * lengths[4]]
    with pytest.raises(ValueError) as info:
        Prediction(*cols)
    assert str(info.value) == "Prediction columns must have equal lengths"
    assert not hasattr(info.value, "__notes__")


def test_conversion_order_stops_at_first_failure():
    seen = []

    class Watched(list):
        def __iter__(self):
            seen.append(self.name)
            return super().__iter__()

    first, second = Watched([-1]), Watched([0])
    first.name, second.name = "start", "end"
    with pytest.raises(OverflowError) as info:
        Prediction(first, second, [], [], [])
    assert seen == ["start"]
    assert info.value.__notes__ == ["while processing 'start'"]


def test_length_truth_and_representation():
    empty = make()
    assert len(empty) == 0 and not empty and repr(empty) == "Prediction(windows=0)"
    p = make((0, 2, 1.0, "AC", "AS"), (1, 3, 2.0, "CG", "SA"))
    assert len(p) == 2 and p and str(p) == "Prediction(windows=2)"


def test_not_iterable_or_indexable():
    p = make((0, 2, 1.0, "AC", "AS"))
    with pytest.raises(TypeError):
        iter(p)
    with pytest.raises(TypeError):
        p[0]


BASE = (0, 2, 1.0, "AC", "AS")
VARIANTS = [(1, 2, 1.0, "AC", "AS"), (0, 3, 1.0, "AC", "AS"), (0, 2, 1.5, "AC", "AS"),
            (0, 2, 1.0, "AG", "AS"), (0, 2, 1.0, "AC", "SA")]


@pytest.mark.parametrize("variant", VARIANTS)
def test_one_differing_column_makes_unequal(variant):
    a, b = make(BASE, BASE), make(BASE, variant)
    assert (a == b) is False and (a != b) is True
    assert make(BASE, BASE) == a and (make(BASE, BASE) != a) is False


@pytest.mark.parametrize("other", [(), None, Engine(1, 2), ((0,), (2,), (1.0,), ("AC",), ("AS",))])
def test_comparison_with_other_types(other):
    p = make(BASE)
    assert (p == other) is False and (p != other) is True
    with pytest.raises(TypeError):
        p < other


@pytest.mark.parametrize("op", ["__lt__", "__le__", "__gt__", "__ge__"])
def test_no_ordering(op):
    assert getattr(make(BASE), op)(make(BASE)) is NotImplemented


def test_unhashable():
    with pytest.raises(TypeError):
        hash(make())


def test_nan_scores():
    p = make((0, 2, math.nan, "AC", "AS"))
    assert p == p and not (p != p)
    rebuilt = pickle.loads(pickle.dumps(p))
    assert rebuilt != p and not (rebuilt == p)


def test_reduce_shares_the_tuples():
    p = make(BASE)
    cls, args = p.__reduce__()
    assert cls is Prediction
    assert all(a is c for a, c in zip(args, columns(p)))


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickling(protocol, phix):
    p = Engine(3, 6, 10).predict(phix[:600])
    assert len(p) > 0
    restored = pickle.loads(pickle.dumps(p, protocol))
    assert restored == p and restored is not p and (restored != p) is False
    assert copy.copy(p) == p and copy.deepcopy(p) == p


# Engine.predict

def test_empty_and_short_inputs_give_empty_predictions():
    for engine, sequence in [(Engine(1, 2), b""), (Engine(3, 5), b"ACGTACGTA"), (Engine(1, 2, wrap=True), b"")]:
        p = engine.predict(sequence)
        assert columns(p) == ((), (), (), (), ())
        assert len(p) == 0 and not p


def test_bytes_subclass_is_accepted():
    class Sequence(bytes):
        pass

    assert Engine(1, 3).predict(Sequence(b"ACGTACGTAC")) == Engine(1, 3).predict(b"ACGTACGTAC")


@pytest.mark.parametrize("sequence, byte", [
    (b"ACGU", 85), (b"ACGT-", 45), (b"\x00", 0), (b"AC\xff", 255), (b"ACGTx", 120), (b"ACG T", 32),
])
def test_invalid_nucleotides(sequence, byte):
    for engine in (Engine(1, 2), Engine(5, 50), Engine(1, 2, wrap=True)):
        with pytest.raises(ValueError) as info:
            engine.predict(sequence)
        assert info.value.args == (f"Invalid nucleotide byte: {byte}",)
        assert not hasattr(info.value, "__notes__")


def test_sequence_too_long_with_wrap():
    with pytest.raises(OverflowError) as info:
        Engine(1, 2**62, wrap=True).predict(b"A")
    assert str(info.value) == "Sequence and window context exceed the supported length"


def check_invariants(p, sequence, engine):
    extended = sequence.upper()
    if engine.wrap and sequence:
        extended = extended + (extended * (2 * engine.maxdn))[: 2 * engine.maxdn - 1]
    starts = p.start
    assert list(starts) == sorted(set(starts))
    for start, end, score, seq, conformation in rows(p):
        assert (end - start) % 2 == 0
        assert engine.mindn <= (end - start) // 2 <= engine.maxdn
        assert seq == extended[start:end].decode()
        assert len(conformation) == len(seq)
        assert re.fullmatch("(AS|SA)*", conformation)
        assert score >= engine.threshold


def test_real_sequence(phix):
    engine = Engine(4, 8, 500)
    p = engine.predict(phix[:2000])
    assert 0 < len(p) < 2000
    check_invariants(p, phix[:2000], engine)
    circular = Engine(4, 8, 500, True).predict(phix[:2000])
    assert len(circular.start) >= len(p.start)
    check_invariants(circular, phix[:2000], Engine(4, 8, 500, True))


@pytest.mark.parametrize("mindn, maxdn, length", [
    (1, 3, 3000), (6, 12, 3000), (10, 16, 3000),
    # Letters are written in blocks of 4, 8 and 16 and conformations keyed in
    # blocks of 4 and 8 up to 56 steps: every length from 1 to 64 steps.
    (1, 20, 1500), (21, 40, 500), (41, 52, 300), (53, 64, 300),
])
def test_rows_sharing_values_equal_rows_converted_alone(phix, mindn, maxdn, length):
    # One call converts repeated conformations and scores once; a stream of
    # one-position chunks converts every row on its own. A tandem repeat
    # repeats long conformations too, among others of their lengths.
    sequence = bytearray(phix[:length] + phix[:67] * 8)
    sequence[length // 3:length // 3 + 7] = b"NNNNNNN"
    sequence[length // 2:length // 2 + 40] = sequence[length // 2:length // 2 + 40].lower()
    sequence = bytes(sequence)
    engine = Engine(mindn, maxdn)
    whole = engine.predict(sequence)
    alone = [r for chunk in engine.stream(sequence, 1) for r in rows(chunk)]
    assert rows(whole) == alone
    assert len(set(whole.conformation)) < len(whole) * 3 // 4
    check_invariants(whole, sequence, engine)


def test_n_is_scanned():
    engine = Engine(1, 3)
    p = engine.predict(b"NNNNACGCGCNNNN")
    check_invariants(p, b"NNNNACGCGCNNNN", engine)
    assert any("N" in s for s in p.sequence)


sequences = st.binary(max_size=60).map(lambda b: bytes(b"ACGTN"[x % 5] if x % 7 else b"ACGT"[x % 4]
                                                         for x in b))


@st.composite
def engines(draw, max_maxdn=6):
    maxdn = draw(st.integers(1, max_maxdn))
    mindn = draw(st.integers(1, maxdn))
    threshold = draw(st.sampled_from([0.0, 10.0, 100.0, 1000.0, 1e5]))
    return Engine(mindn, maxdn, threshold, draw(st.booleans()))


@given(sequence=sequences, engine=engines(), data=st.data())
def test_lowercase_equals_uppercase(sequence, engine, data):
    mask = data.draw(st.lists(st.booleans(), min_size=len(sequence), max_size=len(sequence)))
    mixed = bytes(c + 32 if lower else c for c, lower in zip(sequence, mask))
    p = engine.predict(mixed)
    assert p == engine.predict(sequence)
    check_invariants(p, sequence, engine)


@given(sequence=sequences, engine=engines(), raised=st.floats(0, 1e6))
def test_raising_the_threshold_only_removes_rows(sequence, engine, raised):
    low = engine.predict(sequence)
    high = Engine(engine.mindn, engine.maxdn, engine.threshold + raised, engine.wrap).predict(sequence)
    kept = [row for row in rows(low) if row[2] >= engine.threshold + raised]
    assert rows(high) == kept


@given(sequence=sequences, engine=engines())
def test_rebuilt_from_columns_equals(sequence, engine):
    p = engine.predict(sequence)
    rebuilt = Prediction(*[list(c) for c in columns(p)])
    assert rebuilt == p and (rebuilt != p) is False
    assert columns(rebuilt) == columns(p)


def test_concurrent_predict_on_one_engine(phix):
    from concurrent.futures import ThreadPoolExecutor

    engine = Engine(3, 7, 50)
    pieces = [phix[i:i + 400] for i in range(0, 3200, 400)]
    expected = [engine.predict(piece) for piece in pieces]
    with ThreadPoolExecutor(8) as pool:
        assert list(pool.map(engine.predict, pieces)) == expected
