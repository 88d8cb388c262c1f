"""tavelin-scan's formats read back by the field's own tools: bedtools, tabix,
a bigWig/bigBed reader and a strict BED check; the summary, the plot, --version."""

import gc
import gzip
import math
import shutil
import subprocess
import tracemalloc
from importlib import metadata

import numpy as np
import pytest

import tavelin_scan
from tavelin_scan.plot import ScorePlot

from scan_fixtures import WINDOWS, check_strict_bed, data, parse_bed, read_records, run, tsv_rows


def tool(name):
    found = shutil.which(name)
    if found is None:
        pytest.skip(f"{name} is not installed (.ci/run installs it)")
    return found


def rotated_phix_and_lambda(tmp_path):
    """Two records, not in name order; the first has its best window across the origin."""
    ((_, phix),) = read_records(data("phiX174_NC_001422.1.fa"))
    ((_, lam),) = read_records(data("lambda_NC_001416.1.fa"))
    turn = 5345 - (len(phix) - 6)
    records = [("zrot", phix[turn:] + phix[:turn]), ("alam", lam[:20_000])]
    path = tmp_path / "in.fa"
    path.write_bytes(b"".join(b">%s\n%s\n" % (n.encode(), s) for n, s in records))
    return path, records


def bed_pieces(row, length):
    chrom, start, end = row[:3]
    if end <= length:
        return [(chrom, start, end)]
    return [(chrom, start, length), (chrom, 0, end - length)]


def best_cover(rows, records, circular):
    """Per record, per base: the best score of the windows covering it (0: none or N)."""
    best = {name: np.zeros(len(seq)) for name, seq in records}
    for chrom, start, end, score, sequence, _ in rows:
        values = best[chrom]
        for k, letter in enumerate(sequence):
            at = (start + k) % len(values)
            if letter != "N" and score > values[at]:
                values[at] = score
    for name, seq in records:
        best[name][np.frombuffer(seq.upper(), np.uint8) == ord("N")] = 0
    return best


def expand(intervals, length):
    values = np.zeros(length)
    covered = np.zeros(length, bool)
    for start, end, value in intervals:
        assert not covered[start:end].any() and start < end
        values[start:end] = value
        covered[start:end] = True
    return values, covered


