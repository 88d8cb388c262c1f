"""bigWig: the bedGraph track's values in the indexed binary form browsers stream."""

from __future__ import annotations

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


class BigWigWriter:
    """Collects each record's runs and writes the file at close, when every
    record's name and length (the file's header) is known."""

    def __init__(self, path: str, circular: bool = False):
        self.module = load_pybigwig()
        self.path = path
        self.format = BedGraphFormat(hold=circular)
        self.records: list[tuple[str, int, list]] = []

    @property
    def rows_written(self) -> int:
        return self.format.rows_written

    empty_skipped = 0

    def begin(self, chrom: str, length: int) -> None:
        self.format.begin(chrom, length)
        # Parts of one record, one after another, go to the same header entry.
        if not self.records or self.records[-1][0] != chrom:
            check_binary_name(chrom, "bigwig")
            self.records.append((chrom, length, []))

    def add(self, rows) -> None:
        self._keep(self.format.runs(rows))

    def finish(self) -> None:
        self._keep(self.format.runs(None))

    def _keep(self, runs) -> None:
        if runs:
            self.format.rows_written += len(runs)
            starts, ends, scores = zip(*runs)
            self.records[-1][2].append((np.array(starts, np.int64), np.array(ends, np.int64),
                                        np.array([track_value(v) for v in scores])))

    def close(self) -> None:
        if self.rows_written == 0:
            # pyBigWig writes a file without values whose index no reader finds.
            raise ScanError("no values to write: a bigWig without values cannot be written "
                            "(lower --threshold, or use another --format)")
        bw = self.module.open(self.path, "w")
        if bw is None:
            raise ScanError(f"cannot write {self.path!r}")
        try:
            bw.addHeader([(name, length) for name, length, _ in self.records], maxZooms=10)
            for name, _, parts in self.records:
                if not parts:
                    continue
                starts = np.concatenate([p[0] for p in parts]).tolist()
                ends = np.concatenate([p[1] for p in parts]).tolist()
                values = np.concatenate([p[2] for p in parts]).tolist()
                bw.addEntries([name] * len(starts), starts, ends=ends, values=values)
        finally:
            bw.close()
