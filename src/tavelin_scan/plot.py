"""The optional plot: per bin of start positions, the share at or above the
threshold and the best score, every record along one axis on one scale."""

from __future__ import annotations

import functools
import importlib.util
import math
import os
import signal
import struct
import sys
import threading
import zlib
from array import array
from bisect import bisect_left
from operator import itemgetter
from typing import Sequence

from .errors import ScanError
from .scan import Row
from .version import PROG, __version__

# Rows are counted in fine bins as they come; the drawing joins fine bins into
# about BINS bins over the whole input, never across a record's end.
FINE = 1000
BINS = 2000
LABELS = 12  # records named on the axis: the longest ones
_start, _score = itemgetter(0), itemgetter(2)
NONE = -math.inf  # a fine bin's best score before any row


# A PNG (or raw RGBA) is drawn here, in the scanner's process after the scan,
# with neither numpy nor Pillow: their imports alone take longer than drawing
# it (a few hundredths of a second). Its letters come rendered with the package.
# JPEG, TIFF and WebP are the same image converted by Pillow; vector images
# are drawn with matplotlib, whose start alone takes seconds.
PILLOW_TYPES = ("jpeg", "jpg", "tif", "tiff", "webp")
RASTER_TYPES = ("png", "raw", "rgba") + PILLOW_TYPES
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


def load_pillow():
    try:
        from PIL import Image
    except ImportError:
        raise missing("Pillow", "JPEG, TIFF and WebP") from None
    return Image


def _installed(module: str) -> bool:
    try:
        return importlib.util.find_spec(module) is not None
    except ValueError:  # present in sys.modules as None: blocked
        return False


def plot_format(path: str) -> str:
    """The image format named by the file's extension, checked before any scanning
    (without importing what draws it)."""
    extension = os.path.splitext(path)[1].lstrip(".").lower()
    if extension not in IMAGE_TYPES:
        raise ScanError(
            f"--plot {path!r}: unknown image type {extension!r} "
            f"(use one of: {', '.join(IMAGE_TYPES)})"
        )
    if extension in PILLOW_TYPES and not _installed("PIL"):
        raise missing("Pillow", "JPEG, TIFF and WebP")
    if extension in VECTOR_TYPES and not _installed("matplotlib"):
        raise missing("matplotlib", "vector")
    return extension


def n_counts(sequence, positions: int) -> dict[int, int]:
    """Per fine bin holding any, the start positions at an N (they count for
    nothing: a bin of them is a gap). Only those bins are looked at."""
    counts: dict[int, int] = {}
    for letter in b"Nn":
        at = sequence.find(letter, 0, positions)
        while at >= 0:
            bin_ = at // FINE
            end = min(positions, (bin_ + 1) * FINE)
            counts[bin_] = counts.get(bin_, 0) + sequence.count(letter, at, end)
            at = sequence.find(letter, end, positions)
    return counts


