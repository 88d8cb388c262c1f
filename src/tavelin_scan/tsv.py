"""TSV: every column of the engine's rows, scores at full precision, in the
engine's coordinates (a circular window may end past the record's length)."""

from __future__ import annotations

from typing import Iterable

from .features import Features
from .scan import Row

TSV_HEADER = "record\tstart\tend\ttvscore\tsequence\tconformation"
TSV_MERGED_HEADER = TSV_HEADER + "\twindow_start\twindow_end"


class TsvFormat:
    def __init__(self, merge: bool = False, hold: bool = False):
        self.merge = merge
        self.features = Features(merge, keep_empty=True)
        self.rows_written = 0
        self._chrom = ""

    @property
    def empty_skipped(self) -> int:
        return self.features.empty_skipped

    def header(self, comment: str | None = None) -> str:
        head = f"# {comment}\n" if comment else ""
        return head + (TSV_MERGED_HEADER if self.merge else TSV_HEADER) + "\n"

    def begin(self, chrom: str, length: int | None = None) -> None:
        self._chrom = chrom
        self.features.begin()

    def add(self, rows: Iterable[Row]) -> str:
        return self._emit(self.features.add(rows))

    def finish(self) -> str:
        return self._emit(self.features.finish())

    def _emit(self, features) -> str:
        chrom = self._chrom
        out = []
        for start, end, best in features:
            line = f"{chrom}\t{start}\t{end}\t{best.tvscore!r}\t{best.sequence}\t{best.conformation}"
            if self.merge:
                line += f"\t{best.start}\t{best.end}"
            out.append(line + "\n")
        self.rows_written += len(out)
        return "".join(out)
