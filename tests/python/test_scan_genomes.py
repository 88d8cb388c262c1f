"""tavelin-scan on the real sequences: formats, case, N gaps, IUPAC letters, threads."""

import gzip

import pytest

from scan_fixtures import (
    WINDOW_VALUES,
    WINDOWS,
    check_strict_bed,
    data,
    engine_rows,
    parse_bed,
    read_records,
    run,
    tsv_rows,
)


def test_ecoli_genome_rows_are_strict_bed_and_match_the_engine(capsys, tmp_path):
    path = data("ecoli_K12_MG1655_NC_000913.2.fa.gz")
    out, bed = tmp_path / "ecoli.tsv", tmp_path / "ecoli.bed"
    for fmt, target in (("tsv", out), ("bed", bed)):
        status, _, err = run(capsys, path, "--mindn", 2, "--maxdn", 4, "--threshold", 100,
                             "--format", fmt, "-o", target)
        assert status == 0, err
    ((name, sequence),) = read_records(path)
    text = out.read_text()
    rows = parse_bed(text)[1:]
    assert len(check_strict_bed(bed.read_text(), {name: len(sequence)})) == len(rows)
    assert 1000 < len(rows) < len(sequence) // 20
    # Every window is the genome's own letters at its coordinates.
    for f in rows[::50]:
        assert sequence[int(f[1]):int(f[2])].decode() == f[4]
    # The rows of a prefix equal one whole predict on that prefix.
    prefix = 30_000
    head = [r for r in tsv_rows(text) if r[1] < prefix - 7]
    assert head == engine_rows([(name, sequence[:prefix])], 2, 4, 100.0)


def test_bgzf_and_crlf_files_give_the_same_rows(capsys, tmp_path):
    bgzf = data("human_mRNAs_20records_bgzf.fa.gz")
    crlf = data("human_mRNAs_20records_crlf.fa")
    outputs = []
    for path in (bgzf, crlf):
        out = tmp_path / (path.name + ".tsv")
        status, _, err = run(capsys, path, *WINDOWS, "--threshold", 0, "--format", "tsv", "-o", out)
        assert status == 0, err
        outputs.append(out.read_bytes())
    assert outputs[0] == outputs[1]
    assert b"\r" not in outputs[0]
    # All three gzip members were read: every record is there, to its last position.
    lines = outputs[0].decode().splitlines()
    records = read_records(crlf)
    assert len(records) == 20
    maxdn = WINDOW_VALUES[1]
    last = {}
    for line in lines[2:]:
        name, start = line.split("\t")[:2]
        last[name] = int(start)
    assert last == {name: len(seq) - 2 * maxdn for name, seq in records}


def test_soft_masked_letters_scan_like_upper_case(capsys, tmp_path):
    path = data("human_hg38_softmasked_2regions.fa.gz")
    raw = gzip.decompress(path.read_bytes())
    assert sum(raw.count(c) for c in b"acgt") > 20_000
    upper = tmp_path / "upper.fa"
    upper.write_bytes(b"\n".join(l if l.startswith(b">") else l.upper() for l in raw.split(b"\n")))
    outputs = []
    for source in (path, upper):
        out = tmp_path / (source.name + ".bed")
        status, _, err = run(capsys, source, *WINDOWS, "--threshold", 10, "-o", out)
        assert status == 0, err
        outputs.append(out.read_bytes())
    assert outputs[0] == outputs[1]
    rows = check_strict_bed(outputs[0].decode())
    assert {f[0] for f in rows} == {"chr13:75549820-75605809", "chr4:41257605-41263290"}


def test_n_gaps_keep_coordinates_and_give_no_rows(capsys, tmp_path):
    path = data("human_GRCh37_chr1_first240kb.fa.gz")
    ((name, sequence),) = read_records(path)
    out = tmp_path / "chr1.tsv"
    status, _, err = run(capsys, path, *WINDOWS, "--threshold", 100, "--format", "tsv", "-o", out)
    assert status == 0, err
    rows = parse_bed(out.read_text())[1:]
    assert rows and sequence[:10_000] == b"N" * 10_000
    for f in rows:
        window = sequence[int(f[1]):int(f[2])].upper()
        assert window.decode() == f[4]
        assert window.count(b"N") < len(window)
    # Rows on both sides of the 50,000 N gap.
    gap = sequence.find(b"N" * 50_000, 10_000)
    assert gap > 0
    assert any(int(f[2]) <= gap for f in rows) and any(int(f[1]) >= gap + 50_000 for f in rows)


