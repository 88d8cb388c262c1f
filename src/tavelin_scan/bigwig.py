"""bigWig: the bedGraph track's values in the indexed binary form browsers stream."""

from __future__ import annotations

import os
import tempfile

import numpy as np

from .bedgraph import BedGraphFormat, track_value
from .errors import ScanError
from .writer import check_binary_name


def load_pybigwig():
    try:
        import pyBigWig
    except ImportError:
        raise ScanError("--format bigwig needs pyBigWig, which is not installed "
                        "(pip install 'tavelin[tracks]'; it has builds for CPython "
                        "3.11 to 3.13 only)") from None
    return pyBigWig


# A run as spooled: start, end, value.
RUN = np.dtype([("start", "<i8"), ("end", "<i8"), ("value", "<f8")])
# Runs handed to pyBigWig per call, which takes them as Python lists (about
# 100 bytes a run while a call lasts).
BATCH = 1 << 18


class BigWigWriter:
    """Spools each record's runs to a temporary file beside the output and
    writes the file at close, when every record's name and length (the file's
    header) is known: memory holds a batch of runs, not a genome's."""

    def __init__(self, path: str, circular: bool = False):
        self.module = load_pybigwig()
        self.path = path
        self.format = BedGraphFormat(hold=circular)
        self.records: list[list] = []  # name, length, runs spooled
        self.spool = tempfile.TemporaryFile(dir=os.path.dirname(os.path.abspath(path)))

    @property
    def rows_written(self) -> int:
        return self.format.rows_written

    empty_skipped = 0

    def begin(self, chrom: str, length: int) -> None:
        self.format.begin(chrom, length)
        # Parts of one record, one after another, go to the same header entry.
        if not self.records or self.records[-1][0] != chrom:
            check_binary_name(chrom, "bigwig")
            self.records.append([chrom, length, 0])

    def add(self, rows) -> None:
        self._keep(self.format.runs(rows))

    def finish(self) -> None:
        self._keep(self.format.runs(None))

    def _keep(self, runs) -> None:
        if runs:
            self.format.rows_written += len(runs)
            starts, ends, scores = zip(*runs)
            spooled = np.empty(len(runs), RUN)
            spooled["start"], spooled["end"] = starts, ends
            spooled["value"] = [track_value(v) for v in scores]
            self.spool.write(spooled.tobytes())
            self.records[-1][2] += len(runs)

    def close(self) -> None:
        try:
            self._write()
        finally:
            self.spool.close()

    def _write(self) -> None:
        if self.rows_written == 0:
            # pyBigWig writes a file without values whose index no reader finds.
            raise ScanError("no values to write: a bigWig without values cannot be written "
                            "(lower --threshold, or use another --format)")
        bw = self.module.open(self.path, "w")
        if bw is None:
            raise ScanError(f"cannot write {self.path!r}")
        self.spool.seek(0)
        try:
            bw.addHeader([(name, length) for name, length, _ in self.records], maxZooms=10)
            for name, _, count in self.records:
                while count:
                    take = min(count, BATCH)
                    runs = np.frombuffer(self.spool.read(take * RUN.itemsize), RUN)
                    if len(runs) != take:
                        raise ScanError(f"cannot read back the spooled values of {name!r}")
                    bw.addEntries([name] * take, runs["start"].tolist(),
                                  ends=runs["end"].tolist(), values=runs["value"].tolist())
                    count -= take
        finally:
            bw.close()
