"""The command-line scanner of Tavelin, and the pieces it is built from.

`tavelin-scan` (see `tavelin_scan.cli`) reads FASTA and writes BED, TSV,
bedGraph, bigWig or bigBed through the writers of `tavelin_scan.writer`.
The same steps serve other drivers: `read_records` gives the records of
files (regions, compression and errors handled as the command does),
`to_arrays` and `to_dataframe` one record's rows as numpy arrays or a pandas
DataFrame, `record_track` the text that the command writes for one of them.
"""

from __future__ import annotations

# The names below are loaded when first used: `tavelin-scan` imports this
# package before its own module, and needs neither the analysis helpers nor
# what they import (a thread pool, numpy on demand).
_EXPORTS = {
    "read_records": "analysis", "to_arrays": "analysis", "to_dataframe": "analysis",
    "ScanError": "errors", "Record": "fasta", "read_fasta": "fasta",
    "DEFAULT_CHUNK": "scan", "Row": "scan", "scan_record": "scan",
    "Track": "track", "bed_score": "track",
    "__version__": "version", "provenance": "version", "scan_parameters": "version",
}

__all__ = ["Record", "Row", "ScanError", "Track", "__version__", "bed_score", "provenance",
           "read_fasta", "read_records", "record_track", "scan_parameters", "scan_record",
           "to_arrays", "to_dataframe"]


def __getattr__(name: str):
    module = _EXPORTS.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    from importlib import import_module

    value = getattr(import_module(f".{module}", __name__), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_EXPORTS))


def record_track(
    engine: "tavelin.Engine",
    record: "Record",
    circular: bool | None = None,
    fmt: str = "bed",
    merge: bool = False,
    chunk: int | None = None,
) -> str:
    """The rows of one record as the command writes them (without the TSV header).

    Thresholds and window lengths come from `engine`; circular when
    `circular` is true or, left None, when the engine wraps.
    """
    from .scan import DEFAULT_CHUNK, scan_record
    from .track import Track

    circular = engine.wrap if circular is None else circular
    track = Track(fmt, merge, circular)
    track.begin(record.name, len(record.sequence))
    # A list: the formats may take the rows' number first.
    text = track.add(list(scan_record(engine, record, circular, DEFAULT_CHUNK if chunk is None else chunk)))
    return text + track.finish()