def test_iupac_letters_fail_by_default(capsys, tmp_path):
    path = data("vcholerae_N16961_AE003852.1_AE003853.1.fa.gz")
    out = tmp_path / "vc.bed"
    status, stdout, err = run(capsys, path, "-o", out)
    assert status == 2 and stdout == ""
    (line,) = err.splitlines()
    ((name, sequence), _) = read_records(path)
    first = min(i for i, c in enumerate(sequence) if c not in b"ACGTN")
    letter = chr(sequence[first])
    assert line == (
        f"tavelin-scan: error: {path}: record {name!r}, position {first + 1}: IUPAC ambiguity "
        f"letter {letter!r} (use --ambiguous n to read it as N)"
    )
    assert not out.exists() and list(tmp_path.iterdir()) == []


def test_iupac_letters_read_as_n_on_request(capsys, tmp_path):
    path = data("vcholerae_N16961_AE003852.1_AE003853.1.fa.gz")
    records = read_records(path)
    out = tmp_path / "vc.tsv"
    status, _, err = run(capsys, path, "--ambiguous", "n", "--mindn", 1, "--maxdn", 2,
                         "--threshold", 20, "--format", "tsv", "-o", out)
    assert status == 0, err
    warnings = [l for l in err.splitlines() if "warning" in l]
    assert len(warnings) == 2
    total = {}
    for line in warnings:
        counts = line.split("read as N (")[1].rstrip(")")
        for item in counts.split(", "):
            letter, count = item.split()
            total[letter] = total.get(letter, 0) + int(count)
    assert total == {"K": 8, "M": 2, "R": 7, "S": 3, "W": 5, "Y": 10}
    rows = parse_bed(out.read_text())[1:]
    assert {f[0] for f in rows} == {n for n, _ in records}
    as_n = dict(records)
    for f in rows:
        window = as_n[f[0]][int(f[1]):int(f[2])]
        expected = bytes(c if c in b"ACGTN" else ord("N") for c in window)
        assert expected.decode() == f[4]


@pytest.mark.parametrize("extra", [[], ["--merge"], ["--format", "tsv"], ["--circular"],
                                   ["--circular", "--merge", "--format", "bedgraph"],
                                   ["--format", "bigwig"]])
def test_output_is_identical_for_every_thread_count(capsys, tmp_path, extra):
    if "bigwig" in extra:
        pytest.importorskip("pyBigWig", reason="pyBigWig loads on CPython 3.11 to 3.13 only")
    path = data("phiX174_NC_001422.1_6variants.fa")
    outputs = []
    for threads in (1, 2, 7):
        out = tmp_path / f"t{threads}"
        status, _, err = run(capsys, path, *WINDOWS, "--threshold", 20, "--chunk", 700,
                             "--threads", threads, *extra, "-o", out)
        assert status == 0, err
        outputs.append(out.read_bytes())
    assert outputs[0] and outputs[0] == outputs[1] == outputs[2]


def test_plot_is_identical_for_every_thread_count(capsys, tmp_path):
    # One thread bins the rows; more bin the columns of the lines made on
    # the scanning threads.
    path = data("phiX174_NC_001422.1_6variants.fa")
    images = []
    for threads in (1, 3):
        png = tmp_path / f"t{threads}.png"
        status, _, err = run(capsys, path, *WINDOWS, "--threshold", 20, "--chunk", 700,
                             "--threads", threads, "--plot", png, "-o", tmp_path / "rows")
        assert status == 0, err
        images.append(png.read_bytes())
    assert images[0] == images[1]


