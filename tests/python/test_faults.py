"""Error kinds and internal failures, through the fault-injection build of the module."""
import errno
import os
import subprocess
import sys
import threading

import pytest

from conftest import fault_module_path, random_sequence

ERROR_KINDS = [
    (0, ValueError, "Window lengths must satisfy 1 <= mindn <= maxdn (got mindn=5, maxdn=3)"),
    (1, ValueError, "Threshold must be >= 0 and not NaN (got -1)"),
    (2, OverflowError, "Maximum window length is too large: 9223372036854775808 dinucleotides"),
    (3, ValueError, "Invalid nucleotide byte: 85"),
    (4, OverflowError, "Sequence and window context exceed the supported length"),
    (5, ValueError, "Stream size cannot be zero"),
    (6, StopIteration, "No predictions left"),
    (7, RuntimeError, None),
]


@pytest.mark.parametrize("tag, exception, message", ERROR_KINDS)
def test_error_kinds(faults, tag, exception, message):
    with pytest.raises(exception) as info:
        faults.control.raise_error(tag)
    assert type(info.value) is exception
    assert len(info.value.args) == 1
    if message is not None:
        assert info.value.args[0] == message
    if exception is StopIteration:
        assert info.value.value == message


def test_stream_poisoned_message(faults):
    with pytest.raises(RuntimeError) as info:
        faults.control.raise_error(7)
    text = str(info.value)
    assert "internal failure" in text and "new stream" in text


@pytest.mark.parametrize("code, exception", [
    (errno.ENOENT, FileNotFoundError), (errno.EACCES, PermissionError), (errno.EPIPE, BrokenPipeError),
    (errno.EISDIR, IsADirectoryError), (errno.ETIMEDOUT, TimeoutError), (errno.EIO, OSError),
    (errno.EAGAIN, BlockingIOError), (errno.EINTR, InterruptedError),
])
def test_read_failed_with_os_error_number(faults, code, exception):
    with pytest.raises(OSError) as info:
        faults.control.raise_os_error(code)
    assert type(info.value) is exception
    assert info.value.errno == code
    assert info.value.strerror == os.strerror(code)
    assert info.value.filename is None
    assert str(info.value) == f"[Errno {code}] {os.strerror(code)}"


CATEGORIES = [OSError, FileNotFoundError, PermissionError, ConnectionRefusedError, ConnectionResetError,
              ConnectionAbortedError, BrokenPipeError, FileExistsError, BlockingIOError, NotADirectoryError,
              IsADirectoryError, TimeoutError, InterruptedError, MemoryError]


@pytest.mark.parametrize("index, exception", list(enumerate(CATEGORIES)))
def test_read_failed_with_category(faults, index, exception):
    with pytest.raises(exception) as info:
        faults.control.raise_category_error(index, "the source's own words")
    assert type(info.value) is exception
    assert info.value.args == ("the source's own words",)
    if exception is not MemoryError:
        assert info.value.errno is None


def internal_failure_class(faults):
    try:
        faults.control.fail("internal")
    except BaseException as failure:
        return type(failure)


def test_internal_failure_class(faults):
    cls = internal_failure_class(faults)
    assert cls.__bases__ == (BaseException,)
    assert not issubclass(cls, Exception)
    assert cls.__module__ != "tavelin" and "." in f"{cls.__module__}.{cls.__qualname__}"
    assert "BaseException" in cls.__doc__ and "internal" in cls.__doc__
    assert cls not in vars(faults.tavelin).values()
    assert internal_failure_class(faults) is cls


@pytest.mark.parametrize("how, text", [
    ("internal", "index 7 out of range for length 3"),
    ("detached", "failure while detached"),
])
def test_failures_through_the_entry_guard(faults, how, text):
    cls = internal_failure_class(faults)
    with pytest.raises(cls) as info:
        faults.control.fail(how)
    assert info.value.args == (text,)


def test_failure_without_text_and_out_of_memory(faults):
    cls = internal_failure_class(faults)
    with pytest.raises(cls) as info:
        faults.control.fail("opaque")
    assert len(info.value.args) == 1 and info.value.args[0]
    with pytest.raises(MemoryError):
        faults.control.fail("memory")


def test_internal_failure_in_predict_is_not_an_exception(faults):
    t = faults.tavelin
    engine = t.Engine(2, 4)
    sequence = random_sequence(40, 7)
    expected = engine.predict(sequence)
    faults.control.arm("scan", 5)
    caught_by_except_exception = False
    try:
        try:
            engine.predict(sequence)
        except Exception:
            caught_by_except_exception = True
    except BaseException as failure:
        assert type(failure) is internal_failure_class(faults)
        assert str(failure) == "injected internal failure"
    assert not caught_by_except_exception
    # Attached again and fully usable: Python code, threads, and the same engine.
    results = []
    thread = threading.Thread(target=lambda: results.append(engine.predict(sequence)))
    thread.start()
    thread.join()
    assert results == [expected] and engine.predict(sequence) == expected


