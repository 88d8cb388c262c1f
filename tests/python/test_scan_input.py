"""tavelin-scan: FASTA edge cases, and every error path's message and exit status."""

import bz2
import gzip
import io
import lzma
import random
import re
import sys

import pytest

from scan_fixtures import tsv_rows, engine_rows, run

zstandard = pytest.importorskip("zstandard")

ARGS = ["--mindn", "3", "--maxdn", "5", "--threshold", "2", "--chunk", "50", "--format", "tsv"]


def dna(length, seed):
    rng = random.Random(seed)
    return "".join(rng.choice("ACGT") for _ in range(length))


A, B = dna(230, 1), dna(180, 2)


def canonical_rows():
    return engine_rows([("a", A.encode()), ("b", B.encode())], 3, 5, 2.0)


def scan(capsys, tmp_path, content, *extra, name="in.fa"):
    path = tmp_path / name
    path.write_bytes(content)
    out = tmp_path / "out.bed"
    status, stdout, err = run(capsys, path, *ARGS, *extra, "-o", out)
    return status, (out.read_text() if out.exists() else None), err


def wrap(seq, width):
    return "\n".join(seq[i:i + width] for i in range(0, len(seq), width))


LAYOUTS = {
    "lf, 60 a line": f">a\n{wrap(A, 60)}\n>b\n{wrap(B, 60)}\n".encode(),
    "cr-lf, 7 a line": f">a\n{wrap(A, 7)}\n>b\n{wrap(B, 7)}\n".replace("\n", "\r\n").encode(),
    "one line each, no final newline": f">a\n{A}\n>b\n{B}".encode(),
    "blank lines everywhere": f"\n\n>a\n\n{wrap(A, 50)}\n\n\n>b\n{wrap(B, 50)}\n\n".encode(),
    "lower case and descriptions": f">a first record\n{A.lower()}\n>b\tsecond\n{B}\n".encode(),
    "spaces and tabs in lines": f">a\n{wrap(A, 10).replace(chr(10), ' ' + chr(10))}\n"
    f">b\n{B[:90]} \t{B[90:]}\n".encode(),
    "gzip": gzip.compress(f">a\n{A}\n>b\n{B}\n".encode()),
    # as some editors save text, before the first header
    "UTF-8 byte-order mark": f"\ufeff>a\n{wrap(A, 60)}\n>b\n{B}\n".encode(),
    "byte-order mark, gzip": gzip.compress(f"\ufeff>a\n{A}\n>b\n{B}\n".encode()),
    "two gzip members": gzip.compress(f">a\n{A}\n>b\n{B[:77]}\n".encode())
    + gzip.compress(f"{B[77:]}\n".encode()),
}
# Each compression, in two members or frames cut inside a record, as
# concatenated files and parallel compressors write them.
HALVES = (f">a\n{A}\n>b\n{B[:77]}".encode(), f"{B[77:]}\n".encode())
COMPRESSORS = {
    "gzip": gzip.compress,
    "bzip2": bz2.compress,
    "xz": lzma.compress,
    "zstd": lambda data: zstandard.ZstdCompressor().compress(data),
}
COMPRESSED = {kind: b"".join(map(squeeze, HALVES)) for kind, squeeze in COMPRESSORS.items()}
LAYOUTS.update({f"{kind}, two members": data for kind, data in COMPRESSED.items()})


@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_fasta_layouts_give_the_same_rows(capsys, tmp_path, layout):
    status, text, err = scan(capsys, tmp_path, LAYOUTS[layout])
    assert status == 0, err
    assert tsv_rows(text) == canonical_rows()


def test_empty_and_short_records_are_skipped_with_warnings(capsys, tmp_path):
    content = f">a\n{A}\n>empty\n\n>short\nACGTACG\n>b\n{B}\n>last\n".encode()
    status, text, err = scan(capsys, tmp_path, content)
    assert status == 0
    assert tsv_rows(text) == canonical_rows()
    warnings = [l for l in err.splitlines() if "warning" in l]
    assert len(warnings) == 3
    assert "record 'empty' (line 3) is empty; skipped" in warnings[0]
    assert "record 'short' (7 nt) is shorter than the longest window (10 nt)" in warnings[1]
    assert "record 'last' (line 9) is empty; skipped" in warnings[2]


