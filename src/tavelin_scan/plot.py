"""The optional plot: per bin of start positions, the share at or above the
threshold and the best score, every record along one axis on one scale."""

from __future__ import annotations

import functools
import importlib.util
import os
import pickle
import signal
import struct
import subprocess
import sys
import threading
import zlib
from itertools import chain
from operator import itemgetter
from typing import Sequence

import numpy as np

from .errors import ScanError
from .scan import Row
from .version import PROG, __version__

# Rows are counted in fine bins as they come; the drawing joins fine bins into
# about BINS bins over the whole input, never across a record's end.
FINE = 1000
BINS = 2000
LABELS = 12  # records named on the axis: the longest ones
BATCH = 1 << 16
_start, _score = itemgetter(0), itemgetter(2)


# Raster images are drawn with Pillow, which loads in a tenth of a second and
# draws this plot in a few hundredths: the plot costs little beside the scan.
# Vector images are drawn with matplotlib, whose start alone takes seconds.
RASTER_TYPES = ("jpeg", "jpg", "png", "raw", "rgba", "tif", "tiff", "webp")
VECTOR_TYPES = ("eps", "pdf", "pgf", "ps", "svg", "svgz")
IMAGE_TYPES = tuple(sorted(RASTER_TYPES + VECTOR_TYPES))


def missing(library: str, kind: str) -> ScanError:
    return ScanError(f"--plot needs {library} for {kind} images, which is not installed "
                     "(pip install 'tavelin[plot]')")


def load_pyplot():
    try:
        import matplotlib
    except ImportError:
        raise missing("matplotlib", "vector") from None
    matplotlib.use("Agg")
    import matplotlib.pyplot as pyplot

    return pyplot


@functools.cache
def load_pillow():
    try:
        from PIL import Image, ImageDraw, ImageFont, features
    except ImportError:
        raise missing("Pillow", "raster") from None
    # The text needs the scalable font that Pillow 10.1 and later ship.
    if not features.check("freetype2"):
        raise ScanError("--plot needs Pillow built with FreeType for the plot's text")
    try:
        ImageFont.load_default(10)
    except TypeError:
        raise ScanError("--plot needs Pillow 10.1 or later (pip install 'tavelin[plot]')") from None
    return Image, ImageDraw, ImageFont


def _installed(module: str) -> bool:
    try:
        return importlib.util.find_spec(module) is not None
    except ValueError:  # present in sys.modules as None: blocked
        return False


def plot_format(path: str) -> str:
    """The image format named by the file's extension, checked before any scanning
    (without importing what draws it: the drawing process does that)."""
    extension = os.path.splitext(path)[1].lstrip(".").lower()
    if extension not in IMAGE_TYPES:
        raise ScanError(
            f"--plot {path!r}: unknown image type {extension!r} "
            f"(use one of: {', '.join(IMAGE_TYPES)})"
        )
    if extension in RASTER_TYPES and not _installed("PIL"):
        raise missing("Pillow", "raster")
    if extension in VECTOR_TYPES and not _installed("matplotlib"):
        raise missing("matplotlib", "vector")
    return extension