@pytest.mark.parametrize("threshold", [99.9, 100])
def test_default_slices_where_rows_are_rare_give_the_rows_of_small_ones(
        capsys, tmp_path, monkeypatch, threshold):
    # At 100 and above a long record goes in slices eight times the default
    # task, read in blocks that end inside slices; short records stay in
    # tasks of the default size.
    from conftest import random_sequence
    from tavelin_scan import fasta

    monkeypatch.setattr(fasta, "BLOCK", 1 << 16)
    long = random_sequence(300_000, 11, b"ACGTCGCGTG")
    text = [b">long", *(long[i:i + 70] for i in range(0, len(long), 70))]
    for k in range(300):
        text += [b">short%d" % k, random_sequence(200 + k, k, b"ACGCGT")]
    fa = tmp_path / "mixed.fa"
    fa.write_bytes(b"\n".join(text) + b"\n")
    outputs = [run(capsys, fa, "--threshold", threshold, "--threads", 4, "-q", *chunk)
               for chunk in ([], ["--chunk", 16384], ["--chunk", 999])]
    assert outputs[0][0] == 0 and outputs[0][1].count("\n") > 100
    assert outputs[0] == outputs[1] == outputs[2]


def test_records_after_a_run_of_short_ones_keep_their_slice_size(capsys, tmp_path, monkeypatch):
    # A run of short records written first must not set how the long records
    # after it are cut (once, every later slice was as long as the run; one
    # thread pulls the records one by one, after the run is written).
    from conftest import random_sequence
    from tavelin_scan import cli, fasta, scan

    monkeypatch.setattr(fasta, "BLOCK", 1 << 16)
    text = []
    for k in range(20):
        text += [b">short%d" % k, random_sequence(60 + k, k, b"ACGCGT")]
    for k in range(3):  # a block with whole long records, then records across blocks
        text += [b">mid%d" % k, random_sequence(19_000, 50 + k, b"ACGTCGCGTG")]
    long = random_sequence(300_000, 11, b"ACGTCGCGTG")
    text += [b">long", *(long[i:i + 70] for i in range(0, len(long), 70))]
    fa = tmp_path / "mixed.fa"
    fa.write_bytes(b"\n".join(text) + b"\n")
    sizes = []

    def spy(record, maxdn, circular, size):
        sizes.append(size)
        return scan.slices(record, maxdn, circular, size)

    monkeypatch.setattr(cli, "slices", spy)
    status, out, err = run(capsys, fa, "--threshold", 1000, "--threads", 1, "-q")
    assert status == 0, err
    assert "long" in out and set(sizes) == {scan.SPARSE_CHUNK}


@pytest.mark.parametrize("circular", [False, True])
@pytest.mark.parametrize("step", ["BLOCK", "GROWN_STEP"])
def test_slices_scanned_while_the_record_is_read(capsys, tmp_path, monkeypatch, circular, step):
    # Blocks, or the parts of one block the scan is told of, far shorter than
    # the records: the first slices of each are scanned while the rest is
    # read, and must give the same rows.
    from tavelin_scan import ahead, fasta

    started = []
    scan = ahead._scan
    monkeypatch.setattr(ahead, "_scan", lambda *a: started.append(1) or scan(*a))
    for name in [step] if step == "BLOCK" else ["GROWN_STEP", "NATIVE_GROWN_STEP"]:
        monkeypatch.setattr(fasta, name, 997)
    path = data("phiX174_NC_001422.1_6variants.fa")
    mindn, maxdn = WINDOW_VALUES
    flags = ["--circular"] if circular else []
    expected = engine_rows(read_records(path), mindn, maxdn, 0.0, wrap=circular)
    for threads in (1, 7):
        out = tmp_path / f"t{threads}.tsv"
        status, _, err = run(capsys, path, *WINDOWS, "--threshold", 0, "--chunk", 333, *flags,
                             "--threads", threads, "--format", "tsv", "-o", out)
        assert status == 0, err
        assert tsv_rows(out.read_text()) == expected
    assert len(started) > 20


@pytest.mark.parametrize("circular", [False, True])
def test_a_records_last_slices_start_as_soon_as_it_is_read(capsys, tmp_path, monkeypatch,
                                                          circular):
    # Default slices (131,072 start positions at threshold 100): the last
    # one, shorter and (circular) reaching round to the start, is started
    # by the reading, not by the writing thread once it comes to it.
    from conftest import random_sequence
    from tavelin_scan import ahead, pool

    calls = {"ahead": 0, "late": 0}
    scan, submit = ahead._scan, pool.ThreadPool.submit

    def late(self, call, *args):
        calls["late"] += call.__name__ == "scan_batch"
        return submit(self, call, *args)

    monkeypatch.setattr(ahead, "_scan", lambda *a: calls.update(ahead=calls["ahead"] + 1)
                        or scan(*a))
    monkeypatch.setattr(pool.ThreadPool, "submit", late)
    sequence = random_sequence(300_000, 4, b"ACGTCGCGCG")
    fa = tmp_path / "one.fa"
    fa.write_bytes(b">one\n" + b"\n".join(sequence[i:i + 80]
                                          for i in range(0, len(sequence), 80)) + b"\n")
    flags = ["--circular"] if circular else []
    status, out, err = run(capsys, fa, "--threshold", 100, "--threads", 3, "--format", "tsv",
                           *flags)
    assert status == 0, err
    assert calls == {"ahead": 3, "late": 0}
    assert tsv_rows(out) == engine_rows([("one", sequence)], 6, 12, 100.0, wrap=circular)