@pytest.mark.parametrize("circular", [False, True])
def test_every_format_reads_back_with_the_real_tools(capsys, tmp_path, circular):
    bedtools, tabix = tool("bedtools"), tool("tabix")
    pyBigWig = pytest.importorskip("pyBigWig")
    path, records = rotated_phix_and_lambda(tmp_path)
    lengths = {name: len(seq) for name, seq in records}
    flags = [*WINDOWS, "--threshold", 30, "--chunk", 4000] + ["--circular"] * circular
    out = {}
    for fmt, name, extra in (("tsv", "a.tsv", []), ("bed", "a.bed", []),
                             ("bed", "a.bed.gz", ["--index"]), ("bedgraph", "a.bg", []),
                             ("bedgraph", "a.bg.gz", ["--index"]), ("bigwig", "a.bw", [])):
        out[name] = tmp_path / name
        status, _, err = run(capsys, path, *flags, "--format", fmt, *extra, "-o", out[name])
        assert status == 0, err
    rows = tsv_rows(out["a.tsv"].read_text())
    crossing = [r for r in rows if r[2] > lengths[r[0]]]
    assert bool(crossing) == circular

    # BED: strict, one interval per row or two sharing its name across the origin,
    # and bedtools gives each row's window.
    text = out["a.bed"].read_text()
    assert text.startswith("# tavelin-scan ")
    bed = check_strict_bed(text, lengths)
    assert [f[0] for f in bed if f[0] != bed[0][0]][0] == "alam"  # input order
    fasta = subprocess.run([bedtools, "getfasta", "-fi", path, "-bed", out["a.bed"], "-tab"],
                           capture_output=True, text=True, check=True, cwd=tmp_path).stdout
    got = {}
    for line, f in zip(fasta.splitlines(), bed, strict=True):
        got[f[0], int(f[1]), int(f[2])] = line.split("\t")[1].upper()
    names = {}
    for f in bed:
        names.setdefault((f[0], int(f[1]), int(f[2])), set()).add(f[3])
    assert len(bed) == len(rows) + len(crossing)
    for r in rows:
        pieces = bed_pieces(r, lengths[r[0]])
        assert "".join(got[p] for p in pieces) == r[4]
        name = f"{r[0]}:{r[1] + 1}-{(r[2] - 1) % lengths[r[0]] + 1}"
        assert all(name in names[p] for p in pieces)

    # BGZF: the same text, and tabix finds what overlaps a region.
    assert gzip.decompress(out["a.bed.gz"].read_bytes()) == out["a.bed"].read_bytes()
    subprocess.run([tool("bgzip"), "-t", out["a.bed.gz"]], check=True)
    listed = subprocess.run([tabix, "-l", out["a.bed.gz"]], capture_output=True, text=True,
                            check=True).stdout.split()
    assert listed == ["zrot", "alam"]
    for chrom, a, b in (("zrot", 0, 30), ("zrot", 5300, 5386), ("alam", 1, 19_999),
                        ("alam", 16_380, 16_390)):
        found = subprocess.run([tabix, out["a.bed.gz"], f"{chrom}:{a + 1}-{b}"],
                               capture_output=True, text=True, check=True).stdout
        assert parse_bed(found) == [f for f in bed if f[0] == chrom and int(f[1]) < b
                                    and int(f[2]) > a]

    # bedGraph and bigWig: per base, log10 of the best covering window; gaps elsewhere.
    best = best_cover(rows, records, circular)
    graph = parse_bed(out["a.bg"].read_text())
    assert gzip.decompress(out["a.bg.gz"].read_bytes()) == out["a.bg"].read_bytes()
    found = subprocess.run([tabix, out["a.bg.gz"], "alam:1-20000"], capture_output=True,
                           text=True, check=True).stdout
    assert parse_bed(found) == [f for f in graph if f[0] == "alam"]
    bw = pyBigWig.open(str(out["a.bw"]))
    assert bw.chroms() == lengths
    for name, length in lengths.items():
        intervals = [(int(f[1]), int(f[2]), float(f[3])) for f in graph if f[0] == name]
        values, covered = expand(intervals, length)
        expected = best[name]
        assert np.array_equal(covered, expected > 0)
        assert all(float(f[3]) == math.log10(expected[int(f[1])]) for f in graph if f[0] == name)
        assert list(bw.intervals(name) or ()) == [
            (a, b, float(np.float32(v))) for a, b, v in intervals]
    bw.close()


def test_bigbed_holds_the_bed_and_every_column(capsys, tmp_path):
    pytest.importorskip("pybigtools", reason="pybigtools has wheels for CPython 3.11 to 3.13 only")
    pyBigWig = pytest.importorskip("pyBigWig")
    path, records = rotated_phix_and_lambda(tmp_path)
    lengths = {name: len(seq) for name, seq in records}
    outs = {fmt: tmp_path / f"a.{fmt}" for fmt in ("bed", "tsv", "bigbed")}
    for fmt, target in outs.items():
        status, _, err = run(capsys, path, *WINDOWS, "--threshold", 30, "--circular", "--merge",
                             "--format", fmt, "-o", target)
        assert status == 0, err
    bed = parse_bed(outs["bed"].read_text())
    regions = parse_bed(outs["tsv"].read_text())[1:]
    bb = pyBigWig.open(str(outs["bigbed"]))
    assert bb.chroms() == lengths
    sql = bb.SQL().decode()
    assert sql == tavelin_scan.bigbed.autosql(sql.split('"')[1].split(": ", 1)[1])
    assert "tavelin-scan " in sql and "merge=yes" in sql
    entries = [(chrom, a, b, rest.split("\t")) for chrom in lengths
               for a, b, rest in bb.entries(chrom, 0, lengths[chrom])]
    assert sorted((e[0], e[1], e[2], *e[3][:6]) for e in entries) == \
        sorted((f[0], int(f[1]), int(f[2]), *f[3:]) for f in bed)
    by_name = {}
    for region in regions:
        by_name[f"{region[0]}:{int(region[6]) + 1}-{(int(region[7]) - 1) % lengths[region[0]] + 1}"] = region
    for chrom, a, b, rest in entries:
        region = by_name[rest[0]]
        assert rest[6:] == [region[3], region[6], region[7], region[4], region[5]]
    bb.close()


