"""The optional plot: per bin of start positions, the share at or above the
threshold and the best score, every record along one axis on one scale."""

from __future__ import annotations

import importlib.util
import os
import pickle
import signal
import subprocess
import sys
from operator import itemgetter
from typing import Sequence

import numpy as np

from .errors import ScanError
from .scan import Row

# Rows are counted in fine bins as they come; the drawing joins fine bins into
# about BINS bins over the whole input, never across a record's end.
FINE = 1000
BINS = 2000
LABELS = 12  # records named on the axis: the longest ones
_start, _score = itemgetter(0), itemgetter(2)


# What matplotlib's default (Agg) canvas writes; checked without importing it.
IMAGE_TYPES = ("eps", "jpeg", "jpg", "pdf", "pgf", "png", "ps", "raw", "rgba", "svg", "svgz",
               "tif", "tiff", "webp")


def load_pyplot():
    try:
        import matplotlib
    except ImportError:
        raise ScanError(
            "--plot needs matplotlib, which is not installed (pip install 'tavelin[plot]')"
        ) from None
    matplotlib.use("Agg")
    import matplotlib.pyplot as pyplot

    return pyplot


def plot_format(path: str) -> str:
    """The image format named by the file's extension, checked before any scanning."""
    try:
        found = importlib.util.find_spec("matplotlib") is not None
    except ValueError:  # present in sys.modules as None: blocked
        found = False
    if not found:
        load_pyplot()
    extension = os.path.splitext(path)[1].lstrip(".").lower()
    if extension not in IMAGE_TYPES:
        raise ScanError(
            f"--plot {path!r}: unknown image type {extension!r} "
            f"(use one of: {', '.join(IMAGE_TYPES)})"
        )
    return extension