@pytest.mark.parametrize("maxdn", [200, 2**62, 2**63 - 1])
def test_records_shorter_than_any_window_are_warnings_whatever_the_maxdn(capsys, tmp_path, maxdn):
    status, text, err = scan(capsys, tmp_path, f">a\n{A}\n".encode(), "--maxdn", maxdn)
    assert status == 0, err
    assert tsv_rows(text) == []
    (line,) = [line for line in err.splitlines() if "warning" in line]
    assert f"record 'a' (230 nt) is shorter than the longest window ({2 * maxdn} nt): no rows" in line


# 230 nt and 2 x maxdn - 1 more: past 2^63 - 1 from maxdn 2^62 - 114 on
@pytest.mark.parametrize("maxdn", [2**62 - 114, 2**63 - 1])
def test_a_circular_record_too_long_with_its_window_is_an_error(capsys, tmp_path, maxdn):
    status, text, err = scan(capsys, tmp_path, f">a\n{A}\n".encode(), "--circular", "--maxdn", maxdn)
    assert status == 2 and text is None
    assert err.splitlines() == [
        f"tavelin-scan: error: {tmp_path / 'in.fa'}: record 'a' (230 nt) with --circular --maxdn "
        f"{maxdn}: Sequence and window context exceed the supported length"]


def test_record_names_are_written_back_as_the_same_bytes(capsys, tmp_path):
    name = "chr\xe9\udcff".encode("utf-8", "surrogateescape")
    path = tmp_path / "in.fa"
    path.write_bytes(b">" + name + b" x\n" + A.encode() + b"\n")
    out = tmp_path / "out.bed"
    status, _, err = run(capsys, path, *ARGS, "-o", out)
    assert status == 0, err
    lines = out.read_bytes().splitlines()[2:]
    assert lines and all(line.startswith(name + b"\t") for line in lines)


def test_stdin_is_read_with_a_dash(tmp_path, monkeypatch, capsys):
    import io

    from tavelin_scan.cli import main

    stdin = io.TextIOWrapper(io.BufferedReader(io.BytesIO(LAYOUTS["gzip"])))
    monkeypatch.setattr(sys, "stdin", stdin)
    out = tmp_path / "out.bed"
    assert main(["-", *ARGS, "-o", str(out)]) == 0
    assert tsv_rows(out.read_text()) == canonical_rows()


INPUT_ERRORS = [
    ("text before the header", b"ACGT\n>a\nACGT\n", [],
     "{path}: not FASTA: line 1 comes before any '>' header"),
    ("binary", bytes(range(256)) * 4, [], "{path}: not FASTA: binary data (first bytes 00 01 02"),
    ("BAM", gzip.compress(b"BAM\x01" + bytes(60)), [], "{path}: not FASTA: gzip-compressed BAM data"),
    ("2bit", b"\x43\x27\x41\x1a" + bytes(60), [], "{path}: not FASTA: 2bit data"),
    ("empty file", b"", [], "{path}: not FASTA: no '>' header found"),
    ("blank lines only", b"\n\r\n\n", [], "{path}: not FASTA: no '>' header found"),
    ("header without name", f">a\n{A}\n> \r\n{B}\n".encode(), [],
     "{path}: line 3: header without a record name"),
    ("invalid letter", f">a\n{A[:60]}\n{A[60:63]}X{A[64:]}\n".encode(), [],
     "{path}: record 'a', position 64: invalid letter 'X'"),
    ("U", f">a\n{A}\n>b\nACGU\n".encode(), [], "{path}: record 'b', position 4: invalid letter 'U'"),
    ("gap letter", b">a\nAC-GT\n", ["--ambiguous", "n"],
     "{path}: record 'a', position 3: invalid letter '-'"),
    ("byte-order mark after the start", b">a\nACGT\n\xef\xbb\xbf>b\nACGT\n", [],
     "{path}: record 'a', position 5: invalid letter byte 0xef"),
    ("non-ASCII byte", b">a\nACG\xffT\n", [], "{path}: record 'a', position 4: invalid letter byte 0xff"),
    ("IUPAC letter", b">a\nACGTNNacgtr\n", [],
     "{path}: record 'a', position 11: IUPAC ambiguity letter 'r' (use --ambiguous n to read it as N)"),
    ("IUPAC before a worse letter", b">a\nAYCGX\n", [],
     "{path}: record 'a', position 2: IUPAC ambiguity letter 'Y' (use --ambiguous n to read it as N)"),
    ("corrupt gzip", b"\x1f\x8b\x08\x00" + b"\x00" * 6 + b"garbage" * 10, [],
     "{path}: corrupt gzip data"),
    *((f"truncated {kind}", data[:-9], [], f"{{path}}: truncated {kind} data")
      for kind, data in COMPRESSED.items()),
    *((f"corrupt {kind}", data[:30] + bytes(40) + data[70:], [], f"{{path}}: corrupt {kind} data")
      for kind, data in COMPRESSED.items() if kind != "gzip"),
]


