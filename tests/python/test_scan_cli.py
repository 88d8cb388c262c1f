"""tavelin-scan: merging, circular records, BED scores, plot, progress, the console script, Ctrl-C."""

import concurrent.futures
import os
import pathlib
import random
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

import tavelin
import tavelin_scan
from tavelin_scan import Record, Row, Track, bed_score, provenance, record_track, scan_parameters
from tavelin_scan.bed import item_rgb
from tavelin_scan.scan import circular_tail, scan_ordered, scan_slice, slices

from conftest import random_sequence
from scan_fixtures import (
    WINDOW_VALUES,
    WINDOWS,
    tsv_rows,
    check_strict_bed,
    data,
    engine_rows,
    parse_bed,
    read_records,
    run,
    tsv_rows,
)


def row(start, end, score):
    return Row(start, end, score, "A" * (end - start), "AS" * ((end - start) // 2))


@pytest.mark.parametrize("rows, regions", [
    # overlapping windows merge; the best score wins, its window is kept
    ([row(0, 10, 5.0), row(4, 14, 9.0), row(8, 12, 7.0)], [(0, 14, 4)]),
    # touching windows stay apart
    ([row(0, 10, 5.0), row(10, 20, 6.0)], [(0, 10, 0), (10, 20, 10)]),
    # ties keep the first window
    ([row(0, 10, 5.0), row(2, 8, 5.0)], [(0, 10, 0)]),
    # a window inside a longer one does not shorten the region
    ([row(0, 30, 1.0), row(2, 8, 3.0), row(29, 33, 0.5), row(40, 44, 2.0)], [(0, 33, 2), (40, 44, 40)]),
    # empty windows are left out
    ([row(0, 10, 5.0), row(5, 5, 9.0), row(12, 16, 1.0)], [(0, 10, 0), (12, 16, 12)]),
])
def test_merge_makes_regions_with_the_best_window(rows, regions):
    track = Track("tsv", merge=True)
    track.begin("r")
    text = track.add(rows[:2]) + track.add(rows[2:]) + track.finish()
    got = [line.split("\t") for line in text.splitlines()]
    assert track.header().splitlines()[-1].endswith("window_start\twindow_end")
    assert [(int(f[1]), int(f[2]), int(f[6])) for f in got] == regions
    by_start = {r.start: r for r in rows}
    for f in got:
        best = by_start[int(f[6])]
        assert (float(f[3]), int(f[7])) == (best.tvscore, best.end)
    assert track.empty_skipped == sum(r.start == r.end for r in rows)


def test_regions_of_a_genome_cover_its_windows(capsys, tmp_path):
    path = data("lambda_NC_001416.1.fa")
    out = {}
    for fmt in ("tsv", "bed"):
        for extra in ([], ["--merge"]):
            out[fmt, bool(extra)] = tmp_path / f"{fmt}{len(extra)}"
            status, _, err = run(capsys, path, *WINDOWS, "--threshold", 100, "--chunk", 999,
                                 "--format", fmt, *extra, "-o", out[fmt, bool(extra)])
            assert status == 0, err
    windows = tsv_rows(out["tsv", False].read_text())
    regions = parse_bed(out["tsv", True].read_text())[1:]
    bed = check_strict_bed(out["bed", True].read_text())
    assert 1 < len(regions) < len(windows) and len(bed) == len(regions)
    for a, b in zip(regions, regions[1:]):
        assert int(a[2]) <= int(b[1])
    for region, line in zip(regions, bed):
        inside = [w for w in windows if int(region[1]) <= w[1] and w[2] <= int(region[2])]
        assert min(w[1] for w in inside) == int(region[1])
        assert max(w[2] for w in inside) == int(region[2])
        best = max(inside, key=lambda w: w[3])
        assert (float(region[3]), region[4], int(region[6]), int(region[7])) == \
            (best[3], best[4], best[1], best[2])
        # The BED interval is the region; its thick part is the best window.
        assert line[1:3] == region[1:3] and line[6:8] == region[6:8]
        assert line[3] == f"{best[0]}:{best[1] + 1}-{best[2]}"
        assert int(line[4]) == bed_score(best[3])


@pytest.mark.parametrize("sequence, maxdn, chunk", [
    (b"ACG", 4, 1),            # shorter than the window: read round several times
    (b"G", 2, 5),
    (b"CGCGCATGCGTACGTTTACGCG", 5, 4),
    (b"ACGTACGCGCGCATATGCGCGTTTACACACGTGCGC" * 3, 6, 16),
])
def test_circular_slices_equal_one_circular_predict(sequence, maxdn, chunk):
    record = Record("c", sequence)
    engine = tavelin.Engine(1, maxdn, 0.0)
    expected = tavelin.Engine(1, maxdn, 0.0, True).predict(sequence)
    got = [r for piece in slices(record, maxdn, True, chunk) for r in scan_slice(engine, piece)]
    assert got == list(zip(expected.start, expected.end, expected.tvscore, expected.sequence,
                           expected.conformation))
    assert len(got) == len(sequence)


def test_a_circular_tail_too_large_to_make_is_a_memory_error_alone(capfd):
    # A bytearray record's tail was repeated as a bytearray, whose failed
    # allocation could print a SystemError about exported buffers first.
    held = []
    for size in range(1, 201):
        buffer = bytearray(size)
        held.append(memoryview(buffer) if size % 3 else buffer)
        with pytest.raises(MemoryError):
            circular_tail(bytearray(b"ACGT" * 100), 2**42)
    # A module built with AddressSanitizer notes each failed allocation itself.
    err = capfd.readouterr().err.splitlines()
    assert [line for line in err if "AddressSanitizer failed to allocate" not in line] == []


class CountingExecutor(concurrent.futures.ThreadPoolExecutor):
    def __init__(self):
        super().__init__(3)
        self.tasks = 0

    def submit(self, *args):
        self.tasks += 1
        return super().submit(*args)


def test_short_records_go_out_many_to_a_task_and_come_back_in_order():
    # Contigs of 0 to 90 nt (many shorter than a window), then one long record.
    records = [Record(f"r{i}", random_sequence(i % 91, i)) for i in range(600)]
    records.append(Record("long", random_sequence(3000, 7)))
    engine = tavelin.Engine(1, 6, 0.0)
    pieces = [piece for record in records for piece in slices(record, 6, False, 500)]
    with CountingExecutor() as pool:
        got = list(scan_ordered(pool, engine, pieces, in_flight=4, size=500))
    assert [piece for piece, _ in got] == pieces
    for record in records:
        p = engine.predict(bytes(record.sequence))
        rows = [r for piece, rs in got if piece.record is record for r in rs]
        assert rows == list(zip(p.start, p.end, p.tvscore, p.sequence, p.conformation))
    # 22,852 start positions in 606 slices: tens of tasks, not one a slice.
    assert pool.tasks < 80


class StalledFirst:
    """A pool whose first task waits until `limit` tasks are out (or a
    moment has passed): a thread that lost its core. Counts the tasks given
    out and not yet handed back: at most, and when the first goes on."""

    def __init__(self, pool, limit):
        self.pool, self.limit, self.release = pool, limit, threading.Event()
        self.out = self.most = 0
        self.at_release = None

    def submit(self, call, *args):
        if self.out == 0 and self.at_release is None:
            def first(*a):
                self.release.wait(0.3)
                self.at_release = self.out
                return call(*a)
            task = self.pool.submit(first, *args)
        else:
            task = self.pool.submit(call, *args)
        self.out += 1
        self.most = max(self.most, self.out)
        if self.out >= self.limit:
            self.release.set()
        return task


@pytest.mark.parametrize("threshold, sparse", [(1e6, True), (0.0, False)])
def test_tasks_go_on_past_one_that_lags_while_their_rows_are_few(threshold, sparse):
    # Few rows: tasks go on while the first lags, up to WAITING times
    # in_flight; every position a row: no more than in_flight, as their rows
    # would fill memory.
    from tavelin_scan.pool import ThreadPool
    from tavelin_scan.scan import WAITING

    record = Record("r", random_sequence(40_000, 3))
    engine = tavelin.Engine(1, 6, threshold)
    pieces = list(slices(record, 6, False, 500))  # a task each
    in_flight = 4
    with ThreadPool(3, "test") as pool:
        stalled = StalledFirst(pool, WAITING * in_flight)
        got = []
        for piece, rows in scan_ordered(stalled, engine, pieces, in_flight=in_flight, size=500):
            got.append((piece, rows))
            stalled.out -= 1
    assert stalled.at_release == (WAITING * in_flight if sparse else in_flight)
    assert stalled.most == (WAITING * in_flight if sparse else in_flight)
    assert [piece for piece, _ in got] == pieces
    p = engine.predict(record.sequence)
    assert [r for _, rows in got for r in rows] == list(
        zip(p.start, p.end, p.tvscore, p.sequence, p.conformation))


def short_records_fasta(rng, number, duplicates):
    """Many short records, as runs of whole records are read: some shorter
    than a window, lowercase and N, descriptions, lines of 30, CR-LF, a
    record longer than a task, and where asked for a name more than once."""
    lines = []
    for i in range(rng.randint(50, 400)):
        name = rng.choice([f"r{number}_{i}", f"r{number}_{i} some text",
                           *["dup"] * duplicates])
        lines.append(">" + name)
        length = rng.choice([3, 11, 12, 13, 24, 40, 90, 2000 if rng.random() < 0.02 else 60])
        sequence = "".join(rng.choice("ACGTacgtN" if rng.random() < 0.1 else "ACGT")
                           for _ in range(length))
        step = 30 if rng.random() < 0.2 else len(sequence)
        lines += [sequence[k:k + step] for k in range(0, len(sequence), step)]
    text = "\n".join(lines) + "\n"
    return (text.replace("\n", "\r\n") if rng.random() < 0.2 else text).encode()


@pytest.mark.parametrize("fmt", ["bed", "tsv", "bedgraph", "bigwig", "bigbed"])
def test_runs_of_short_records_write_what_records_one_by_one_do(capsys, tmp_path, monkeypatch,
                                                                 fmt):
    # Runs of whole records are scanned as one sequence each and handed to
    # the writer in one piece: every output byte, warning and error must be
    # what reading and scanning them one record at a time gives.
    from tavelin_scan import fasta

    rng = random.Random(fmt)
    binary = fmt in ("bigwig", "bigbed")
    if binary:
        pytest.importorskip("pybigtools", reason="pybigtools has wheels for CPython 3.11 to 3.13 only")
    record_run = fasta._record_run
    # Dense rows (threshold 0) in tasks of a few records each: after the first
    # task, runs are scanned a call a record.
    for number, (threshold, chunk) in enumerate([(0, 40), (30, 700), (1000, 16384),
                                                 (0, 16384)]):
        path = tmp_path / f"{number}.fa"
        duplicates = number == 1
        path.write_bytes(short_records_fasta(rng, number, duplicates))
        options = [["--rename-duplicates"] * (duplicates and rng.random() < 0.5),
                   rng.choice([[], ["--merge"]]),
                   ["--threads", rng.choice([1, 3])], ["--chunk", chunk],
                   ["--threshold", threshold]]
        argv = [path, "-q", "--mindn", 3, "--maxdn", 6, "--format", fmt,
                *[a for option in options for a in option]]
        outputs = []
        for runs in (True, False):
            monkeypatch.setattr(fasta, "_record_run",
                                record_run if runs else lambda text, line: None)
            out = tmp_path / f"{runs}.{fmt}"
            status, text, err = run(capsys, *argv, *(["-o", out] if binary else []))
            outputs.append((status, out.read_bytes() if binary and status == 0 else text, err))
        assert outputs[0] == outputs[1], argv
        status, _, err = outputs[0]
        refused = duplicates and "--rename-duplicates" not in argv
        # A bigWig or bigBed without rows is an error: no reader opens such a file.
        empty = binary and ("no rows to write" in err or "no values to write" in err)
        assert status == (2 if refused or empty else 0)


def test_threads_beyond_the_cores_are_not_started(capsys, tmp_path):
    path = data("phiX174_NC_001422.1.fa")
    cores = len(os.sched_getaffinity(0))
    outputs = []
    for threads in (1, 100_000):
        status, out, err = run(capsys, path, *WINDOWS, "--threshold", 0, "--threads", threads)
        assert status == 0, err
        outputs.append(out)
    assert outputs[0] == outputs[1]
    assert err.rstrip().endswith(f"({cores} thread{'s' * (cores != 1)})")


def test_circular_record_from_the_command_line(capsys, tmp_path):
    path = data("phiX174_NC_001422.1.fa")
    ((name, sequence),) = read_records(path)
    out = tmp_path / "phix.tsv"
    status, _, err = run(capsys, path, "--circular", "--threshold", 10, "--chunk", 1000,
                         "--format", "tsv", "-o", out)
    assert status == 0, err
    assert tsv_rows(out.read_text()) == engine_rows([(name, sequence)], 6, 12, 10.0, wrap=True)


def test_plain_bed_lines_follow_the_row_definitions():
    # A plain scan formats rows straight into lines; each line must still be
    # the row's window, name, score and colour as the definitions give them.
    ((name, sequence),) = read_records(data("lambda_NC_001416.1.fa"))
    p = tavelin.Engine(*WINDOW_VALUES, 0.0).predict(sequence[:3000])
    rows = [Row(*r) for r in zip(p.start, p.end, p.tvscore, p.sequence, p.conformation)]
    rows += [row(3000, 3010, float("nan")), row(3001, 3001, 5.0), row(3002, 3012, 1e10),
             row(3003, 3013, 1e300), row(3004, 3014, 1.0)]
    track = Track("bed")
    track.begin(name, len(sequence))
    text = track.add(rows[:1000]) + track.add(rows[1000:]) + track.finish()
    expected = "".join(
        f"{name}\t{r.start}\t{r.end}\t{name}:{r.start + 1}-{r.end}\t{bed_score(r.tvscore)}\t.\t"
        f"{r.start}\t{r.end}\t{item_rgb(bed_score(r.tvscore))}\n" for r in rows if r.end > r.start)
    assert text == expected
    assert (track.rows_written, track.empty_skipped) == (len(rows) - 1, 1)
    # The same lines made on a scanning thread from a prediction's columns,
    # shifted to the slice's place in the record.
    from tavelin_scan.scan import Formatted

    found = Formatted(name, track.plain_lines(), tavelin.Prediction(*zip(*rows)), 7)
    shifted = [Row(r.start + 7, r.end + 7, *r[2:]) for r in rows]
    assert (len(found), found.lines, found.empty) == (len(rows), len(rows) - 1, 1)
    assert repr(found.rows()) == repr(shifted)  # a NaN score among them
    track, again = Track("bed"), Track("bed")
    for t in (track, again):
        t.begin(name, len(sequence))
    assert again.add_lines(found.text, found.lines, found.empty) == track.add(shifted)
    assert (again.rows_written, again.empty_skipped) == (len(rows) - 1, 1)
    assert Track("bed", merge=True).plain_lines() is None
    assert Track("bed", circular=True).plain_lines() is None
    # TSV's lines where they are made natively, the score's repr needing the
    # lock in the Python (test_scan_native_lines.py).
    assert Track("tsv", merge=True).plain_lines() is None
    assert (Track("tsv").plain_lines() is None) == (tavelin_scan._native.native is None)
    assert Track("bedgraph").plain_lines() is None


def test_bed_score_is_monotone_and_bounded():
    assert [bed_score(s) for s in (0.0, 1e-12, 0.5, 1.0, 1.5, 10.0, 1000.0, 1e10, 5.5e11, 1e300,
                                   float("inf"))] == [0, 0, 0, 0, 18, 100, 300, 1000, 1000, 1000,
                                                      1000]
    scores = sorted(10 ** (k / 250) for k in range(-500, 3000))
    mapped = [bed_score(s) for s in scores]
    assert mapped == sorted(mapped) and set(mapped) == set(range(0, 1001))


def test_tsv_has_a_header_and_full_precision_scores(capsys, tmp_path):
    path = data("phiX174_NC_001422.1.fa")
    out = tmp_path / "phix.tsv"
    status, _, err = run(capsys, path, *WINDOWS, "--threshold", 0, "--format", "tsv", "-o", out)
    assert status == 0, err
    comment, header, *lines = out.read_text().splitlines()
    assert comment.startswith("# tavelin-scan ") and "threshold=0.0" in comment
    assert header == "record\tstart\tend\ttvscore\tsequence\tconformation"
    rows = [l.split("\t") for l in lines]
    expected = engine_rows(read_records(path), *WINDOW_VALUES, 0.0)
    assert [(f[0], int(f[1]), int(f[2]), float(f[3]), f[4], f[5]) for f in rows] == expected
    assert all(repr(float(f[3])) == f[3] for f in rows)


@pytest.mark.parametrize("extension, library, magic", [
    ("png", None, b"\x89PNG\r\n\x1a\n"),
    ("jpg", "PIL", b"\xff\xd8\xff"),
    ("tiff", "PIL", b"II*\x00"),
    ("rgba", None, None),
    ("pdf", "matplotlib", b"%PDF"),
    ("svg", "matplotlib", b"<?xml"),
])
def test_plot_draws_each_image_type_and_leaves_the_track_unchanged(capsys, tmp_path, extension,
                                                                   library, magic):
    if library:
        pytest.importorskip(library)
    path = data("phiX174_NC_001422.1_6variants.fa")
    plain, plotted, image = tmp_path / "a.bed", tmp_path / "b.bed", tmp_path / f"p.{extension}"
    assert run(capsys, path, *WINDOWS, "-o", plain)[0] == 0
    status, _, err = run(capsys, path, *WINDOWS, "--plot", image, "-o", plotted)
    assert status == 0, err
    assert plotted.read_bytes() == plain.read_bytes()
    drawn = image.read_bytes()
    assert drawn.startswith(magic) if magic else len(drawn) == 1320 * 660 * 4
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.bed", "b.bed", image.name]


def test_plot_drawing_failure_is_one_error_and_leaves_no_file(capsys, tmp_path, monkeypatch):
    from tavelin_scan import plot

    def fail(*_):
        raise RuntimeError("no room on the canvas")

    monkeypatch.setattr(plot, "draw_raster", fail)
    image = tmp_path / "p.png"
    status, _, err = run(capsys, data("phiX174_NC_001422.1.fa"), *WINDOWS, "--plot", image,
                         "-o", tmp_path / "o.bed")
    assert status != 0
    assert err == (f"tavelin-scan: error: --plot {str(image)!r}: drawing failed: "
                   "RuntimeError: no room on the canvas\n")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("failing", [".tbi", ".tsv", "o.bed.gz"])
def test_an_output_failing_at_its_end_replaces_none_of_the_old_files(capsys, tmp_path,
                                                                      monkeypatch, failing):
    # The last bytes of a file reach the disk as it is closed, where a full
    # disk shows; the track was renamed before its index had been written.
    from tavelin_scan import output

    names = ("o.bed.gz", "o.bed.gz.tbi", "s.tsv")
    for name in names:
        (tmp_path / name).write_text("old\n")
    close = output.Sink.close

    def full(sink):
        if sink.name.endswith(failing + "'"):
            sink._parts = []
            raise tavelin_scan.ScanError(f"cannot write {sink.name}: No space left on device")
        close(sink)

    monkeypatch.setattr(output.Sink, "close", full)
    status, _, err = run(capsys, data("phiX174_NC_001422.1.fa"), *WINDOWS, "--index",
                         "-o", tmp_path / "o.bed.gz", "--summary", tmp_path / "s.tsv")
    assert status == 2 and "No space left on device" in err
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(names)
    assert all((tmp_path / name).read_text() == "old\n" for name in names)


def test_png_plot_needs_neither_numpy_nor_pillow(capsys, tmp_path, monkeypatch):
    for blocked in ("numpy", "PIL"):
        monkeypatch.setitem(sys.modules, blocked, None)
    image = tmp_path / "p.png"
    status, _, err = run(capsys, data("phiX174_NC_001422.1.fa"), *WINDOWS, "--plot", image,
                         "-o", tmp_path / "o.bed")
    assert status == 0, err
    monkeypatch.undo()
    from PIL import Image

    with Image.open(image) as drawn:
        assert (drawn.format, drawn.mode) == ("PNG", "P")
        drawn.load()


def test_vector_plot_drawn_by_a_new_interpreter_where_threads_run(capsys, tmp_path, monkeypatch):
    pytest.importorskip("matplotlib")
    import threading

    monkeypatch.setattr(threading, "active_count", lambda: 2)
    image = tmp_path / "p.svg"
    status, _, err = run(capsys, data("phiX174_NC_001422.1.fa"), *WINDOWS, "--plot", image,
                         "-o", tmp_path / "o.bed")
    assert status == 0, err
    assert image.read_bytes().startswith(b"<?xml")


def test_progress_bar_only_on_a_terminal(capsys, tmp_path, monkeypatch):
    path = data("phiX174_NC_001422.1.fa")
    out = tmp_path / "o.bed"
    status, _, err = run(capsys, path, *WINDOWS, "-o", out)
    assert status == 0 and "nt/s" not in err and "1 record, 5386 nt" in err
    monkeypatch.setattr(sys.stderr, "isatty", lambda: True, raising=False)
    status, _, err = run(capsys, path, *WINDOWS, "-o", out)
    assert status == 0 and "nt/s" in err and "/5.39k" in err
    status, _, err = run(capsys, path, *WINDOWS, "--quiet", "-o", out)
    assert status == 0 and err == ""


@pytest.mark.parametrize("fmt, merge", [("bed", True), ("bed", False), ("bedgraph", False)])
def test_record_track_is_what_the_command_writes(capsys, tmp_path, fmt, merge):
    path = data("phiX174_NC_001422.1_6variants.fa")
    out = tmp_path / "o.bed"
    assert run(capsys, path, *["--merge"] * merge, "--format", fmt, "--threshold", 50,
               "-o", out)[0] == 0
    from tavelin_scan import read_fasta

    engine = tavelin.Engine(6, 12, 50.0)
    text = "".join(record_track(engine, r, fmt=fmt, merge=merge) for r in read_fasta(str(path)))
    comment, rest = out.read_text().split("\n", 1)
    assert text == rest and text
    assert comment == "# " + provenance(scan_parameters(6, 12, 50.0, False, merge, fmt=fmt))


def console_script():
    script = pathlib.Path(sys.executable).with_name("tavelin-scan")
    found = str(script) if script.exists() else shutil.which("tavelin-scan")
    if found is None:
        pytest.skip("the tavelin-scan console script is not installed")
    return found


def test_console_script_reads_stdin_and_writes_stdout(capsys, tmp_path):
    path = data("human_mRNAs_20records_bgzf.fa.gz")
    out = tmp_path / "o.bed"
    assert run(capsys, path, *WINDOWS, "-o", out)[0] == 0
    with open(path, "rb") as stdin:
        done = subprocess.run([console_script(), "-", *WINDOWS, "--threads", "3"], stdin=stdin,
                              capture_output=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout == out.read_bytes()
    check_strict_bed(done.stdout.decode())
    help_text = subprocess.run([console_script(), "--help"], capture_output=True, text=True)
    assert help_text.returncode == 0
    for option in ("--mindn", "--maxdn", "--threshold", "--circular", "--threads", "--format",
                   "--output", "--merge", "--ambiguous", "--plot", "--quiet", "--index",
                   "--summary", "--version", "bedgraph", "bigwig", "bigbed"):
        assert option in help_text.stdout


def test_a_bed_run_imports_no_module_it_does_not_use(tmp_path):
    # Each of these takes longer to import than the rest of a BED scan of a
    # bacterium: only the formats and options that use them may load them.
    path = tmp_path / "a.fa"
    path.write_text(">a\n" + "ACGTCGCGCGCGCGAT" * 8 + "\n")
    heavy = ["numpy"]
    try:
        import tavelin_scan._version  # noqa: F401  (written when the package is built)
    except ImportError:  # a source tree: the version comes from importlib.metadata
        pass
    else:
        heavy += ["importlib.metadata", "tempfile"]
    code = ("import sys\nfrom tavelin_scan.cli import main\n"
            f"status = main(['-q', '--threshold', '1', {str(path)!r}])\n"
            f"print(status, [m for m in {heavy!r} if m in sys.modules], file=sys.stderr)\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.stderr == "0 []\n"
    assert done.stdout.count("\n") > 1  # the provenance line, and rows


def test_console_script_errors_have_no_traceback(tmp_path):
    done = subprocess.run([console_script(), str(tmp_path / "nothing.fa")], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 2
    assert done.stderr == f"tavelin-scan: error: cannot open '{tmp_path / 'nothing.fa'}': " \
                          "No such file or directory\n"


def test_ctrl_c_stops_promptly_with_status_130_and_no_output(tmp_path):
    path = data("ecoli_K12_MG1655_NC_000913.2.fa.gz")
    out = tmp_path / "ecoli.bed"
    # A job started in the background inherits an ignored SIGINT, and a program
    # keeps that; a handler here resets to the default in the child.
    inherited = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        # Threshold 0 keeps the scan busy for seconds, whatever the threshold bound skips.
        process = subprocess.Popen([console_script(), *[str(path)] * 3, "--rename-duplicates",
                                    "--threshold", "0", "--threads", "2", "-o", str(out)],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    finally:
        signal.signal(signal.SIGINT, inherited)
    # Wait until the temporary output exists: the scan is under way.
    deadline = time.monotonic() + 60
    while not list(tmp_path.iterdir()) and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.5)
    process.send_signal(signal.SIGINT)
    _, err = process.communicate(timeout=60)
    assert process.returncode == 130, err
    assert err.decode() == "tavelin-scan: interrupted\n"
    assert list(tmp_path.iterdir()) == []
