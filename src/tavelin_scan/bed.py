"""BED9: features as intervals that every BED reader takes.

Columns: record, start, end, name (the best window as record:first-last,
1-based inclusive), score (0..1000), strand '.', thickStart and thickEnd (the
best window's part inside the interval), itemRgb (a shade of the score).
A circular feature that runs past the record's end becomes two intervals
that share one name: the part up to the end, then the part from position 0.
"""

from __future__ import annotations

import math
from itertools import repeat
from operator import add, itemgetter

from . import _native
from .features import Feature, Features
from .scan import Row

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Iterable

# itemRgb from light grey (score 0) to dark red (score 1000), in ten steps.
SHADES = tuple(
    f"{round(220 - 80 * t)},{round(220 - 220 * t)},{round(220 - 220 * t)}"
    for t in (i / 10 for i in range(11))
)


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


# What follows the name in a line, and the line's end, by BED score.
_AFTER_NAME = tuple(f"\t{score}\t.\t" for score in range(1001))
_LINE_END = tuple(f"\t{SHADES[(score + 50) // 100]}\n" for score in range(1001))


_START_END_SCORE = itemgetter(0, 1, 2)
_END = itemgetter(1)


def plain_lines(chrom: str, rows: Iterable[tuple[int, int, float]]) -> tuple[str, int]:
    """The BED lines of (start, end, tvscore) rows of a record, none past its
    end, and how many there are: rows with an empty window are left out.
    Depends on nothing but its arguments, so the scan's threads may call it."""
    head, name = f"{chrom}\t", f"\t{chrom}:"
    after_name, line_end = _AFTER_NAME, _LINE_END
    log10, floor = math.log10, math.floor
    out: list[str] = []
    append = out.append
    for start, end, tvscore in rows:
        if end == start:
            continue
        # bed_score, inline
        if not tvscore > 1.0:
            score = 0
        elif tvscore >= 1e10:
            score = 1000
        else:
            score = min(1000, floor(100.0 * log10(tvscore) + 0.5))
        first, last = str(start), str(end)  # each used three times
        append(f"{head}{first}\t{last}{name}{start + 1}-{last}{after_name[score]}"
               f"{first}\t{last}{line_end[score]}")
    return "".join(out), len(out)


def column_lines(chrom: str, starts, ends, tvscores, shift: int = 0) -> tuple[str, int]:
    """`plain_lines` of the rows a prediction's columns give, their starts and
    ends moved on by `shift`: natively where the module is built (the same
    text, made without the interpreter lock for a large batch, so that the
    scanning threads format at once), else by `plain_lines` itself."""
    native = _native.native
    if native is not None:
        found = native.bed_column_lines(chrom, starts, ends, tvscores, shift)
        if found is not None:
            return found
    return plain_lines(chrom, zip(map(add, starts, repeat(shift)), map(add, ends, repeat(shift)),
                                  tvscores))


def prediction_lines(chrom: str, prediction, shift: int = 0) -> tuple[str, int]:
    """`column_lines` of a `tavelin.Prediction`'s columns (`scan.Formatted`)."""
    return column_lines(chrom, prediction.start, prediction.end, prediction.tvscore, shift)


def row_lines(chrom: str, rows: list[Row]) -> tuple[str, int]:
    """`plain_lines` of a list of rows, natively where the module is built."""
    native = _native.native
    if native is not None:
        found = native.bed_row_lines(chrom, rows)
        if found is not None:
            return found
    return plain_lines(chrom, map(_START_END_SCORE, rows))


