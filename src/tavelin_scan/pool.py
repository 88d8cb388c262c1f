"""Worker threads for the scan: the little of concurrent.futures that the
command uses. Importing concurrent.futures loads logging and with it a tenth
of the command's start-up, longer than reading a bacterial genome.

`ThreadPool.submit` returns a `Task` with `result()` and `cancel()`, as a
concurrent.futures executor's futures have, so that the scan's loop takes
either.
"""

from __future__ import annotations

import threading
from collections import deque
from _thread import allocate_lock


class CancelledError(Exception):
    """The task was cancelled before it started."""


_PENDING, _RUNNING, _DONE, _CANCELLED = range(4)


class Task:
    __slots__ = ("_pool", "_call", "_state", "_result", "_error", "_finished")

    def __init__(self, pool: "ThreadPool", call, args):
        self._pool = pool
        self._call = (call, args)
        self._state = _PENDING
        self._result = self._error = None
        # Held until the task ends: result() waits on it without a condition
        # variable, a lock being the cheapest thing to block on.
        self._finished = allocate_lock()
        self._finished.acquire()

    def result(self):
        if self._state != _DONE:
            self._finished.acquire()
            self._finished.release()
        if self._state == _CANCELLED:
            raise CancelledError()
        if self._error is not None:
            raise self._error
        return self._result

    def wait(self, timeout: float | None = None) -> bool:
        """Whether the task ended within `timeout` seconds (None: no limit)."""
        if self._state < _DONE:
            if not self._finished.acquire(timeout=-1 if timeout is None else timeout):
                return False
            self._finished.release()
        return True

    def cancel(self) -> bool:
        """Keeps the task from running unless it started; whether it will not run."""
        return self._pool._cancel(self)

    def done(self) -> bool:
        return self._state >= _DONE


class ThreadPool:
    """Up to `workers` threads, started as tasks come while none is idle."""

    def __init__(self, workers: int, name: str = "worker"):
        if workers < 1:
            raise ValueError("a pool needs at least one worker")
        self._workers = workers
        self._name = name
        self._threads: list[threading.Thread] = []
        self._queue: deque[Task] = deque()
        self._ready = threading.Condition(threading.Lock())
        self._idle = 0
        self._closed = False
        self._starting = False  # start's thread is starting the workers

    def submit(self, call, *args) -> Task:
        task = Task(self, call, args)
        with self._ready:
            if self._closed:
                raise RuntimeError("the pool is shut down")
            self._queue.append(task)
            if self._idle:
                self._idle -= 1
                self._ready.notify()
            elif not self._starting and len(self._threads) < self._workers:
                self._start_thread(self._work)
        return task

    def start(self) -> None:
        """Starts every worker now, from a thread of their own: `Thread.start`
        waits until the new thread runs, on a busy machine a millisecond or
        more a thread, which the caller (reading the input meanwhile) need not
        spend."""
        with self._ready:
            if not self._closed and len(self._threads) < self._workers:
                self._starting = True
                self._start_thread(self._start_rest)

    def _start_rest(self) -> None:
        while True:
            with self._ready:
                if self._closed or len(self._threads) >= self._workers:
                    self._starting = False
                    break
                thread = self._new_thread(self._work)
            # Not under the lock, which submit takes meanwhile.
            thread.start()
        self._work()

    def _start_thread(self, target) -> None:
        self._new_thread(target).start()

    def _new_thread(self, target) -> threading.Thread:
        # Under the lock: the count decides whether one more may start.
        thread = threading.Thread(target=target, name=f"{self._name}_{len(self._threads)}")
        self._threads.append(thread)
        return thread

    def _cancel(self, task: Task) -> bool:
        with self._ready:
            if task._state == _PENDING:
                self._drop(task)
        return task._state == _CANCELLED

    @staticmethod
    def _drop(task: Task) -> None:
        task._state = _CANCELLED
        task._call = None
        task._finished.release()

    def _work(self) -> None:
        ready, queue = self._ready, self._queue
        while True:
            with ready:
                while not queue:
                    if self._closed:
                        return
                    self._idle += 1
                    ready.wait()
                task = queue.popleft()
                if task._state != _PENDING:  # cancelled
                    continue
                task._state = _RUNNING
            call, args = task._call
            task._call = None
            try:
                task._result = call(*args)
            except BaseException as error:
                task._error = error
            task._state = _DONE
            task._finished.release()
            del task, call, args

    def shutdown(self, wait: bool = True, cancel_futures: bool = False) -> None:
        """Stops the workers once the queue is empty; with `cancel_futures`
        what has not started never does. Without `wait` the threads end on
        their own, after the task each may be running."""
        with self._ready:
            self._closed = True
            if cancel_futures:
                while self._queue:
                    task = self._queue.popleft()
                    if task._state == _PENDING:
                        self._drop(task)
            self._ready.notify_all()
        if wait:
            for thread in self._threads:
                # In order: once start's thread has ended, every thread it
                # made has started (or failed to: nothing to join).
                if thread.ident is not None:
                    thread.join()

    def __enter__(self) -> "ThreadPool":
        return self

    def __exit__(self, *exc) -> None:
        self.shutdown()