def test_bigbed_without_pybigtools_is_one_clear_line(capsys, tmp_path, monkeypatch):
    import sys

    monkeypatch.setitem(sys.modules, "pybigtools", None)
    target = tmp_path / "a.bb"
    status, _, err = run(capsys, data("phiX174_NC_001422.1.fa"), "--format", "bigbed", "-o", target)
    assert status == 2 and not target.exists() and list(tmp_path.iterdir()) == []
    (line,) = err.splitlines()
    assert "needs pybigtools" in line and "pip install 'tavelin[tracks]'" in line


@pytest.mark.parametrize("argv, message", [
    (["--format", "bigwig"], "--format bigwig needs -o FILE"),
    (["--format", "bigbed", "-o", "x.bb.gz"], "compressed already"),
    (["--index", "-o", "x.bed"], "--index needs -o FILE.gz"),
    (["--index", "--format", "tsv", "-o", "x.tsv.gz"], "--index needs -o FILE.gz"),
    (["--format", "bigbed", "-o", "x.bb.GZ"], "compressed already"),
    (["--format", "bigwig", "-o", "-"], "--format bigwig cannot go to stdout (-o -)"),
    (["--index", "-o", "-"], "--index needs -o FILE.gz"),
    (["--summary", "-"], "--summary '-': stdout is the track's; name a file ('./-'"),
    (["--plot", "-"], "--plot '-': stdout is the track's"),
])
def test_output_option_errors(capsys, tmp_path, argv, message):
    status, _, err = run(capsys, data("phiX174_NC_001422.1.fa"), *argv)
    assert status == 2 and message in err and len(err.splitlines()) == 1


BINARY_LIBRARIES = {"bigbed": "pybigtools", "bigwig": "pyBigWig"}


@pytest.mark.parametrize("fmt, message", [("bigbed", "no rows to write"),
                                          ("bigwig", "no values to write")])
def test_binary_track_without_rows_is_an_error_not_a_broken_file(capsys, tmp_path, fmt,
                                                                 message):
    # Both libraries write such a file without an index, which no reader opens.
    pytest.importorskip(BINARY_LIBRARIES[fmt], reason="no wheel for this CPython")
    target = tmp_path / f"a.{fmt}"
    status, _, err = run(capsys, data("phiX174_NC_001422.1.fa"), "--threshold", 1e12,
                         "--format", fmt, "-o", target)
    assert status == 2 and message in err
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("fmt", ["bigbed", "bigwig"])
def test_binary_track_refuses_a_name_that_is_not_utf8(capsys, tmp_path, fmt):
    # The text formats write such a name back as its bytes; the libraries crashed on it.
    pytest.importorskip(BINARY_LIBRARIES[fmt], reason="no wheel for this CPython")
    path = tmp_path / "in.fa"
    path.write_bytes(b">chr\xe9\n" + b"CG" * 40 + b"\n")
    target = tmp_path / f"a.{fmt}"
    status, _, err = run(capsys, path, "--format", fmt, "-o", target)
    assert status == 2 and "b'chr\\xe9' is not UTF-8" in err and len(err.splitlines()) == 1
    assert sorted(tmp_path.iterdir()) == [path]


def test_tabix_index_refuses_positions_past_what_a_tbi_holds(tmp_path):
    from tavelin_scan.bgzf import TBI_LIMIT, BgzfWriter, TabixIndex

    text = b"chrBig\t10\t34\tx\nchrBig\t%d\t%d\tx\n" % (TBI_LIMIT - 24, TBI_LIMIT)
    index, path = TabixIndex(), tmp_path / "a.bed.gz"
    with open(path, "wb") as raw:
        writer = BgzfWriter(raw, index)
        writer.write(text)
        writer.close()
    with open(f"{path}.tbi", "wb") as raw:
        index.write(raw, writer)
    found = subprocess.run([tool("tabix"), path, f"chrBig:{TBI_LIMIT - 5}-{TBI_LIMIT}"],
                           capture_output=True, check=True).stdout
    assert found == text.splitlines(True)[1]
    # One position further is filed in bins that no query reads.
    with pytest.raises(tavelin_scan.ScanError, match="tabix --csi"):
        TabixIndex().add_text(b"chrBig\t%d\t%d\tx\n" % (TBI_LIMIT - 23, TBI_LIMIT + 1), 0)


