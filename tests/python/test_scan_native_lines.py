"""BED and TSV lines made natively (`_tavelin_scan.bed_*`, `tsv_*`) against
`bed.plain_lines` and `tsv.plain_lines`, the Python they replace: the same text
for every score, position and name, the Python where only it can format, and
the same output from the command."""

import math
import random
import struct
import sys
import threading

import pytest
from hypothesis import given, strategies as st

import tavelin
from tavelin_scan import _native, bed, tsv
from tavelin_scan.scan import Row

from scan_fixtures import WINDOW_VALUES, WINDOWS, data, read_records, run

native = _native.native
needs_native = pytest.mark.skipif(native is None, reason="_tavelin_scan is not built")


def python_lines(chrom, rows):
    return bed.plain_lines(chrom, ((r[0], r[1], r[2]) for r in rows))


def column_lines(chrom, rows, shift=0):
    starts, ends, scores = (tuple(c) for c in list(zip(*rows))[:3]) if rows else ((), (), ())
    return native.bed_column_lines(chrom, starts, ends, scores, shift)


def float_of(bits):
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


def bits_of(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def half_way_scores():
    """For each score k from 1 to 1000, the doubles on either side of the
    least that gets it (found by halving between bit patterns: positive
    doubles order as their bits do), where 100 x log10 + 0.5 sits at k and
    the last bit of the rounding decides."""
    out = []
    for k in range(1, 1001):
        lo, hi = bits_of(1.0), bits_of(1e10)  # bed_score(lo) < k <= bed_score(hi)
        while hi - lo > 1:
            mid = (lo + hi) // 2
            if bed.bed_score(float_of(mid)) >= k:
                hi = mid
            else:
                lo = mid
        out += [float_of(b) for b in range(hi - 3, hi + 3)]
    return out


def edge_scores():
    one, ten10 = 1.0, 1e10
    return [0.0, -0.0, -1.0, 5e-324, 2.2250738585072014e-308, 0.5, one,
            math.nextafter(one, 0.0), math.nextafter(one, 2.0), 1.0000000001, 10.0, 1000.0,
            math.nextafter(ten10, 0.0), ten10, math.nextafter(ten10, math.inf), 1e300,
            sys.float_info.max, math.inf, -math.inf, math.nan, -math.nan,
            float_of(0x7FF8000000000001), float_of(0xFFF0000000000001)]


def random_scores(count, seed):
    rng = random.Random(seed)
    # Any bit pattern, and doubles spread over the scale's range of 1 to 1e10.
    return ([float_of(rng.getrandbits(64)) for _ in range(count)]
            + [10.0 ** rng.uniform(0.0, 10.0) for _ in range(count)])


@needs_native
@pytest.mark.parametrize("scores, distinct", [(edge_scores(), 4), (half_way_scores(), 1001),
                                              (random_scores(20_000, 7), 1001)],
                         ids=["edges", "half-way", "random"])
def test_every_score_gives_the_python_line(scores, distinct):
    rows = [(i, i + 12, s) for i, s in enumerate(scores)]
    expected = python_lines("chr1", rows)
    assert native.bed_row_lines("chr1", rows) == expected
    assert column_lines("chr1", rows) == expected
    # The scores the lines reach, and so their shades.
    assert len({line.split("\t")[4] for line in expected[0].splitlines()}) == distinct


@needs_native
@pytest.mark.parametrize("chrom", ["chr1", "", "é", "chr_\u03b1", "chr\U0001F600",
                                   "bad\udcff", "a b\tc"])
def test_positions_and_names_give_the_python_line(chrom):
    big = 2**63 - 1
    rows = [(0, 0, 5.0), (0, 1, 5.0), (-7, 3, 2.0), (9, 9, 1e12), (-(2**63), -(2**63) + 5, 50.0),
            (big - 5, big, 20.0), (big - 1, big - 1, 3.0), (123456789, 987654321, 1e5),
            (10, 4, 7.0)]
    expected = python_lines(chrom, rows)
    assert native.bed_row_lines(chrom, rows) == expected
    assert column_lines(chrom, rows) == expected
    assert native.bed_row_lines(chrom, []) == ("", 0)
    shifted = [(s - 1000, e - 1000, t) for s, e, t in rows[:4]]
    assert column_lines(chrom, shifted, 1000) == python_lines(chrom, rows[:4])


class Int(int):
    def __str__(self):
        return "int"


class Score(float):
    def __gt__(self, other):
        return True


class Indexed(tuple):
    def __getitem__(self, k):
        return (1, 5, 100.0)[k]


@needs_native
@pytest.mark.parametrize("rows, shift", [
    ([(2**63, 2**63 + 4, 5.0)], 0),  # beyond 64 bits
    ([(2**63 - 1, 2**63 - 1 + 2, 5.0)], 0),
    ([(2**63 - 2, 2**63 - 1, 5.0)], 1),  # start + 1 overflows once shifted
    ([(1, 4, 5.0)], 2**63 - 2),
    ([(True, 4, 5.0)], 0),  # str(True) is "True"
    ([(Int(1), 4, 5.0)], 0),
    ([(1, 4, 5)], 0),  # an int score compares exactly
    ([(1, 4, 10**400)], 0),
    ([(1, 4, Score(0.5))], 0),
])
def test_what_only_python_formats_falls_back_to_it(rows, shift):
    if shift == 0:
        assert native.bed_row_lines("c", rows) is None
    assert column_lines("c", rows, shift) is None
    shifted = [(r[0] + shift, r[1] + shift, r[2]) for r in rows]
    # The columns' starts and ends are moved on by an addition, which turns True into 1.
    assert bed.column_lines("c", *(tuple(c) for c in zip(*rows)), shift) == python_lines("c", shifted)
    if shift == 0:
        assert bed.row_lines("c", rows) == python_lines("c", rows)


@needs_native
def test_odd_rows_and_names_fall_back():
    class Name(str):
        def __format__(self, format_spec):
            return "renamed"

    assert native.bed_row_lines(Name("c"), [(1, 4, 5.0)]) is None
    assert native.bed_row_lines("c", [Indexed((7, 9, 2.0))]) is None
    assert bed.row_lines("c", [Indexed((7, 9, 2.0))]) == python_lines("c", [(1, 5, 100.0)])
    assert native.bed_row_lines("c", [(1, 4)]) is None
    assert native.bed_row_lines("c", [[1, 4, 5.0]]) is None


@needs_native
@pytest.mark.parametrize("call, error", [
    (lambda: native.bed_row_lines(b"c", []), TypeError),
    (lambda: native.bed_row_lines("c", ((1, 4, 5.0),)), TypeError),
    (lambda: native.bed_row_lines("c"), TypeError),
    (lambda: native.bed_column_lines("c", (1,), (4,), (5.0,)), TypeError),
    (lambda: native.bed_column_lines("c", iter((1,)), (4,), (5.0,), 0), TypeError),
    (lambda: native.bed_column_lines("c", (1,), (4,), (5.0,), 0.0), TypeError),
    (lambda: native.bed_column_lines("c", (1, 2), (4,), (5.0, 1.0), 0), ValueError),
])
def test_wrong_arguments_are_clear_errors(call, error):
    with pytest.raises(error):
        call()


@needs_native
def test_large_batches_formatted_on_many_threads_at_once():
    # Batches this large are formatted without the interpreter lock.
    rng = random.Random(3)
    batches = []
    for k in range(8):
        scores = random_scores(2500, k)
        batches.append([Row(k * 10**6 + i, k * 10**6 + i + rng.randrange(0, 30), s, "ACG"[: i % 4],
                            "ZS"[: i % 3]) for i, s in enumerate(scores)])
    names = [f"chr{k}\u03b1" * (k % 2) or "chr" for k in range(8)]
    expected = [(python_lines(names[k], b), tsv.plain_lines("chr", b)) for k, b in enumerate(batches)]
    results = {}

    def work(k):
        columns = [tuple(c) for c in zip(*batches[k])]
        for _ in range(5):
            got = (column_lines(names[k], batches[k]), native.bed_row_lines(names[k], batches[k]),
                   native.tsv_column_lines("chr", *columns, 0))
            results.setdefault(k, set()).add(got)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == {k: {(bed_text, bed_text, tsv_text)}
                       for k, (bed_text, tsv_text) in enumerate(expected)}


def repr_scores():
    """Doubles whose shortest round-trip text takes each of repr's layouts:
    random bit patterns, subnormals, powers of ten and their neighbours
    (where repr turns to exponents), short decimals, integers, signed zeros,
    inf and NaN (4 million more such doubles, checked once, agreed too)."""
    rng = random.Random(11)
    out = [float_of(rng.getrandbits(64)) for _ in range(20_000)]
    out += [float_of(rng.randrange(1, 1 << 52)) for _ in range(2000)]  # subnormal
    out += [5e-324, -5e-324, 2.2250738585072014e-308, 0.0, -0.0, math.inf, -math.inf, math.nan,
            sys.float_info.max, 1.0, 2.0**53, 2.0**53 + 2, 123456789.0, 1e15, 1e16, 1e22, 1e23]
    for k in range(-324, 309):
        x = float(f"1e{k}")
        out += [x, math.nextafter(x, 0.0), math.nextafter(x, math.inf), -x]
    out += [float(n) for n in range(-1000, 1000)] + [rng.uniform(0, 1e6) for _ in range(2000)]
    # Few significant digits at any scale, and integers up to 2^80.
    out += [float(f"{rng.randrange(1, 10 ** rng.randrange(1, 18))}e{rng.randrange(-330, 310)}")
            for _ in range(10_000)]
    out += [float(rng.randrange(1, 2 ** rng.randrange(1, 80))) for _ in range(5000)]
    return out


def tsv_rows(scores, name_length=6):
    return [Row(i * 3, i * 3 + name_length * (i % 3), s, "ACGTAC"[: i % 7], "ZZSZ"[: i % 5])
            for i, s in enumerate(scores)]


@needs_native
def test_every_tsv_score_is_its_repr():
    rows = tsv_rows(repr_scores())
    expected = tsv.plain_lines("chr1", rows)
    assert expected[0].splitlines()[1].split("\t")[3] == repr(rows[1].tvscore)
    assert native.tsv_row_lines("chr1", rows, Row) == expected
    columns = [tuple(c) for c in zip(*rows)]
    assert native.tsv_column_lines("chr1", *columns, 0) == expected
    shifted = [tuple(c) for c in zip(*(r._replace(start=r.start - 50, end=r.end - 50) for r in rows))]
    assert native.tsv_column_lines("chr1", *shifted, 50) == expected
    big = [Row(2**63 - 1, -(2**63), 1.5, "A", "Z"), Row(-5, 0, 2.0, "", "")]
    assert native.tsv_row_lines("", big, Row) == tsv.plain_lines("", big)
    assert native.tsv_row_lines("c", [], Row) == ("", 0)


@needs_native
@pytest.mark.parametrize("chrom, rows", [
    ("é", [Row(1, 4, 5.0, "A", "Z")]),  # the name, a sequence or a conformation not ASCII
    ("c", [Row(1, 4, 5.0, "Aé", "Z")]),
    ("c", [Row(1, 4, 5.0, "A", "\udcff")]),
    ("c", [Row(True, 4, 5.0, "A", "Z")]),
    ("c", [Row(1, 2**63, 5.0, "A", "Z")]),
    ("c", [Row(1, 4, 5, "A", "Z")]),
    ("c", [Row(1, 4, Score(5.0), "A", "Z")]),
    ("c", [(1, 4, 5.0, "A", "Z")]),  # not a Row: the Python reads fields by name
])
def test_what_only_python_writes_as_tsv_falls_back_to_it(chrom, rows):
    assert native.tsv_row_lines(chrom, rows, Row) is None
    if type(rows[0]) is Row:
        assert tsv.row_lines(chrom, rows) == tsv.plain_lines(chrom, rows)
        columns = [tuple(c) for c in zip(*rows)]
        assert native.tsv_column_lines(chrom, *columns, 0) is None
    with pytest.raises(TypeError):
        native.tsv_row_lines(chrom, rows, int)


INT64 = (-(2**63), 2**63 - 1)
POSITIONS = st.one_of(st.integers(-50, 10**7), st.integers(*INT64),
                      st.sampled_from([INT64[0], INT64[1], INT64[1] - 1, 2**63, -(2**63) - 1]))


@st.composite
def batches(draw):
    """A record's name (any kind of str), rows whose ends lie near their
    starts or anywhere, scores of any double, a shift, and sometimes enough
    rows to be formatted without the interpreter lock."""
    chrom = draw(st.text(st.one_of(st.sampled_from("c1_:\t \u00e9\u03b1\U0001F600\udcff"),
                                   st.characters()), max_size=5))
    rows = []
    for _ in range(draw(st.integers(0, 30))):
        start = draw(POSITIONS)
        end = draw(st.one_of(st.integers(0, 40).map(lambda n: start + n), POSITIONS))
        score = draw(st.one_of(st.floats(), st.floats(1.0, 1e10), st.floats(1e-5, 1e17)))
        rows.append(Row(start, end, score, draw(st.sampled_from(["", "ACGT", "\u00e9"])),
                        draw(st.sampled_from(["", "ZS", "Z"]))))
    rows *= draw(st.sampled_from([1, 1, 1, 100]))
    shift = draw(st.one_of(st.just(0), st.integers(-(10**6), 10**6), st.integers(*INT64)))
    return chrom, rows, shift


def within(*values):
    return all(INT64[0] <= v <= INT64[1] for v in values)


@needs_native
@given(batches())
def test_any_batch_gives_the_python_text_or_falls_back_where_it_must(batch):
    # The native lines decline only what does not fit in 64 bits (and, for
    # TSV, text that is not ASCII); whatever they make is the Python's text.
    chrom, rows, shift = batch
    moved = [r._replace(start=r.start + shift, end=r.end + shift) for r in rows]
    columns = [tuple(c) for c in zip(*rows)] if rows else [()] * 5
    read = all(within(r.start, r.end) for r in rows)
    ascii = chrom.isascii() and all(r.sequence.isascii() for r in rows)
    for given_rows, given_shift in ((moved, shift), (rows, 0)):
        # BED writes start + 1 as well.
        bed_fits = read and all(within(r.start, r.end, r.start + 1) for r in given_rows)
        expected = bed.plain_lines(chrom, ((r.start, r.end, r.tvscore) for r in given_rows))
        for kind in (tuple, list):
            got = native.bed_column_lines(chrom, *map(kind, columns[:3]), given_shift)
            assert got == (expected if bed_fits else None)
        tsv_fits = read and ascii and all(within(r.start, r.end) for r in given_rows)
        expected = tsv.plain_lines(chrom, given_rows)
        assert native.tsv_column_lines(chrom, *columns, given_shift) == (
            expected if tsv_fits else None)
    # bed_fits and tsv_fits are now those of the rows as they are.
    expected = bed.plain_lines(chrom, (r[:3] for r in rows))
    assert native.bed_row_lines(chrom, rows) == (expected if bed_fits else None)
    assert bed.row_lines(chrom, rows) == expected
    expected = tsv.plain_lines(chrom, rows)
    assert native.tsv_row_lines(chrom, rows, Row) == (expected if tsv_fits else None)
    assert tsv.row_lines(chrom, rows) == expected


@pytest.mark.parametrize("built", [True, False], ids=["native", "python"])
@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("fmt", ["bed", "tsv"])
def test_the_command_writes_the_same_text_either_way(capsys, monkeypatch, built, threads, fmt):
    if built and native is None:
        pytest.skip("_tavelin_scan is not built")
    ((name, sequence),) = read_records(data("lambda_NC_001416.1.fa"))
    path = data("lambda_NC_001416.1.fa")
    if not built:
        monkeypatch.setattr(_native, "native", None)
    status, out, err = run(capsys, path, *WINDOWS, "--threshold", 0, "--threads", threads,
                           "--chunk", 5000, "--format", fmt)
    assert status == 0, err
    p = tavelin.Engine(*WINDOW_VALUES, 0.0).predict(sequence)
    if fmt == "bed":
        expected, lines = bed.plain_lines(name, zip(p.start, p.end, p.tvscore))
        body = out.split("\n", 1)[1]
    else:
        rows = [Row(*r) for r in zip(p.start, p.end, p.tvscore, p.sequence, p.conformation)]
        expected, lines = tsv.plain_lines(name, rows)
        body = out.split("\n", 2)[2]  # the provenance line and the header
    assert body == expected and lines > 40_000