class RecordBins:
    """A record's place among all records' fine bins, and its start positions at an N."""

    def __init__(self, name: str, positions: int, sequence: bytes, offset: int, first: int):
        self.name = name
        self.positions = positions
        # Rows come in the record's frame; a region's bins start at its own first base.
        self.offset = offset
        self.first = first
        self.count = -(-positions // FINE)
        # Start positions at an N count for nothing: a bin of them is a gap.
        self.at_n = None
        for letter in b"Nn":
            if sequence.find(letter, 0, positions) >= 0:
                at_n = np.flatnonzero(np.frombuffer(sequence, np.uint8)[:positions] == letter)
                counts = np.bincount(at_n // FINE, minlength=self.count)
                self.at_n = counts if self.at_n is None else self.at_n + counts


class ScorePlot:
    def __init__(self, threshold: float):
        self.threshold = threshold
        self.records: list[RecordBins] = []
        self.fine = 0  # fine bins of all records so far
        # Rows are binned in batches of any number of slices and records: a few
        # array operations per batch, which the scan's main thread does while
        # every core is busy.
        self.pending: list[tuple[int, Sequence[Row]]] = []
        self.pending_rows = 0
        self.binned: list[tuple[np.ndarray, np.ndarray, np.ndarray]] = []

    def begin(self, name: str, positions: int, sequence: bytes, offset: int = 0) -> None:
        self.records.append(RecordBins(name, positions, sequence, offset, self.fine))
        self.fine += self.records[-1].count

    def add(self, rows: Sequence[Row]) -> None:
        if rows:
            self.pending.append((len(self.records) - 1, rows))
            self.pending_rows += len(rows)
            if self.pending_rows >= BATCH:
                self.flush()

    def flush(self) -> None:
        """Per fine bin of the pending rows (among all records' bins): rows, best score."""
        if not self.pending:
            return
        count = self.pending_rows
        parts = [rows for _, rows in self.pending]
        starts = np.fromiter(chain.from_iterable(map(_start, rows) for rows in parts), np.int64,
                             count)
        scores = np.fromiter(chain.from_iterable(map(_score, rows) for rows in parts),
                             np.float64, count)
        # (first bin x FINE + start - offset) // FINE: the record's first bin + its own bin.
        shift = [self.records[i].first * FINE - self.records[i].offset for i, _ in self.pending]
        where = (starts + np.repeat(shift, [len(rows) for rows in parts])) // FINE
        self.pending, self.pending_rows = [], 0
        # Rows come in record and start order: each bin's rows are one run.
        first = np.flatnonzero(np.diff(where, prepend=-1))
        self.binned.append((where[first], np.diff(first, append=count),
                            np.fmax.reduceat(scores, first)))

    def bins(self) -> list[tuple[str, np.ndarray, np.ndarray, np.ndarray]]:
        """Per record: bin starts (in positions along the whole input), share of
        positions at or above the threshold, best score (NaN: no row, or a gap)."""
        self.flush()
        rows = np.zeros(self.fine, np.int64)
        best = np.full(self.fine, np.nan)
        if self.binned:
            where, counts, tops = (np.concatenate(c) for c in zip(*self.binned))
            self.binned = [(where, counts, tops)]
            # A bin split between two batches is in both.
            np.add.at(rows, where, counts)
            np.fmax.at(best, where, tops)
        drawn = [r for r in self.records if r.positions > 0]
        if not drawn:
            return []
        total = sum(r.positions for r in drawn)
        join = max(1, -(-total // (BINS * FINE)))
        # Each record's bins joined `join` fine bins at a time, never across its end.
        local = [np.arange(0, r.count, join) for r in drawn]
        edges = np.concatenate([r.first + e for r, e in zip(drawn, local)])
        starts = np.full(self.fine, FINE, np.int64)
        starts[[r.first + r.count - 1 for r in drawn]] = [r.positions - FINE * (r.count - 1)
                                                         for r in drawn]
        for r in drawn:
            if r.at_n is not None:
                starts[r.first:r.first + r.count] -= r.at_n
        rows = np.add.reduceat(rows, edges)
        starts = np.add.reduceat(starts, edges)
        best = np.fmax.reduceat(best, edges)
        with np.errstate(invalid="ignore", divide="ignore"):
            share = np.where(starts > 0, rows / np.maximum(starts, 1), np.nan)
        best = np.where(starts > 0, best, np.nan)
        cut = np.cumsum([len(e) for e in local])[:-1]
        offsets = np.cumsum([0] + [r.positions for r in drawn])
        return [(r.name, offset + e * FINE, s, b) for r, offset, e, s, b in
                zip(drawn, offsets.tolist(), local, np.split(share, cut), np.split(best, cut))]

    def payload(self) -> tuple:
        """What the drawing needs: small, whatever the genome."""
        total = sum(r.positions for r in self.records)
        left_out = [r.name for r in self.records if r.positions == 0]
        ends = [r.positions for r in self.records if r.positions > 0]
        return self.threshold, self.bins(), ends, total, left_out

    def save(self, path: str, fmt: str) -> None:
        draw(*self.payload(), path, fmt)


def draw(threshold, drawn, ends, total, left_out, path, fmt: str) -> None:
    (draw_raster if fmt in RASTER_TYPES else draw_vector)(
        threshold, drawn, ends, total, left_out, path, fmt)


def bin_width(total: int) -> int:
    return max(1, -(-total // (BINS * FINE))) * FINE


def title(drawn, total: int, left_out) -> str:
    text = (f"{len(drawn)} record{'s' * (len(drawn) != 1)}, {total:,} start positions, "
            f"bins of {bin_width(total):,}; empty bins in the upper panel: no position reached "
            f"the threshold; in both panels: N only")
    if left_out:
        text += (f"; {len(left_out)} record{'s' * (len(left_out) != 1)} without start "
                 f"positions left out")
    return text


def short(name: str) -> str:
    return name if len(name) <= 24 else name[:23] + "…"


def draw_vector(threshold, drawn, ends, total, left_out, path, fmt: str) -> None:
    pyplot = load_pyplot()
    figure, (top, bottom) = pyplot.subplots(2, 1, figsize=(WIDTH / DPI, HEIGHT / DPI),
                                            sharex=True, gridspec_kw={"height_ratios": (3, 2)})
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
    bottom.set_ylabel(f"% of positions\nat or above {threshold:g}")
    bottom.set_ylim(bottom=0)
    if threshold > 0:
        top.axhline(threshold, color="tab:red", linestyle="--", linewidth=0.8,
                    label=f"threshold {threshold:g}")
        top.legend(loc="upper right", fontsize="small")
    top.set_title(title(drawn, total, left_out), fontsize="small", loc="left")
    longest = sorted(zip(drawn, ends), key=lambda d: -d[1])[:LABELS]
    bottom.set_xticks([d[0][1][0] for d in longest], [short(d[0][0]) for d in longest],
                      rotation=30, ha="right", fontsize="x-small")
    bottom.set_xlim(0, max(1, total))
    bottom.set_xlabel("start position along the input (records in input order)")
    # Fixed margins: the automatic layout takes longer than the drawing.
    figure.subplots_adjust(left=0.08, right=0.98, top=0.93, bottom=0.24, hspace=0.08)
    try:
        figure.savefig(path, format=fmt, dpi=DPI)
    finally:
        pyplot.close(figure)


# The raster plot, in pixels (11 x 5.5 inches at 120 dpi, as the vector one).
# Text is set from glyphs that Pillow renders once, lines drawn with numpy
# (every line of the plot is level or upright), into grey levels; the data
# lines and the threshold then take colours of their own. The image is one
# byte a pixel into a palette of 64 greys and those colours, which a PNG
# stores as it is.
WIDTH, HEIGHT, DPI = 1320, 660, 120
LEFT, RIGHT = 112, WIDTH - 24
UPPER = (40, 294)  # the panels' top and bottom edges
LOWER = (312, 480)
WHITE = 63  # palette entries 0 (black) to 63 (white): a grey level // 4
TURNS = (64, 65)  # records take turns
RED = 66
GRID = 217 // 4
PALETTE = np.zeros((256, 3), np.uint8)
PALETTE[:64] = (np.arange(64) * 255 // 63)[:, None]
PALETTE[64:67] = ((31, 119, 180), (23, 190, 207), (214, 39, 40))
PIL_FORMATS = {"jpeg": "JPEG", "jpg": "JPEG", "tif": "TIFF", "tiff": "TIFF", "webp": "WEBP"}
SIZES = (11, 12, 13, 14, 16)


class Glyphs:
    """One font size: each character rendered once, as grey levels on white."""

    def __init__(self, size: int):
        self.Image, self.draw, font = load_pillow()
        self.font = font.load_default(size)
        ascent, descent = self.font.getmetrics()
        self.ascent, self.height = ascent, ascent + descent
        self.cache: dict[str, tuple] = {}

    def glyph(self, char: str) -> tuple:
        if char not in self.cache:
            advance = self.font.getlength(char)
            left, top, right, bottom = self.font.getbbox(char, anchor="ls")
            image = self.Image.new("L", (max(right - left, 1), max(bottom - top, 1)), 255)
            self.draw.Draw(image).text((-left, -top), char, font=self.font, fill=0, anchor="ls")
            self.cache[char] = (np.asarray(image), left, top + self.ascent, advance)
        return self.cache[char]

    def width(self, text: str) -> float:
        return sum(self.glyph(c)[3] for c in text)

    def set(self, text: str) -> np.ndarray:
        """The text on white, its box from the top of the tallest letters to
        the bottom of the lowest, as wide as its letters' advances."""
        out = np.full((self.height, max(1, round(self.width(text))) + 2), 255, np.uint8)
        x = 0.0
        for char in text:
            pixels, left, top, advance = self.glyph(char)
            put(out, pixels, round(x) + left, top)
            x += advance
        return out


def put(image: np.ndarray, pixels: np.ndarray, x: int, y: int) -> None:
    """Dark over light: `pixels` laid on `image` with its corner at (x, y), clipped."""
    h, w = pixels.shape
    x0, y0 = max(x, 0), max(y, 0)
    x1, y1 = min(x + w, image.shape[1]), min(y + h, image.shape[0])
    if x0 < x1 and y0 < y1:
        region = image[y0:y1, x0:x1]
        np.minimum(region, pixels[y0 - y:y1 - y, x0 - x:x1 - x], out=region)


_glyphs: dict[int, Glyphs] = {}


def glyphs(size: int) -> Glyphs:
    if size not in _glyphs:
        _glyphs[size] = Glyphs(size)
    return _glyphs[size]


def prepare_raster() -> None:
    """Loads Pillow and renders the letters that the plot mostly uses."""
    for size in SIZES:
        for char in map(chr, range(32, 127)):
            glyphs(size).glyph(char)


def nice_step(span: float, count: int, multiples=(1, 2, 2.5, 5, 10)) -> float:
    """A step of one of `multiples` times a power of ten giving about `count` ticks."""
    rough = span / count
    power = 10 ** np.floor(np.log10(rough))
    return next(m * power for m in multiples if m * power >= rough)


def length_label(value: float, step: float) -> str:
    for unit, size in (("Mb", 1e6), ("kb", 1e3)):
        if step >= size:
            return "0" if value == 0 else f"{value / size:g} {unit}"
    return f"{value:g}"


def line_pixels(x0, x1, y, record, width: int, height: int) -> np.ndarray:
    """The pixels of a step line in a box of width x height: bins from x0 to x1
    at height y (pixels from the box's corner; NaN: no line), joined upright
    between neighbouring bins of one record. Per column the line is one span
    from its lowest to its highest point there: what a drawing of more bins
    than columns shows."""
    keep = np.isfinite(y)
    first = np.floor(x0).astype(np.int64)
    count = np.maximum(np.ceil(x1).astype(np.int64) - first, 1)
    count[~keep] = 0
    columns = np.repeat(first, count) + (np.arange(count.sum())
                                         - np.repeat(np.cumsum(count) - count, count))
    rows = np.repeat(y, count)
    joined = keep[:-1] & keep[1:] & (record[:-1] == record[1:])
    pair = np.stack((y[:-1][joined], y[1:][joined]))
    columns = np.clip(np.concatenate((columns, np.floor(x1[:-1][joined]).astype(np.int64))),
                      0, width - 1)
    low = np.full(width, height, np.float64)
    high = np.full(width, -1, np.float64)
    np.minimum.at(low, columns, np.concatenate((rows, pair.min(0))))
    np.maximum.at(high, columns, np.concatenate((rows, pair.max(0))))
    at = np.arange(height, dtype=np.int16)[:, None]
    # A line on the box's edge (a share of 0) is drawn just inside it, not under the frame.
    low = np.clip(np.floor(low), 0, height - 1).astype(np.int16)
    high = np.clip(np.floor(high), -1, height - 1).astype(np.int16)
    return (at >= low) & (at <= high)


def write_png(path: str, pixels: np.ndarray, text: dict[str, str]) -> None:
    """A PNG of palette entries, each row filtered against the one above and
    deflated quickly: a few milliseconds where a general encoder of RGB,
    trying every filter on every row, takes a tenth of a second."""
    height, width = pixels.shape
    raw = np.empty((height, width + 1), np.uint8)
    raw[:, 0] = 2  # "up"
    raw[0, 1:] = pixels[0]
    np.subtract(pixels[1:], pixels[:-1], out=raw[1:, 1:])

    def chunk(kind: bytes, data: bytes) -> bytes:
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data)))

    per_metre = round(DPI / 0.0254)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n"
                  + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 3, 0, 0, 0))
                  + chunk(b"PLTE", PALETTE[:67].tobytes())
                  + chunk(b"pHYs", struct.pack(">IIB", per_metre, per_metre, 1))
                  + b"".join(chunk(b"tEXt", f"{key}\0{value}".encode("latin-1", "replace"))
                             for key, value in text.items())
                  + chunk(b"IDAT", zlib.compress(raw.tobytes(), 1))
                  + chunk(b"IEND", b""))


class Raster:
    def __init__(self):
        self.ink = np.full((HEIGHT, WIDTH), 255, np.uint8)  # grey levels
        # Drawn over the ink's white: under the lines (rows, columns, palette
        # entry), the lines (box, pixels, entry), over them (rows, columns, entry);
        # none of them in a box of `clear`; the key's marks over everything.
        self.under: list = []
        self.lines: list = []
        self.over: list = []
        self.clear: list = []
        self.key: list = []

    def level(self, y: float, x0: float, x1: float, grey: int = 0) -> None:
        row = round(y)
        self.ink[row, round(x0):round(x1) + 1] = grey

    def upright(self, x: float, y0: float, y1: float, grey: int = 0) -> None:
        column = round(x)
        self.ink[round(y0):round(y1) + 1, column] = grey

    def frame(self, x0: int, y0: int, x1: int, y1: int, grey: int = 0) -> None:
        self.level(y0, x0, x1, grey)
        self.level(y1, x0, x1, grey)
        self.upright(x0, y0, y1, grey)
        self.upright(x1, y0, y1, grey)

    def text(self, x: float, y: float, text: str, size: int, anchor: str = "la") -> None:
        """Text with its box's point named by `anchor` at (x, y): l(eft), m(iddle)
        or r(ight), then a(scender top), m(iddle), s (baseline) or d(escender)."""
        font = glyphs(size)
        pixels = font.set(text)
        h, w = pixels.shape
        dx = {"l": 0, "m": w / 2, "r": w}[anchor[0]]
        dy = {"a": 0, "m": h / 2, "s": font.ascent, "d": h}[anchor[1]]
        put(self.ink, pixels, round(x - dx), round(y - dy))

    def turned(self, x: float, y: float, lines: Sequence[str], size: int, angle: float,
               corner: str) -> None:
        """Lines of text (centred) turned anticlockwise by `angle` degrees, the
        corner of their box named by `corner` ("top right", "centre right") at (x, y)."""
        font = glyphs(size)
        set_ = [font.set(line) for line in lines]
        width = max(p.shape[1] for p in set_)
        pixels = np.full((font.height * len(set_), width), 255, np.uint8)
        for i, p in enumerate(set_):
            put(pixels, p, (width - p.shape[1]) // 2, i * font.height)
        if angle == 90:
            pixels = np.rot90(pixels)
        else:
            Image = font.Image
            turned = Image.fromarray(255 - pixels, "L").rotate(
                angle, resample=Image.Resampling.BICUBIC, expand=True)
            pixels = 255 - np.asarray(turned)
        h, w = pixels.shape
        put(self.ink, pixels, round(x) - w, round(y) - (h // 2 if corner == "centre right" else 0))

    def steps(self, box, edges, heights, record, entry: int) -> None:
        """A step line over bins in the box (left, top, right, bottom): the bins'
        left and right edges and heights in pixels (NaN: no line), their records."""
        if not len(heights):
            return
        left, top, right, bottom = box
        pixels = line_pixels(edges[0] - left, edges[1] - left, heights - top, record,
                             right - left, bottom - top)
        self.lines.append((box, pixels, entry))

    def dashed(self, y: float, x0: float, x1: float) -> list:
        columns = np.arange(round(x0), round(x1))
        return [(round(y), columns[(columns - columns[0]) % 9 < 5], RED)]

    def pixels(self) -> np.ndarray:
        image = self.ink >> 2
        free = image == WHITE
        for x0, y0, x1, y1 in self.clear:
            free[y0:y1, x0:x1] = False
        for rows, columns, entry in self.under:
            part = image[rows, columns]
            part[free[rows, columns]] = entry
            image[rows, columns] = part
        for (left, top, right, bottom), drawn, entry in self.lines:
            drawn &= free[top:bottom, left:right]
            image[top:bottom, left:right][drawn] = entry
        for rows, columns, entry in self.over:
            image[rows, columns] = np.where(free[rows, columns], entry, image[rows, columns])
        for rows, columns, entry in self.key:
            image[rows, columns] = entry
        return image

    def save(self, path: str, fmt: str, text: dict[str, str]) -> None:
        image = self.pixels()
        if fmt == "png":
            write_png(path, image, text)
            return
        Image = load_pillow()[0]
        rgb = Image.fromarray(PALETTE[image], "RGB")
        if fmt in ("raw", "rgba"):
            with open(path, "wb") as out:
                out.write(rgb.convert("RGBA").tobytes())
        else:
            rgb.save(path, format=PIL_FORMATS[fmt], dpi=(DPI, DPI))


def draw_raster(threshold, drawn, ends, total, left_out, path, fmt: str) -> None:
    canvas = Raster()
    span = max(1, total)
    top, bottom = UPPER
    share_top, share_bottom = LOWER

    def across(x):
        return LEFT + (RIGHT - LEFT) * np.asarray(x, np.float64) / span

    # Every record's bins in one row: left and right edges, best score, share.
    if drawn:
        starts = np.concatenate([x for _, x, _, _ in drawn])
        record = np.repeat(np.arange(len(drawn)), [len(x) for _, x, _, _ in drawn])
        record_ends = np.array([x[0] for _, x, _, _ in drawn]) + np.array(ends)
        rights = np.append(starts[1:], 0)
        last = np.append(record[1:] != record[:-1], True)
        rights[last] = record_ends  # the last bin drawn to the record's end
        best = np.concatenate([b for _, _, _, b in drawn])
        share = 100 * np.concatenate([s for _, _, s, _ in drawn])
    else:
        starts = rights = best = share = np.zeros(0)
        record = np.zeros(0, np.int64)
    edges = (across(starts), across(rights))

    # The score panel: log scale over the best scores and the threshold.
    marks = best[np.isfinite(best) & (best > 0)]
    if threshold > 0:
        marks = np.append(marks, threshold)
    low, high = (np.log10(marks.min()), np.log10(marks.max())) if len(marks) else (0.0, 1.0)
    if high - low < 1:
        low, high = (low + high - 1) / 2, (low + high + 1) / 2
    pad = 0.05 * (high - low)
    low, high = low - pad, high + pad

    def up(values):
        values = np.asarray(values, np.float64)
        with np.errstate(divide="ignore", invalid="ignore"):
            # Scores of 0 sit on the panel's floor, as on any log axis.
            logs = np.where(values > 0, np.log10(values), np.where(np.isnan(values), np.nan, low))
        return bottom - (bottom - top) * (logs - low) / (high - low)

    # The share panel: 0 to the highest share.
    most = np.nanmax(share) if np.isfinite(share).any() else 0.0
    ceiling = 1.05 * most if most > 0 else 1.0

    def share_y(values):
        return share_bottom - (share_bottom - share_top) * np.asarray(values) / ceiling

    # Records' borders (under the lines), the lines, records taking turns in colour.
    borders = np.round(across(starts[np.flatnonzero(np.diff(record)) + 1])).astype(int)
    for y0, y1 in (UPPER, LOWER):
        canvas.under.append((slice(y0 + 1, y1), borders, GRID))
    scored, shared = up(best), share_y(share)
    for turn, entry in enumerate(TURNS):
        mine = record % 2 == turn
        bins = (edges[0][mine], edges[1][mine])
        canvas.steps((LEFT + 1, top + 1, RIGHT, bottom), bins, scored[mine], record[mine], entry)
        canvas.steps((LEFT + 1, share_top + 1, RIGHT, share_bottom), bins, shared[mine],
                     record[mine], entry)
    canvas.frame(LEFT, top, RIGHT, bottom)
    canvas.frame(LEFT, share_top, RIGHT, share_bottom)

    # Score axis: a labelled tick at each power of ten, small ticks between.
    for decade in range(int(np.floor(low)), int(np.ceil(high)) + 1):
        if low <= decade <= high:
            y = float(up(10.0 ** decade))
            canvas.level(y, LEFT - 6, LEFT)
            exponent = str(decade).replace("-", "\u2013")
            canvas.text(LEFT - 9 - glyphs(11).width(exponent), y + 1, "10", 16, "rm")
            canvas.text(LEFT - 8, y - 3, exponent, 11, "rm")
        for m in range(2, 10):
            value = decade + np.log10(m)
            if low <= value <= high:
                canvas.level(float(up(10.0 ** value)), LEFT - 3, LEFT)
    canvas.turned(LEFT - 52, (top + bottom) / 2, ["best score in bin"], 16, 90, "centre right")

    # Share axis: 0 and steps of 1, 2, 2.5 or 5 times a power of ten.
    step = nice_step(ceiling, 5)
    for value in np.arange(0, ceiling + step / 1e6, step).tolist():
        y = float(share_y(value))
        canvas.level(y, LEFT - 6, LEFT)
        canvas.text(LEFT - 9, y, f"{round(value, 9):g}", 16, "rm")
    canvas.turned(LEFT - 52, (share_top + share_bottom) / 2,
                  ["% of positions", f"at or above {threshold:g}"], 14, 90, "centre right")

    # Position axis: lengths along the input, and the longest records' names
    # at their starts, none on top of another.
    step = max(1, nice_step(span, 8, (1, 2, 5, 10)))
    for value in np.arange(0, span + 1, step).tolist() if total else []:
        x = float(across(value))
        canvas.upright(x, share_bottom, share_bottom + 6)
        canvas.text(x, share_bottom + 9, length_label(value, step), 13, "ma")
    named: list[float] = []
    for (name, x, _, _), length in sorted(zip(drawn, ends), key=lambda d: -d[1])[:LABELS]:
        at = float(across(x[0]))
        if all(abs(at - other) >= 24 for other in named):
            named.append(at)
            canvas.upright(at, share_bottom + 26, share_bottom + 31)
            # A name turned down to the left of its tick is cut to end within the image.
            label, font = short(name), glyphs(12)
            while len(label) > 2 and font.width(label) * 0.87 + font.height / 2 > at:
                label = label[:-2] + "…"
            canvas.turned(at + 3, share_bottom + 32, [label], 12, 30, "top right")
    label = "start position along the input (records in input order"
    if len(named) < len(drawn):
        label += f"; {len(named)} of {len(drawn)} named"
    canvas.text((LEFT + RIGHT) / 2, HEIGHT - 10, label + ")", 16, "md")

    if threshold > 0:
        canvas.over += canvas.dashed(float(up(threshold)), LEFT + 1, RIGHT)
        text = f"threshold {threshold:g}"
        x1, y0 = RIGHT - 8, top + 8
        x0 = round(x1 - glyphs(14).width(text) - 50)
        canvas.clear.append((x0, y0, x1 + 1, y0 + 27))
        canvas.frame(x0, y0, x1, y0 + 26, 217)
        canvas.key += canvas.dashed(y0 + 13, x0 + 8, x0 + 38)
        canvas.text(x0 + 44, y0 + 13, text, 14, "lm")
    canvas.text(LEFT, top - 5, title(drawn, total, left_out), 14, "ld")
    canvas.save(path, fmt, {"Software": f"{PROG} {__version__}"})


class Renderer:
    """Draws the plot in a process of its own, started with the scan: loading
    the drawing library (Pillow and its letters for a raster image, a tenth of a
    second; matplotlib for a vector image, seconds) runs beside the scan, on
    another core and without taking this interpreter's lock from the scan's
    own work, so that what is left after the scan is the drawing itself.

    The process is a fork of this one while it has no other thread (numpy and
    this package are loaded already), else a new interpreter."""

    def __init__(self, fmt: str = "png", name: str | None = None):
        self.name = name
        self.child = self.pid = None
        if hasattr(os, "fork") and threading.active_count() == 1:
            self._fork(fmt)
            return
        # It does no linear algebra: no pool of BLAS threads for its numpy.
        env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
        try:
            self.child = subprocess.Popen(
                [sys.executable, "-m", "tavelin_scan.plot", fmt], stdin=subprocess.PIPE,
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        except OSError:
            pass  # drawn here, after the scan

    def _fork(self, fmt: str) -> None:
        data_in, data_out = os.pipe()
        error_in, error_out = os.pipe()
        try:
            pid = os.fork()
        except OSError:
            for fd in (data_in, data_out, error_in, error_out):
                os.close(fd)
            return
        if pid == 0:  # never returns: nothing of the scanner's may run here
            status = 1
            try:
                os.close(data_out)
                os.close(error_in)
                # The scanner stops us; none of its handlers may run here.
                signal.signal(signal.SIGINT, signal.SIG_IGN)
                for signum in (signal.SIGTERM, signal.SIGHUP):
                    signal.signal(signum, signal.SIG_DFL)
                with open(data_in, "rb") as source:
                    status = _serve(fmt, source, error_out)
            finally:
                os._exit(status)
        os.close(data_in)
        os.close(error_out)
        self.pid = pid
        self.stdin = open(data_out, "wb")
        self.stderr = open(error_in, "rb")

    def render(self, plot: ScorePlot, path: str, fmt: str) -> None:
        if self.child is None and self.pid is None:
            try:
                plot.save(path, fmt)
            except OSError as error:
                raise ScanError(f"cannot write {self.name or path!r}: "
                                f"{error.strerror or error}") from None
            return
        stdin, stderr = ((self.child.stdin, self.child.stderr) if self.child is not None
                         else (self.stdin, self.stderr))
        try:
            pickle.dump((plot.payload(), path, fmt), stdin)
            stdin.close()
        except OSError:
            pass  # it has died: its status says why
        error = stderr.read().decode(errors="replace").strip()
        stderr.close()
        status = self._wait()
        if status != 0:
            last = error.splitlines()[-1] if error else f"status {status}"
            raise ScanError(f"--plot {self.name or path!r}: drawing failed: {last}")

    def _wait(self) -> int:
        if self.child is not None:
            return self.child.wait()
        pid, self.pid = self.pid, None
        return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])

    def abort(self) -> None:
        if self.child is not None and self.child.poll() is None:
            self.child.kill()
            self.child.wait()
        if self.pid is not None:
            os.kill(self.pid, signal.SIGKILL)
            self._wait()
            self.stdin.close()
            self.stderr.close()


def _serve(fmt: str, source, error_fd: int) -> int:
    """The drawing process: loads what draws `fmt`, then draws what comes on `source`."""
    try:
        if fmt in RASTER_TYPES:
            prepare_raster()
        else:
            load_pyplot()
        payload, path, fmt = pickle.load(source)
        draw(*payload, path, fmt)
        return 0
    except BaseException as error:
        message = str(error) if isinstance(error, ScanError) else \
            f"{type(error).__name__}: {error}"
        os.write(error_fd, message.encode(errors="replace"))
        return 1


if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the scanner stops us
    status = _serve(sys.argv[1], sys.stdin.buffer, sys.stderr.fileno())
    # The image is written and closed: nothing is left to tear down.
    os._exit(status)