class RecordBins:
    def __init__(self, name: str, positions: int, sequence: bytes, offset: int = 0):
        self.name = name
        self.positions = positions
        # Rows come in the record's frame; a region's bins start at its own first base.
        self.offset = offset
        count = -(-positions // FINE)
        self.rows = np.zeros(count, np.int64)
        self.best = np.full(count, np.nan)
        self.starts = np.bincount(np.arange(positions) // FINE, minlength=count) if positions else \
            np.zeros(0, np.int64)
        # Start positions at an N count for nothing: a bin of them is a gap.
        letters = np.frombuffer(sequence, np.uint8)[:positions]
        at_n = np.flatnonzero((letters | 0x20) == ord("n"))
        if len(at_n):
            self.starts -= np.bincount(at_n // FINE, minlength=count)


class ScorePlot:
    def __init__(self, threshold: float):
        self.threshold = threshold
        self.records: list[RecordBins] = []

    def begin(self, name: str, positions: int, sequence: bytes, offset: int = 0) -> None:
        self.records.append(RecordBins(name, positions, sequence, offset))

    def add(self, rows: Sequence[Row]) -> None:
        if not rows:
            return
        record = self.records[-1]
        count = len(rows)
        where = (np.fromiter(map(_start, rows), np.int64, count) - record.offset) // FINE
        scores = np.fromiter(map(_score, rows), np.float64, count)
        # Rows come in start order: each bin's rows are one run.
        first = np.flatnonzero(np.diff(where, prepend=-1))
        bins = where[first]
        record.rows[bins] += np.diff(first, append=count)
        record.best[bins] = np.fmax(record.best[bins], np.fmax.reduceat(scores, first))

    def bins(self) -> list[tuple[str, np.ndarray, np.ndarray, np.ndarray]]:
        """Per record: bin starts (in positions along the whole input), share of
        positions at or above the threshold, best score (NaN: no row, or a gap)."""
        total = sum(r.positions for r in self.records)
        join = max(1, -(-total // (BINS * FINE)))
        out = []
        offset = 0
        for r in self.records:
            if r.positions == 0:
                continue
            edges = np.arange(0, len(r.rows), join)
            rows = np.add.reduceat(r.rows, edges)
            starts = np.add.reduceat(r.starts, edges)
            best = np.fmax.reduceat(r.best, edges)
            with np.errstate(invalid="ignore", divide="ignore"):
                share = np.where(starts > 0, rows / np.maximum(starts, 1), np.nan)
            best = np.where(starts > 0, best, np.nan)
            out.append((r.name, offset + edges * FINE, share, best))
            offset += r.positions
        return out

    def payload(self) -> tuple:
        """What the drawing needs: small, whatever the genome."""
        total = sum(r.positions for r in self.records)
        left_out = [r.name for r in self.records if r.positions == 0]
        ends = [r.positions for r in self.records if r.positions > 0]
        return self.threshold, self.bins(), ends, total, left_out

    def save(self, path: str, fmt: str) -> None:
        draw(*self.payload(), path, fmt)


def draw(threshold, drawn, ends, total, left_out, path, fmt: str) -> None:
    pyplot = load_pyplot()
    figure, (top, bottom) = pyplot.subplots(2, 1, figsize=(11, 5.5), sharex=True,
                                            gridspec_kw={"height_ratios": (3, 2)})
    # Two lines per panel, records taking turns (a break between records):
    # a few artists whatever the number of records keep the drawing fast.
    for turn, colour in enumerate(("tab:blue", "tab:cyan")):
        xs, tops, shares = [], [], []
        for (name, x, share, best), length in list(zip(drawn, ends))[turn::2]:
            # The last bin drawn to the record's end.
            xs += [x, [x[0] + length], [np.nan]]
            tops += [best, best[-1:], [np.nan]]
            shares += [share, share[-1:], [np.nan]]
        if xs:
            x = np.concatenate(xs)
            top.plot(x, np.concatenate(tops), drawstyle="steps-post", linewidth=0.7, color=colour)
            bottom.plot(x, 100 * np.concatenate(shares), drawstyle="steps-post", linewidth=0.7,
                        color=colour)
    if len(drawn) > 1:
        for axis in (top, bottom):
            axis.vlines([d[1][0] for d in drawn[1:]], 0, 1, transform=axis.get_xaxis_transform(),
                        color="0.85", linewidth=0.5, zorder=0)
    top.set_yscale("log")
    top.set_ylabel("best score in bin")
    bottom.set_ylabel(f"% of positions\nscoring ≥ {threshold:g}")
    bottom.set_ylim(bottom=0)
    if threshold > 0:
        top.axhline(threshold, color="tab:red", linestyle="--", linewidth=0.8,
                    label=f"threshold {threshold:g}")
        top.legend(loc="upper right", fontsize="small")
    width = max(1, -(-total // (BINS * FINE))) * FINE
    title = (f"{len(drawn)} record{'s' * (len(drawn) != 1)}, {total:,} start positions, "
             f"bins of {width:,}; empty bins in the upper panel: no position reached the "
             f"threshold")
    if left_out:
        title += (f"; {len(left_out)} record{'s' * (len(left_out) != 1)} without start "
                  f"positions left out")
    top.set_title(title, fontsize="small", loc="left")
    longest = sorted(zip(drawn, ends), key=lambda d: -d[1])[:LABELS]
    bottom.set_xticks([d[0][1][0] for d in longest],
                      [d[0][0] if len(d[0][0]) <= 24 else d[0][0][:23] + "…" for d in longest],
                      rotation=30, ha="right", fontsize="x-small")
    bottom.set_xlim(0, max(1, total))
    bottom.set_xlabel("start position along the input (records in input order)")
    # Fixed margins: the automatic layout takes longer than the drawing.
    figure.subplots_adjust(left=0.08, right=0.98, top=0.93, bottom=0.24, hspace=0.08)
    try:
        figure.savefig(path, format=fmt, dpi=120)
    finally:
        pyplot.close(figure)


class Renderer:
    """Draws the plot in a process of its own, started with the scan: importing
    matplotlib and its first drawing take seconds, as long as scanning a
    bacterial genome, and there they run beside the scan instead of after it."""

    def __init__(self):
        try:
            self.child = subprocess.Popen(
                [sys.executable, "-m", "tavelin_scan.plot"], stdin=subprocess.PIPE,
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        except OSError:
            self.child = None

    def render(self, plot: ScorePlot, path: str, fmt: str) -> None:
        if self.child is None:
            plot.save(path, fmt)
            return
        try:
            pickle.dump((plot.payload(), path, fmt), self.child.stdin)
            self.child.stdin.close()
        except OSError:
            pass  # it has died: its status says why
        error = self.child.stderr.read().decode(errors="replace").strip()
        if self.child.wait() != 0:
            last = error.splitlines()[-1] if error else f"status {self.child.returncode}"
            raise ScanError(f"--plot {path!r}: drawing failed: {last}")

    def abort(self) -> None:
        if self.child is not None and self.child.poll() is None:
            self.child.kill()
            self.child.wait()


def _child() -> int:
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the scanner stops us
    load_pyplot()
    payload, path, fmt = pickle.load(sys.stdin.buffer)
    draw(*payload, path, fmt)
    return 0


if __name__ == "__main__":
    sys.exit(_child())
