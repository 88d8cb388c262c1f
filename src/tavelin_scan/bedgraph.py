"""Score tracks: per base, the best score of the reported windows covering it.

The value written is log10 of that score (the scores span many decades: a
browser shows their logarithm legibly). A base that no reported window covers
gets no value, and neither does an N: both are gaps in the track, not zeros.
Intervals of equal value are written as one.
"""

from __future__ import annotations

import math
from operator import itemgetter
from typing import Sequence

import numpy as np

from .scan import Row

_start, _end, _score, _sequence = (itemgetter(i) for i in range(4))
N_CODE = ord("N")


def columns(rows: Sequence[Row]) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    count = len(rows)
    return (np.fromiter(map(_start, rows), np.int64, count),
            np.fromiter(map(_end, rows), np.int64, count),
            np.fromiter(map(_score, rows), np.float64, count))


class Coverage:
    """The best covering score of every base of one record, built from its rows
    in start order and handed out as runs (start, end, score) as soon as no
    later row can change them. A circular record's runs come out at its end,
    once the windows across the origin are known."""

    def __init__(self, length: int, circular: bool):
        self.length = length
        self.circular = circular
        self.lo = 0
        self.best = np.zeros(0)
        self.gap = np.zeros(0, dtype=bool)
        self.pending: tuple[int, int, float] | None = None

    def add(self, rows: Sequence[Row]) -> list[tuple[int, int, float]]:
        if not rows:
            return []
        s, e, scores = columns(rows)
        runs: list[tuple[int, int, float]] = []
        if self.circular:
            if not len(self.best):
                # Held whole until the windows across the origin are known:
                # made once, not grown by a copy at every batch.
                self.best = np.zeros(self.length)
                self.gap = np.zeros(self.length, dtype=bool)
        elif int(s[0]) >= self.lo + len(self.best):
            # No row so far reaches the new ones: what is held goes out, and
            # the bases in between (a scan of part of a record, or a long run
            # without rows such as an N gap) are never held.
            if len(self.best):
                runs = self._emit(self.lo + len(self.best))
            self.lo = max(self.lo, int(s[0]))
        lo = self.lo
        hi = max(int(e.max()), lo + len(self.best))
        if hi - lo > len(self.best):
            grow = hi - lo - len(self.best)
            self.best = np.concatenate((self.best, np.zeros(grow)))
            self.gap = np.concatenate((self.gap, np.zeros(grow, dtype=bool)))
        lengths = e - s
        # One pass per offset inside the windows: a start occurs once per
        # record, so no index repeats within a pass.
        for k in range(int(lengths.max(initial=0))):
            inside = lengths > k
            at = s[inside] + (k - lo)
            self.best[at] = np.maximum(self.best[at], scores[inside])
        letters = "".join(map(_sequence, rows))
        if "N" in letters:
            codes = np.frombuffer(letters.encode("ascii"), np.uint8)
            where = np.flatnonzero(codes == N_CODE)
            ends = np.cumsum(lengths)
            row = np.searchsorted(ends, where, side="right")
            self.gap[s[row] + (where - (ends[row] - lengths[row])) - lo] = True
        if self.circular:
            return []
        return runs + self._emit(int(s[-1]) + 1)

    def finish(self) -> list[tuple[int, int, float]]:
        length = self.length
        if self.circular and len(self.best) > length:
            # Fold the parts of windows past the origin back onto the record.
            over = np.arange(length, len(self.best)) % length
            np.maximum.at(self.best, over, self.best[length:])
            np.logical_or.at(self.gap, over, self.gap[length:])
            self.best, self.gap = self.best[:length], self.gap[:length]
        runs = self._emit(self.lo + len(self.best))
        # What is left is a view of the last batch's arrays, keeping them alive.
        self.best, self.gap = np.zeros(0), np.zeros(0, dtype=bool)
        if self.pending is not None:
            runs.append(self.pending)
            self.pending = None
        return runs

    def _emit(self, bound: int) -> list[tuple[int, int, float]]:
        count = bound - self.lo
        if count <= 0:
            return []
        key = np.where(self.gap[:count], 0.0, self.best[:count])
        change = np.flatnonzero(key[1:] != key[:-1]) + 1
        starts = np.concatenate(([0], change))
        ends = np.concatenate((change, [count]))
        values = key[starts]
        keep = values > 0
        base = self.lo
        runs = list(zip((starts[keep] + base).tolist(), (ends[keep] + base).tolist(),
                        values[keep].tolist()))
        self.best, self.gap = self.best[count:], self.gap[count:]
        self.lo = bound
        out: list[tuple[int, int, float]] = []
        pending = self.pending
        for run in runs:
            if pending is not None and pending[1] == run[0] and pending[2] == run[2]:
                pending = (pending[0], run[1], run[2])
                continue
            if pending is not None:
                out.append(pending)
            pending = run
        self.pending = pending
        return out


def track_value(score: float) -> float:
    return math.log10(score)


class BedGraphFormat:
    """bedGraph text: record, start, end, log10 of the best covering score."""

    def __init__(self, merge: bool = False, hold: bool = False):
        self.circular = hold
        self.rows_written = 0
        self.empty_skipped = 0
        self._chrom = ""
        self._coverage: Coverage | None = None

    def header(self, comment: str | None = None) -> str:
        return f"# {comment}\n" if comment else ""

    def begin(self, chrom: str, length: int | None = None) -> None:
        if length is None:
            raise ValueError("a score track needs the record's length")
        self._chrom = chrom
        self._coverage = Coverage(length, self.circular)

    def add(self, rows: Sequence[Row]) -> str:
        return self._lines(self._coverage.add(rows))

    def finish(self) -> str:
        return self._lines(self._coverage.finish())

    def runs(self, rows: Sequence[Row] | None) -> list[tuple[int, int, float]]:
        return self._coverage.add(rows) if rows is not None else self._coverage.finish()

    def _lines(self, runs) -> str:
        chrom = self._chrom
        self.rows_written += len(runs)
        return "".join(f"{chrom}\t{a}\t{b}\t{track_value(v)!r}\n" for a, b, v in runs)
