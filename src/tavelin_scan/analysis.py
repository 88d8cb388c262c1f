"""From FASTA to numpy arrays and pandas DataFrames, for analysis in Python.

`read_records` gives a file's records as the scanner reads them (any
compression, regions, the same errors); `to_arrays` and `to_dataframe` scan
one record and keep only the columns asked for, converting the engine's rows
one slice at a time, so that memory holds the arrays themselves (8 bytes a
row for each number column) plus one slice's rows per thread.
"""

from __future__ import annotations

import os
import warnings
from concurrent.futures import ThreadPoolExecutor
from typing import Callable, Iterable, Iterator

import tavelin

from .errors import ScanError
from .fasta import Record
from .records import input_records
from .regions import Region, Selection, parse_region
from .scan import Slice, linear_engine, slices, start_positions

COLUMNS = ("start", "end", "tvscore", "sequence", "conformation")
DEFAULT_COLUMNS = ("start", "tvscore")
NUMBER_TYPES = {"start": "int64", "end": "int64", "tvscore": "float64"}
# Rows of one slice held in Python objects before conversion: about 300 bytes
# each at threshold 0, so a slice costs about a megabyte.
ARRAY_CHUNK = 4096
# Arrays start this long above threshold 0 and double as rows come.
INITIAL_CAPACITY = 1 << 16


def read_records(
    paths: "str | bytes | os.PathLike | Iterable[str | bytes | os.PathLike]",
    regions: Iterable[str | tuple[str, int, int]] | None = None,
    ambiguous: str = "error",
    rename_duplicates: bool = False,
    warn: Callable[[str], None] | None = None,
) -> Iterator[Record]:
    """The records of one FASTA file (or several, in order), one at a time.

    Files are plain or compressed (gzip, BGZF, bzip2, xz, zstd) and '-' is
    stdin. `regions` are "NAME", "NAME:START-END" (1-based, inclusive) or
    (name, start, end) tuples (0-based, end exclusive); each region is a
    Record of the nucleotides from `offset` on, and a FASTA index beside the
    file (.fai, and .gzi for BGZF) is used to read only those. Errors
    (invalid letters, duplicate names, a region past its record) raise
    ScanError; warnings (empty records, ambiguity letters read as N with
    ambiguous="n") go to `warn`, by default to `warnings.warn`.
    """
    # A bytes path is one path, not a sequence of byte values.
    paths = [paths] if isinstance(paths, (str, bytes, os.PathLike)) else list(paths)
    if ambiguous not in ("error", "n"):
        raise ValueError(f"ambiguous must be 'error' or 'n', not {ambiguous!r}")
    selection = None
    if isinstance(regions, str):  # one region, not its letters
        regions = [regions]
    if regions is not None:
        parsed = [parse_region(r, "region") if isinstance(r, str) else _span_region(r) for r in regions]
        selection = Selection(parsed) if parsed else None
    say = warn or (lambda text: warnings.warn(text, stacklevel=3))
    for _, record in input_records([os.fsdecode(p) for p in paths], selection, ambiguous, rename_duplicates, say):
        yield record


def _span_region(span: tuple[str, int, int]) -> Region:
    name, start, end = span
    start, end = int(start), int(end)
    if start < 0 or end < start:
        # A .fai read would take the bytes before the record (its header) as nucleotides.
        raise ScanError(f"region {tuple(span)!r}: start must be at least 0 and end not "
                        f"before it (0-based, end exclusive)")
    return Region(name, start, end, f"region {tuple(span)!r}")


