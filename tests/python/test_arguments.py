"""Binding and conversion of arguments, shared by every constructor and method."""
import pytest

import tavelin

E = tavelin.Engine(1, 2)
COLUMNS = ([0], [2], [1.0], ["AC"], ["AS"])

BINDING = [
    (lambda: tavelin.Engine(1), "Engine.__new__() missing 1 required positional argument: 'maxdn'"),
    (lambda: tavelin.Engine(), "Engine.__new__() missing 2 required positional arguments: 'mindn' and 'maxdn'"),
    (lambda: tavelin.Engine(threshold=1.0),
     "Engine.__new__() missing 2 required positional arguments: 'mindn' and 'maxdn'"),
    (lambda: tavelin.Engine(1, 2, 0.5, True, 3),
     "Engine.__new__() takes from 2 to 4 positional arguments but 5 were given"),
    (lambda: tavelin.Engine(1, 2, mindn=1), "Engine.__new__() got multiple values for argument 'mindn'"),
    (lambda: tavelin.Engine(1, 2, chunk=1), "Engine.__new__() got an unexpected keyword argument 'chunk'"),
    (lambda: tavelin.Engine(1, **{"maxdn": 2, "wrap": False, "mindn": 3}),
     "Engine.__new__() got multiple values for argument 'mindn'"),
    (lambda: E.predict(), "Engine.predict() missing 1 required positional argument: 'sequence'"),
    (lambda: E.predict(b"", b""), "Engine.predict() takes 1 positional arguments but 2 were given"),
    (lambda: E.predict(b"", sequence=b""), "Engine.predict() got multiple values for argument 'sequence'"),
    (lambda: E.predict(seq=b""), "Engine.predict() got an unexpected keyword argument 'seq'"),
    (lambda: E.stream(), "Engine.stream() missing 1 required positional argument: 'sequence'"),
    (lambda: E.stream(b"", 1, 2), "Engine.stream() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: E.stream(b"", 4, chunk=4), "Engine.stream() got multiple values for argument 'chunk'"),
    (lambda: E.stream(chunk=4), "Engine.stream() missing 1 required positional argument: 'sequence'"),
    (lambda: tavelin.Prediction(),
     "Prediction.__new__() missing 5 required positional arguments: "
     "'start', 'end', 'tvscore', 'sequence', and 'conformation'"),
    (lambda: tavelin.Prediction([], [], []),
     "Prediction.__new__() missing 2 required positional arguments: 'sequence' and 'conformation'"),
    (lambda: tavelin.Prediction([], [], sequence=[], conformation=[]),
     "Prediction.__new__() missing 1 required positional argument: 'tvscore'"),
    (lambda: tavelin.Prediction(*COLUMNS, []),
     "Prediction.__new__() takes 5 positional arguments but 6 were given"),
    (lambda: tavelin.Prediction(*COLUMNS, rows=1),
     "Prediction.__new__() got an unexpected keyword argument 'rows'"),
]


@pytest.mark.parametrize("call, message", BINDING)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    assert not hasattr(info.value, "__notes__")


def test_binding_comes_before_conversion():
    # Unconvertible values, and yet the surplus argument is what is reported.
    with pytest.raises(TypeError, match="takes from 2 to 4"):
        tavelin.Engine("x", "y", "z", "w", "v")
    with pytest.raises(TypeError, match="unexpected keyword"):
        tavelin.Engine("x", 0, bogus=1)


def test_keywords_bind_like_positions():
    assert tavelin.Engine(maxdn=4, wrap=True, mindn=2, threshold=1.5) == tavelin.Engine(2, 4, 1.5, True)
    assert E.predict(sequence=b"ACGTACGT") == E.predict(b"ACGTACGT")
    assert list(E.stream(chunk=2, sequence=b"ACGTAC")) == list(E.stream(b"ACGTAC", 2))
    columns = dict(zip(["start", "end", "tvscore", "sequence", "conformation"], COLUMNS))
    assert tavelin.Prediction(**columns) == tavelin.Prediction(*COLUMNS)


class IndexOnly:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class FloatOnly:
    def __float__(self):
        return 2.5


class BadIndex:
    def __index__(self):
        raise KeyError("index failed")


# (call, exception type, message or None, parameter named by the note)
CONVERSION = [
    (lambda: tavelin.Engine(0, 2), ValueError, "invalid zero value", "mindn"),
    (lambda: tavelin.Engine(1, 0), ValueError, "invalid zero value", "maxdn"),
    (lambda: tavelin.Engine(False, 2), ValueError, "invalid zero value", "mindn"),
    (lambda: tavelin.Engine(-1, 2), OverflowError, None, "mindn"),
    (lambda: tavelin.Engine(1, 2**64), OverflowError, None, "maxdn"),
    (lambda: tavelin.Engine(1.5, 2), TypeError, None, "mindn"),
    (lambda: tavelin.Engine("1", 2), TypeError, None, "mindn"),
    (lambda: tavelin.Engine(BadIndex(), 2), KeyError, None, "mindn"),
    (lambda: tavelin.Engine(1, 2, "0.5"), TypeError, None, "threshold"),
    (lambda: tavelin.Engine(1, 2, None), TypeError, None, "threshold"),
    (lambda: tavelin.Engine(1, 2, 10**400), OverflowError, None, "threshold"),
    (lambda: tavelin.Engine(1, 2, wrap=1), TypeError, "'int' object is not an instance of 'bool'", "wrap"),
    (lambda: tavelin.Engine(5, 3, wrap=1), TypeError, "'int' object is not an instance of 'bool'", "wrap"),
    (lambda: tavelin.Engine(1, 2, wrap=None), TypeError,
     "'NoneType' object is not an instance of 'bool'", "wrap"),
    (lambda: tavelin.Engine(1, 2, wrap="yes"), TypeError, "'str' object is not an instance of 'bool'", "wrap"),
    (lambda: tavelin.Engine(1, 2, wrap=IndexOnly(1)), TypeError,
     "'IndexOnly' object is not an instance of 'bool'", "wrap"),
    (lambda: E.predict("ACGT"), TypeError, None, "sequence"),
    (lambda: E.predict(bytearray(b"ACGT")), TypeError, None, "sequence"),
    (lambda: E.predict(memoryview(b"ACGT")), TypeError, None, "sequence"),
    (lambda: E.predict([65, 67]), TypeError, None, "sequence"),
    (lambda: E.stream("ACGT"), TypeError, None, "sequence"),
    (lambda: E.stream("ACGT", 0), TypeError, None, "sequence"),
    (lambda: E.stream(b"ACGT", None), TypeError, None, "chunk"),
    (lambda: E.stream(b"ACGT", 1.5), TypeError, None, "chunk"),
    (lambda: E.stream(b"ACGT", -1), OverflowError, None, "chunk"),
    (lambda: E.stream(b"ACGT", 2**64), OverflowError, None, "chunk"),
    (lambda: tavelin.Prediction("0", [], [], [], []), TypeError, None, "start"),
    (lambda: tavelin.Prediction(5, [], [], [], []), TypeError, None, "start"),
    (lambda: tavelin.Prediction([-1], "x", [], [], []), OverflowError, None, "start"),
    (lambda: tavelin.Prediction([0], [2**64], [], [], []), OverflowError, None, "end"),
    (lambda: tavelin.Prediction([0], [1.0], [], [], []), TypeError, None, "end"),
    (lambda: tavelin.Prediction([0], [2], ["x"], [], []), TypeError, None, "tvscore"),
    (lambda: tavelin.Prediction([0], [2], [1.0], [b"AC"], []), TypeError, None, "sequence"),
    (lambda: tavelin.Prediction([0], [2], [1.0], "AC", []), TypeError, None, "sequence"),
    (lambda: tavelin.Prediction([0], [2], [1.0], ["AC"], [None]), TypeError, None, "conformation"),
    (lambda: tavelin.Prediction([0], [2], [1.0], ["\ud800"], ["AS"]), UnicodeEncodeError, None, "sequence"),
    (lambda: tavelin.Prediction({0: 1}, [], [], [], []), TypeError, None, "start"),
]


@pytest.mark.parametrize("call, exception, message, parameter", CONVERSION)
def test_conversion_errors_carry_the_note(call, exception, message, parameter):
    with pytest.raises(exception) as info:
        call()
    assert type(info.value) is exception
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{parameter}'"]


@pytest.mark.parametrize("bad, parameter", [
    (("x", 0), "mindn"),             # both unconvertible: the first is reported
    ((1, "x", "y"), "maxdn"),
    ((1, 2, "y", "z"), "threshold"),
])
def test_first_failed_conversion_wins(bad, parameter):
    with pytest.raises(TypeError) as info:
        tavelin.Engine(*bad)
    assert info.value.__notes__ == [f"while processing '{parameter}'"]


def test_conversions_that_succeed():
    assert tavelin.Engine(True, 2) == tavelin.Engine(1, 2)
    assert tavelin.Engine(IndexOnly(2), IndexOnly(3)) == tavelin.Engine(2, 3)
    assert tavelin.Engine(1, 2, FloatOnly()).threshold == 2.5
    assert tavelin.Engine(1, 2, IndexOnly(3)).threshold == 3.0
    assert tavelin.Engine(1, 2, 7).threshold == 7.0
    assert len(list(E.stream(b"ACGTACGT", IndexOnly(2)))) == 3
    assert len(list(E.stream(b"ACGTACGT", True))) == 5


def test_note_failure_is_ignored():
    class NoNotes(Exception):
        def add_note(self, note):
            raise RuntimeError("cannot add notes")

    class Raises:
        def __index__(self):
            raise NoNotes("custom")

    with pytest.raises(NoNotes) as info:
        tavelin.Engine(Raises(), 2)
    assert not hasattr(info.value, "__notes__")


def test_numpy_bool_is_accepted_for_wrap():
    np = pytest.importorskip("numpy")
    assert tavelin.Engine(1, 2, wrap=np.bool_(True)).wrap is True
    assert tavelin.Engine(1, 2, wrap=np.bool_(False)).wrap is False
    with pytest.raises(TypeError) as info:
        tavelin.Engine(1, 2, wrap=np.int64(1))
    assert info.value.__notes__ == ["while processing 'wrap'"]


def test_bool_named_type_outside_numpy_is_refused():
    cls = type("bool_", (), {"__bool__": lambda self: True, "__module__": "numpyx"})
    with pytest.raises(TypeError, match="'bool_' object is not an instance of 'bool'"):
        tavelin.Engine(1, 2, wrap=cls())


def test_numpy_named_type_without_truth_slot():
    cls = type("bool", (), {"__module__": "numpy"})
    with pytest.raises(TypeError) as info:
        tavelin.Engine(1, 2, wrap=cls())
    assert str(info.value) == f"object of type '{cls}' does not define a '__bool__' conversion"
    assert info.value.__notes__ == ["while processing 'wrap'"]


def test_numpy_named_type_with_truth_slot():
    cls = type("bool_", (), {"__module__": "numpy", "__bool__": lambda self: False})
    assert tavelin.Engine(1, 2, wrap=cls()).wrap is False