class RecordBins:
    """A record's place among all records' fine bins, and its start positions at an N."""

    def __init__(self, name: str, positions: int, sequence, offset: int, first: int):
        self.name = name
        self.positions = positions
        # Rows come in the record's frame; a region's bins start at its own first base.
        self.offset = offset
        self.first = first
        self.count = -(-positions // FINE)
        self.at_n = n_counts(sequence, positions) if positions else {}


class ScorePlot:
    def __init__(self, threshold: float):
        self.threshold = threshold
        self.records: list[RecordBins] = []
        # Per fine bin of all records so far: rows, best score.
        self.rows = array("q")
        self.best = array("d")

    def begin(self, name: str, positions: int, sequence, offset: int = 0) -> None:
        record = RecordBins(name, positions, sequence, offset, len(self.rows))
        self.records.append(record)
        self.rows.extend(array("q", bytes(8 * record.count)))
        self.best.extend(array("d", [NONE]) * record.count)

    def add(self, rows: Sequence[Row]) -> None:
        """Bins a slice's rows, which come in start order: per fine bin holding
        any, one search for its end and one max over its scores, no step per row."""
        record = self.records[-1]
        shift = record.first * FINE - record.offset
        counts, best = self.rows, self.best
        starts, scores = list(map(_start, rows)), list(map(_score, rows))
        low, end = 0, len(rows)
        while low < end:
            bin_ = (starts[low] + shift) // FINE
            high = bisect_left(starts, (bin_ + 1) * FINE - shift, low + 1, end)
            counts[bin_] += high - low
            top = max(scores[low:high])
            if top > best[bin_]:
                best[bin_] = top
            low = high

    def bins(self) -> list[tuple[str, list[int], list[float], list[float]]]:
        """Per record: bin starts (in positions along the whole input), share of
        positions at or above the threshold, best score (NaN: no row, or a gap)."""
        drawn = [r for r in self.records if r.positions > 0]
        total = sum(r.positions for r in drawn)
        join = max(1, -(-total // (BINS * FINE)))
        counts, best = self.rows.tolist(), self.best.tolist()
        full = join * FINE
        out = []
        offset = 0
        nan = math.nan
        for r in drawn:
            # The record's fine bins joined `join` at a time, never across its end.
            first, end = r.first, r.first + r.count
            n = -(-r.count // join)
            if join == 1:
                rows, tops = counts[first:end], best[first:end]
            else:
                rows = [sum(counts[a:a + join]) for a in range(first, end - join, join)]
                tops = [max(best[a:a + join]) for a in range(first, end - join, join)]
                last = first + (n - 1) * join
                rows.append(sum(counts[last:end]))
                tops.append(max(best[last:end]))
            starts = [full] * (n - 1) + [r.positions - (n - 1) * full]
            for b, c in r.at_n.items():
                starts[b // join] -= c
            out.append((r.name, list(range(offset, offset + n * full, full)),
                        [k / s if s > 0 else nan for k, s in zip(rows, starts)],
                        [t if s > 0 and t > NONE else nan for t, s in zip(tops, starts)]))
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


def title_lines(text: str) -> tuple[str, str]:
    """The title cut in two at the clause nearest its middle."""
    cuts = [k for k in range(len(text)) if text.startswith("; ", k)]
    if not cuts:
        return text, ""
    cut = min(cuts, key=lambda k: abs(2 * k - len(text)))
    return text[:cut + 1], text[cut + 2:]


def short(name: str) -> str:
    return name if len(name) <= 24 else name[:23] + "…"


def draw_vector(threshold, drawn, ends, total, left_out, path, fmt: str) -> None:
    import numpy as np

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
    heading = title(drawn, total, left_out)
    if left_out:
        heading = "\n".join(title_lines(heading))
    top.set_title(heading, fontsize="small", loc="left")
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
# Text is set from the package's rendered letters, and frames and ticks drawn,
# in grey levels, one byte a pixel; they then become entries of a palette of
# 64 greys (a grey level // 4) and the data lines, the records' borders and the
# threshold take colours of their own. Every line of the plot is level or
# upright: each is one slice of the image's bytes, so that the image is drawn
# in a few thousand slice assignments, and a PNG stores it as it is.
WIDTH, HEIGHT, DPI = 1320, 660, 120
LEFT, RIGHT = 112, WIDTH - 24
UPPER = (40, 294)  # the panels' top and bottom edges
LOWER = (312, 480)
WHITE = 63  # palette entries 0 (black) to 63 (white)
TURNS = (64, 65)  # records take turns
RED = 66
GRID = 217 // 4
PALETTE = bytes(v for i in range(64) for v in (i * 255 // 63,) * 3) + bytes(
    (31, 119, 180, 23, 190, 207, 214, 39, 40))
QUARTER = bytes(i >> 2 for i in range(256))
PIL_FORMATS = {"jpeg": "JPEG", "jpg": "JPEG", "tif": "TIFF", "tiff": "TIFF", "webp": "WEBP"}
FONT_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "plot_font.bin")


class Font:
    """One size (and direction) of the letters: per character its advance, the
    offset of its top left corner from the pen, and per row holding ink that
    row's ink (grey levels, paper cut off at both ends) with its offset and
    length, taken from the rendered data when first set."""

    def __init__(self, ascent: int, descent: int, data: bytes, index: dict):
        self.ascent, self.height = ascent, ascent + descent
        self.data, self.index = data, index  # char: (advance, dx, dy, w, h, offset)
        self.glyphs: dict[str, tuple] = {}

    def glyph(self, char: str) -> tuple:
        found = self.glyphs.get(char)
        if found is None:
            advance, dx, dy, w, h, at = self.index.get(char) or self.index["?"]
            data = self.data
            rows = []
            for r in range(h):
                line = data[at + r * w:at + (r + 1) * w]
                ink = line.lstrip(b"\xff")
                if ink:
                    ink = ink.rstrip(b"\xff")
                    rows.append((r, w - len(line.lstrip(b"\xff")), len(ink), ink))
            found = self.glyphs[char] = (advance, dx, dy, rows)
        return found

    def width(self, text: str) -> float:
        index = self.index
        return sum((index.get(c) or index["?"])[0] for c in text)


@functools.cache
def fonts() -> dict[tuple[int, int], Font]:
    """The letters rendered with the package (tools/make-plot-font), by (size, angle)."""
    with open(FONT_FILE, "rb") as file:
        data = file.read()
    if data[:4] != b"TVF1":
        raise ScanError(f"{FONT_FILE}: not the plot's letters")
    data = zlib.decompress(data[4:])
    out, at = {}, 0
    unpack = struct.unpack_from
    while at < len(data):
        size, angle, ascent, descent, count = unpack(">HHHHI", data, at)
        at += 12
        index = {}
        for _ in range(count):
            code, advance, dx, dy, w, h = unpack(">IfffHH", data, at)
            index[chr(code)] = (advance, dx, dy, w, h, at + 20)
            at += 20 + w * h
        out[size, angle] = Font(ascent, descent, data, index)
    return out


def lay(canvas: bytearray, width: int, font: Font, text: str, x: float, y: float,
        cos: float = 1.0, sin: float = 0.0) -> None:
    """Dark over light: the letters of `text` with the pen from (x, y) on its
    baseline, moving along (cos, -sin), on a canvas `width` pixels wide, clipped."""
    height = len(canvas) // width
    pen = 0.0
    for char in text:
        advance, dx, dy, rows = font.glyph(char)
        gx, gy = round(x + pen * cos + dx), round(y - pen * sin + dy)
        pen += advance
        for r, offset, n, line in rows:
            row = gy + r
            a = gx + offset
            b = a + n
            if row < 0 or row >= height or b <= 0 or a >= width:
                continue
            if a < 0 or b > width:
                line = line[max(0, -a):n - max(0, b - width)]
                a, b = max(a, 0), min(b, width)
            o = row * width
            if canvas.count(255, o + a, o + b) == b - a:  # on paper: laid as it is
                canvas[o + a:o + b] = line
            else:
                canvas[o + a:o + b] = bytes(map(min, canvas[o + a:o + b], line))


def write_png(path: str, pixels: bytes, text: dict[str, str]) -> None:
    """A PNG of palette entries, rows unfiltered, deflated quickly: a few
    milliseconds, and the image's long runs of one entry compress well."""
    raw = b"".join(b"\0" + pixels[o:o + WIDTH] for o in range(0, WIDTH * HEIGHT, WIDTH))

    def chunk(kind: bytes, data: bytes) -> bytes:
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data)))

    per_metre = round(DPI / 0.0254)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n"
                  + chunk(b"IHDR", struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 3, 0, 0, 0))
                  + chunk(b"PLTE", PALETTE)
                  + chunk(b"pHYs", struct.pack(">IIB", per_metre, per_metre, 1))
                  + b"".join(chunk(b"tEXt", f"{key}\0{value}".encode("latin-1", "replace"))
                             for key, value in text.items())
                  + chunk(b"IDAT", zlib.compress(raw, 1))
                  + chunk(b"IEND", b""))


