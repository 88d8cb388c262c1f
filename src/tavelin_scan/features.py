"""Rows to features: one per row, or overlapping windows merged into regions."""

from __future__ import annotations

from collections import namedtuple

from .scan import Row

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Sequence

# Made by collections, not typing, which the command does not import.
Feature = namedtuple("Feature", ("start", "end", "best"))
Feature.__doc__ = """An output item in the engine's coordinates (a circular one may end past the
    record's length) with the window that gives it its score (`best`, a Row)."""


class Features:
    """Turns the rows of one record after another into features.

    Rows must arrive in start order. With `merge`, overlapping windows (sharing
    at least one nucleotide; windows that only touch stay apart) become one
    region carrying the best score and its window, the first one on ties.
    Rows with an empty window (end equal to start, reported only at thresholds
    near 0) are no interval and cannot overlap anything: unless `keep_empty`
    they are left out and counted in `empty_skipped`.
    """

    def __init__(self, merge: bool = False, keep_empty: bool = False):
        self.merge = merge
        self.keep_empty = keep_empty and not merge
        self.empty_skipped = 0
        self._region: list | None = None  # [start, end, best row]

    def begin(self) -> None:
        self._region = None

    def add(self, rows: Sequence[Row]) -> list[Feature]:
        if not self.merge:
            if self.keep_empty:
                return [Feature(r[0], r[1], r) for r in rows]
            kept = [Feature(r[0], r[1], r) for r in rows if r[1] != r[0]]
            self.empty_skipped += len(rows) - len(kept)
            return kept
        out: list[Feature] = []
        for row in rows:
            if row.end == row.start:
                self.empty_skipped += 1
                continue
            region = self._region
            if region is not None and row.start < region[1]:
                if row.end > region[1]:
                    region[1] = row.end
                if row.tvscore > region[2].tvscore:
                    region[2] = row
            else:
                if region is not None:
                    out.append(Feature(*region))
                self._region = [row.start, row.end, row]
        return out

    def finish(self) -> list[Feature]:
        """Ends the current record with its open region."""
        region, self._region = self._region, None
        return [] if region is None else [Feature(*region)]