@pytest.mark.parametrize("content, extra, message", [c[1:] for c in INPUT_ERRORS],
                         ids=[c[0] for c in INPUT_ERRORS])
def test_bad_input_is_one_error_line_and_leaves_no_output(capsys, tmp_path, content, extra,
                                                          message):
    # A good record first: the failure comes after rows were already written.
    good = tmp_path / "good.fa"
    good.write_text(f">g\n{A}\n")
    path = tmp_path / "in.fa"
    path.write_bytes(content)
    out = tmp_path / "out.bed"
    status, stdout, err = run(capsys, good, path, *ARGS, *extra, "-o", out)
    assert status == 2 and stdout == ""
    (line,) = err.splitlines()
    assert line.startswith("tavelin-scan: error: " + message.format(path=path))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["good.fa", "in.fa"]


@pytest.mark.parametrize("kind", list(COMPRESSED))
def test_compressed_stdin_is_recognised_by_its_first_bytes(capsys, monkeypatch, kind):
    monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(COMPRESSED[kind])))
    status, out, err = run(capsys, "-", *ARGS)
    assert status == 0, err
    assert tsv_rows(out) == canonical_rows()


def test_gzip_read_ahead_stops_with_a_run_that_fails_early(capsys, tmp_path):
    # The first block fails while the decompressing thread has blocks to
    # go: the run ends with the error, and that thread with it.
    import threading

    lines = b"\n".join([b"ACGT" * 20] * 60_000)
    path = tmp_path / "big.fa.gz"
    path.write_bytes(gzip.compress(b">a\nACGX\n>b\n" + lines + b"\n", 1))
    status, _, err = run(capsys, path, *ARGS)
    assert status == 2 and "record 'a', position 4: invalid letter 'X'" in err
    assert not [t for t in threading.enumerate() if t.name == "gunzip"]


@pytest.mark.parametrize("reader", ["missing", "refuses its arguments"])
def test_gzip_read_by_the_standard_library_where_isal_reader_is_not_there(
        capsys, monkeypatch, reader):
    # isal's C reader is private to it: without it, or with one of another
    # signature, gzip input is read by the standard library alike.
    from tavelin_scan import inputs

    def refuse(*args):
        raise TypeError("takes other arguments")

    monkeypatch.setattr(inputs, "_GzipReader", None if reader == "missing" else refuse)
    for data, expected in ((COMPRESSED["gzip"], None), (COMPRESSED["gzip"][:-9], "truncated")):
        monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(data)))
        status, out, err = run(capsys, "-", *ARGS)
        if expected is None:
            assert status == 0, err
            assert tsv_rows(out) == canonical_rows()
        else:
            assert status == 2
            assert err.splitlines() == ["tavelin-scan: error: stdin: truncated gzip data"]


@pytest.mark.parametrize("kind", list(COMPRESSED))
def test_truncated_stdin_is_one_error_line(capsys, monkeypatch, kind):
    monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(COMPRESSED[kind][:-9])))
    status, _, err = run(capsys, "-", *ARGS)
    assert status == 2
    assert err.splitlines() == [f"tavelin-scan: error: stdin: truncated {kind} data"]


BLOCK_CASES = [*LAYOUTS.values(), f">a\n{A}\n>empty\n\n>last\n".encode(), b">a x\r\nAC\r\n\r\n>",
               *(content for _, content, _, _ in INPUT_ERRORS)]


@pytest.mark.parametrize("block", [1, 2, 5, 64])
def test_reading_does_not_depend_on_where_blocks_end(tmp_path, monkeypatch, block):
    # Files are read in blocks: a block may end inside a header, between CR
    # and LF, or just before a '>', and records, warnings, line numbers and
    # errors must come out as from one block holding the whole file.
    from tavelin_scan import fasta
    from tavelin_scan.errors import ScanError

    def read(path, ambiguous):
        warnings = []
        try:
            records = list(fasta.read_fasta(str(path), ambiguous, warnings.append))
            # Read in several blocks, a record is still bytes, as predict takes.
            assert all(type(r.sequence) is bytes for r in records)
            return [(r.name, r.sequence, r.ambiguous) for r in records], warnings
        except ScanError as error:
            return str(error), warnings

    paths = []
    for number, content in enumerate(BLOCK_CASES):
        paths.append(tmp_path / f"{number}.fa")
        paths[-1].write_bytes(content)
    whole = [read(path, mode) for path in paths for mode in ("error", "n")]
    monkeypatch.setattr(fasta, "BLOCK", block)
    assert [read(path, mode) for path in paths for mode in ("error", "n")] == whole
    assert [fasta.count_nucleotides(str(path)) for path in paths[:len(LAYOUTS)]] == [
        len(A) + len(B)] * len(LAYOUTS)


