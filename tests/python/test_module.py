import copy
import gc
import inspect
import pickle
import subprocess
import sys
import weakref

import pytest

import tavelin

ENGINE = tavelin.Engine(1, 2)
PREDICTION = tavelin.Prediction([0], [2], [1.5], ["AC"], ["AS"])


def iterator():
    return ENGINE.stream(b"ACGT")


INSTANCES = {
    "Prediction": lambda: PREDICTION,
    "Engine": lambda: ENGINE,
    "PredictionIterator": iterator,
}
CLASSES = list(INSTANCES)


def test_module_contents():
    assert tavelin.__all__ == ["Prediction", "Engine", "PredictionIterator"]
    assert tavelin.__doc__ == ""
    public = [name for name in dir(tavelin) if not name.startswith("_")]
    assert sorted(public) == sorted(tavelin.__all__)
    assert all(isinstance(getattr(tavelin, name), type) for name in public)


def test_the_interpreter_initialises_through_its_newest_hook(fault_build):
    # The fault build records the initialisers called in its library: from 3.15 on
    # the export hook alone, before it the classic initialiser alone.
    expected = ["PyModExport_tavelin"] if sys.version_info >= (3, 15) else ["PyInit_tavelin"]
    assert fault_build.control.initialisers() == expected
    assert fault_build.tavelin.__all__ == tavelin.__all__ and fault_build.tavelin.__doc__ == ""


@pytest.mark.parametrize("name", CLASSES)
def test_class_identity(name):
    cls = getattr(tavelin, name)
    assert cls.__module__ == "tavelin"
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert repr(cls) == f"<class 'tavelin.{name}'>"
    assert cls.__bases__ == (object,)


@pytest.mark.parametrize("name", CLASSES)
def test_class_cannot_be_subclassed(name):
    with pytest.raises(TypeError):
        type("Derived", (getattr(tavelin, name),), {})


@pytest.mark.parametrize("name", CLASSES)
def test_instances_have_no_dict_or_weakrefs(name):
    instance = INSTANCES[name]()
    assert not hasattr(instance, "__dict__")
    with pytest.raises(AttributeError):
        instance.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(instance)


@pytest.mark.parametrize("name", CLASSES)
def test_classes_are_mutable_gc_heap_types(name):
    cls = getattr(tavelin, name)
    flags = cls.__flags__
    assert flags & (1 << 9)  # heap type
    assert flags & (1 << 14)  # collected by the cyclic collector
    assert not flags & (1 << 10)  # not subclassable
    assert not flags & (1 << 8)  # not immutable
    cls.extra_attribute = 1  # a mutable class accepts new attributes
    del cls.extra_attribute
    instance = INSTANCES[name]()
    assert gc.is_tracked(instance)
    assert gc.get_referents(instance) == []


def test_iterator_cannot_be_instantiated_or_pickled():
    with pytest.raises(TypeError):
        tavelin.PredictionIterator()
    it = iterator()
    # Protocols 0 and 1 once wrote a pickle that no loads could rebuild.
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        with pytest.raises(TypeError, match="cannot pickle 'tavelin.PredictionIterator' object"):
            pickle.dumps(it, protocol)
    for clone in (copy.copy, copy.deepcopy):
        with pytest.raises(TypeError):
            clone(it)
    assert len(it.consume()) == 1  # refused without touching the stream
    it2 = iterator()
    assert iter(it2) is it2
    assert it2 == it2 and it2 != it and hash(it2) == hash(it2)


def test_reimport_reuses_class_objects():
    import importlib.util
    import sys

    spec = importlib.util.find_spec("tavelin")
    second = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(second)
    assert second is not sys.modules["tavelin"]
    for name in CLASSES:
        assert getattr(second, name) is getattr(tavelin, name)
    assert second.__all__ == tavelin.__all__


DOCS = [
    (tavelin.Engine, "Validated, immutable Tavelin parameters.\n\n"
     "Window lengths are in dinucleotides. Only scores at least `threshold` are\n"
     "returned. `wrap` enables circular sequences. Instances can be shared across\n"
     "threads and pickled; each prediction call or iterator uses separate buffers.",
     "(mindn, maxdn, threshold=0.0, wrap=False)"),
    (tavelin.Prediction, "Locally optimal Z-DNA subsequences.",
     "(start, end, tvscore, sequence, conformation)"),
    (tavelin.PredictionIterator, "An iterator of prediction chunks, safe for concurrent consumers.", None),
    (tavelin.Engine.predict, "Return a Prediction with starts, ends, scores, sequences, and conformations.\n\n"
     "Input must be bytes containing ASCII A, C, G, T, or N (case insensitive).\n"
     "Coordinates are zero based, with exclusive ends. Empty input yields an\n"
     "empty Prediction. Computation runs detached from the Python interpreter.",
     "($self, sequence)"),
    (tavelin.Engine.stream, "Stream predictions for up to `chunk` start positions per chunk.",
     "($self, sequence, chunk=1024)"),
    # A docstring that is only a signature leaves no documentation.
    (tavelin.Engine.__reduce__, None, "($self)"),
    (tavelin.Prediction.__reduce__, None, "($self)"),
    (tavelin.PredictionIterator.consume,
     "Return all remaining predictions, or raise StopIteration if exhausted.", "($self)"),
]