def traced(build):
    """What `build()` returns, the bytes it still holds (numpy arrays included)
    on return and its peak."""
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        made = build()
        gc.collect()
        held, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    return made, held - before, peak - before


def test_tabix_index_is_the_same_in_any_batches_and_holds_no_line(tmp_path):
    from tavelin_scan.bgzf import BgzfWriter, TabixIndex

    # Windows in the finest bins and across their edges (coarser bins), two records.
    text = b"".join(b"%s\t%d\t%d\tx\n" % (chrom, p, p + 24)
                    for chrom, stop in ((b"chrA", 400_000), (b"chrB", 60_000))
                    for p in range(0, stop, 7))
    rng = np.random.default_rng(5)
    cuts = np.unique(rng.integers(1, len(text), 300)).tolist()
    pieces = [text[a:b] for a, b in zip([0] + cuts, cuts + [len(text)])]

    def build(parts):
        index, packed = TabixIndex(), tmp_path / f"{len(parts)}.bed.gz"
        with open(packed, "wb") as raw:
            writer = BgzfWriter(raw, index)
            for part in parts:
                writer.write(part)
            writer.close()
        with open(f"{packed}.tbi", "wb") as raw:
            index.write(raw, writer)
        return packed

    whole, split = build([text]), build(pieces)
    assert whole.read_bytes() == split.read_bytes()
    assert (tmp_path / f"{whole.name}.tbi").read_bytes() == (tmp_path / f"{split.name}.tbi").read_bytes()
    for chrom, a, b in (("chrA", 16_380, 16_390), ("chrA", 131_000, 131_100), ("chrB", 59_990, 60_000)):
        found = subprocess.run([tool("tabix"), split, f"{chrom}:{a + 1}-{b}"], capture_output=True,
                               check=True).stdout.splitlines()
        want = [line for line in text.splitlines() if line.startswith(chrom.encode() + b"\t")
                and int(line.split(b"\t")[1]) < b and int(line.split(b"\t")[2]) > a]
        assert found == want and want
    # Filed lines cost nothing: 66,000 of them leave less than they would at 8 bytes each.
    def add_all():
        index, at = TabixIndex(), 0
        for part in pieces:
            index.add_text(part, at)
            at += len(part)
        return index

    _, held, _ = traced(add_all)
    assert held < 8 * text.count(b"\n") // 10


def test_score_track_holds_no_gap_between_rows():
    from tavelin_scan.bedgraph import BedGraphFormat
    from tavelin_scan.scan import Row

    def lines():
        track = BedGraphFormat()
        track.begin("chr", 20_000_000)
        text = track.add([Row(100, 104, 10.0, "ACGT", "ASAS")])
        # As after an N gap of millions of bases, or a region further on.
        text += track.add([Row(10_000_000, 10_000_004, 100.0, "ACGT", "ASAS")])
        return text + track.finish()

    text, _, peak = traced(lines)
    assert text == "chr\t100\t104\t1.0\nchr\t10000000\t10000004\t2.0\n"
    assert peak < 1_000_000


