"""The raster plot drawn by the scanner's native module against its Python:
the same bins and the same PNG, byte for byte, on cases that reach every
drawing path; and the native functions' errors on arguments they refuse."""

import math
import os
import random
import subprocess
import sys
from array import array

import pytest
from hypothesis import given
from hypothesis import strategies as st

from tavelin_scan import _native
from tavelin_scan import plot as drawing
from tavelin_scan.plot import ScorePlot

native = _native.native
pytestmark = pytest.mark.skipif(native is None, reason="the scanner's native module is not built")


def sequence_with_gaps(length, gaps, seed):
    sequence = bytearray(random.Random(seed).randbytes(length).translate(bytes(b"ACGT" * 64)))
    for at, size in gaps:
        sequence[at:at + size] = b"N" * size
    return bytes(sequence)


def rows_of(rng, positions, every, scores):
    """Sorted starts, one row every `every` positions or so, scores from `scores`."""
    starts = sorted(rng.sample(range(positions), max(1, positions // every)))
    return starts, [scores(rng) for _ in starts]


def lognormal(rng):
    return math.exp(rng.gauss(5, 2))


def build(case):
    rng = random.Random(case)
    threshold = {"threshold 0, scores of 0": 0.0, "threshold inf, no rows": math.inf}.get(case, 1000.0)
    plot = ScorePlot(threshold)
    if case == "one record with gaps":
        records = [("chr1", 60_000, [(0, 700), (12_000, 9_000), (59_000, 1_000)])]
    elif case == "several records, names turned":
        records = [(f"contig_{k}_of_a_long_assembly_name", n, [(n // 3, 1_500)])
                   for k, n in enumerate((40_000, 9_000, 25_000, 3_000, 61_000))]
    elif case == "mostly low":
        records = [("low", 80_000, [(50_000, 20_000)]), ("s", 5_000, [])]
    elif case == "threshold 0, scores of 0":
        records = [("z1", 30_000, [(10_000, 2_000)]), ("z2", 12_345, [])]
    elif case == "threshold inf, no rows":  # a valid threshold that no score reaches
        records = [("never", 20_000, [(5_000, 1_000)])]
    else:  # more than the drawn bins: fine bins joined, and records left out
        records = [(f"c{k}", 9_000 + 37 * k, [(100, 1_200)] * (k % 3 == 0)) for k in range(260)]
        records += [("empty", 0, [])]
    for name, positions, gaps in records:
        sequence = sequence_with_gaps(positions + 23, gaps, rng.random()) if positions else b""
        plot.begin(name, positions, sequence)
        if not positions or threshold == math.inf:
            continue
        if case == "mostly low":
            starts, scores = rows_of(rng, positions, 3, lambda r: r.uniform(1, 40))
            starts += range(starts[-1] + 1, positions)[:300]
            scores += [5_000.0] * (len(starts) - len(scores))
        elif case == "threshold 0, scores of 0":
            starts = list(range(positions))
            # Bins whose best score is 0 (drawn on the panel's floor) among others.
            scores = [0.0 if s % 7 or 20_000 <= s < 26_000 else rng.uniform(0, 3e4)
                      for s in starts]
        else:
            starts, scores = rows_of(rng, positions, 5 if len(records) < 10 else 300, lognormal)
        # Out of the gaps, handed over in slices (some cutting bins), as the scan does.
        skip = {s for at, size in gaps for s in range(at, at + size)}
        kept = [(s, v) for s, v in zip(starts, scores) if s not in skip]
        step = rng.choice((97, 1_000, 4_096))
        for at in range(0, len(kept), step):
            part = kept[at:at + step]
            plot.add_columns([s for s, _ in part], [v for _, v in part])
    return plot


CASES = ["one record with gaps", "several records, names turned", "mostly low",
         "threshold 0, scores of 0", "threshold inf, no rows", "bins joined, records left out"]


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("fmt", ["png", "rgba"])
def test_native_drawing_equals_the_python_byte_for_byte(tmp_path, monkeypatch, case, fmt):
    images, bins = [], []
    for path in ("native", "python"):
        if path == "python":
            monkeypatch.setattr(_native, "native", None)
        plot = build(case)
        drawn = plot.bins()
        bins.append(repr(drawn))  # NaN as 'nan': compared too
        image = tmp_path / f"{path}.{fmt}"
        plot.save(str(image), fmt)
        images.append(image.read_bytes())
    assert bins[0] == bins[1]
    assert images[0] == images[1]
    if fmt == "rgba":  # lines drawn, in both turns' colours where records take turns
        pixels = images[0]
        colours = {pixels[k:k + 3] for k in range(0, len(pixels), 4)}
        turns = drawing.TURNS[:len(drawn)]
        assert {bytes(drawing.PALETTE[3 * e:3 * e + 3]) for e in turns} <= colours


@pytest.mark.parametrize("size, angle", [(11, 0), (12, 0), (16, 0), (12, 30)])
def test_native_text_equals_the_python_on_ink_and_past_every_edge(monkeypatch, size, angle):
    font = drawing.fonts()[size, angle]
    cos, sin = (1.0, 0.0) if angle == 0 else (math.cos(math.radians(30)), math.sin(math.radians(30)))
    latin = "".join(map(chr, range(0xA0, 0x100)))
    # Overlapping pairs, characters the font lacks, and lines cut by each edge.
    texts = [("ff Tj rv AV 'y' fj \u2603", 3, 20), ("10\u2013" + latin, -30, 30),
             ("x" * 300, 5, 45), ("top", 40, 2), ("bottom", 60, 58), ("far", -10**6, 10**6)]
    canvases = []
    for path in ("native", "python"):
        if path == "python":
            monkeypatch.setattr(_native, "native", None)
        stride = 401
        canvas = bytearray(b"\x3f") * (stride * 60)
        canvas[::stride] = bytes(60)
        canvas[25 * stride + 1:26 * stride] = bytes([20]) * (stride - 1)  # ink laid over
        for text, x, y in texts:
            drawing.lay(canvas, stride, 1, font, text, x, y, cos, sin)
        canvases.append(canvas)
    assert canvases[0] == canvases[1]
    assert canvases[0][::401] == bytes(60) and canvases[0].count(0x3f) < 0.95 * len(canvases[0])


def test_native_functions_refuse_bad_arguments_with_python_errors():
    counts, best = array("q", bytes(8 * 4)), array("d", [-math.inf] * 4)
    font = drawing.fonts()[12, 0]
    image = bytearray(100)
    spans = array("i", [2, 0, 9]).tobytes()  # column 2, rows 0 to 9 of 10 bytes each
    cases = [
        (IndexError, native.plot_add_columns, (counts, best, [0, 4_500], [1.0, 2.0], 0, 1000)),
        (IndexError, native.plot_add_columns, (counts, best, [0], [1.0], -1000, 1000)),
        (ValueError, native.plot_add_columns, (counts, best, [0, 1], [1.0], 0, 1000)),
        (TypeError, native.plot_add_columns, (array("d", [0.0]), best, [0], [1.0], 0, 1000)),
        (TypeError, native.plot_add_columns, (bytes(32), best, [0], [1.0], 0, 1000)),
        (TypeError, native.plot_add_columns, (counts, best, [0], ["x"], 0, 1000)),
        (ValueError, native.plot_add_columns, (counts, best, [0], [1.0], 0, 2**40)),
        (ValueError, native.plot_join, (counts, best, 2, 3, 1, 10, {}, 0, 1000)),
        (ValueError, native.plot_join, (counts, best, 0, 4, 2**62, 10, {}, 0, 1000)),
        (ValueError, native.plot_join, (counts, best, 0, 2, 1, 10, {5: 1}, 0, 1000)),
        (ValueError, native.plot_join, (counts, best, 0, 2, 1, 10, {0: -2**63}, 0, 1000)),
        (TypeError, native.plot_join, (counts, best, 0, 2, 1, 10, {Clearing(0.0, []): 1}, 0, 1000)),
        (ValueError, native.plot_lay, (image, 10, 1, b"\xff" * 10, [("a", 1.0, 0, 0, 4, 4, 0)],
                                       0, 0, 1.0, 0.0, True)),
        (TypeError, native.plot_lay, (bytes(100), 10, 1, font.data, [], 0, 0, 1.0, 0.0, True)),
        (ValueError, native.plot_draw_spans, (image, 8, 10, spans, 64)),  # its last pixel: 100
        (ValueError, native.plot_draw_spans, (image, 0, 10, spans[:-1], 64)),
        (ValueError, native.plot_draw_spans, (image, 0, 2**62, spans, 64)),
        # A base past the image with a far column: no wrap round to inside it.
        (ValueError, native.plot_draw_spans, (image, 2**63 - 1, 1,
                                              array("i", [2**31 - 1, 0, 0]).tobytes(), 64)),
        (ValueError, native.plot_turn_spans, ([([0, 10], [0.5], [1.0, 2.0], 20)], 112, 0.5, 100,
                                              (10, 1.0, 0.0, 1, 9), (10, 1.0, 1, 9))),
    ]
    for error, function, args in cases:
        before = bytes(image), counts.tobytes()
        with pytest.raises(error):
            function(*args)
        assert (bytes(image), counts.tobytes()) == before, function.__name__  # nothing written
    native.plot_draw_spans(image, 0, 10, spans, 64)  # the same span from byte 0: inside
    assert image[2::10] == bytes([64]) * 10


def test_native_functions_near_2_to_63_give_the_python_result():
    # A join far past a record's bins: one bin of both.
    counts, best = array("q", [1, 0]), array("d", [2.0, 5.0])
    assert native.plot_join(counts, best, 0, 2, 2**63 - 1, 2, {1: 1}, 0, 1) == ([0], [1.0], [5.0])
    # A record whose end lies past 2**63: its bin reaches the box's right edge.
    record, share = ([10], [0.03], [100.0], 2**63 - 1), (10, 1.0, 1, 9)
    _, shared = native.plot_turn_spans([record], 112, 0.5, 100, (10, 1.0, 0.0, 1, 9), share)
    firsts, lasts = drawing.bin_columns([112 + 0.5 * 10 - 112 - 1],
                                        [112 + 0.5 * (10 + 2**63 - 1) - 112 - 1], 100)
    y = [10 - 1.0 * (100 * 0.03) - 1]
    spans = drawing.line_spans(firsts, lasts, y, [0], 100, 9)
    assert len(spans) > 90 and array("i", shared).tolist() == [v for s in spans for v in s]


class Clearing:
    """A number whose conversion empties the list holding it."""

    def __init__(self, value, holder):
        self.value, self.holder = value, holder

    def __float__(self):
        self.holder.clear()
        return self.value

    __index__ = __int__ = lambda self: int(self.__float__())


@pytest.mark.parametrize("function", ["add_columns", "bounds", "turn_spans", "lay"])
def test_native_functions_read_a_list_as_it_was_when_its_items_change_it(function):
    values = [0.0] * 2_000
    values[0] = Clearing(3.0, values)
    counts, best = array("q", bytes(8)), array("d", [-math.inf])
    if function == "add_columns":
        native.plot_add_columns(counts, best, list(range(2_000)), values, 0, 10**6)
        assert (counts[0], best[0]) == (2_000, 3.0)
    elif function == "bounds":
        assert native.plot_bounds([values], True) == (3.0, 3.0)
    elif function == "turn_spans":
        starts = list(range(0, 2_000_000, 1_000))
        starts[0] = Clearing(0.0, starts)
        upper, lower = native.plot_turn_spans([(starts, [0.5] * 2_000, [1.0] * 2_000, 1_000)], 0,
                                              1e-4, 100, (10, 1.0, 0.0, 1, 9), (60, 1.0, 1, 9))
        assert upper and lower
    else:
        font = drawing.fonts()[12, 0]
        glyph = font.index["a"]
        glyphs = [glyph] * 2_000
        glyphs[0] = (glyph[0], Clearing(glyph[1], glyphs), *glyph[2:])
        canvas = bytearray(b"\x3f") * (101 * 40)
        native.plot_lay(canvas, 101, 1, font.data, glyphs, 0, 20, 1.0, 0.0, True)
        assert canvas.count(0x3f) < len(canvas)


# Scores of 0, the least above 0, around the threshold and the greatest a scan gives.
SCORES = st.sampled_from([0.0, 5e-324, 1e-12, 2.0, 999.9999999999999, 1000.0, 5.5e11]) | st.floats(0, 1e12)


@st.composite
def score_plots(draw):
    """A threshold, and records (some empty, of one position, at bin borders,
    one long enough for fine bins to be joined) with gaps and rows in slices."""
    threshold = draw(st.sampled_from([0.0, 1000.0, math.inf]))
    records = []
    for k in range(draw(st.integers(1, 5))):
        long = k == 0 and draw(st.booleans())
        positions = draw(st.integers(2_000_001, 4_100_000) if long else
                         st.sampled_from([0, 1, 999, 1000, 1001]) | st.integers(0, 6_000))
        spots = st.integers(0, max(0, positions - 1))
        gaps = draw(st.lists(st.tuples(spots, st.integers(1, 2_500)), max_size=2))
        starts = sorted(draw(st.sets(spots, max_size=50))) if positions else []
        scores = draw(st.lists(SCORES, min_size=len(starts), max_size=len(starts)))
        records.append((f"r{k}", positions, gaps, starts, scores, draw(st.integers(1, 20))))
    return threshold, records


def drawn_both_ways(tmp_path, case):
    threshold, records = case
    out = []
    saved = _native.native
    try:
        for path in ("native", "python"):
            _native.native = saved if path == "native" else None
            plot = ScorePlot(threshold)
            for name, positions, gaps, starts, scores, step in records:
                sequence = bytearray(b"ACGT" * (positions // 4 + 1))
                for at, size in gaps:
                    sequence[at:at + size] = b"N" * size
                plot.begin(name, positions, bytes(sequence))
                for at in range(0, len(starts), step):
                    plot.add_columns(starts[at:at + step], scores[at:at + step])
            image = tmp_path / f"{path}.png"
            plot.save(str(image), "png")
            out.append((repr(plot.bins()), image.read_bytes()))
    finally:
        _native.native = saved
    return out


@given(case=score_plots())
def test_native_drawing_equals_the_python_on_any_records(tmp_path_factory, case):
    native_result, python_result = drawn_both_ways(tmp_path_factory.mktemp("plot"), case)
    assert native_result == python_result


HEIGHTS = st.sampled_from([0.0, -0.0, math.nan, -1.0, 5e-324, 0.5, 1.0, 1e300]) | st.floats(-10, 1e6)
BINS = st.integers(1, 6).flatmap(lambda n: st.tuples(
    st.lists(st.integers(0, 12) | st.integers(-50, 2_000), min_size=n, max_size=n).map(sorted),
    st.lists(HEIGHTS, min_size=n, max_size=n), st.lists(HEIGHTS, min_size=n, max_size=n),
    st.integers(0, 3_000)))


@given(records=st.lists(BINS, min_size=1, max_size=4), width=st.integers(1, 40),
       heights=st.tuples(st.integers(1, 30), st.integers(1, 30)),
       scale=st.sampled_from([0.0, 0.01, 1.0, 3.7]), low=st.floats(-3, 3),
       factors=st.tuples(st.floats(0, 50), st.floats(0, 50)))
def test_native_spans_equal_the_python_in_boxes_down_to_one_pixel(records, width, heights, scale,
                                                                   low, factors):
    """A turn's spans in boxes of any size, with bins beyond them, scores of 0
    and below, and no line (NaN), against draw_raster's Python."""
    (h1, h2), (factor, share_factor) = heights, factors
    scores, shares = (h1 + 5.0, factor, low, 5, h1), (h2 + 3.0, share_factor, 3, h2)
    x0, x1, scored, shared, record = [], [], [], [], []
    for i, (x, s, b, length) in enumerate(records):
        x0 += [112 + scale * v - 112 - 1 for v in x]
        x1 += [112 + scale * v - 112 - 1 for v in x[1:]] + [112 + scale * (x[0] + length) - 112 - 1]
        scored += [h1 + 5.0 - factor * (math.log10(v) - low) - 5 if v > 0 else
                   math.nan if v != v else h1 + 5.0 - 5 for v in b]
        shared += [h2 + 3.0 - share_factor * (100 * v) - 3 for v in s]
        record += [i] * len(x)
    firsts, lasts = drawing.bin_columns(x0, x1, width)
    expected = [drawing.line_spans(firsts, lasts, scored, record, width, h1),
                drawing.line_spans(firsts, lasts, shared, record, width, h2)]
    got = native.plot_turn_spans(records, 112, scale, width, scores, shares)
    assert [array("i", g).tolist() for g in got] == [[v for s in e for v in s] for e in expected]


@given(size=st.sampled_from(sorted(drawing.fonts())), text=st.text("ab fjTW10\u2013?\u2603é", max_size=8),
       width=st.integers(0, 40), left=st.integers(0, 1), rows=st.integers(0, 30),
       x=st.integers(-60, 60) | st.floats(-60, 60), y=st.integers(-30, 60), ink=st.booleans())
def test_native_text_equals_the_python_on_canvases_down_to_none(size, text, width, left, rows, x, y,
                                                                  ink):
    if width + left == 0:
        return
    font, stride = drawing.fonts()[size], width + left
    turn = math.radians(size[1])
    canvases = []
    saved = _native.native
    try:
        for path in (saved, None):
            _native.native = path
            canvas = bytearray(b"\x3f") * (stride * rows)
            if left:
                canvas[::stride] = bytes(rows)
            if ink and rows > 3:
                canvas[3 * stride + left:4 * stride] = bytes([20]) * width
            drawing.lay(canvas, stride, left, font, text, x, y, math.cos(turn), math.sin(turn))
            canvases.append(canvas)
    finally:
        _native.native = saved
    assert canvases[0] == canvases[1]


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer allocator aborts where operator new would throw")
def test_memory_the_native_drawing_cannot_have_is_memory_error():
    # Joining a record's bins copies them; under a cap on the address space
    # that copy cannot be had, which must raise, not abort the interpreter.
    code = """
import resource
from array import array
import _tavelin_scan as native
n = 20_000_000
counts, best = array("q", bytes(8 * n)), array("d", bytes(8 * n))
with open("/proc/self/statm") as statm:
    size = int(statm.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + 64 * 2**20, resource.getrlimit(resource.RLIMIT_AS)[1]))
try:
    native.plot_join(counts, best, 0, n, 1, n, {}, 0, 1)
except MemoryError:
    print("MemoryError")
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout.strip()) == (0, "MemoryError"), done.stderr