def random_fasta(rng):
    """Short records in odd shapes: empty ones, nameless headers, blank lines,
    other whitespace, ambiguity and invalid letters, CR-LF, no final newline."""
    lines = []
    plain = rng.random() < 0.3  # as runs of whole records are read at once
    for number in range(rng.randint(1, 40)):
        lines.append(">" + rng.choice([f"r{number}", f"r{number} some text", "\u00e9\xff",
                                       *(["", " "] * (not plain)), "dup"]))
        for _ in range(rng.choice([1, 1, 2, 3] if plain else [0, 0, 1, 1, 2, 3])):
            odd = rng.choice(["ACGTNacgtn"] if plain else
                             ["ACGTNacgtn", "R", "ry", " \t", "X", "-"])
            lines.append("".join(rng.choice(odd) if rng.random() < 0.05 else rng.choice("ACGT")
                                 for _ in range(rng.choice([0, 1, 5, 40, 70]))))
        if rng.random() < 0.1:
            lines.append("")
    text = "\n".join(lines) + rng.choice(["\n", ""])
    return (text.replace("\n", "\r\n") if rng.random() < 0.3 else text).encode()


def test_whole_records_read_as_pieces_would(tmp_path, monkeypatch):
    # A block's whole records are read in one run, or as one RecordRun; each
    # record, line number, warning and error must be what reading them
    # header and text apart gives.
    from tavelin_scan import fasta
    from tavelin_scan.errors import ScanError

    def read(path, ambiguous, runs=False):
        warnings = []
        try:
            records = [(r.name, r.sequence, r.ambiguous, r.line)
                       for item in fasta.read_fasta(str(path), ambiguous, warnings.append,
                                                    runs=runs)
                       for r in (item.records() if runs and type(item) is fasta.RecordRun
                                 else (item,))]
        except ScanError as error:
            records = str(error)
        return records, warnings

    rng = random.Random(21)
    pieces = fasta._pieces
    path = tmp_path / "in.fa"
    for _ in range(300):
        path.write_bytes(random_fasta(rng))
        monkeypatch.setattr(fasta, "BLOCK", rng.choice([7, 50, 300, 1 << 20]))
        fast = [read(path, mode) for mode in ("error", "n")]
        # Read as runs of whole records, column by column.
        assert [read(path, mode, runs=True) for mode in ("error", "n")] == fast
        monkeypatch.setattr(fasta, "_pieces", lambda source, whole=False: pieces(source))
        assert [read(path, mode) for mode in ("error", "n")] == fast
        monkeypatch.setattr(fasta, "_pieces", pieces)


