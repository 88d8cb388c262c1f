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

from . import _native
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
# it (about a hundredth of a second). Its letters come rendered with the package.
# The work per row, bin, span and glyph pixel (binning, joining the bins, the
# lines, the text) is done by the scanner's native module where it is built
# (_native), by the Python here where not: the same image, byte for byte.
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
        starts = getattr(rows, "starts", None)  # the scan's columns (scan.Rows)
        if starts is None:
            self.add_columns(list(map(_start, rows)), list(map(_score, rows)))
        else:
            self.add_columns(starts, rows.scores)

    def add_columns(self, starts: Sequence[int], scores: Sequence[float], moved: int = 0) -> None:
        """`add` for a slice's start and score columns, its starts `moved` on
        from the record's frame (a prediction's own columns)."""
        record = self.records[-1]
        shift = record.first * FINE - record.offset + moved
        counts, best = self.rows, self.best
        native = _native.native
        if native is not None:
            native.plot_add_columns(counts, best, starts, scores, shift, FINE)
            return
        low, end = 0, len(starts)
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
        out = []
        offset = 0
        native = _native.native
        if native is not None:
            for r in drawn:
                out.append((r.name, *native.plot_join(self.rows, self.best, r.first, r.count, join,
                                                      r.positions, r.at_n, offset, FINE)))
                offset += r.positions
            return out
        counts, best = self.rows.tolist(), self.best.tolist()
        full = join * FINE
        nan = math.nan
        for r in drawn:
            # The record's fine bins joined `join` at a time, never across its end.
            first, end = r.first, r.first + r.count
            n = -(-r.count // join)
            if join == 1:
                rows, tops = counts[first:end], best[first:end]
            else:
                # The full bins: a strided slice per place in a bin, not a slice per bin.
                last = first + (n - 1) * join
                places = range(first, first + join)
                rows = list(map(sum, zip(*(counts[a:last:join] for a in places))))
                tops = list(map(max, *(best[a:last:join] for a in places)))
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

    def save(self, path: str, fmt: str, pool=None) -> None:
        draw(*self.payload(), path, fmt, pool)


def draw(threshold, drawn, ends, total, left_out, path, fmt: str, pool=None) -> None:
    """The plot; a PNG is deflated by `pool`'s threads where given (the scan's, idle by now)."""
    if fmt in RASTER_TYPES:
        draw_raster(threshold, drawn, ends, total, left_out, path, fmt, pool)
    else:
        draw_vector(threshold, drawn, ends, total, left_out, path, fmt)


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
# It is drawn as entries of a palette, one byte a pixel: 64 greys (a grey level
# // 4) for the text, set from the package's rendered letters, and for frames
# and ticks; colours of their own for the data lines, the records' borders and
# the threshold. Every line of the plot is level or upright: each is one slice
# of the image's bytes, so that the image is drawn in a few thousand slice
# assignments. Each row of the image begins with a byte of 0, PNG's "no filter",
# so that the image is a PNG's rows as they are deflated.
WIDTH, HEIGHT, DPI = 1320, 660, 120
STRIDE = WIDTH + 1  # bytes a row: the filter byte, then the pixels
LEFT, RIGHT = 112, WIDTH - 24
UPPER = (40, 294)  # the panels' top and bottom edges
LOWER = (312, 480)
WHITE = 63  # palette entries 0 (black) to 63 (white)
TURNS = (64, 65)  # records take turns
RED = 66
GRID = 217 // 4
PALETTE = bytes(v for i in range(64) for v in (i * 255 // 63,) * 3) + bytes(
    (31, 119, 180, 23, 190, 207, 214, 39, 40))
QUARTER = bytes(i >> 2 for i in range(256))  # grey level to palette entry
PAPER = bytes((WHITE,)) * STRIDE
GREY_PAPER = b"\xff" * (64 * STRIDE)  # paper between glyphs, before the palette
PIL_FORMATS = {"jpeg": "JPEG", "jpg": "JPEG", "tif": "TIFF", "tiff": "TIFF", "webp": "WEBP"}
FONT_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "plot_font.bin")
# Rows that nothing is drawn on once the text is laid: outside the panels'
# insides, where the lines go. They are deflated while the lines are made.
PANELS = ((UPPER[0] + 1, UPPER[1]), (LOWER[0] + 1, LOWER[1]))


class Font:
    """One size (and direction) of the letters: per character its advance, the
    offset of its top left corner from the pen, and per row holding ink that
    row's ink (palette entries, paper cut off at both ends) with its offset,
    taken from the rendered data when first set. A level size's glyphs are
    stored column by column, all as high as the band the size's letters fill
    (`above` rows over the baseline): a line of them side by side is those
    columns end to end."""

    def __init__(self, ascent: int, descent: int, data: bytes, index: dict, level: bool):
        self.ascent, self.height = ascent, ascent + descent
        # char: (code point, advance, dx, dy, w, h, offset in data)
        self.data, self.index, self.level = data, index, level
        self.above = -round(next(iter(index.values()))[3]) if level and index else 0
        self.band = next(iter(index.values()))[5] if level and index else 0
        self.glyphs: dict[str, tuple] = {}
        self.advances: dict[str, float] | None = None

    def glyph(self, char: str) -> tuple:
        found = self.glyphs.get(char)
        if found is None:
            _, advance, dx, dy, w, h, at = self.index.get(char) or self.index["?"]
            block = self.data[at:at + w * h].translate(QUARTER)
            lines = ([block[r::h] for r in range(h)] if self.level
                     else [block[r * w:(r + 1) * w] for r in range(h)])
            rows = []
            for r, line in enumerate(lines):
                ink = line.lstrip(b"\x3f")
                if ink:
                    rows.append((r, w - len(ink), ink.rstrip(b"\x3f")))
            found = self.glyphs[char] = (advance, dx, dy, rows)
        return found

    def width(self, text: str) -> float:
        if self.advances is None:
            self.advances = {c: entry[1] for c, entry in self.index.items()}
        advances = self.advances
        unknown = advances["?"]
        return sum([advances.get(c, unknown) for c in text])


@functools.cache
def fonts() -> dict[tuple[int, int], Font]:
    """The letters rendered with the package (tools/make-plot-font), by (size, angle)."""
    with open(FONT_FILE, "rb") as file:
        data = file.read()
    if data[:4] != b"TVF2":
        raise ScanError(f"{FONT_FILE}: not the plot's letters")
    out, at = {}, 4
    while at < len(data):
        size, angle, ascent, descent, count, length = struct.unpack_from(">HHHHII", data, at)
        at += 16
        entries = list(struct.iter_unpack(">IfffHHI", data[at:at + 24 * count]))
        index = dict(zip(map(chr, map(_start, entries)), entries))
        out[size, angle] = Font(ascent, descent, data, index, angle == 0)
        at += 24 * count + length
    return out


def lay(canvas: bytearray, stride: int, left: int, font: Font, text: str, x: float, y: float,
        cos: float = 1.0, sin: float = 0.0) -> None:
    """Dark over light: the letters of `text` with the pen from (x, y) on its
    baseline, moving along (cos, -sin), clipped, on a canvas of rows `stride`
    bytes long whose pixels begin `left` bytes into each row. The letters'
    rows are gathered per row of the canvas and laid there at once."""
    native = _native.native
    if native is not None:
        index = font.index
        native.plot_lay(canvas, stride, left, font.data, [index.get(c) or index["?"] for c in text],
                        x, y, cos, sin, font.level)
        return
    width, height = stride - left, len(canvas) // stride
    if sin == 0.0 and cos == 1.0 and text and lay_level(canvas, stride, left, font, text, x, y):
        return
    lines: dict[int, list] = {}
    pen = 0.0
    for char in text:
        advance, dx, dy, rows = font.glyph(char)
        gx, gy = round(x + pen * cos + dx), round(y - pen * sin + dy)
        pen += advance
        for r, offset, ink in rows:
            found = lines.get(gy + r)
            if found is None:
                lines[gy + r] = [(gx + offset, ink)]
            else:
                found.append((gx + offset, ink))
    for row, parts in lines.items():
        if row < 0 or row >= height:
            continue
        if len(parts) == 1:
            a, line = parts[0]
            b = a + len(line)
        else:
            parts.sort(key=_start)
            a, line = parts[0]
            b = a + len(line)
            pieces = [line]
            for c, ink in parts[1:]:
                if c < b:  # on a neighbour's ink: the darker of the two per pixel
                    line = b"".join(pieces)
                    d = c + len(ink)
                    if d > b:
                        line += PAPER[:d - b]
                        b = d
                    o = c - a
                    line = (line[:o] + bytes(map(min, line[o:o + len(ink)], ink))
                            + line[o + len(ink):])
                    pieces = [line]
                else:
                    pieces.append(PAPER[:c - b])
                    pieces.append(ink)
                    b = c + len(ink)
            line = b"".join(pieces)
        if b <= 0 or a >= width:
            continue
        if a < 0 or b > width:
            line = line[max(0, -a):len(line) - max(0, b - width)]
            a, b = max(a, 0), min(b, width)
        o = row * stride + left
        if canvas.count(WHITE, o + a, o + b) == b - a:  # on paper: laid as it is
            canvas[o + a:o + b] = line
        else:
            canvas[o + a:o + b] = bytes(map(min, canvas[o + a:o + b], line))


def lay_level(canvas: bytearray, stride: int, left: int, font: Font, text: str, x: float,
              y: float) -> bool:
    """Level text within the canvas, laid a row of the canvas at a time from
    the glyphs' columns end to end, paper between them (no step per row of
    each glyph). False, and nothing laid, where it reaches past the canvas or
    a glyph's box reaches past the one before."""
    index, data, band = font.index, font.data, font.band
    pieces = []
    pen = 0.0
    end = None
    for char in text:
        _, advance, dx, _, w, _, at = index.get(char) or index["?"]
        a = round(x + pen * 1.0 + dx)
        pen += advance
        block = data[at:at + w * band]
        if end is None:
            first = end = a
        elif a < end:
            # Its first columns over the last ones of the glyph before: the
            # darker of the two per pixel.
            k = (end - a) * band
            before = pieces[-1]
            if k > len(before) or a + w < end:
                return False
            pieces[-1] = before[:-k] + bytes(map(min, before[-k:], block[:k]))
            block = block[k:]
        elif a > end:
            if (a - end) * band > len(GREY_PAPER):
                return False
            pieces.append(GREY_PAPER[:(a - end) * band])
        pieces.append(block)
        end = a + w
    top = round(y) - font.above
    if first < 0 or end > stride - left or top < 0 or top + band > len(canvas) // stride:
        return False
    columns = b"".join(pieces).translate(QUARTER)
    n = end - first
    o = top * stride + left + first
    for r in range(band):
        line = columns[r::band]
        if canvas.count(WHITE, o, o + n) == n:
            canvas[o:o + n] = line
        else:
            canvas[o:o + n] = bytes(map(min, canvas[o:o + n], line))
        o += stride
    return True


def adler32_join(first: int, second: int, length: int) -> int:
    """The Adler-32 of two pieces end to end, from theirs and the second's length."""
    base = 65521
    low = ((first & 0xFFFF) + (second & 0xFFFF) - 1) % base
    high = ((first >> 16) + (second >> 16) + length * ((first & 0xFFFF) - 1)) % base
    return high << 16 | low


class Deflater:
    """A zlib stream of the image's rows deflated quickly, in pieces at once,
    each in a thread of its own (zlib lets go of the interpreter's lock) as
    soon as its rows are drawn: each piece ends on a byte boundary without
    ending the stream (a sync flush), so that they join as one stream, with
    one checksum made from theirs."""

    def __init__(self, data: bytearray, pool=None):
        self.view = memoryview(data)
        self.parts: dict[int, tuple] = {}
        # The scan's pool, idle by now, where there is one: starting a thread
        # takes the caller about as long as deflating a piece on a busy machine.
        self.pool = pool
        self.threads: list = []

    def add(self, start: int, stop: int, here: bool = False) -> None:
        """Deflates bytes [start, stop), which no one changes from now on; in
        this thread when `here`."""
        if here:
            self._piece(start, stop)
        elif self.pool is not None:
            self.threads.append(self.pool.submit(self._piece, start, stop))
        else:
            thread = threading.Thread(target=self._piece, args=(start, stop))
            thread.start()
            self.threads.append(thread)

    def _piece(self, start: int, stop: int) -> None:
        with self.view[start:stop] as part:
            packer = zlib.compressobj(1, zlib.DEFLATED, -15)
            self.parts[start] = (packer.compress(part) + packer.flush(zlib.Z_SYNC_FLUSH),
                                 zlib.adler32(part), stop)

    def stream(self) -> bytes:
        for thread in self.threads:
            if isinstance(thread, threading.Thread):
                thread.join()
            else:
                thread.result()
        out, check, at = [b"\x78\x01"], 1, 0
        while at < len(self.view):
            found = self.parts.get(at)
            if found is None:
                raise RuntimeError("deflating the image failed")
            data, adler, stop = found
            out.append(data)
            check = adler32_join(check, adler, stop - at)
            at = stop
        self.view.release()
        # An empty last block ends the stream.
        return b"".join(out) + b"\x03\x00" + struct.pack(">I", check)


def write_png(path: str, stream: bytes, text: dict[str, str]) -> None:
    """A PNG of palette entries from the zlib stream of the image's rows (each
    with its filter byte): deflated quickly, the image's long runs of one
    entry compress well enough."""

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
                  + chunk(b"IDAT", stream)
                  + chunk(b"IEND", b""))