@pytest.mark.parametrize("threads", [2, 5])
def test_bed_lines_made_by_the_scanning_threads_name_the_record_as_renamed(
        capsys, tmp_path, monkeypatch, threads):
    # Plain BED lines are formatted on the scanning threads, those of slices
    # scanned ahead with the name as read: a record renamed once read must
    # come out as it would without that, here with --summary, which keeps
    # the rows to the end.
    from tavelin_scan import ahead, fasta

    started = []
    scan = ahead._scan
    monkeypatch.setattr(ahead, "_scan", lambda *a: started.append(1) or scan(*a))
    monkeypatch.setattr(fasta, "GROWN_STEP", 997)
    monkeypatch.setattr(fasta, "NATIVE_GROWN_STEP", 997)
    path = data("phiX174_NC_001422.1.fa")
    outputs = []
    for extra in ([], ["--summary", tmp_path / "s.tsv"]):
        out = tmp_path / "o.bed"
        status, _, err = run(capsys, path, path, "--rename-duplicates", "--threshold", 0,
                             "--chunk", 500, "--threads", threads, *extra, "-o", out)
        assert status == 0, err
        outputs.append(out.read_text())
    assert started and outputs[0] == outputs[1]
    names = [line.split("\t")[0] for line in outputs[0].splitlines()[1:]]
    ((name, sequence),) = read_records(path)
    assert names.count(name) == names.count(name + "_2") > len(sequence) // 2


def test_bad_letter_after_slices_scanned_ahead_stops_before_the_records_rows(
        capsys, tmp_path, monkeypatch):
    from conftest import random_sequence
    from tavelin_scan import fasta

    sequence = random_sequence(30_000, 5, b"ACGTCGCG")
    text = b"\n".join(sequence[i:i + 60] for i in range(0, len(sequence), 60))
    fa = tmp_path / "late.fa"
    fa.write_bytes(b">first\n" + text + b"\n>late\n" + text + b"\nACGX\n" + text + b"\n")
    results = []
    # Read whole, then in blocks or in parts of a block with slices scanned ahead.
    for block, step in ((1 << 20, 1 << 20), (997, 1 << 18), (1 << 20, 997)):
        monkeypatch.setattr(fasta, "BLOCK", block)
        monkeypatch.setattr(fasta, "GROWN_STEP", step)
        monkeypatch.setattr(fasta, "NATIVE_GROWN_STEP", step)
        results.append(run(capsys, fa, *WINDOWS, "--threshold", 0, "--chunk", 500,
                           "--threads", 4))
    assert results[0] == results[1] == results[2]
    status, out, err = results[1]
    assert status == 2 and "record 'late', position 30004: invalid letter 'X'" in err
    assert {line.split("\t")[0] for line in out.splitlines()[1:]} == {"first"}


def test_slices_give_the_rows_of_whole_record_predicts(capsys, tmp_path):
    path = data("phiX174_NC_001422.1_6variants.fa")
    mindn, maxdn = WINDOW_VALUES
    for circular in (False, True):
        out = tmp_path / "phix.tsv"
        flags = ["--circular"] if circular else []
        status, _, err = run(capsys, path, *WINDOWS, "--threshold", 0, "--chunk", 333, *flags,
                             "--format", "tsv", "-o", out)
        assert status == 0, err
        records = read_records(path)
        expected = engine_rows(records, mindn, maxdn, 0.0, wrap=circular)
        assert tsv_rows(out.read_text()) == expected
    # Circular windows run on past the end into the record's start.
    lengths = dict((name, len(seq)) for name, seq in records)
    assert any(row[2] > lengths[row[0]] for row in expected)
