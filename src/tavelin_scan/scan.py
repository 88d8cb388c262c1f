"""Cutting records into overlapping slices and scanning them in order.

A start position's row depends only on the nucleotides under its longest
window, 2 x maxdn of them, so a slice of start positions [a, b) needs the
nucleotides [a, b + 2 x maxdn - 1): consecutive slices overlap by
2 x maxdn - 1 nucleotides and each reports exactly its own start positions.
A circular record is scanned linearly over the record followed by its first
nucleotides (repeated when the record is shorter than a window), which is
what the engine's own circular extension does; only the slices at the end
need that tail.
"""

from __future__ import annotations

from bisect import bisect_left, bisect_right
from collections import deque, namedtuple
from functools import partial
from itertools import accumulate

TYPE_CHECKING = False
if TYPE_CHECKING:
    from concurrent.futures import Executor, Future
    from typing import Iterable, Iterator

import tavelin

from .fasta import Record, RecordRun

# Each slice costs a few handoffs of the interpreter lock between the pool's
# threads; on many cores, slices of a few thousand positions spend more time
# in those than in the scan.
DEFAULT_CHUNK = 16384
# Where rows are rare (at thresholds of SPARSE_THRESHOLD and above: about 3 %
# of E. coli's positions reach 100, 0.4 % the command's default 1000), a
# slice's rows take little memory whatever its size, and slices eight times
# as long pass the lock an eighth as often: each slice's thread waits for the
# lock on its way in and out of predict while the reading holds it. A default
# run on E. coli took 0.80 times as long on 15 threads with four times the
# slice, 0.95 times that again with eight. At lower thresholds, where nearly
# every position is a row, such slices would hold that many times the rows in
# memory.
SPARSE_THRESHOLD = 100.0
SPARSE_CHUNK = 8 * DEFAULT_CHUNK


def default_chunk(threshold: float) -> int:
    """Start positions per slice where none was asked for."""
    return SPARSE_CHUNK if threshold >= SPARSE_THRESHOLD else DEFAULT_CHUNK


# Named tuples made by collections: typing's NamedTuple makes the same
# classes, and importing typing takes a tenth of the command's start.
# start, end: int; tvscore: float; sequence, conformation: str.
Row = namedtuple("Row", ("start", "end", "tvscore", "sequence", "conformation"))

Slice = namedtuple("Slice", ("record", "start", "stop", "data", "last"))
Slice.__doc__ = """The start positions [start, stop) of `record.sequence`, with the
    nucleotides they reach (`data`, bytes; rows are shifted on by
    `record.offset`); `last` tells the record's final slice."""


def start_positions(length: int, maxdn: int, circular: bool) -> int:
    if circular:
        return length
    reach = 2 * maxdn - 1
    return length - reach if length > reach else 0


# Above this the one window is no longer cheap to scan (nor, from 2^62 on, to
# make), and the table's 15 ms no longer count next to any slice's scan.
WARM_UP_MAXDN = 64


def warm_up(executor: Executor, engine: "tavelin.Engine") -> Future | None:
    """Has a worker scan one window while the caller reads its input: the first
    scan of a process fills the engine's shared score table (some 15 ms), and
    otherwise every thread's first slice would fill it at once, after the reading.
    Not at a long window, where a run whose records are all shorter than it
    would otherwise wait for that one scan."""
    if engine.maxdn > WARM_UP_MAXDN:
        return None
    return executor.submit(engine.predict, b"A" * (2 * engine.maxdn))


