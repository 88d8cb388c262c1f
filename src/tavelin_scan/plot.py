"""The optional per-record plot of the best score per position."""

from __future__ import annotations

import math
import os

from .errors import ScanError

BINS = 2000
PANELS = 12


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
    pyplot = load_pyplot()
    supported = pyplot.figure().canvas.get_supported_filetypes()
    pyplot.close("all")
    extension = os.path.splitext(path)[1].lstrip(".").lower()
    if extension not in supported:
        raise ScanError(
            f"--plot {path!r}: unknown image type {extension!r} "
            f"(use one of: {', '.join(sorted(supported))})"
        )
    return extension


class ScorePlot:
    """Best score per bin of start positions, one curve per record.

    A record of many positions is drawn as BINS bins, each the maximum over
    its positions, so memory stays small whatever the genome.
    """

    def __init__(self, threshold: float):
        self.threshold = threshold
        self.records: list[tuple[str, int, int, list[float]]] = []

    def begin(self, name: str, positions: int) -> None:
        bins = min(positions, BINS)
        self.records.append((name, positions, bins, [math.nan] * bins))

    def add(self, rows) -> None:
        _, positions, bins, best = self.records[-1]
        for row in rows:
            i = row.start * bins // positions
            score = row.tvscore
            # NaN compares false, so the first row of a bin always lands.
            if not best[i] >= score:
                best[i] = score

    def save(self, path: str, fmt: str) -> None:
        pyplot = load_pyplot()
        shown = [r for r in self.records if r[1] > 0]
        if len(shown) > PANELS:
            longest = sorted(range(len(shown)), key=lambda i: -shown[i][1])[:PANELS]
            shown = [shown[i] for i in sorted(longest)]
        figure, axes = pyplot.subplots(
            max(1, len(shown)), 1, figsize=(10, 2.2 * max(1, len(shown)) + 0.6), squeeze=False
        )
        for axis, (name, positions, bins, best) in zip(axes[:, 0], shown):
            step = positions / bins
            xs = [int(i * step) for i in range(bins)]
            axis.plot(xs, best, linewidth=0.6, color="tab:blue")
            axis.set_yscale("log")
            if self.threshold > 0:
                axis.axhline(self.threshold, color="tab:red", linestyle="--", linewidth=0.8,
                             label=f"threshold {self.threshold:g}")
                axis.legend(loc="upper right", fontsize="small")
            axis.set_title(name, fontsize="medium", loc="left")
            axis.set_ylabel("best score")
            axis.set_xlim(0, max(1, positions))
        axes[-1, 0].set_xlabel("start position")
        figure.tight_layout()
        try:
            figure.savefig(path, format=fmt, dpi=120)
        finally:
            pyplot.close(figure)
