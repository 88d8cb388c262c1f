"""Scanning a long record's first slices while the rest of it is read.

A record's rows go out only once the whole record is read (the writers need
its length first, and a bad letter further on must stop the run before any of
its rows are written), so without this the threads wait for the reading of
every long record. Here `grown`, called by the reader as the record grows,
starts the slices that are complete; when the record's slices come to be
scanned, `submit` hands out those tasks in place of new ones. The slices are
cut exactly as `scan.slices` cuts them, so the rows are the same; a task that
finds no taker (a slice batched differently) is dropped.
"""

from __future__ import annotations

from .fasta import Record
from .scan import CALL_COST, Slice, scan_batch, slice_data, start_positions

# What the tasks started ahead may hold: copies of their nucleotides, and
# rows, counted as a whole slice's worth until a task is done (every start
# position yields a row at threshold 0, few at the usual thresholds).
AHEAD_NUCLEOTIDES = 1 << 26
_STUB = Record("", b"")


class ScanAhead:
    """`lines` as for `scan_ordered`: the tasks it starts give the same;
    `circular` as for `scan.slices`, for the record's last slices; `task`,
    the start positions of a task (`scan.batches`): a record's last slice
    with fewer goes out with the next record's, not as started here."""

    def __init__(self, pool, engine, chunk: int, rows: int, lines=None,
                 circular: bool = False, task: int = 0):
        self._pool = pool
        self._task = task
        self._lines = lines
        self._circular = circular
        self._stub = _STUB
        self._engine = engine
        self._chunk = chunk
        self._reach = 2 * engine.maxdn - 1
        self._rows = rows
        self._reading = None
        self._buffer = None
        self._next = 0
        self._tasks: dict[int, tuple[int, object]] = {}  # start -> (stop, task)
        self._counts: dict[int, int] = {}  # start -> rows, once done

    def grown(self, reading, nucleotides, complete: bool = False) -> None:
        """Starts the slices whose nucleotides are all read; once the record is
        `complete`, its last ones too, at once: they would otherwise go out
        only when the writing thread comes to them, behind the others."""
        if reading is not self._reading:  # another record
            self._drop()
            self._reading = reading
            self._next = 0
            if self._lines is not None:
                # Lines name their record: as read, which `Formatted` checks.
                self._stub = Record(reading.name, b"")
        self._buffer = nucleotides
        chunk, reach = self._chunk, self._reach
        length = len(nucleotides)
        positions = start_positions(length, self._engine.maxdn, self._circular)
        if self._next + chunk + reach > length and not (complete and self._next < positions):
            return
        tasks, counts = self._tasks, self._counts
        # Counted once a block, not once a slice: a chromosome starts thousands.
        held = sum(counts.get(start, chunk) for start in tasks)
        room = min((self._rows - held) // chunk,
                   AHEAD_NUCLEOTIDES // (chunk + reach) - len(tasks))
        with memoryview(nucleotides) as view:
            while room > 0:
                start, stop = self._next, self._next + chunk
                if stop + reach > length:  # not read yet, or the record's end
                    if not complete or start >= positions:
                        break
                    stop = min(stop, positions)
                    if stop - start + CALL_COST < self._task:
                        break
                piece = Slice(self._stub, start, stop,
                              slice_data(view, nucleotides, start, stop, reach), False)
                tasks[start] = (stop, self._pool.submit(_scan, self._engine, piece, counts,
                                                        self._lines))
                self._next = stop
                room -= 1

    def _drop(self) -> None:
        for _, task in self._tasks.values():
            task.cancel()
        self._tasks = {}
        self._counts = {}  # a new one: tasks still running write to their own
        self._buffer = None

    def submit(self, call, *args):
        """The pool's submit for the scan's tasks: a slice started ahead is
        handed out as it is."""
        if self._tasks and call is scan_batch and len(args[1]) == 1:
            piece = args[1][0]
            if piece.record.sequence is self._buffer and piece.record.offset == 0:
                found = self._tasks.get(piece.start)
                if found is not None and found[0] == piece.stop:
                    del self._tasks[piece.start]
                    self._counts.pop(piece.start, None)
                    return found[1]
        return self._pool.submit(call, *args)


def _scan(engine, piece: Slice, counts: dict[int, int], lines):
    rows = scan_batch(engine, [piece], lines)
    counts[piece.start] = len(rows[0])
    return rows