def circular_tail(sequence: bytes | bytearray, count: int) -> bytes:
    """The first `count` nucleotides of the record read round and round."""
    if count <= 0 or not sequence:
        return b""
    repeats = -(-count // len(sequence))
    if repeats == 1:
        return bytes(sequence[:count])
    # Repeated as bytes, not as a bytearray: CPython's bytearray (3.11, 3.13), failing
    # to allocate a repeat too large, frees the new object with its export
    # count unset and may print a stray SystemError before the MemoryError.
    return (bytes(sequence) * repeats)[:count]


# The most nucleotides a scan holds: a circular record with its copied
# beginning beyond this is refused by predict, before anything is made.
MAX_EXTENDED = 2**63 - 1
TOO_LONG = "Sequence and window context exceed the supported length"


def circular_too_long(length: int, maxdn: int) -> bool:
    return length > 0 and length + 2 * maxdn - 1 > MAX_EXTENDED


def slices(record: Record, maxdn: int, circular: bool, chunk: int = DEFAULT_CHUNK) -> Iterator[Slice]:
    """Yields the slices of a record in start order; a record without start
    positions yields one empty slice, so that every record is seen. A region
    of a record is scanned linearly: windows across its ends need nucleotides
    it does not hold. A circular record too long for predict with its copied
    beginning raises predict's OverflowError."""
    sequence = record.sequence
    length = len(sequence)
    circular = circular and length == record.length
    if circular and circular_too_long(length, maxdn):
        raise OverflowError(TOO_LONG)
    positions = start_positions(length, maxdn, circular)
    reach = 2 * maxdn - 1
    if positions == 0:
        yield Slice(record, 0, 0, b"", True)
        return
    if positions <= chunk and not circular and type(sequence) is bytes:
        yield Slice(record, 0, positions, sequence, True)  # a short record: no copy
        return
    view = memoryview(sequence)  # one copy a slice, whether bytes or bytearray
    for start in range(0, positions, chunk):
        stop = min(start + chunk, positions)
        yield Slice(record, start, stop, slice_data(view, sequence, start, stop, reach),
                    stop == positions)


def slice_data(view: memoryview, sequence: bytes | bytearray, start: int, stop: int,
               reach: int) -> bytes:
    """The nucleotides the start positions [start, stop) reach: a copy of
    those of `sequence` (`view` on it), then the record's first ones where
    they run past its end (a circular record)."""
    end = stop + reach
    data = bytes(view[start:end])
    if end > len(sequence):
        data += circular_tail(sequence, end - len(sequence))
    return data


def scan_slice(engine: "tavelin.Engine", piece: Slice) -> list[Row]:
    """Rows of one slice in record coordinates. Runs on a worker thread:
    predict detaches from the interpreter for the scan itself."""
    if piece.stop == piece.start:
        return []
    p = engine.predict(piece.data)
    return to_rows(p.start, p.end, p.tvscore, p.sequence, p.conformation,
                   piece.start + piece.record.offset)


# Row's own constructor is a Python function; the tuple's is not, and makes
# the same Row (namedtuple adds nothing to it).
_new_row = partial(tuple.__new__, Row)


class Rows(list):
    """A slice's rows, and their start and score columns as they came: the plot
    bins those, where taking them out of the rows again costs more than its
    search per bin (each row is an object of its own in memory)."""

    __slots__ = ("starts", "scores")


def to_rows(starts, ends, tvscores, sequences, conformations, shift: int) -> list[Row]:
    """A prediction's columns as rows, moved on by `shift` positions."""
    if shift:
        starts = [s + shift for s in starts]
        ends = [e + shift for e in ends]
    rows = Rows(map(_new_row, zip(starts, ends, tvscores, sequences, conformations)))
    rows.starts, rows.scores = starts, tvscores
    return rows


def linear_engine(engine: "tavelin.Engine") -> "tavelin.Engine":
    """The engine's parameters without wrap: a slice's windows must not run
    round the slice itself (`slices` gives a circular record's tail)."""
    return tavelin.Engine(engine.mindn, engine.maxdn, engine.threshold) if engine.wrap else engine


def scan_record(
    engine: "tavelin.Engine",
    record: Record,
    circular: bool | None = None,
    chunk: int = DEFAULT_CHUNK,
) -> Iterator[Row]:
    """Rows of a whole record, scanned slice by slice on the calling thread.

    Circular when `circular` is true or, left None, when the engine wraps;
    the rows equal those of `engine.predict` on the record, with wrap for a
    circular one.
    """
    if chunk < 1:  # a negative one gave no slices, and so no rows
        raise ValueError(f"chunk must be at least 1, not {chunk}")
    circular = engine.wrap if circular is None else circular
    engine = linear_engine(engine)
    for piece in slices(record, engine.maxdn, circular, chunk):
        yield from scan_slice(engine, piece)


# What one predict call costs beyond its windows, in start positions' worth
# (about 8 us against 2 us a position at the defaults): small records are
# batched by positions plus this, so a task of a thousand short contigs
# costs about what one slice does.
CALL_COST = 4


# A run's task holds up to this many times a slice's positions in nucleotides:
# a task costs the reading thread the same whatever its size, and the
# interpreter lock passes to a worker at its start and end, which with the
# reader busy waits for the lock's switch interval.
RUN_TASK = 16


def run_parts(run: RecordRun, chunk: int, density: list[float]) -> Iterator[RecordRun]:
    """A run cut into tasks of at least one record each: about `chunk`
    nucleotides divided by the rows per start position (`density`, read as
    each task is cut), at most RUN_TASK times `chunk`, so that a task brings
    about as many rows as a slice at most."""
    ends = list(accumulate(map(len, run.sequences)))
    start, count = 0, len(ends)
    while start < count:
        size = int(chunk / max(density[0], 1 / RUN_TASK))
        stop = min(bisect_left(ends, (ends[start - 1] if start else 0) + size, start) + 1, count)
        yield run.part(start, stop) if start or stop < count else run
        start = stop


# What one predict call costs beyond its windows, and what handing over one
# row costs, in start positions' worth (bench_small_records.py's per-call
# table: about 3.8 us a call, 0.07 us a position and 1.8 us a row at (6, 12)).
RUN_CALL_COST = 55
ROW_COST = 25


def scan_run(engine: "tavelin.Engine", run: RecordRun,
             density: list[float]) -> list[tuple[int, list[Row]]]:
    """(index in the run, rows) of each linear record of a run that has rows.

    A row depends only on the nucleotides under its start position's longest
    window, so one predict call over the records end to end gives each
    record's rows at its own start positions, shifted; the start positions
    whose windows run into the next record are dropped. That saves a call a
    record but scans 2 x maxdn - 1 start positions more a record and hands
    over their rows too: where rows are dense (`density`, rows per start
    position in the scan's last run, shared by its tasks), or windows long,
    a call a record is cheaper, and gives the same rows."""
    sequences = run.sequences
    reach = 2 * engine.maxdn - 1
    if reach * (1 + ROW_COST * density[0]) >= RUN_CALL_COST:
        return _scan_each(engine, sequences, reach, density)
    p = engine.predict(b"".join(sequences))
    offsets = list(accumulate(map(len, sequences), initial=0))
    density[0] = len(p) / max(1, offsets[-1] - reach)
    if not len(p):
        return []
    out: list[tuple[int, list[Row]]] = []
    current = -1
    rows: list[Row] = []
    new_row = _new_row
    for start, end, tvscore, sequence, conformation in zip(
            p.start, p.end, p.tvscore, p.sequence, p.conformation):
        k = bisect_right(offsets, start) - 1
        if start + reach >= offsets[k + 1]:
            continue
        base = offsets[k]
        if k != current:
            current, rows = k, []
            out.append((k, rows))
        rows.append(new_row((start - base, end - base, tvscore, sequence, conformation)))
    return out


def _scan_each(engine: "tavelin.Engine", sequences: list[bytes], reach: int,
               density: list[float]) -> list[tuple[int, list[Row]]]:
    predict = engine.predict
    out: list[tuple[int, list[Row]]] = []
    positions = found = 0
    for k, sequence in enumerate(sequences):
        if len(sequence) <= reach:
            continue
        positions += len(sequence) - reach
        p = predict(sequence)
        if len(p):
            found += len(p)
            out.append((k, to_rows(p.start, p.end, p.tvscore, p.sequence, p.conformation, 0)))
    if positions:
        density[0] = found / positions
    return out


def batches(pieces: Iterable[Slice | RecordRun], size: int,
            density: list[float]) -> Iterator[list[Slice] | RecordRun]:
    """Consecutive slices in tasks of about `size` start positions: a long
    record's slices one a task, short records many a task. A run of records
    goes in tasks of its own (`run_parts`)."""
    batch: list[Slice] = []
    cost = 0
    for piece in pieces:
        if type(piece) is RecordRun:
            if batch:
                yield batch
                batch, cost = [], 0
            yield from run_parts(piece, size, density)
            continue
        batch.append(piece)
        cost += piece.stop - piece.start + CALL_COST
        if cost >= size:
            yield batch
            batch, cost = [], 0
    if batch:
        yield batch


class Formatted:
    """A slice's rows as the text `lines` (`bed.prediction_lines`,
    `tsv.prediction_lines`: of the name, the prediction and the shift) made
    of them on the scanning thread for the record `name` (lines, empty: the
    rows written and left out), and
    the prediction they came from: `rows()` makes the rows themselves where
    the text cannot serve (a record renamed once its slices were scanned)."""

    __slots__ = ("name", "text", "lines", "empty", "_prediction", "_shift")

    def __init__(self, name: str, lines, prediction, shift: int):
        self.name, self._prediction, self._shift = name, prediction, shift
        p = prediction
        self.text, self.lines = lines(name, p, shift)
        self.empty = len(p) - self.lines

    def __len__(self) -> int:
        return len(self._prediction)

    def rows(self) -> list[Row]:
        p = self._prediction
        return to_rows(p.start, p.end, p.tvscore, p.sequence, p.conformation, self._shift)

    def columns(self) -> tuple:
        """The starts and scores as the prediction has them, and the shift
        that moves its starts into the record's frame (`ScorePlot.add_columns`)."""
        p = self._prediction
        return p.start, p.tvscore, self._shift


def scan_batch(engine: "tavelin.Engine", batch: list[Slice], lines=None) -> list[list[Row]]:
    """scan_slice of each slice, in one loop: a task may hold a thousand
    short records, most of them without a row. With `lines` (a writer's
    `plain_lines`), a slice with rows gives them as `Formatted` text: made
    here, on the scanning threads, it is not left to the one that writes
    once the record is read."""
    predict = engine.predict
    out: list[list[Row]] = []
    append = out.append
    for record, start, stop, data, _ in batch:
        if stop == start:
            append([])
            continue
        p = predict(data)
        if not len(p):
            append([])
        elif lines is not None:
            append(Formatted(record.name, lines, p, start + record.offset))
        else:
            append(to_rows(p.start, p.end, p.tvscore, p.sequence, p.conformation,
                           start + record.offset))
    return out


# Tasks done behind one still being scanned may wait, up to this many times
# `in_flight` in all, to be handed out: on a busy machine a thread that loses
# its core for a while would otherwise keep every other from starting a task.
WAITING = 4
POLL = 0.001  # seconds between looks at the tasks while none makes room


def scan_ordered(
    executor: Executor,
    engine: "tavelin.Engine",
    pieces: Iterable[Slice | RecordRun],
    in_flight: int,
    size: int = DEFAULT_CHUNK,
    rows: int | None = None,
    lines=None,
) -> Iterator[tuple[Slice, list[Row]] | tuple[RecordRun, list[tuple[int, list[Row]]]]]:
    """Scans slices concurrently and yields their rows in submission order
    (a run of records with what `scan_run` gives).

    Slices go out in tasks of about `size` start positions (`batches`).
    `in_flight` tasks may always be out, submitted and not yet handed out.
    More go out while fewer than `in_flight` are being scanned, at most
    `WAITING` times `in_flight` are out, and the rows they hold stay within
    `rows` (default `in_flight` times `size`; a task being scanned counts as
    its start positions, a finished one as its rows). So memory holds the
    record being read, those tasks' copies of nucleotides, and the rows of
    `in_flight` tasks or `rows` rows, whichever is more. With `lines`,
    slices with rows give `Formatted` text (see `scan_batch`). Where there is
    room a task goes out before more than one finished task is handed out:
    handing out (writing the rows) takes the calling thread longer than
    submitting, and the threads would wait for it. Whatever stops the
    consumer (an error, Ctrl-C) cancels what has not started; tasks already
    running finish their predict calls.
    """
    # [batch, task, rows counted, done], in submission order; `running` holds
    # those not seen done.
    pending: deque[list] = deque()
    running: list[list] = []
    held = 0
    # Rows per start position in runs of records, as the last task found;
    # until one has, as many as there can be.
    density = [1.0]
    budget = in_flight * size if rows is None else rows
    waiting = WAITING * in_flight

    def settle() -> None:
        nonlocal held, running
        if any(entry[1].done() for entry in running):
            still = []
            for entry in running:
                if entry[1].done():
                    rows = _rows_held(entry[0], entry[1])
                    held += rows - entry[2]
                    entry[2], entry[3] = rows, True
                else:
                    still.append(entry)
            running = still

    def handed_out():
        nonlocal held
        done, future, counted, seen = pending.popleft()
        rows = future.result()
        if not seen:  # waited for here: no longer running
            running.remove(next(e for e in running if e[1] is future))
        held -= counted
        if type(done) is RecordRun:
            return ((done, rows),)
        return zip(done, rows)

    fresh = False  # whether the last task submitted was new work
    try:
        for batch in batches(pieces, size, density):
            weight = _rows_at_most(batch)
            if fresh and pending[0][1].done():
                # One a task submitted: the writing keeps pace, rather than
                # all of it waiting for the last task to go out. A task that
                # came back done was scanned ahead and cost nothing to
                # submit: writing one for each of those would hold back the
                # slices not yet started behind them while the threads idle.
                yield from handed_out()
            while len(pending) >= in_flight:
                settle()
                if (len(running) < in_flight and held + weight <= budget
                        and len(pending) < waiting):
                    break
                if pending[0][1].done() or len(pending) >= waiting or not running:
                    yield from handed_out()
                else:
                    # Any task that ends may make room: looked at again
                    # each millisecond while the first goes on.
                    _wait(running[0][1], POLL)
            if type(batch) is RecordRun:
                future = executor.submit(scan_run, engine, batch, density)
            else:
                future = executor.submit(scan_batch, engine, batch, lines)
            fresh = not future.done()
            entry = [batch, future, weight, False]
            pending.append(entry)
            running.append(entry)
            held += weight
        while pending:
            yield from handed_out()
    finally:
        for entry in pending:
            entry[1].cancel()


def _wait(future: Future, timeout: float | None) -> None:
    """Until the task is done or `timeout` seconds have passed; its error is
    raised when it is handed out."""
    wait = getattr(future, "wait", None)
    if wait is not None:
        wait(timeout)
        return
    try:  # a concurrent.futures future
        future.exception(timeout)
    except Exception:
        pass


def _rows_at_most(batch: list[Slice] | RecordRun) -> int:
    if type(batch) is RecordRun:
        return sum(map(len, batch.sequences))
    return sum(piece.stop - piece.start for piece in batch)


def _rows_held(batch: list[Slice] | RecordRun, future: Future) -> int:
    try:
        rows = future.result()
    except Exception:
        return 0
    if type(batch) is RecordRun:
        return sum(len(found) for _, found in rows)
    return sum(map(len, rows))
