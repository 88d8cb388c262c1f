"""Rows to text: BED or TSV, optionally merged into regions."""

from __future__ import annotations

import math
from typing import Iterable

from .scan import Row

TSV_HEADER = "record\tstart\tend\ttvscore\tsequence\tconformation"
TSV_MERGED_HEADER = TSV_HEADER + "\twindow_start\twindow_end"


def bed_score(tvscore: float) -> int:
    """BED's integer score: 100 x log10(tvscore), rounded half up, clamped to 0..1000.

    Monotone: scores up to 1 give 0, 10 gives 100, 1000 gives 300, 10^10 and
    above give 1000.
    """
    if not tvscore > 1.0:
        return 0
    if tvscore >= 1e10:
        return 1000
    return min(1000, math.floor(100.0 * math.log10(tvscore) + 0.5))


def window_name(chrom: str, row: Row) -> str:
    # The window in the usual 1-based, inclusive position notation.
    return f"{chrom}:{row.start + 1}-{row.end}"


class Track:
    """Formats the rows of one record after another.

    Rows must arrive in start order. With `merge`, overlapping windows (sharing
    at least one nucleotide; windows that only touch stay apart) become one
    region carrying the best score and its window, the first one on ties.
    Rows with an empty window (end equal to start, reported only at thresholds
    near 0) are no BED interval and cannot overlap anything: BED and merged
    output leave them out and count them in `empty_skipped`; plain TSV keeps them.
    """

    def __init__(self, fmt: str = "bed", merge: bool = False):
        if fmt not in ("bed", "tsv"):
            raise ValueError(f"fmt must be 'bed' or 'tsv', not {fmt!r}")
        self.fmt = fmt
        self.merge = merge
        self.empty_skipped = 0
        self.rows_written = 0
        self._chrom = ""
        self._region: list | None = None  # [start, end, best row]

    def header(self) -> str:
        if self.fmt == "bed":
            return ""
        return (TSV_MERGED_HEADER if self.merge else TSV_HEADER) + "\n"

    def begin(self, chrom: str) -> None:
        self._chrom = chrom
        self._region = None

    def add(self, rows: Iterable[Row]) -> str:
        out: list[str] = []
        keep_empty = self.fmt == "tsv" and not self.merge
        for row in rows:
            if row.end == row.start and not keep_empty:
                self.empty_skipped += 1
                continue
            if not self.merge:
                out.append(self._line(row.start, row.end, row))
                continue
            region = self._region
            if region is not None and row.start < region[1]:
                if row.end > region[1]:
                    region[1] = row.end
                if row.tvscore > region[2].tvscore:
                    region[2] = row
            else:
                if region is not None:
                    out.append(self._line(*region))
                self._region = [row.start, row.end, row]
        self.rows_written += len(out)
        return "".join(out)

    def finish(self) -> str:
        """Ends the current record, writing its open region."""
        region, self._region = self._region, None
        if region is None:
            return ""
        self.rows_written += 1
        return self._line(*region)

    def _line(self, start: int, end: int, best: Row) -> str:
        chrom = self._chrom
        if self.fmt == "bed":
            return (
                f"{chrom}\t{start}\t{end}\t{window_name(chrom, best)}\t{bed_score(best.tvscore)}\t.\t"
                f"{best.tvscore!r}\t{best.sequence}\t{best.conformation}\n"
            )
        line = f"{chrom}\t{start}\t{end}\t{best.tvscore!r}\t{best.sequence}\t{best.conformation}"
        if self.merge:
            line += f"\t{best.start}\t{best.end}"
        return line + "\n"