def _predictions(engine, record: Record, circular: bool, chunk: int,
                 threads: int) -> Iterator[tuple[Slice, object]]:
    pieces = (piece for piece in slices(record, engine.maxdn, circular, chunk)
              if piece.stop > piece.start)
    if threads == 1:
        for piece in pieces:
            yield piece, engine.predict(piece.data)
        return
    with ThreadPoolExecutor(max_workers=threads) as pool:
        pending = []
        try:
            for piece in pieces:
                if len(pending) > threads:
                    done, future = pending.pop(0)
                    yield done, future.result()
                pending.append((piece, pool.submit(engine.predict, piece.data)))
            while pending:
                done, future = pending.pop(0)
                yield done, future.result()
        finally:
            for _, future in pending:
                future.cancel()


def to_arrays(
    engine: "tavelin.Engine",
    record: Record | bytes,
    columns: Iterable[str] = DEFAULT_COLUMNS,
    circular: bool | None = None,
    chunk: int = ARRAY_CHUNK,
    threads: int = 1,
) -> "dict[str, np.ndarray]":
    """The rows of one record as numpy arrays, one per column asked for.

    `columns` from "start", "end" (int64, in the record's coordinates),
    "tvscore" (float64), "sequence" and "conformation" (object arrays of str,
    about 70 bytes a row each). The rows are those of the scanner, and of
    `engine.predict` on the whole record: circular when `circular` is true or,
    left None, when the engine wraps (a region of a record is scanned
    linearly). `threads` scan slices of `chunk` start positions at once;
    each thread holds one slice's rows in Python objects while it converts.
    """
    import numpy as np  # only here: the command's start need not pay for it

    names = tuple(columns)
    unknown = [n for n in names if n not in COLUMNS]
    if unknown or not names or len(set(names)) != len(names):
        raise ValueError(f"columns must be distinct names from {', '.join(COLUMNS)}, "
                         f"not {names!r}")
    if chunk < 1 or threads < 1:
        raise ValueError("chunk and threads must be at least 1")
    if isinstance(record, (bytes, bytearray, memoryview)):
        record = Record("", bytes(record))
    elif isinstance(record, str):  # as predict refuses it, not a missing attribute
        raise TypeError("record must be a Record or bytes, not str")
    circular = engine.wrap if circular is None else circular
    engine = linear_engine(engine)
    length = len(record.sequence)
    positions = start_positions(length, engine.maxdn, circular and length == record.length)
    # At threshold 0 every start position has its row; above it, few may.
    capacity = positions if engine.threshold <= 0 else min(positions, INITIAL_CAPACITY)
    numbers = {n: np.empty(capacity, NUMBER_TYPES[n]) for n in names if n in NUMBER_TYPES}
    texts: dict[str, list[str]] = {n: [] for n in names if n not in NUMBER_TYPES}
    size = 0
    for piece, p in _predictions(engine, record, circular, chunk, threads):
        count = len(p)
        if size + count > capacity:
            capacity = min(max(2 * capacity, size + count), positions)
            for array in numbers.values():
                array.resize(capacity, refcheck=False)
        shift = piece.start + record.offset
        for name, array in numbers.items():
            part = array[size:size + count]
            part[:] = getattr(p, name)
            if shift and name != "tvscore":
                part += shift
        for name, values in texts.items():
            values.extend(getattr(p, name))
        size += count
    for array in numbers.values():
        array.resize(size, refcheck=False)
    out: "dict[str, np.ndarray]" = {}
    for name in names:
        if name in numbers:
            out[name] = numbers[name]
        else:
            values = np.empty(size, dtype=object)
            values[:] = texts.pop(name)
            out[name] = values
    return out


def to_dataframe(engine: "tavelin.Engine", record: Record | bytes,
                 columns: Iterable[str] = DEFAULT_COLUMNS, **options):
    """`to_arrays` (with the same options) as a pandas DataFrame (pip install
    'tavelin[pandas]'), one column per array in the order asked for, the
    number columns not copied."""
    try:
        import pandas as pd
    except ImportError:
        raise ImportError("to_dataframe needs pandas: pip install 'tavelin[pandas]'") from None
    arrays = to_arrays(engine, record, columns, **options)
    return pd.DataFrame(arrays, columns=list(arrays), copy=False)