OPTION_ERRORS = [
    (["--threads", "0"], "--threads must be at least 1 (got 0)"),
    (["--chunk", "0"], "--chunk must be at least 1 (got 0)"),
    (["--mindn", "0"], "--mindn must be at least 1 (got 0)"),
    (["--mindn", "5", "--maxdn", "3"],
     "Window lengths must satisfy 1 <= mindn <= maxdn (got mindn=5, maxdn=3)"),
    (["--threshold", "-1"], "Threshold must be >= 0 and not NaN (got -1)"),
    (["--threshold", "nan"], "Threshold must be >= 0 and not NaN (got NaN)"),
    (["--maxdn", str(2**63)], "Maximum window length is too large: 9223372036854775808 dinucleotides"),
    (["--maxdn", "twelve"], "argument --maxdn: invalid int value: 'twelve'"),
    (["--format", "gff"], "argument --format: invalid choice: 'gff'"),
    (["--ambiguous", "skip"], "argument --ambiguous: invalid choice: 'skip'"),
    (["--colour"], "unrecognized arguments: --colour"),
    (["-", "-"], "stdin ('-') can be read only once"),
    (["--plot", "{tmp}/scores.xyz"], "unknown image type 'xyz'"),
    (["-o", "{tmp}/missing/out.bed"], "cannot write '{tmp}/missing/out.bed': No such file or directory"),
    (["-o", "{tmp}"], "cannot write '{tmp}': Is a directory"),
    (["{tmp}/absent.fa"], "cannot open '{tmp}/absent.fa': No such file or directory"),
    (["{tmp}"], "cannot open '{tmp}': Is a directory"),
    (["--regions", "{tmp}/absent.bed"], "--regions: cannot open '{tmp}/absent.bed': No such file"),
    (["--format", "tsv", "--genes", "{tmp}/absent.gff"],
     "--genes: cannot open '{tmp}/absent.gff': No such file"),
    (["--format", "tsv", "--genes", "{tmp}/good.fa", "--gene-seqids", "{tmp}/absent.tsv"],
     "--gene-seqids: cannot open '{tmp}/absent.tsv': No such file"),
    (["--scheduler", "local:0"], "--scheduler 'local:0': N in local:N must be a whole number"),
    (["--scheduler", "local:two"], "--scheduler 'local:two': N in local:N must be a whole number"),
    (["-o", "{tmp}/same.png", "--plot", "{tmp}/same.png"], "-o and --plot name the same file"),
]


@pytest.mark.parametrize("argv, message", OPTION_ERRORS, ids=[" ".join(a) for a, _ in OPTION_ERRORS])
def test_bad_options_are_one_error_line(capsys, tmp_path, argv, message):
    if any("--plot" in a for a in argv):
        pytest.importorskip("PIL")
    good = tmp_path / "good.fa"
    good.write_text(f">g\n{A}\n")
    argv = [a.format(tmp=tmp_path) for a in argv]
    status, stdout, err = run(capsys, good, *argv)
    assert status == 2 and stdout == ""
    (line,) = err.splitlines()
    assert line.startswith("tavelin-scan: error: ")
    assert message.format(tmp=tmp_path) in line


def test_missing_inputs_are_an_error_line(capsys):
    status, _, err = run(capsys)
    assert status == 2
    (line,) = err.splitlines()
    assert "the following arguments are required: FASTA" in line


