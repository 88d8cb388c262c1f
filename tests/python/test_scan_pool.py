import threading

import pytest

from tavelin_scan.pool import CancelledError, ThreadPool


def busy(pool, count, gate):
    """Tasks that hold `count` workers until `gate` is set, once all have started."""
    started = threading.Semaphore(0)

    def hold():
        started.release()
        return gate.wait()

    tasks = [pool.submit(hold) for _ in range(count)]
    for _ in range(count):
        started.acquire()
    return tasks


def test_results_errors_and_cancelling_what_has_not_started():
    gate = threading.Event()
    with ThreadPool(2, "test") as pool:
        blockers = busy(pool, 2, gate)
        queued = [pool.submit(pow, 2, n) for n in range(5)]
        failing = pool.submit(int, "x")
        assert queued[1].cancel() and not blockers[0].cancel()
        gate.set()
        assert [t.result() for t in blockers] == [True, True]
        assert [queued[n].result() for n in (0, 2, 3, 4)] == [1, 4, 8, 16]
        with pytest.raises(CancelledError):
            queued[1].result()
        with pytest.raises(ValueError, match="invalid literal"):
            failing.result()
        assert not failing.cancel()


def test_shutdown_without_waiting_cancels_the_queue_and_leaves_running_tasks():
    gate = threading.Event()
    pool = ThreadPool(1, "test")
    (running,) = busy(pool, 1, gate)
    queued = pool.submit(pow, 2, 3)
    pool.shutdown(wait=False, cancel_futures=True)
    with pytest.raises(CancelledError):
        queued.result()
    with pytest.raises(RuntimeError):
        pool.submit(pow, 2, 3)
    gate.set()
    assert running.result() is True
    pool.shutdown()  # joins the worker, which ends once its task is done


def test_start_runs_every_worker_from_a_thread_of_its_own():
    gate = threading.Event()
    with ThreadPool(4, "test") as pool:
        pool.start()
        pool.start()  # at most `workers` threads, however asked
        blockers = busy(pool, 4, gate)  # four tasks at once: four threads running
        late = pool.submit(pow, 3, 2)
        assert not late.wait(0.01)  # queued behind the four
        gate.set()
        assert late.wait() and late.result() == 9
        assert all(t.result() is True for t in blockers)
        assert len({t.name for t in threading.enumerate() if t.name.startswith("test_")}) == 4
    assert not [t for t in threading.enumerate() if t.name.startswith("test_")]


def test_shutdown_right_after_start_ends_every_thread():
    for _ in range(20):
        pool = ThreadPool(6, "test")
        pool.start()
        pool.shutdown()
    assert not [t for t in threading.enumerate() if t.name.startswith("test_")]