def test_internal_failure_in_other_threads_keeps_interpreter_running(faults):
    t = faults.tavelin
    engine = t.Engine(2, 5)
    sequence = random_sequence(300, 8)
    expected = engine.predict(sequence)
    cls = internal_failure_class(faults)
    outcomes = []

    def worker():
        try:
            outcomes.append(engine.predict(sequence) == expected)
        except BaseException as failure:
            outcomes.append(type(failure) is cls)

    faults.control.arm("scan", 400)
    threads = [threading.Thread(target=worker) for _ in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert outcomes == [True] * 6


def test_stream_poisoning(faults):
    t = faults.tavelin
    engine = t.Engine(1, 3)
    it = engine.stream(random_sequence(30, 9), 4)
    first = next(it)
    assert len(first) == 4
    faults.control.arm("scan", 2)
    with pytest.raises(internal_failure_class(faults)):
        next(it)
    faults.control.disarm()
    for call in (lambda: next(it), it.consume, lambda: next(it), it.consume):
        with pytest.raises(RuntimeError) as info:
            call()
        assert type(info.value) is RuntimeError
    with pytest.raises(RuntimeError):
        list(it)


def test_stream_poisoned_during_consume_even_when_drained_later(faults):
    t = faults.tavelin
    it = t.Engine(1, 2).stream(random_sequence(12, 10), 100)
    faults.control.arm("scan", 9)  # the last of 9 positions
    with pytest.raises(internal_failure_class(faults)):
        it.consume()
    with pytest.raises(RuntimeError):
        next(it)
    # a fresh stream of the same engine is unaffected
    assert len(t.Engine(1, 2).stream(random_sequence(12, 10)).consume()) == 9


def test_failure_in_repr(faults):
    t = faults.tavelin
    engine = t.Engine(1, 2)
    prediction = engine.predict(b"ACGTAC")
    for obj in (engine, prediction):
        faults.control.arm("repr", 1)
        with pytest.raises(internal_failure_class(faults)):
            repr(obj)
    assert repr(engine) == "Engine(mindn=1, maxdn=2, threshold=0.0, wrap=False)"


@pytest.mark.parametrize("make", ["engine", "prediction", "iterator"])
def test_failure_in_dealloc_is_unraisable(faults, make, monkeypatch):
    t = faults.tavelin
    engine = t.Engine(1, 2)  # outlives the iterator, so only the iterator is destroyed below
    objects = {
        "engine": lambda: t.Engine(1, 2),
        "prediction": lambda: t.Prediction([0], [2], [1.0], ["AC"], ["AS"]),
        "iterator": lambda: engine.stream(b"ACGTACGT"),
    }
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    obj = objects[make]()
    cls_name = type(obj).__name__
    faults.control.arm("dealloc", 1)
    del obj
    faults.control.disarm()
    assert len(reports) == 1
    assert type(reports[0].exc_value) is internal_failure_class(faults)
    assert reports[0].object.__name__ == cls_name


def test_dealloc_failure_keeps_a_pending_exception(faults, monkeypatch):
    t = faults.tavelin
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)

    def raises_while_releasing():
        engine = t.Engine(1, 2)  # released while KeyError propagates
        faults.control.arm("dealloc", 1)
        raise KeyError("pending")

    with pytest.raises(KeyError, match="pending"):
        raises_while_releasing()
    assert len(reports) == 1


UNCAUGHT = """
import sys, threading, tavelin, _tavelin_faults as faults
assert tavelin.__file__ == sys.argv[1], tavelin.__file__
# The first internal failures of the process, in eight threads at once, share one class.
classes = []
barrier = threading.Barrier(8)
def first_failure():
    barrier.wait()
    try:
        faults.fail("detached")
    except BaseException as failure:
        classes.append(type(failure))
threads = [threading.Thread(target=first_failure) for _ in range(8)]
for t in threads: t.start()
for t in threads: t.join()
assert len(classes) == 8 and len(set(classes)) == 1, classes
engine = tavelin.Engine(1, 3)
faults.arm("scan", 3)
try:
    engine.predict(b"ACGTACGTACGT")
except Exception:
    print("caught by except Exception")
"""


def test_uncaught_internal_failure_ends_the_interpreter():
    path = fault_module_path()
    if path is None:
        pytest.skip("TAVELIN_FAULT_MODULE_DIR is not set: build the fault-injection module with "
                    "tools/build-fault-module PYTHON OUTDIR")
    env = dict(os.environ, PYTHONPATH=str(path.parent))
    preload = "import importlib.machinery as m, importlib.util as u, sys\n" \
              "l = m.ExtensionFileLoader('_tavelin_faults', sys.argv[1])\n" \
              "s = u.spec_from_loader('_tavelin_faults', l)\n" \
              "mod = u.module_from_spec(s); l.exec_module(mod); sys.modules['_tavelin_faults'] = mod\n"
    result = subprocess.run([sys.executable, "-c", preload + UNCAUGHT, str(path)], env=env,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 1, result.stderr
    assert "caught by except Exception" not in result.stdout
    last = result.stderr.strip().splitlines()[-1]
    assert last.endswith("InternalFailure: injected internal failure"), result.stderr