def item_rgb(score: int) -> str:
    return SHADES[(score + 50) // 100]


def window_name(chrom: str, row: Row, length: int | None = None) -> str:
    # The window in the usual 1-based, inclusive notation; a window across the
    # origin of a circular record ends at its position after the origin.
    end = row.end
    if length and end > length:
        end = (end - 1) % length + 1
    return f"{chrom}:{row.start + 1}-{end}"


def split_circular(start: int, end: int, length: int | None) -> list[tuple[int, int, int]]:
    """The parts of [start, end) inside a record: (start, end, shift), where a part
    in record coordinates is the unrolled range shifted back by `shift`. A range
    covering the whole circle is cut at `start` and given once."""
    if length is None or end <= length:
        return [(start, end, 0)]
    parts = [(start, length, 0)]
    if start > 0:
        parts.append((0, min(end, start + length) - length, length))
    return parts


class BedFormat:
    """Formats the features of one record after another as BED9 text.

    `hold` (2 x maxdn - 1 for circular records, else 0): a record's lines are
    kept until it ends when any of its features may run past the end, so that
    the parts after the origin can be put in start order.
    """

    def __init__(self, merge: bool = False, hold: bool = False, extra: bool = False):
        self.features = Features(merge)
        self.hold = hold
        self.extra = extra
        self.rows_written = 0
        self._chrom = ""
        self._length: int | None = None
        self._held: list[tuple[int, str]] = []

    @property
    def empty_skipped(self) -> int:
        return self.features.empty_skipped

    def header(self, comment: str | None = None) -> str:
        return f"# {comment}\n" if comment else ""

    def begin(self, chrom: str, length: int | None = None) -> None:
        self._chrom = chrom
        self._length = length
        self._held = []
        self.features.begin()

    def add(self, rows: Iterable[Row]) -> str:
        if self.features.merge or self.hold or self.extra:
            return self._emit(self.features.add(rows))
        return self._lines(rows)

    def _lines(self, rows: Iterable[Row]) -> str:
        """One line per row, as _emit writes them, without a feature per row in
        between: this formats a default scan's rows in half the time."""
        rows = rows if isinstance(rows, list) else list(rows)
        length = self._length
        if length is not None and rows and max(map(_END, rows)) > length:
            # Only a circular record's windows run past its end.
            return self._emit(self.features.add(rows))
        text, lines = row_lines(self._chrom, rows)
        self.rows_written += lines
        self.features.empty_skipped += len(rows) - lines
        return text

    def add_lines(self, text: str, lines: int, empty: int) -> str:
        """What `column_lines` made of a batch of rows, counted as add counts them."""
        self.rows_written += lines
        self.features.empty_skipped += empty
        return text

    @property
    def plain(self) -> bool:
        """Whether a row's line depends on nothing but the row and the record's
        name, so that `column_lines` may format it anywhere."""
        return not (self.features.merge or self.hold or self.extra)

    def finish(self) -> str:
        if not (self.features.merge or self.hold or self.extra):
            return ""  # nothing is held between rows and the record's end
        text = self._emit(self.features.finish())
        if self._held:
            # Stable: the parts from position 0 follow the record's own lines there.
            self._held.sort(key=lambda item: item[0])
            text += "".join(line for _, line in self._held)
            self._held = []
        return text

    def _emit(self, features: list[Feature]) -> str:
        out: list[str] = []
        chrom, length = self._chrom, self._length
        hold = self._held if self.hold else out
        for start, end, best in features:
            score = bed_score(best.tvscore)
            rgb = SHADES[(score + 50) // 100]
            more = (f"\t{best.tvscore!r}\t{best.start}\t{best.end}\t{best.sequence}\t{best.conformation}"
                    if self.extra else "")
            if length is None or end <= length:
                # Within the record: the best window lies inside the interval.
                line = (f"{chrom}\t{start}\t{end}\t{chrom}:{best.start + 1}-{best.end}\t{score}\t.\t"
                        f"{best.start}\t{best.end}\t{rgb}{more}\n")
                hold.append((start, line) if self.hold else line)
                self.rows_written += 1
                continue
            name = window_name(chrom, best, length)
            for a, b, shift in split_circular(start, end, length):
                lo, hi = a + shift, b + shift
                thick_start = max(lo, best.start) - shift
                thick_end = min(hi, best.end) - shift
                if thick_start >= thick_end:
                    thick_start = thick_end = a
                line = f"{chrom}\t{a}\t{b}\t{name}\t{score}\t.\t{thick_start}\t{thick_end}\t{rgb}{more}\n"
                if self.hold:
                    self._held.append((a, line))
                else:
                    out.append(line)
                self.rows_written += 1
        return "".join(out)
