import copy
import math
import pickle
import struct

import pytest

import tavelin
from tavelin import Engine

LARGEST_BELOW_1E16 = struct.unpack("<d", struct.pack("<d", 1e16 - 2))[0]

THRESHOLD_TEXT = [
    (0.0, "0.0"), (-0.0, "-0.0"), (5.0, "5.0"), (0.1, "0.1"), (0.0001, "0.0001"),
    (0.00001, "1e-5"), (2.5e-7, "2.5e-7"), (1e16, "1e16"), (1.5e20, "1.5e20"), (1e20, "1e20"),
    (math.inf, "inf"), (LARGEST_BELOW_1E16, "9999999999999998.0"), (123.456, "123.456"),
    (0.00012, "0.00012"), (9.99e-5, "9.99e-5"), (5e-324, "5e-324"), (1.7976931348623157e308, "1.7976931348623157e308"),
    (1e15, "1000000000000000.0"), (0.30000000000000004, "0.30000000000000004"),
]


@pytest.mark.parametrize("threshold, text", THRESHOLD_TEXT)
def test_threshold_representation(threshold, text):
    assert repr(Engine(1, 2, threshold)) == f"Engine(mindn=1, maxdn=2, threshold={text}, wrap=False)"


def test_representation():
    assert repr(Engine(1, 2)) == "Engine(mindn=1, maxdn=2, threshold=0.0, wrap=False)"
    assert repr(Engine(3, 10, 5, True)) == "Engine(mindn=3, maxdn=10, threshold=5.0, wrap=True)"
    assert str(Engine(3, 10, 5, True)) == repr(Engine(3, 10, 5, True))
    big = 2**63 - 1
    assert repr(Engine(big, big)) == f"Engine(mindn={big}, maxdn={big}, threshold=0.0, wrap=False)"


def test_attributes():
    e = Engine(3, 10, 5, True)
    assert (e.mindn, e.maxdn, e.threshold, e.wrap) == (3, 10, 5.0, True)
    assert type(e.mindn) is int and type(e.threshold) is float and e.wrap is True
    assert Engine(1, 9223372036854775807).maxdn == 9223372036854775807
    assert math.copysign(1.0, Engine(1, 2, -0.0).threshold) == -1.0


VALIDATION = [
    ((5, 3), ValueError, "Window lengths must satisfy 1 <= mindn <= maxdn (got mindn=5, maxdn=3)"),
    ((5, 3, -1.0), ValueError, "Window lengths must satisfy 1 <= mindn <= maxdn (got mindn=5, maxdn=3)"),
    ((2**63 + 1, 2**63), ValueError,
     "Window lengths must satisfy 1 <= mindn <= maxdn (got mindn=9223372036854775809, maxdn=9223372036854775808)"),
    ((1, 2, -1), ValueError, "Threshold must be >= 0 and not NaN (got -1)"),
    ((1, 2, -0.25), ValueError, "Threshold must be >= 0 and not NaN (got -0.25)"),
    ((1, 2, -1e-7), ValueError, "Threshold must be >= 0 and not NaN (got -0.0000001)"),
    ((1, 2, -1e20), ValueError, "Threshold must be >= 0 and not NaN (got -100000000000000000000)"),
    ((1, 2, math.nan), ValueError, "Threshold must be >= 0 and not NaN (got NaN)"),
    ((1, 2, -math.nan), ValueError, "Threshold must be >= 0 and not NaN (got NaN)"),
    ((1, 2, -math.inf), ValueError, "Threshold must be >= 0 and not NaN (got -inf)"),
    ((1, 2**63, -1.0), ValueError, "Threshold must be >= 0 and not NaN (got -1)"),
    ((1, 2**63), OverflowError, "Maximum window length is too large: 9223372036854775808 dinucleotides"),
    ((1, 2**64 - 1), OverflowError, "Maximum window length is too large: 18446744073709551615 dinucleotides"),
]


@pytest.mark.parametrize("args, exception, message", VALIDATION)
def test_validation_errors(args, exception, message):
    with pytest.raises(exception) as info:
        Engine(*args)
    assert type(info.value) is exception
    assert info.value.args == (message,)
    assert not hasattr(info.value, "__notes__")


EQUALITY = [
    (Engine(1, 2), Engine(1, 2), True),
    (Engine(1, 2), Engine(mindn=1, maxdn=2, threshold=0.0, wrap=False), True),
    (Engine(1, 2, 0.0), Engine(1, 2, -0.0), True),
    (Engine(1, 2), Engine(1, 2, wrap=True), False),
    (Engine(1, 2), Engine(1, 3), False),
    (Engine(1, 3), Engine(2, 3), False),
    (Engine(1, 2, 0.5), Engine(1, 2, 0.25), False),
    (Engine(1, 2, math.inf), Engine(1, 2, math.inf), True),
]


@pytest.mark.parametrize("a, b, equal", EQUALITY)
def test_equality(a, b, equal):
    assert (a == b) is equal and (b == a) is equal
    assert (a != b) is (not equal)


@pytest.mark.parametrize("other", [(1, 2, 0.0, False), None, 1, "Engine(mindn=1, maxdn=2)",
                                   tavelin.Prediction([], [], [], [], [])])
def test_equality_with_other_types(other):
    e = Engine(1, 2)
    assert (e == other) is False
    assert (e != other) is True
    assert e.__eq__(other) is NotImplemented


@pytest.mark.parametrize("op", ["__lt__", "__le__", "__gt__", "__ge__"])
def test_no_ordering(op):
    assert getattr(Engine(1, 2), op)(Engine(1, 3)) is NotImplemented
    with pytest.raises(TypeError):
        Engine(1, 2) < Engine(1, 3)


def test_unhashable():
    with pytest.raises(TypeError):
        hash(Engine(1, 2))
    with pytest.raises(TypeError):
        {Engine(1, 2)}


@pytest.mark.parametrize("engine", [Engine(1, 2), Engine(3, 10, 5, True), Engine(1, 2, -0.0),
                                    Engine(7, 2**63 - 1, math.inf)])
def test_pickling_and_copying(engine):
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        restored = pickle.loads(pickle.dumps(engine, protocol))
        assert restored == engine and restored is not engine
        assert repr(restored) == repr(engine)
    for clone in (copy.copy(engine), copy.deepcopy(engine)):
        assert clone == engine and repr(clone) == repr(engine)


def test_reduce():
    cls, args = Engine(3, 10, 5, True).__reduce__()
    assert cls is Engine
    assert args == (3, 10, 5.0, True)
    assert [type(a) for a in args] == [int, int, float, bool]


def test_immutable():
    e = Engine(3, 10)
    with pytest.raises(AttributeError):
        e.mindn = 4
    with pytest.raises(AttributeError):
        del e.wrap
    e.__init__(7, 8)
    assert e == Engine(3, 10) and repr(e) == "Engine(mindn=3, maxdn=10, threshold=0.0, wrap=False)"
