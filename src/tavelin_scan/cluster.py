"""Cutting work into cluster tasks: slices and records batched by nucleotides
and scanned on the workers of Dask's distributed scheduler.

A task is a run of consecutive slices of about `task_size` nucleotides:
thousands of small contigs go out a few hundred at a time, one long
chromosome in slices. The engine travels to each worker once; a task carries
only the nucleotides and returns only the prediction's columns, and the
rows come back here in the order the local scan gives them.
"""

from __future__ import annotations

from collections import deque

from .errors import ScanError
from .scan import Row, Slice, to_rows

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Iterable, Iterator

# A task costs the scheduler and the wire a few milliseconds whatever its
# size, and a worker thread scans about 2 Mnt a second, so 256 Knt keeps that
# near 2 %; larger tasks leave threads idle while the last ones finish (a 5 Mb
# assembly on 8 threads makes only a few 1 Mnt tasks). Measured in
# bench/bench_cluster.py.
DEFAULT_TASK = 1 << 18


def parse_scheduler(text: str) -> tuple[str | None, int | None]:
    """(address, None) for a running scheduler, (None, workers) for local[:N];
    workers is 0 where Dask chooses."""
    if text == "local":
        return None, 0
    if text.startswith("local:"):
        count = text[len("local:"):]
        if not count.isdigit() or int(count) < 1:
            raise ScanError(f"--scheduler {text!r}: N in local:N must be a whole number, "
                            f"at least 1")
        return None, int(count)
    if not text:
        raise ScanError("--scheduler needs an address (tcp://host:8786) or local[:N]")
    return text, None


def scan_batch(engine, items: list[tuple[int, bytes]]):
    """Runs on a worker: the columns of each slice's prediction, None for empty ones."""
    out = []
    for positions, data in items:
        if positions == 0:
            out.append(None)
            continue
        p = engine.predict(data)
        out.append((p.start, p.end, p.tvscore, p.sequence, p.conformation))
    return out


class Cluster:
    """A client of a running scheduler, or of a local cluster started for the run."""

    def __init__(self, scheduler: str, threads: int):
        address, workers = parse_scheduler(scheduler)
        import logging  # here: the command without --scheduler never needs it

        try:
            from dask.distributed import Client, LocalCluster
        except ImportError:
            raise ScanError("--scheduler needs Dask: pip install 'tavelin[dask]'") from None
        # Dask's own log lines are not ours: errors reach the user as one line.
        logging.getLogger("distributed").setLevel(logging.CRITICAL)
        self._local = None
        try:
            if address is None:
                if workers == 0:
                    try:
                        from distributed.deploy.utils import nprocesses_nthreads
                        workers = nprocesses_nthreads(threads)[0]
                    except ImportError:
                        workers = 1
                self._local = LocalCluster(
                    n_workers=workers, threads_per_worker=max(1, threads // workers),
                    processes=True, dashboard_address=":0", worker_dashboard_address=None,
                    silence_logs=logging.CRITICAL)
                self.client = Client(self._local, set_as_default=False)
            else:
                self.client = Client(address, timeout="10s", set_as_default=False)
        except ScanError:
            raise
        except Exception as error:
            self.close()
            where = "start a local cluster" if address is None else f"reach scheduler {address!r}"
            raise ScanError(f"cannot {where}: {error}") from None
        self.threads = max(1, sum(self.client.nthreads().values()))

    def close(self, abandon: bool = False) -> None:
        """With `abandon` (a failed or interrupted run), the local cluster's
        workers are killed first: Dask would wait seconds for a task inside
        a long scan, whose rows nobody wants any more."""
        client = getattr(self, "client", None)
        if client is not None:
            client.close()
        if self._local is not None:
            if abandon:
                import multiprocessing

                for child in multiprocessing.active_children():
                    if child.name.startswith("Dask Worker"):
                        child.kill()
            self._local.close()

    def __enter__(self) -> "Cluster":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def scan_ordered(self, engine, pieces: Iterable[Slice], task_size: int,
                     in_flight: int | None = None) -> Iterator[tuple[Slice, list[Row]]]:
        """Scans slices on the cluster and yields their rows in order, as the
        local `scan.scan_ordered` does. At most `in_flight` tasks (default two
        per worker thread) are out at once, so the client holds that many
        tasks' nucleotides and rows, whatever the genome."""
        client = self.client
        if in_flight is None:
            in_flight = 2 * self.threads
        shipped = client.scatter(engine, broadcast=True, hash=False)
        pending: deque = deque()

        def first():
            batch, future = pending.popleft()
            try:
                columns = future.result()
            except ScanError:
                raise
            except Exception as error:
                raise ScanError(f"cluster task failed: {type(error).__name__}: {error}") from None
            finally:
                future.release()
            for piece, cols in zip(batch, columns):
                rows = [] if cols is None else to_rows(*cols, piece.start + piece.record.offset)
                yield piece, rows

        def submit(batch):
            items = [(piece.stop - piece.start, piece.data) for piece in batch]
            pending.append((batch, client.submit(scan_batch, shipped, items, pure=False)))

        try:
            batch: list[Slice] = []
            size = 0
            for piece in pieces:
                batch.append(piece)
                size += len(piece.data)
                if size >= task_size:
                    if len(pending) >= in_flight:
                        yield from first()
                    submit(batch)
                    batch, size = [], 0
            if batch:
                if len(pending) >= in_flight:
                    yield from first()
                submit(batch)
            while pending:
                yield from first()
        finally:
            if pending:
                client.cancel([future for _, future in pending])
