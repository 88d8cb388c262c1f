"""The command-line scanner of Tavelin, and the pieces it is built from.

`tavelin-scan` (see `tavelin_scan.cli`) reads FASTA and writes BED, TSV,
bedGraph, bigWig or bigBed through the writers of `tavelin_scan.writer`.
The same steps serve other drivers: `read_records` gives the records of
files (regions, compression and errors handled as the command does),
`to_arrays` and `to_dataframe` one record's rows as numpy arrays or a pandas
DataFrame, `record_track` the text that the command writes for one of them.
"""

from __future__ import annotations

import tavelin

from .analysis import read_records, to_arrays, to_dataframe
from .errors import ScanError
from .fasta import Record, read_fasta
from .scan import DEFAULT_CHUNK, Row, scan_record
from .track import Track, bed_score
from .version import __version__, provenance, scan_parameters

__all__ = ["Record", "Row", "ScanError", "Track", "__version__", "bed_score", "provenance",
           "read_fasta", "read_records", "record_track", "scan_parameters", "scan_record",
           "to_arrays", "to_dataframe"]


def record_track(
    engine: "tavelin.Engine",
    record: Record,
    circular: bool = False,
    fmt: str = "bed",
    merge: bool = False,
    chunk: int = DEFAULT_CHUNK,
) -> str:
    """The rows of one record as the command writes them (without the TSV header).

    `engine` is linear; thresholds and window lengths come from it.
    """
    track = Track(fmt, merge, circular)
    track.begin(record.name, len(record.sequence))
    # A list: the formats may take the rows' number first.
    text = track.add(list(scan_record(engine, record, circular, chunk)))
    return text + track.finish()
