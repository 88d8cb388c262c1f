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

    def submit(self, call, *args) -> Task:
        task = Task(self, call, args)
        with self._ready:
            if self._closed:
                raise RuntimeError("the pool is shut down")
            self._queue.append(task)
            if self._idle:
                self._idle -= 1
                self._ready.notify()
            elif len(self._threads) < self._workers:
                thread = threading.Thread(target=self._work,
                                          name=f"{self._name}_{len(self._threads)}")
                self._threads.append(thread)
                thread.start()
        return task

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
                thread.join()

    def __enter__(self) -> "ThreadPool":
        return self

    def __exit__(self, *exc) -> None:
        self.shutdown()