class Raster:
    def __init__(self):
        self.ink = bytearray(b"\xff") * (WIDTH * HEIGHT)  # grey levels
        # Drawn over the ink, as palette entries, where it is paper and not in
        # a box of `clear`: upright spans (column, first row, last row, entry),
        # first those under the lines, then the lines, then those over them;
        # level runs of the key (row, columns, entry) over everything.
        self.under: list = []
        self.lines: list = []
        self.over: list = []
        self.clear: list = []
        self.key: list = []

    def level(self, y: float, x0: float, x1: float, grey: int = 0) -> None:
        o = round(y) * WIDTH
        a, b = round(x0), round(x1) + 1
        self.ink[o + a:o + b] = bytes((grey,)) * (b - a)

    def upright(self, x: float, y0: float, y1: float, grey: int = 0) -> None:
        a, b = round(y0), round(y1) + 1
        column = round(x)
        self.ink[a * WIDTH + column:(b - 1) * WIDTH + column + 1:WIDTH] = bytes((grey,)) * (b - a)

    def frame(self, x0: int, y0: int, x1: int, y1: int, grey: int = 0) -> None:
        self.level(y0, x0, x1, grey)
        self.level(y1, x0, x1, grey)
        self.upright(x0, y0, y1, grey)
        self.upright(x1, y0, y1, grey)

    def text(self, x: float, y: float, text: str, size: int, anchor: str = "la") -> None:
        """Text with its box's point named by `anchor` at (x, y): l(eft), m(iddle)
        or r(ight), then a(scender top), m(iddle), s (baseline) or d(escender)."""
        font = fonts()[size, 0]
        w, h = max(1, round(font.width(text))) + 2, font.height
        dx = {"l": 0, "m": w / 2, "r": w}[anchor[0]]
        dy = {"a": 0, "m": h / 2, "s": font.ascent, "d": h}[anchor[1]]
        lay(self.ink, WIDTH, font, text, round(x - dx), round(y - dy) + font.ascent)

    def upward(self, x: float, y: float, lines: Sequence[str], size: int) -> None:
        """Lines of text (centred) turned a quarter anticlockwise, the right
        edge of their box at x and its middle at y."""
        font = fonts()[size, 0]
        widths = [max(1, round(font.width(line))) + 2 for line in lines]
        w, h = max(widths), font.height * len(lines)
        box = bytearray(b"\xff") * (w * h)
        for i, (line, lw) in enumerate(zip(lines, widths)):
            lay(box, w, font, line, (w - lw) // 2, i * font.height + font.ascent)
        # Turned: the box's last column becomes the first row.
        turned = list(zip(*(box[o:o + w] for o in range(0, w * h, w))))[::-1]
        x0, y0 = round(x) - h, round(y) - w // 2
        ink = self.ink
        for r, line in enumerate(turned):
            if 0 <= y0 + r < HEIGHT:
                o = (y0 + r) * WIDTH + x0
                ink[o:o + h] = (bytes(line) if ink.count(255, o, o + h) == h
                                else bytes(map(min, ink[o:o + h], line)))

    def slanted(self, x: float, y: float, text: str) -> None:
        """A line of 12-point text turned 30 degrees anticlockwise, the top right
        corner of its turned box at (x, y)."""
        font = fonts()[12, 0]
        w, h = max(1, round(font.width(text))) + 2, font.height
        cos, sin = math.cos(math.radians(30)), math.sin(math.radians(30))
        corners = [(cx * cos + cy * sin, -cx * sin + cy * cos) for cx in (0, w) for cy in (0, h)]
        right, top = max(c[0] for c in corners), min(c[1] for c in corners)
        # The pen's start, (0, ascent) in the box, turned with it.
        px, py = font.ascent * sin, font.ascent * cos
        lay(self.ink, WIDTH, fonts()[12, 30], text, round(x) - right + px, round(y) - top + py,
            cos, sin)

    def steps(self, box, columns, heights, record, entry: int) -> None:
        """A step line over bins in the box (left, top, right, bottom): the bins'
        columns in the box (bin_columns), their heights in pixels (NaN: no line)
        and their records."""
        left, top, right, bottom = box
        for column, low, high in line_spans(columns, [v - top for v in heights], record,
                                            right - left, bottom - top):
            self.lines.append((left + column, top + low, top + high, entry))

    def dashed(self, y: float, x0: float, x1: float) -> list:
        a = round(x0)
        return [(round(y), range(c, min(c + 5, round(x1))), RED) for c in range(a, round(x1), 9)]

    def pixels(self) -> bytearray:
        image = self.ink.translate(QUARTER)
        runs = {entry: bytes((entry,)) * HEIGHT for entry in range(256)}
        # Columns crossing a box kept clear (all of them lie in a panel, which
        # holds no other ink): spans there are cut around it.
        crossed = {column: [] for x0, _, x1, _ in self.clear for column in range(x0, x1)}
        for x0, y0, x1, y1 in self.clear:
            for column in range(x0, x1):
                crossed[column].append((y0, y1))

        def span(column, y0, y1, entry):
            for cy0, cy1 in crossed.get(column, ()):
                if y0 < cy1 and y1 >= cy0:
                    if y0 < cy0:
                        span(column, y0, cy0 - 1, entry)
                    if y1 >= cy1:
                        span(column, cy1, y1, entry)
                    return
            image[y0 * WIDTH + column:y1 * WIDTH + column + 1:WIDTH] = runs[entry][:y1 - y0 + 1]

        for column, y0, y1, entry in self.under + self.lines:
            if column in crossed:
                span(column, y0, y1, entry)
            else:
                image[y0 * WIDTH + column:y1 * WIDTH + column + 1:WIDTH] = \
                    runs[entry][:y1 - y0 + 1]
        for y, columns, entry in self.over:
            kept = [(x0, x1) for x0, y0, x1, y1 in self.clear if y0 <= y < y1]
            parts = [columns]
            for x0, x1 in kept:  # cut around the boxes kept clear on this row
                parts = [part for p in parts for part in (range(p.start, min(p.stop, x0)),
                                                          range(max(p.start, x1), p.stop))]
            for part in parts:
                if len(part):
                    image[y * WIDTH + part.start:y * WIDTH + part.stop] = runs[entry][:len(part)]
        for y, columns, entry in self.key:
            image[y * WIDTH + columns.start:y * WIDTH + columns.stop] = runs[entry][:len(columns)]
        return image

    def save(self, path: str, fmt: str, text: dict[str, str]) -> None:
        image = self.pixels()
        if fmt == "png":
            write_png(path, image, text)
            return
        if fmt in ("raw", "rgba"):
            rgba = bytearray(b"\xff") * (4 * WIDTH * HEIGHT)
            for channel in range(3):
                rgba[channel::4] = image.translate(PALETTE[channel::3].ljust(256, b"\0"))
            with open(path, "wb") as out:
                out.write(rgba)
            return
        Image = load_pillow()
        picture = Image.frombytes("P", (WIDTH, HEIGHT), bytes(image))
        picture.putpalette(PALETTE)
        picture.convert("RGB").save(path, format=PIL_FORMATS[fmt], dpi=(DPI, DPI))


def nice_step(span: float, count: int, multiples=(1, 2, 2.5, 5, 10)) -> float:
    """A step of one of `multiples` times a power of ten giving about `count` ticks."""
    rough = span / count
    power = 10 ** math.floor(math.log10(rough))
    return next(m * power for m in multiples if m * power >= rough)


def ticks(stop: float, step: float) -> list[float]:
    """0, step, 2 step, ... below stop."""
    return [i * step for i in range(max(0, math.ceil(stop / step)))]


def length_label(value: float, step: float) -> str:
    for unit, size in (("Mb", 1e6), ("kb", 1e3)):
        if step >= size:
            return "0" if value == 0 else f"{value / size:g} {unit}"
    return f"{value:g}"


def bin_columns(x0, x1, width: int) -> list[tuple[int, int, int]]:
    """Per bin from x0 to x1 (pixels from a box's left edge, `width` wide): its
    first and last column and the column of its right edge, those beyond the
    box on its edge."""
    last = width - 1
    floor = math.floor
    out = []
    for a, b in zip(x0, x1):
        first = floor(a)
        edge = floor(b)
        stop = edge if edge == b else edge + 1  # ceil(b)
        stop = (stop if stop > first else first + 1) - 1
        out.append((0 if first < 0 else last if first > last else first,
                    0 if stop < 0 else last if stop > last else stop,
                    0 if edge < 0 else last if edge > last else edge))
    return out


def line_spans(columns, y, record, width: int, height: int) -> list[tuple[int, int, int]]:
    """The upright spans (column, first row, last row) of a step line in a box
    of width x height: bins over `columns` (from bin_columns) at height y
    (pixels from the box's top; NaN: no line), joined upright between
    neighbouring bins of one record. Per column the line is one span from its
    lowest to its highest point there: what a drawing of more bins than
    columns shows."""
    inf = math.inf
    low = [inf] * width
    high = [-inf] * width
    previous = None  # the height of the bin before, when it has a line
    before = join = -1
    for (first, last, edge), v, r in zip(columns, y, record):
        if v != v:  # NaN
            previous = None
            continue
        if first == last:
            if v < low[first]:
                low[first] = v
            if v > high[first]:
                high[first] = v
        else:
            for c in range(first, last + 1):
                if v < low[c]:
                    low[c] = v
                if v > high[c]:
                    high[c] = v
        if previous is not None and r == before:
            # The upright between the two bins, at the first one's right edge.
            u, w = (previous, v) if previous < v else (v, previous)
            if u < low[join]:
                low[join] = u
            if w > high[join]:
                high[join] = w
        previous, before, join = v, r, edge
    spans = []
    bottom = height - 1
    floor = math.floor
    for c, (v, w) in enumerate(zip(low, high)):
        if w >= v:
            # A line on the box's edge (a share of 0) is drawn just inside it.
            a, b = floor(v), floor(w)
            a = 0 if a < 0 else bottom if a > bottom else a
            b = -1 if b < -1 else bottom if b > bottom else b
            if a <= b:
                spans.append((c, a, b))
    return spans


def draw_raster(threshold, drawn, ends, total, left_out, path, fmt: str) -> None:
    canvas = Raster()
    span = max(1, total)
    top, bottom = UPPER
    share_top, share_bottom = LOWER
    scale = (RIGHT - LEFT) / span

    def across(x):
        return LEFT + scale * x

    # Every record's bins in one row: left and right edges, best score, share.
    starts, rights, best, share, record = [], [], [], [], []
    for i, ((_, x, s, b), length) in enumerate(zip(drawn, ends)):
        starts += x
        rights += x[1:] + [x[0] + length]  # the last bin drawn to the record's end
        best += b
        share += [100 * v for v in s]
        record += [i] * len(x)
    edges = ([LEFT + scale * x for x in starts], [LEFT + scale * x for x in rights])

    # The score panel: log scale over the best scores and the threshold.
    marks = [v for v in best if v > 0 and math.isfinite(v)]
    if threshold > 0:
        marks.append(threshold)
    low, high = (math.log10(min(marks)), math.log10(max(marks))) if marks else (0.0, 1.0)
    if high - low < 1:
        low, high = (low + high - 1) / 2, (low + high + 1) / 2
    pad = 0.05 * (high - low)
    low, high = low - pad, high + pad

    def up(value):
        # Scores of 0 sit on the panel's floor, as on any log axis.
        log = math.log10(value) if value > 0 else (math.nan if math.isnan(value) else low)
        return bottom - (bottom - top) * (log - low) / (high - low)

    # The share panel: 0 to the highest share.
    finite = [v for v in share if math.isfinite(v)]
    most = max(finite) if finite else 0.0
    ceiling = 1.05 * most if most > 0 else 1.0

    def share_y(value):
        return share_bottom - (share_bottom - share_top) * value / ceiling

    # Records' borders (under the lines), the lines, records taking turns in colour.
    for k in range(1, len(record)):
        if record[k] != record[k - 1]:
            column = round(edges[0][k])
            for y0, y1 in (UPPER, LOWER):
                canvas.under.append((column, y0 + 1, y1 - 1, GRID))
    log10, isnan = math.log10, math.isnan
    factor = (bottom - top) / (high - low)
    # Scores of 0 sit on the panel's floor, as on any log axis.
    scored = [bottom - factor * (log10(v) - low) if v > 0 else math.nan if isnan(v) else bottom
              for v in best]
    share_factor = (share_bottom - share_top) / ceiling
    shared = [share_bottom - share_factor * v for v in share]
    for turn, entry in enumerate(TURNS):
        mine = [k for k in range(len(record)) if record[k] % 2 == turn]
        # Both panels' boxes span the same columns.
        columns = bin_columns([edges[0][k] - LEFT - 1 for k in mine],
                              [edges[1][k] - LEFT - 1 for k in mine], RIGHT - LEFT - 1)
        ones = [record[k] for k in mine]
        canvas.steps((LEFT + 1, top + 1, RIGHT, bottom), columns, [scored[k] for k in mine],
                     ones, entry)
        canvas.steps((LEFT + 1, share_top + 1, RIGHT, share_bottom), columns,
                     [shared[k] for k in mine], ones, entry)
    canvas.frame(LEFT, top, RIGHT, bottom)
    canvas.frame(LEFT, share_top, RIGHT, share_bottom)

    # Score axis: a labelled tick at each power of ten, small ticks between.
    small = fonts()[11, 0]
    for decade in range(math.floor(low), math.ceil(high) + 1):
        if low <= decade <= high:
            y = up(10.0 ** decade)
            canvas.level(y, LEFT - 6, LEFT)
            exponent = str(decade).replace("-", "\u2013")
            canvas.text(LEFT - 9 - small.width(exponent), y + 1, "10", 16, "rm")
            canvas.text(LEFT - 8, y - 3, exponent, 11, "rm")
        for m in range(2, 10):
            value = decade + math.log10(m)
            if low <= value <= high:
                canvas.level(up(10.0 ** value), LEFT - 3, LEFT)
    canvas.upward(LEFT - 52, (top + bottom) / 2, ["best score in bin"], 16)

    # Share axis: 0 and steps of 1, 2, 2.5 or 5 times a power of ten.
    step = nice_step(ceiling, 5)
    for value in ticks(ceiling + step / 1e6, step):
        y = share_y(value)
        canvas.level(y, LEFT - 6, LEFT)
        canvas.text(LEFT - 9, y, f"{round(value, 9):g}", 16, "rm")
    canvas.upward(LEFT - 52, (share_top + share_bottom) / 2,
                  ["% of positions", f"at or above {threshold:g}"], 14)

    # Position axis: lengths along the input, and the longest records' names
    # at their starts, none on top of another.
    step = max(1, nice_step(span, 8, (1, 2, 5, 10)))
    for value in ticks(span + 1, step) if total else []:
        x = across(value)
        canvas.upright(x, share_bottom, share_bottom + 6)
        canvas.text(x, share_bottom + 9, length_label(value, step), 13, "ma")
    named: list[float] = []
    names = fonts()[12, 0]
    for (name, x, _, _), length in sorted(zip(drawn, ends), key=lambda d: -d[1])[:LABELS]:
        at = across(x[0])
        if all(abs(at - other) >= 24 for other in named):
            named.append(at)
            canvas.upright(at, share_bottom + 26, share_bottom + 31)
            # A name turned down to the left of its tick is cut to end within the image.
            label = short(name)
            while len(label) > 2 and names.width(label) * 0.87 + names.height / 2 > at:
                label = label[:-2] + "…"
            canvas.slanted(at + 3, share_bottom + 32, label)
    label = "start position along the input (records in input order"
    if len(named) < len(drawn):
        label += f"; {len(named)} of {len(drawn)} named"
    canvas.text((LEFT + RIGHT) / 2, HEIGHT - 10, label + ")", 16, "md")

    if threshold > 0:
        canvas.over += canvas.dashed(up(threshold), LEFT + 1, RIGHT)
        text = f"threshold {threshold:g}"
        x1, y0 = RIGHT - 8, top + 8
        x0 = round(x1 - fonts()[14, 0].width(text) - 50)
        canvas.clear.append((x0, y0, x1 + 1, y0 + 27))
        canvas.frame(x0, y0, x1, y0 + 26, 217)
        canvas.key += canvas.dashed(y0 + 13, x0 + 8, x0 + 38)
        canvas.text(x0 + 44, y0 + 13, text, 14, "lm")
    # The title above the upper panel, in two smaller lines where one would
    # run past the image's edge (large counts, records left out).
    heading = title(drawn, total, left_out)
    if fonts()[14, 0].width(heading) <= WIDTH - LEFT - 4:
        canvas.text(LEFT, top - 5, heading, 14, "ld")
    else:
        for y, line in zip((top - 5 - fonts()[12, 0].height, top - 5), title_lines(heading)):
            canvas.text(LEFT, y, line, 12, "ld")
    canvas.save(path, fmt, {"Software": f"{PROG} {__version__}"})


class Renderer:
    """Draws a vector plot in a process of its own, started with the scan:
    loading matplotlib (seconds) runs beside the scan, on another core and
    without taking this interpreter's lock from the scan's own work, so that
    what is left after the scan is the drawing itself. A raster plot is drawn
    here, after the scan: it needs nothing that takes long to load.

    The process is a fork of this one while it has no other thread, else a
    new interpreter."""

    def __init__(self, fmt: str = "png", name: str | None = None):
        self.name = name
        self.child = self.pid = None
        if fmt not in VECTOR_TYPES:
            return
        if hasattr(os, "fork") and threading.active_count() == 1:
            self._fork(fmt)
            return
        import subprocess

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
            except ScanError:
                raise
            except Exception as error:
                raise ScanError(f"--plot {self.name or path!r}: drawing failed: "
                                f"{type(error).__name__}: {error}") from None
            return
        stdin, stderr = ((self.child.stdin, self.child.stderr) if self.child is not None
                         else (self.stdin, self.stderr))
        try:
            import pickle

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
        if fmt in VECTOR_TYPES:
            load_pyplot()
        import pickle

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
