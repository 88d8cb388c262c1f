"""The per-record summary: how much of each record scores at or above the threshold."""

from __future__ import annotations

from operator import itemgetter
from typing import BinaryIO, Sequence

from .fasta import Record
from .scan import Row

COLUMNS = ("record", "length", "positions", "rows", "fraction_at_or_above", "best_tvscore",
           "best_start", "best_end", "n", "ambiguous")
_score = itemgetter(2)


class Summary:
    """Per record: its length, the start positions scanned, the rows at or above
    the threshold (before any merging) and their share of the positions, the best
    row (the first on ties; 'NA' when no position reaches the threshold), the Ns
    in the record as read and the ambiguity letters read as N."""

    def __init__(self):
        self.lines: list[str] = []
        self._current: list | None = None

    def begin(self, record: Record, positions: int) -> None:
        sequence = record.sequence
        ambiguous = sum(record.ambiguous.values())
        n = sequence.count(b"N") + sequence.count(b"n") - ambiguous
        self._current = [record.name, len(sequence), positions, 0, None, n, ambiguous]

    def add(self, rows: Sequence[Row]) -> None:
        if not rows:
            return
        current = self._current
        current[3] += len(rows)
        best = max(rows, key=_score)
        if current[4] is None or best.tvscore > current[4].tvscore:
            current[4] = best

    def finish(self) -> None:
        name, length, positions, rows, best, n, ambiguous = self._current
        fraction = repr(rows / positions) if positions else "NA"
        where = (repr(best.tvscore), str(best.start), str(best.end)) if best else ("NA",) * 3
        self.lines.append("\t".join((name, str(length), str(positions), str(rows), fraction,
                                     *where, str(n), str(ambiguous))) + "\n")
        self._current = None

    def write(self, out: BinaryIO, comment: str | None = None) -> None:
        text = (f"# {comment}\n" if comment else "") + "\t".join(COLUMNS) + "\n"
        out.write((text + "".join(self.lines)).encode("utf-8", "surrogateescape"))