def test_bigwig_spools_its_runs_and_writes_them_in_batches(tmp_path, monkeypatch):
    pyBigWig = pytest.importorskip("pyBigWig")
    from tavelin_scan import bigwig
    from tavelin_scan.scan import Row

    monkeypatch.setattr(bigwig, "BATCH", 7)  # several calls per record, one across its end
    path = tmp_path / "a.bw"
    records = {"one": 30_000_000, "two": 40_000, "three": 3_000_000}

    def starts(length):  # three batches of rows, far apart in a long record
        return [range(batch, batch + min(30_000, length // 3 - 10), 10)
                for batch in range(0, length - length // 3 + 1, length // 3)]

    def fill():
        writer = bigwig.BigWigWriter(str(path))
        for name, length in records.items():
            writer.begin(name, length)
            for batch in starts(length):
                writer.add([Row(p, p + 4, 10.0 ** (1 + p % 3), "ACGT", "ASAS") for p in batch])
            writer.finish()
        return writer

    writer, held, _ = traced(fill)
    assert held < 8 * writer.rows_written  # none of the runs is held in memory
    writer.close()
    bw = pyBigWig.open(str(path))
    assert bw.chroms() == records
    for name, length in records.items():
        want = [(p, p + 4, float(1 + p % 3)) for batch in starts(length) for p in batch]
        assert bw.intervals(name) == tuple(want)


def test_whole_assembly_of_many_contigs_is_strict_bed_that_bedtools_reads(capsys, tmp_path):
    bedtools = tool("bedtools")
    source = data("klebsiella_fragmented_assembly_119contigs.fa.gz")
    path = tmp_path / "kleb.fa"
    path.write_bytes(gzip.decompress(source.read_bytes()))
    records = read_records(path)
    bed, tsv, summary = tmp_path / "k.bed", tmp_path / "k.tsv", tmp_path / "k.summary.tsv"
    for fmt, target, extra in (("bed", bed, ["--summary", summary]), ("tsv", tsv, [])):
        status, _, err = run(capsys, path, *WINDOWS, "--threshold", 100, "--format", fmt, *extra,
                             "-o", target)
        assert status == 0, err
    rows = tsv_rows(tsv.read_text())
    lines = check_strict_bed(bed.read_text(), {n: len(s) for n, s in records})
    assert len(lines) == len(rows) > 10_000
    fasta = subprocess.run([bedtools, "getfasta", "-fi", path, "-bed", bed, "-tab"],
                           capture_output=True, text=True, check=True).stdout.splitlines()
    assert [line.split("\t")[1].upper() for line in fasta] == [r[4] for r in rows]
    # The summary: one line per record, its counts agree with the rows.
    comment, header, *table = summary.read_text().splitlines()
    assert comment.startswith("# tavelin-scan ") and header.startswith("record\tlength")
    assert [line.split("\t")[0] for line in table] == [n for n, _ in records]
    per_record = {}
    for r in rows:
        per_record.setdefault(r[0], []).append(r)
    maxdn = int(WINDOWS[3])
    for line, (name, seq) in zip(table, records):
        f = line.split("\t")
        mine = per_record.get(name, [])
        positions = max(0, len(seq) - 2 * maxdn + 1)
        assert f[1:4] == [str(len(seq)), str(positions), str(len(mine))]
        if mine:
            top = max(mine, key=lambda r: r[3])
            assert float(f[4]) == len(mine) / positions
            assert (float(f[5]), int(f[6]), int(f[7])) == (top[3], top[1], top[2])
        else:
            assert f[5:8] == ["NA"] * 3
        assert int(f[8]) == seq.upper().count(b"N") and f[9] == "0"


def test_summary_counts_ns_and_ambiguity_letters(capsys, tmp_path):
    path = tmp_path / "in.fa"
    path.write_bytes(b">one\n" + b"ACGTNNRY" * 10 + b"\n>two\nacgn\n")
    summary = tmp_path / "s.tsv"
    status, _, err = run(capsys, path, "--mindn", 1, "--maxdn", 2, "--threshold", 1e9,
                         "--ambiguous", "n", "--summary", summary, "-o", tmp_path / "o.bed")
    assert status == 0, err
    table = [line.split("\t") for line in summary.read_text().splitlines()[2:]]
    assert table == [["one", "80", "77", "0", "0.0", "NA", "NA", "NA", "20", "20"],
                     ["two", "4", "1", "0", "0.0", "NA", "NA", "NA", "1", "0"]]


@pytest.fixture(params=["native", "python"])
def plot_path(request, monkeypatch):
    """The plot binned and drawn by the native module, or by its Python."""
    from tavelin_scan import _native

    if request.param == "python":
        monkeypatch.setattr(_native, "native", None)
    elif _native.native is None:
        pytest.skip("the scanner's native module is not built")
    return request.param


# Rows added in halves, or bins split often; as plain tuples, or as the scan
# hands them over (with their start and score columns).
@pytest.mark.parametrize("piece, columns", [(None, False), (97, False), (97, True)])
def test_plot_of_a_mostly_low_record_says_so(tmp_path, piece, columns, plot_path):
    pytest.importorskip("PIL")
    import random

    import tavelin

    from tavelin_scan.scan import to_rows

    rng = random.Random(5)
    low = bytes(rng.choice(b"AT") for _ in range(60_000))
    sequence = low[:30_000] + b"CG" * 1000 + b"N" * 20_000 + low[30_000:]
    engine = tavelin.Engine(6, 12, 1000.0)
    plot = ScorePlot(1000.0)
    positions = len(sequence) - 23
    plot.begin("r", positions, sequence)
    p = engine.predict(sequence)
    cols = (p.start, p.end, p.tvscore, p.sequence, p.conformation)
    rows = list(zip(*cols))
    step = piece or -(-len(rows) // 2)
    for at in range(0, len(rows), step):
        plot.add(to_rows(*(c[at:at + step] for c in cols), 0) if columns else rows[at:at + step])
    for name in ("s1", "s2"):
        plot.begin(name, 5000, b"AT" * 2511)
    ((name, x, share, best), *others) = plot.bins()
    x, share, best = np.asarray(x), np.asarray(share), np.asarray(best)
    assert [o[0] for o in others] == ["s1", "s2"]  # every record is drawn
    island = (x >= 30_000) & (x < 32_000)
    gap = (x >= 32_000) & (x + 1000 <= 52_000)
    rest = ~island & ~gap
    assert (share[island] > 0.5).all() and (best[island] >= 1000).all()
    assert np.isnan(share[gap]).all() and np.isnan(best[gap]).all()
    # Only the bin just before the island holds a few windows that reach into it.
    assert (share[rest] < 0.02).all() and (share[rest] == 0).mean() > 0.95
    png = tmp_path / "p.png"
    plot.save(str(png), "png")
    # The image says the same: read back, its columns of the island, the gap and the rest.
    from PIL import Image

    from tavelin_scan import plot as drawing

    image = Image.open(png)
    assert (image.format, image.mode, image.size) == ("PNG", "P", (drawing.WIDTH, drawing.HEIGHT))
    pixels = np.asarray(image)
    total = positions + 2 * 5000

    def columns(first, last):
        span = drawing.RIGHT - drawing.LEFT
        return slice(round(drawing.LEFT + span * first / total) + 2,
                     round(drawing.LEFT + span * last / total) - 1)

    def line(panel, where):
        return np.isin(pixels[panel[0] + 1:panel[1], where], drawing.TURNS)

    share_panel = drawing.LOWER
    half = (share_panel[1] - share_panel[0]) // 2
    assert line(share_panel, columns(30_000, 32_000))[:half].any(axis=0).all()
    assert not line(share_panel, columns(32_000, 52_000)).any()  # N: no line at all
    assert not line(drawing.UPPER, columns(32_000, 52_000)).any()
    rest = line(share_panel, columns(0, 29_000))
    assert rest.any(axis=0).all() and not rest[:-3].any()  # a line, along the floor


@pytest.mark.parametrize("threads", ["own", "pool"])
def test_plot_png_stream_joins_pieces_deflated_apart(threads):
    import random
    import zlib

    from tavelin_scan.plot import Deflater, adler32_join
    from tavelin_scan.pool import ThreadPool

    rng = random.Random(3)
    # Runs (what the image is) and noise, longer than Adler-32's modulus.
    data = bytearray(b"".join(bytes([rng.randrange(4)]) * rng.randrange(1, 300) +
                              rng.randbytes(rng.randrange(50)) for _ in range(2000)))
    assert len(data) > 3 * 65521
    cuts = [0, 1, 70_000, 140_001, len(data) - 5, len(data)]
    for a, b, c in zip(cuts, cuts[1:], cuts[2:]):
        assert adler32_join(zlib.adler32(data[a:b]), zlib.adler32(data[b:c]), c - b) == \
            zlib.adler32(data[a:c])
    with ThreadPool(2) as pool:
        deflater = Deflater(data, pool if threads == "pool" else None)
        # Handed in out of order, in threads and here, as the drawing does.
        for k in (3, 0, 4, 1, 2):
            deflater.add(cuts[k], cuts[k + 1], here=k == 2)
        assert zlib.decompress(deflater.stream()) == data  # checksum checked too


@pytest.mark.parametrize("size", [11, 12, 13, 14, 16])
def test_plot_level_text_laid_whole_equals_glyph_by_glyph(monkeypatch, size):
    from tavelin_scan import _native
    from tavelin_scan import plot as drawing

    font = drawing.fonts()[size, 0]
    # Pairs whose boxes overlap ("ff", "Tj", "rv" ...), accents, digits, and a
    # line running past the canvas (laid glyph by glyph, clipped).
    latin = "".join(map(chr, range(0xA0, 0x100)))
    texts = ["ff Tj rv AV 'y' fj", "10\u2013" + "".join(map(chr, range(33, 127))),
             "Ærø Ñandú ÿ…"] + [latin] * (size == 12) + ["x" * 400]
    stride = drawing.STRIDE
    laid, whole = [], []
    lay_level = drawing.lay_level
    for glyph_by_glyph in (False, True):
        canvas = bytearray(drawing.PAPER) * 60
        canvas[::stride] = bytes(60)  # the rows' filter bytes
        drawing.lay(canvas, stride, 1, font, "|||", 10, 40)  # ink the text is laid over
        monkeypatch.setattr(drawing, "lay_level", lambda *a: not glyph_by_glyph and
                            whole.append(lay_level(*a)) or whole[-1])
        monkeypatch.setattr(_native, "native", None)  # the Python's two ways (native: test_scan_plot)
        for k, text in enumerate(texts):
            drawing.lay(canvas, stride, 1, font, text, 3 + k, 20 + 8 * k)
        monkeypatch.undo()
        laid.append(canvas)
    assert whole == [True] * (len(texts) - 1) + [False]  # the last one runs past the canvas
    assert laid[0] == laid[1]
    assert laid[0].count(drawing.WHITE) < stride * 60 * 0.95 and laid[0][::stride] == bytes(60)


def test_plot_title_of_a_large_assembly_stays_inside_the_image(tmp_path, plot_path):
    pytest.importorskip("PIL")
    from PIL import Image

    from tavelin_scan import plot as drawing

    plot = ScorePlot(1000.0)
    for k in range(12_000):
        plot.begin(f"c{k}", 25_000, b"")
    for k in range(5_000):  # shorter than a window: left out, and the title says so
        plot.begin(f"s{k}", 0, b"")
    png = tmp_path / "p.png"
    plot.save(str(png), "png")
    pixels = np.asarray(Image.open(png))
    band = pixels[:drawing.UPPER[0]] != pixels[0, 0]
    assert band.any() and not band[:, drawing.WIDTH - 8:].any()


def test_version_comes_from_the_package_metadata(capsys):
    assert tavelin_scan.__version__ == metadata.version("tavelin")
    status, out, _ = run(capsys, "--version")
    assert status == 0 and out == f"tavelin-scan {metadata.version('tavelin')}\n"


def test_score_track_writers_take_parts_of_one_record(tmp_path):
    pyBigWig = pytest.importorskip("pyBigWig")
    from tavelin_scan.bigwig import BigWigWriter
    from tavelin_scan.scan import Row

    def window(start, score):
        return Row(start, start + 4, score, "ACGT", "ASAS")

    parts = [[window(100_000_000, 10.0), window(100_000_002, 1000.0)],
             [window(150_000_000, 100.0)]]
    path = tmp_path / "parts.bw"
    writer = BigWigWriter(str(path))
    for rows in parts:  # as a scan of two regions of one long record hands them over
        writer.begin("chr", 200_000_000)
        writer.add(rows)
        writer.finish()
    writer.close()
    bw = pyBigWig.open(str(path))
    assert bw.chroms() == {"chr": 200_000_000}
    assert bw.intervals("chr") == ((100_000_000, 100_000_002, 1.0), (100_000_002, 100_000_006, 3.0),
                                   (150_000_000, 150_000_004, 2.0))


def test_a_dash_for_the_output_is_stdout(capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    path = data("phiX174_NC_001422.1.fa")
    status, plain, err = run(capsys, path, *WINDOWS)
    assert status == 0, err
    status, out, err = run(capsys, path, *WINDOWS, "-o", "-")
    assert status == 0, err
    assert out == plain and plain
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("suffix", [".GZ", ".Gz"])
def test_the_bgzf_suffix_is_matched_in_any_case(capsys, tmp_path, suffix):
    tabix = tool("tabix")
    path = data("phiX174_NC_001422.1.fa")
    plain, packed = tmp_path / "a.bed", tmp_path / f"a.bed{suffix}"
    for target, extra in ((plain, []), (packed, ["--index"])):
        status, _, err = run(capsys, path, *WINDOWS, "--circular", "-o", target, *extra)
        assert status == 0, err
    assert gzip.decompress(packed.read_bytes()) == plain.read_bytes()
    subprocess.run([tool("bgzip"), "-t", packed], check=True)
    found = subprocess.run([tabix, packed, "phiX174_Genbank:1-5386"], capture_output=True,
                           text=True, check=True).stdout
    assert found and parse_bed(found) == parse_bed(plain.read_text())


HEADER_LIKE = {"#hash": 300, "track7": 300, "browser": 300, "trackless": 40, "a#track": 300}


@pytest.mark.parametrize("fmt", ["bed", "bedgraph", "tsv"])
@pytest.mark.parametrize("chunk", [20, 100_000], ids=["sliced", "batched"])
def test_names_that_tools_read_as_header_lines_are_warned_about_once(capsys, tmp_path, fmt,
                                                                      chunk):
    # bedtools skips every line that begins with '#', 'track' or 'browser';
    # the output stays as it is, with one warning for each such record with rows.
    path = tmp_path / "in.fa"
    path.write_text("".join(f">{name}\n{'CG' * (length // 2)}\n"
                            for name, length in HEADER_LIKE.items()) + ">browserA\nAAAAAAAAAAAA\n")
    out = tmp_path / "out.txt"
    status, _, err = run(capsys, path, "--mindn", 3, "--maxdn", 5, "--threshold", 2,
                         "--chunk", chunk, "--format", fmt, "-o", out)
    assert status == 0, err
    warned = [line for line in err.splitlines() if "header lines" in line]
    assert warned == [
        "tavelin-scan: warning: record '#hash' begins with '#': bedtools (tabix too) reads its "
        "lines as header lines and skips them",
        "tavelin-scan: warning: record 'track7' begins with 'track': bedtools reads its lines "
        "as header lines and skips them",
        "tavelin-scan: warning: record 'browser' begins with 'browser': bedtools reads its "
        "lines as header lines and skips them",
        "tavelin-scan: warning: record 'trackless' begins with 'track': bedtools reads its "
        "lines as header lines and skips them"]
    names = {line.split("\t")[0] for line in out.read_text().splitlines()[1 + (fmt == "tsv"):]}
    assert names == set(HEADER_LIKE)
    if fmt != "tsv":
        merged = subprocess.run([tool("bedtools"), "merge", "-i", out], capture_output=True,
                                text=True, check=True).stdout
        assert {line.split("\t")[0] for line in merged.splitlines()} == {"a#track"}


@pytest.mark.parametrize("options", [
    [], ["--circular"], ["--merge"], ["--circular", "--merge"], ["--format", "bedgraph"],
    ["--format", "bigwig"], ["--circular", "--format", "bigbed"],
], ids=" ".join)
def test_the_closing_line_counts_rows_not_the_lines_written(capsys, tmp_path, options):
    # A window across the origin is two BED lines, a merged region or a
    # score run many rows: the count is the rows', as in the summary.
    if "bigwig" in options:
        pytest.importorskip("pyBigWig")
    if "bigbed" in options:
        pytest.importorskip("pybigtools")
    rotated, _ = rotated_phix_and_lambda(tmp_path)
    for path in (rotated, data("phiX174_NC_001422.1_6variants.fa")):  # a run of short records
        circular = ["--circular"] if "--circular" in options else []
        argv = [path, *WINDOWS, "--threshold", 3, *circular]
        status, out, err = run(capsys, *argv, "--format", "tsv")
        assert status == 0, err
        rows = len(tsv_rows(out))
        status, _, err = run(capsys, *argv, *options, "-o", tmp_path / "out")
        assert status == 0, err
        assert f" nt, {rows} rows in " in err.splitlines()[-1]