@pytest.mark.parametrize("obj, doc, signature", DOCS)
def test_docstrings_and_text_signatures(obj, doc, signature):
    assert obj.__doc__ == doc
    assert obj.__text_signature__ == signature


SIGNATURES = [
    (tavelin.Engine, "(mindn, maxdn, threshold=0.0, wrap=False)"),
    (tavelin.Prediction, "(start, end, tvscore, sequence, conformation)"),
    (ENGINE.predict, "(sequence)"),
    (ENGINE.stream, "(sequence, chunk=1024)"),
    (tavelin.Engine.predict, "(self, /, sequence)"),
    (iterator().consume, "()"),
]


@pytest.mark.parametrize("obj, text", SIGNATURES)
def test_inspect_signature(obj, text):
    assert str(inspect.signature(obj)) == text


ATTRIBUTE_DOCS = [
    (tavelin.Engine, "mindn", None), (tavelin.Engine, "maxdn", None),
    (tavelin.Engine, "threshold", None), (tavelin.Engine, "wrap", None),
    (tavelin.Prediction, "start", "Zero-based start coordinates."),
    (tavelin.Prediction, "end", "Exclusive end coordinates."),
    (tavelin.Prediction, "tvscore", "Tavelin scores."),
    (tavelin.Prediction, "sequence", "Window sequences in uppercase ASCII."),
    (tavelin.Prediction, "conformation", "Anti/syn conformations for each window."),
]


@pytest.mark.parametrize("cls, name, doc", ATTRIBUTE_DOCS)
def test_attribute_descriptors(cls, name, doc):
    descriptor = cls.__dict__[name]
    assert descriptor.__doc__ == doc
    instance = ENGINE if cls is tavelin.Engine else PREDICTION
    before = getattr(instance, name)
    with pytest.raises(AttributeError):
        setattr(instance, name, before)
    with pytest.raises(AttributeError):
        delattr(instance, name)
    assert getattr(instance, name) == before


def test_isolated_subinterpreters_refuse_the_module():
    interpreters = pytest.importorskip("_interpreters", reason="needs the 3.13 sub-interpreter module")
    interpreter = interpreters.create()
    try:
        failure = interpreters.run_string(interpreter, "import tavelin")
    finally:
        interpreters.destroy(interpreter)
    assert failure is not None and failure.type.__name__ == "ImportError"
    assert "subinterpreters" in failure.msg


def fresh_module():
    import importlib.util

    spec = importlib.util.find_spec("tavelin")
    return spec, importlib.util.module_from_spec(spec)


def test_execution_appends_to_an_existing_all_list():
    spec, module = fresh_module()
    module.__all__ = ["already"]
    spec.loader.exec_module(module)
    assert module.__all__ == ["already", "Prediction", "Engine", "PredictionIterator"]


def test_execution_fails_on_an_all_that_is_not_a_list():
    spec, module = fresh_module()
    module.__all__ = ("Prediction",)
    with pytest.raises(TypeError):
        spec.loader.exec_module(module)
    assert not hasattr(module, "Prediction") and module.__all__ == ("Prediction",)


# Daemon threads still inside a scan when the interpreter exits; an object
# whose finaliser sleeps keeps the shutdown going while they try to attach.
# It lives in a module of its own: the daemons' frames keep __main__'s
# globals alive to the end.
DAEMONS_AT_EXIT = """
import os, sys, threading, time, types, tavelin
assert tavelin.__file__ == sys.argv[2], tavelin.__file__
engine = tavelin.Engine(6, 12)
sequence = b"ACGTGCGCATATCGCGTTAGCA" * 3000
def stream():
    while True:
        for _ in engine.stream(sequence, chunk=10000):
            pass
def predict():
    while True:
        engine.predict(sequence)
class SlowToGo:
    def __del__(self, sleep=time.sleep, write=os.write):
        sleep(1)
        write(1, b"finalised")
holder = sys.modules["slow_to_go"] = types.ModuleType("slow_to_go")
holder.keep = SlowToGo()
del holder
for _ in range(4):
    threading.Thread(target=globals()[sys.argv[1]], daemon=True).start()
time.sleep(0.2)
"""


@pytest.mark.parametrize("call", ["stream", "predict"])
def test_exit_with_daemon_threads_inside_a_scan(call):
    # Unmended, nearly every run aborted ("terminate called without an
    # active exception"); three runs each catch it.
    for _ in range(3):
        result = subprocess.run([sys.executable, "-c", DAEMONS_AT_EXIT, call, tavelin.__file__],
                                capture_output=True, text=True, timeout=120)
        assert (result.returncode, result.stdout, result.stderr) == (0, "finalised", "")