@pytest.mark.parametrize("blocked, image, library, kind", [
    ("PIL", "p.jpg", "Pillow", "JPEG, TIFF and WebP"),
    ("matplotlib", "p.pdf", "matplotlib", "vector"),
])
def test_plot_without_its_library_is_a_clear_error(capsys, tmp_path, monkeypatch, blocked, image,
                                                    library, kind):
    monkeypatch.setitem(sys.modules, blocked, None)
    good = tmp_path / "good.fa"
    good.write_text(f">g\n{A}\n")
    status, _, err = run(capsys, good, "--plot", tmp_path / image, "-o", tmp_path / "o.bed")
    assert status == 2
    assert err == (f"tavelin-scan: error: --plot needs {library} for {kind} images, which is not "
                   "installed (pip install 'tavelin[plot]')\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["good.fa"]


@pytest.mark.parametrize("target", ["the input", "a link to it", "its index", "the regions file"])
def test_output_that_is_an_input_is_refused_before_reading(capsys, tmp_path, target):
    fasta = tmp_path / "in.fa"
    fasta.write_text(f">a\n{A}\n")
    index = tmp_path / "in.fa.fai"
    index.write_text(f"a\t{len(A)}\t3\t{len(A)}\t{len(A) + 1}\n")
    regions = tmp_path / "r.bed"
    regions.write_text("a\t0\t100\n")
    link = tmp_path / "out.bed"
    link.symlink_to({"the input": fasta, "a link to it": fasta, "its index": index,
                     "the regions file": regions}[target])
    source = tmp_path / "link.fa" if target == "a link to it" else fasta
    if source != fasta:
        source.symlink_to(fasta)
    before = {p: p.read_bytes() for p in (fasta, index, regions)}
    status, _, err = run(capsys, source, *ARGS, "--regions", regions, "-o", link)
    assert status == 2
    assert err.startswith(f"tavelin-scan: error: -o '{link}' is the input ")
    assert err.endswith(": refusing to overwrite it\n")
    assert {p: p.read_bytes() for p in before} == before


def test_duplicate_names_are_an_error_unless_renamed(capsys, tmp_path):
    first = tmp_path / "one.fa"
    first.write_text(f">a\n{A}\n>b\n{B}\n")
    second = tmp_path / "two.fa"
    second.write_text(f">c\n{B}\n\n>a again\n{A}\n")
    out = tmp_path / "out.bed"
    status, _, err = run(capsys, first, second, *ARGS, "-o", out)
    assert status == 2 and not out.exists()
    assert err == (f"tavelin-scan: error: {second}: line 4: duplicate record name 'a', first at "
                   f"line 1 of {first} (--rename-duplicates renames it)\n")
    status, _, err = run(capsys, first, *ARGS, "-o", out)
    assert status == 0
    single = out.read_text()
    status, _, err = run(capsys, first, first, "--rename-duplicates", *ARGS, "-o", out)
    assert status == 0, err
    renamed = "".join(re.sub(r"^(\w)\t", r"\1_2\t", line)
                      for line in single.splitlines(keepends=True)[2:])
    assert out.read_text() == single + renamed
    assert "duplicate record name 'a' (first at line 1) renamed 'a_2'" in err


def test_a_named_pipe_is_read_once(tmp_path):
    # As <(zcat genome.fa.gz) hands it over: opening it to try it would lose it.
    import os
    import subprocess
    import threading

    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    # More than a pipe holds: a writer is still writing when a trial open closes.
    content = b"\n" * 1_000_000 + f">a\n{A}\n>b\n{B}\n".encode()

    def feed():
        with open(fifo, "wb") as pipe:
            pipe.write(content)

    writer = threading.Thread(target=feed, daemon=True)
    writer.start()
    done = subprocess.run([sys.executable, "-m", "tavelin_scan", str(fifo), *ARGS],
                          capture_output=True, timeout=60)
    writer.join(timeout=10)
    assert done.returncode == 0, done.stderr
    assert tsv_rows(done.stdout.decode()) == canonical_rows()


@pytest.mark.parametrize("groups", [
    [["a", "b"], ["c", "a"]],          # against an earlier run
    [["a", "b", "a"]],                 # within a run
    [["a", "a", "a_2"]],               # renamed onto a later name of the run
    ["a", ["b", "a"]],                 # against a record checked alone
    [["a", "b"], "b", ["a_2", "c"]],   # against a run, then a renamed name
    [["a"], ["b"], ["c", "d"]],        # none
])
@pytest.mark.parametrize("rename", [False, True])
def test_run_names_checked_as_their_records_would_be(groups, rename):
    # A run's names are taken in one step when none is new; otherwise each
    # record is checked alone, and the messages and renames must be those of
    # checking every record alone, line numbers included.
    from tavelin_scan.fasta import Record, RecordRun, UniqueNames
    from tavelin_scan.errors import ScanError

    def check(by_runs):
        warnings = []
        names = UniqueNames(rename, warnings.append)
        got, line = [], 1
        try:
            for group in groups:
                items = [group] if isinstance(group, str) else group
                run = RecordRun(items, [b"ACGT"] * len(items),
                                list(range(line, line + 2 * len(items), 2)))
                line += 2 * len(items)
                if by_runs and not isinstance(group, str) and names.check_run("in.fa", run):
                    got += run.names
                else:
                    got += [names.check("in.fa", r).name for r in run.records()]
        except ScanError as error:
            got.append(str(error))
        return got, warnings

    assert check(True) == check(False)


def test_records_are_frozen_values():
    import copy

    from tavelin_scan import Record

    a = Record("chr1", b"ACGT", {"R": 1}, offset=10, size=100, line=3)
    assert a == Record("chr1", b"ACGT", {"R": 1}, 10, 100, 3)
    assert a != Record("chr1", b"ACGT", {"R": 1}, 10, 100, 4) and a != ("chr1", b"ACGT")
    assert Record("x", b"A").ambiguous == {} and Record("x", b"A").length == 1 and a.length == 100
    assert repr(a) == ("Record(name='chr1', sequence=b'ACGT', ambiguous={'R': 1}, offset=10, "
                       "size=100, line=3)")
    renamed = a.replace(name="chr1_2")
    assert (renamed.name, renamed.sequence, renamed.line) == ("chr1_2", b"ACGT", 3)
    assert a.name == "chr1"
    if sys.version_info >= (3, 13):
        assert copy.replace(a, line=7) == Record("chr1", b"ACGT", {"R": 1}, 10, 100, 7)
    with pytest.raises(AttributeError):
        a.name = "other"
    with pytest.raises(AttributeError):
        del a.sequence
    match a:
        case Record(name, sequence):
            assert (name, sequence) == ("chr1", b"ACGT")