class Raster:
    def __init__(self):
        # Frames, ticks and text go straight into the image; drawn over them
        # at the end, except in the boxes of `clear`: upright spans (column,
        # first row, last row, entry) under the lines, then the lines (the
        # offset of their box's top left pixel, line_spans, entry), then level
        # runs (row, columns, entry) over them; those of the key over everything.
        self.image = bytearray(b"\0" + PAPER[1:]) * HEIGHT
        self.under: list = []
        self.lines: list = []
        self.over: list = []
        self.clear: list = []
        self.key: list = []
        self.deflater: Deflater | None = None

    def level(self, y: float, x0: float, x1: float, grey: int = 0) -> None:
        o = round(y) * STRIDE + 1
        a, b = round(x0), round(x1) + 1
        self.image[o + a:o + b] = bytes((grey >> 2,)) * (b - a)

    def upright(self, x: float, y0: float, y1: float, grey: int = 0) -> None:
        a, b = round(y0), round(y1) + 1
        o = 1 + round(x)
        self.image[a * STRIDE + o:(b - 1) * STRIDE + o + 1:STRIDE] = bytes((grey >> 2,)) * (b - a)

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
        lay(self.image, STRIDE, 1, font, text, round(x - dx), round(y - dy) + font.ascent)

    def upward(self, x: float, y: float, lines: Sequence[str], size: int) -> None:
        """Lines of text (centred) turned a quarter anticlockwise, the right
        edge of their box at x and its middle at y."""
        font = fonts()[size, 0]
        widths = [max(1, round(font.width(line))) + 2 for line in lines]
        w, h = max(widths), font.height * len(lines)
        box = bytearray(PAPER[:w]) * h
        for i, (line, lw) in enumerate(zip(lines, widths)):
            lay(box, w, 0, font, line, (w - lw) // 2, i * font.height + font.ascent)
        # Turned: the box's last column becomes the first row.
        x0, y0 = round(x) - h, round(y) - w // 2
        image = self.image
        for r in range(max(0, -y0), min(w, HEIGHT - y0)):
            line = box[w - 1 - r::w]
            o = (y0 + r) * STRIDE + 1 + x0
            image[o:o + h] = (line if image.count(WHITE, o, o + h) == h
                              else bytes(map(min, image[o:o + h], line)))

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
        lay(self.image, STRIDE, 1, fonts()[12, 30], text, round(x) - right + px,
            round(y) - top + py, cos, sin)

    def steps(self, left: int, top: int, spans, entry: int) -> None:
        """A step line's spans (line_spans) in the box whose top left pixel is (left, top)."""
        self.lines.append((top * STRIDE + 1 + left, spans, entry))

    def dashed(self, y: float, x0: float, x1: float) -> list:
        a = round(x0)
        return [(round(y), range(c, min(c + 5, round(x1))), RED) for c in range(a, round(x1), 9)]

    def rows(self) -> bytearray:
        """The image's rows, each with its filter byte, everything drawn."""
        image = self.image
        # What the boxes kept clear hold now (all of them lie in a panel, which
        # holds no other ink), put back after the lines.
        kept = [(o, image[o:o + x1 - x0]) for x0, y0, x1, y1 in self.clear
                for o in range(y0 * STRIDE + 1 + x0, y1 * STRIDE, STRIDE)]
        runs = {entry: bytes((entry,)) * HEIGHT for entry in (GRID, RED, *TURNS)}
        for column, y0, y1, entry in self.under:
            o = 1 + column
            image[y0 * STRIDE + o:y1 * STRIDE + o + 1:STRIDE] = runs[entry][:y1 - y0 + 1]
        for base, spans, entry in self.lines:
            if isinstance(spans, bytes):  # made by the native module
                _native.native.plot_draw_spans(image, base, STRIDE, spans, entry)
                continue
            run = runs[entry]
            for column, y0, y1 in spans:
                o = base + column
                image[o + y0 * STRIDE:o + y1 * STRIDE + 1:STRIDE] = run[:y1 - y0 + 1]
        for y, columns, entry in self.over:
            o = y * STRIDE + 1
            image[o + columns.start:o + columns.stop] = runs[entry][:len(columns)]
        for o, line in kept:
            image[o:o + len(line)] = line
        for y, columns, entry in self.key:
            o = y * STRIDE + 1
            image[o + columns.start:o + columns.stop] = runs[entry][:len(columns)]
        return image

    def pixels(self) -> bytes:
        """The image's pixels, without the rows' filter bytes."""
        image = self.rows()
        return b"".join(image[o + 1:o + STRIDE] for o in range(0, STRIDE * HEIGHT, STRIDE))

    def begin_png(self, pool=None) -> None:
        """Everything but the lines and what goes with them is drawn: the rows
        outside the panels are deflated from now on, beside the drawing (by
        `pool`'s threads where given)."""
        self.deflater = Deflater(self.image, pool)
        at = 0
        for first, stop in PANELS:
            self.deflater.add(at * STRIDE, first * STRIDE)
            at = stop
        self.deflater.add(at * STRIDE, HEIGHT * STRIDE)

    def save(self, path: str, fmt: str, text: dict[str, str]) -> None:
        if fmt == "png":
            self.rows()
            # The panels, in three pieces, the last one in this thread.
            (a, b), (c, d) = PANELS
            middle = (a + b) // 2
            self.deflater.add(a * STRIDE, middle * STRIDE)
            self.deflater.add(middle * STRIDE, b * STRIDE)
            self.deflater.add(c * STRIDE, d * STRIDE, here=True)
            write_png(path, self.deflater.stream(), text)
            return
        image = self.pixels()
        if fmt in ("raw", "rgba"):
            rgba = bytearray(b"\xff") * (4 * WIDTH * HEIGHT)
            for channel in range(3):
                rgba[channel::4] = image.translate(PALETTE[channel::3].ljust(256, b"\0"))
            with open(path, "wb") as out:
                out.write(rgba)
            return
        Image = load_pillow()
        picture = Image.frombytes("P", (WIDTH, HEIGHT), image)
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


def bin_columns(x0, x1, width: int) -> tuple[list[int], list[int]]:
    """Per bin from x0 to x1 (pixels from a box's left edge, `width` wide): its
    first and last column, those beyond the box on its edge. A bin's last
    column is where its right edge lies, or the one before when the edge
    falls between two columns; it covers one at least. (In maps, not a loop
    per bin: a bin's right edge is the next one's left edge.)"""
    last = width - 1
    floor = math.floor
    # Conditional expressions, not min and max: those parse their arguments
    # for a key and a default on every call, a third of a microsecond each.
    firsts = [0 if c < 0 else last if c > last else c for c in map(floor, x0)]
    stops = [b if b > a else a + 1 for a, b in zip(map(floor, x0), map(math.ceil, x1))]
    return firsts, [0 if s < 1 else last if s > width else s - 1 for s in stops]


def line_spans(firsts, lasts, y, record, width: int, height: int) -> list[tuple[int, int, int]]:
    """The upright spans (column, first row, last row) of a step line in a box
    of width x height: bins over columns `firsts` to `lasts` (bin_columns) at height y
    (pixels from the box's top; NaN: no line), joined upright between
    neighbouring bins of one record. Per column the line is one span from its
    lowest to its highest point there: what a drawing of more bins than
    columns shows.

    A bin's columns begin where the one before ends (its right edge, where
    the upright between them goes), so each column is done with once a bin
    begins further on: the spans are made in one pass."""
    spans = []
    emit = spans.append
    column = -1  # the column being gathered, its lowest and highest point
    low = high = 0.0
    previous = None  # the height of the bin before, when it has a line
    before = -1
    for first, last, v, r in zip(firsts, lasts, y, record):
        if v != v:  # NaN
            previous = None
            continue
        if first != column:
            if column >= 0:
                emit((column, low, high))
            column, low, high = first, v, v
        elif v < low:
            low = v
        elif v > high:
            high = v
        if previous is not None and r == before:
            # The upright between the two bins, at the first one's right edge.
            if previous < low:
                low = previous
            elif previous > high:
                high = previous
        if last != first:
            emit((column, low, high))
            for c in range(first + 1, last):
                emit((c, v, v))
            column, low, high = last, v, v
        previous, before = v, r
    if column >= 0:
        emit((column, low, high))
    out = []
    bottom = height - 1
    floor = math.floor
    for c, v, w in spans:
        # A line on the box's edge (a share of 0) is drawn just inside it.
        a, b = floor(v), floor(w)
        a = 0 if a < 0 else bottom if a > bottom else a
        b = -1 if b < -1 else bottom if b > bottom else b
        if a <= b:
            out.append((c, a, b))
    return out


def draw_raster(threshold, drawn, ends, total, left_out, path, fmt: str, pool=None) -> None:
    canvas = Raster()
    span = max(1, total)
    top, bottom = UPPER
    share_top, share_bottom = LOWER
    scale = (RIGHT - LEFT) / span

    def across(x):
        return LEFT + scale * x

    # The score panel: log scale over the best scores and the threshold.
    inf = math.inf
    native = _native.native
    if native is not None:
        bounds = native.plot_bounds([b for _, _, _, b in drawn], True)
        marks = [] if bounds is None else list(bounds)
    else:
        marks = [v for _, _, _, b in drawn for v in b if 0 < v < inf]
    # An infinite threshold (no score reaches it) has no place on the axis, nor a line.
    marked = 0 < threshold < inf
    if marked:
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
    if native is not None:
        bounds = native.plot_bounds([s for _, _, s, _ in drawn], False)
        finite = [] if bounds is None else bounds[1:]
    else:
        finite = [v for _, _, s, _ in drawn for v in s if -inf < v < inf]
    most = 100 * max(finite) if finite else 0.0
    ceiling = 1.05 * most if most > 0 else 1.0

    def share_y(value):
        return share_bottom - (share_bottom - share_top) * value / ceiling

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

    if marked:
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
    if fmt == "png":
        canvas.begin_png(pool)

    # Records' borders (under the lines), the lines, records taking turns in
    # colour: per turn its records' bins end to end, their left and right
    # edges in the boxes' columns (both panels' boxes span the same columns),
    # and their heights in each box.
    log10, nan = math.log10, math.nan
    factor = (bottom - top) / (high - low)
    share_factor = (share_bottom - share_top) / ceiling
    box_top, share_box_top = top + 1, share_top + 1
    turns = [([], [], [], [], []) for _ in TURNS]
    for i, ((_, x, s, b), length) in enumerate(zip(drawn, ends)):
        if i:
            column = round(LEFT + scale * x[0])
            for y0, y1 in (UPPER, LOWER):
                canvas.under.append((column, y0 + 1, y1 - 1, GRID))
        if native is not None:
            turns[i % 2][0].append((x, s, b, length))
            continue
        x0, x1, scored, shared, record = turns[i % 2]
        x0 += [LEFT + scale * v - LEFT - 1 for v in x]
        # The last bin drawn to the record's end.
        x1 += [LEFT + scale * v - LEFT - 1 for v in x[1:]]
        x1.append(LEFT + scale * (x[0] + length) - LEFT - 1)
        # Scores of 0 sit on the panel's floor, as on any log axis.
        scored += [bottom - factor * (log10(v) - low) - box_top if v > 0 else
                   nan if v != v else bottom - box_top for v in b]
        shared += [share_bottom - share_factor * (100 * v) - share_box_top for v in s]
        record += [i] * len(x)
    if native is not None:
        for (records, *_), entry in zip(turns, TURNS):
            if records:
                scored, shared = native.plot_turn_spans(
                    records, LEFT, scale, RIGHT - LEFT - 1,
                    (bottom, factor, low, box_top, bottom - box_top),
                    (share_bottom, share_factor, share_box_top, share_bottom - share_box_top))
                canvas.steps(LEFT + 1, box_top, scored, entry)
                canvas.steps(LEFT + 1, share_box_top, shared, entry)
        turns = []
    for (x0, x1, scored, shared, record), entry in zip(turns, TURNS):
        if record:
            firsts, lasts = bin_columns(x0, x1, RIGHT - LEFT - 1)
            canvas.steps(LEFT + 1, box_top, line_spans(firsts, lasts, scored, record,
                                                       RIGHT - LEFT - 1, bottom - box_top), entry)
            canvas.steps(LEFT + 1, share_box_top,
                         line_spans(firsts, lasts, shared, record, RIGHT - LEFT - 1,
                                    share_bottom - share_box_top), entry)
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

    def render(self, plot: ScorePlot, path: str, fmt: str, pool=None) -> None:
        if self.child is None and self.pid is None:
            try:
                plot.save(path, fmt, pool)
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
