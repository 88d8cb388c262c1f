"""tavelin-scan --region and --regions: the rows of a whole-record scan that the
region decides, read through a FASTA index where there is one."""

import gzip
import os
import random
import shutil
import subprocess
import time

import pytest

from scan_fixtures import run

ARGS = ["--mindn", "3", "--maxdn", "5", "--threshold", "2", "--chunk", "70"]
REACH = 10  # nucleotides under the longest window


def dna(length, seed):
    rng = random.Random(seed)
    return "".join(rng.choice("ACGT") for _ in range(length))


RECORDS = {"a": dna(3000, 1), "b": dna(800, 2), "c:1-5": dna(300, 3)}


def fasta_text(records, width=60):
    return "".join(
        f">{name} description\n" + "".join(seq[i:i + width] + "\n" for i in range(0, len(seq), width))
        for name, seq in records.items()
    )


def lines(path):
    """The rows, without the provenance line."""
    return [line for line in path.read_text().splitlines() if not line.startswith("#")]


def rows_in(whole, spans, circular):
    """The rows of a whole scan that start in a span with their longest window
    inside it; a circular record asked for whole keeps all its rows."""
    def wanted(line):
        name, start = line.split("\t")[0], int(line.split("\t")[1])
        for record, first, end in spans:
            if record == name and circular and (first, end) == (0, len(RECORDS[name])):
                return True
            if record == name and first <= start and start + REACH <= end:
                return True
        return False

    return [line for line in whole if wanted(line)]


def needs(tool):
    if shutil.which(tool) is None:
        pytest.skip(f"{tool} is not installed")


def layout(tmp_path, kind):
    """The records as plain or compressed FASTA, with the index kind asks for."""
    text = fasta_text(RECORDS).encode()
    path = tmp_path / ("in.fa" if kind.startswith("plain") else "in.fa.gz")
    if kind == "gzip":
        path.write_bytes(gzip.compress(text))
    elif kind.startswith("bgzf"):
        needs("bgzip")
        path.write_bytes(subprocess.run(["bgzip", "-c"], input=text, capture_output=True,
                                        check=True).stdout)
    else:
        path.write_bytes(text)
    if kind.endswith("indexed"):
        needs("samtools")
        subprocess.run(["samtools", "faidx", str(path)], check=True)
    return path


KINDS = ["plain", "plain indexed", "gzip", "bgzf indexed"]
REGIONS = [
    # two overlapping regions are joined: windows across the join are reported
    (["--region", "a:101-900", "--region", "a:851-1,200"], [("a", 100, 1200)]),
    (["--region", "b"], [("b", 0, 800)]),
    # a region of exactly one longest window has one row
    (["--region", "b:1-800", "--region", "a:2991-3000"], [("a", 2990, 3000), ("b", 0, 800)]),
    # a record named like a range is that whole record; braces quote a name
    (["--region", "c:1-5"], [("c:1-5", 0, 300)]),
    (["--region", "{{c:1-5}}:11-200", "--region", "{{b}}"], [("b", 0, 800), ("c:1-5", 10, 200)]),
    (["--regions", "{bed}"], [("a", 0, 40), ("a", 2000, 3000), ("b", 5, 600)]),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("circular", [False, True], ids=["linear", "circular"])
def test_regions_give_the_matching_rows_of_a_whole_scan(capsys, tmp_path, kind, circular):
    path = layout(tmp_path, kind)
    extra = ["--circular"] if circular else []
    whole_bed = tmp_path / "whole.bed"
    status, _, err = run(capsys, path, *ARGS, *extra, "-o", whole_bed)
    assert status == 0, err
    whole = lines(whole_bed)
    bed = tmp_path / "regions.bed"
    bed.write_text("track name=x\n# a comment\nb\t5\t600\na\t2000\t3000\na\t0\t40\n")
    for options, spans in REGIONS:
        out = tmp_path / "out.bed"
        status, _, err = run(capsys, path, *ARGS, *extra, "-o", out,
                             *[o.format(bed=bed) for o in options])
        assert status == 0, (options, err)
        got = lines(out)
        assert got == rows_in(whole, spans, circular), options
        assert got
    if circular:  # the whole record b was asked for, with its windows across the origin
        # (BED splits such a window at the origin; its name still runs across it)
        names = [line.split("\t")[3].rsplit(":", 1)[1] for line in whole if line.startswith("b\t")]
        assert any(int(first) > int(last) for first, last in (n.split("-") for n in names))


def test_an_indexed_file_is_read_only_where_the_regions_are(capsys, tmp_path):
    path = layout(tmp_path, "bgzf indexed")
    # Spoil the record far from the region, keeping the index's offsets right:
    # a file read through sees the letter, the index never goes there.
    records = dict(RECORDS, a="ACGTX" + RECORDS["a"][5:])
    needs("bgzip")
    path.write_bytes(subprocess.run(["bgzip", "-c"], input=fasta_text(records).encode(),
                                    capture_output=True, check=True).stdout)
    subprocess.run(["samtools", "faidx", str(path)], check=True)
    status, out, err = run(capsys, path, *ARGS, "--region", "a:1001-1100")
    assert status == 0, err
    assert out
    status, _, err = run(capsys, path, *ARGS, "--region", "a:1-100")
    assert status == 2
    assert err == f"tavelin-scan: error: {path}: record 'a', position 5: invalid letter 'X'\n"
    for index in (".fai", ".gzi"):
        (tmp_path / f"in.fa.gz{index}").unlink()
    status, _, err = run(capsys, path, *ARGS, "--region", "a:1001-1100")
    assert status == 2 and "position 5: invalid letter 'X'" in err


REGION_ERRORS = [
    (["--region", "a:2001-3001"],
     "--region 'a:2001-3001': region ends at 3001, past the end of record 'a' (3000 nt)"),
    (["--region", "x:1-10"], "--region 'x:1-10': no record named 'x' in {path}"),
    # samtools' NAME:START (to the end) is no range here
    (["--region", "a:1001"],
     "--region 'a:1001': no record named 'a:1001' in {path} (a range is NAME:START-END)"),
    (["--region", "a:0-10"], "--region 'a:0-10': positions are 1-based; START must be at least 1"),
    (["--region", "a:20-10"], "--region 'a:20-10': END must not be before START"),
    (["--regions", "{bed}"], "{bed}: line 2: empty or reversed region 9-9"),
]


@pytest.mark.parametrize("kind", ["plain", "plain indexed"])
@pytest.mark.parametrize("options, message", REGION_ERRORS, ids=[m[:40] for _, m in REGION_ERRORS])
def test_bad_regions_are_one_error_line_and_leave_no_output(capsys, tmp_path, kind, options,
                                                            message):
    path = layout(tmp_path, kind)
    bed = tmp_path / "r.bed"
    bed.write_text("a\t1\t9\na\t9\t9\n")
    out = tmp_path / "out.bed"
    status, _, err = run(capsys, path, *ARGS, "-o", out, *[o.format(bed=bed) for o in options])
    assert status == 2
    assert err == f"tavelin-scan: error: {message.format(path=path, bed=bed)}\n"
    assert not out.exists()


@pytest.mark.parametrize("kind", ["plain", "plain indexed"])
@pytest.mark.parametrize("order", ["range first", "name first"])
def test_a_region_that_names_one_record_and_is_a_range_of_another_is_refused(
        capsys, tmp_path, kind, order):
    records = {"c": dna(400, 4), "c:1-200": dna(300, 5)}
    if order == "name first":
        records = dict(reversed(records.items()))
    path = tmp_path / "in.fa"
    path.write_text(fasta_text(records))
    if kind.endswith("indexed"):
        needs("samtools")
        subprocess.run(["samtools", "faidx", str(path)], check=True)
    out = tmp_path / "out.bed"
    status, _, err = run(capsys, path, *ARGS, "-o", out, "--region", "c:1-200")
    assert status == 2
    assert err == ("tavelin-scan: error: --region 'c:1-200' is ambiguous: there are records "
                   "'c:1-200' and 'c'; write {c:1-200} for the first or {c}:1-200 for part "
                   "of the second\n")
    assert not out.exists()
    for quoted, name, span in (("{c:1-200}", "c:1-200", (0, 300)), ("{c}:1-200", "c", (0, 200))):
        status, _, err = run(capsys, path, *ARGS, "-o", out, "--region", quoted)
        assert status == 0, err
        got = lines(out)
        assert got and {line.split("\t")[0] for line in got} == {name}
        assert all(span[0] <= int(line.split("\t")[1]) < span[1] for line in got)


@pytest.mark.parametrize("kind", ["plain", "plain indexed", "bgzf indexed"])
def test_a_regions_summary_counts_its_own_ns_and_ambiguity_letters(capsys, tmp_path, kind):
    # 'a' gets 3 ambiguity letters at 101-103 and 4 Ns at 301-304, 'b' one R at 11.
    a, b = RECORDS["a"], RECORDS["b"]
    records = {"a": a[:100] + "RyK" + a[103:300] + "NNnN" + a[304:], "b": b[:10] + "R" + b[11:]}
    text = fasta_text(records).encode()
    path = tmp_path / ("in.fa" if kind.startswith("plain") else "in.fa.gz")
    if kind.startswith("bgzf"):
        needs("bgzip")
        text = subprocess.run(["bgzip", "-c"], input=text, capture_output=True,
                              check=True).stdout
    path.write_bytes(text)
    if kind.endswith("indexed"):
        needs("samtools")
        subprocess.run(["samtools", "faidx", str(path)], check=True)
    summary = tmp_path / "s.tsv"
    status, _, err = run(capsys, path, *ARGS, "--ambiguous", "n", "-o", tmp_path / "o.bed",
                         "--summary", summary, "--region", "a:51-350", "--region", "a:1001-1200",
                         "--region", "a:2001-2200", "--region", "b")
    assert status == 0, err
    table = [line.split("\t") for line in summary.read_text().splitlines()[2:]]
    # record, length, n, ambiguous
    assert [(f[0], f[1], f[8], f[9]) for f in table] == [
        ("a", "300", "4", "3"), ("a", "200", "0", "0"), ("a", "200", "0", "0"),
        ("b", "800", "0", "1")]


def test_a_name_in_two_indexed_files_is_a_duplicate(capsys, tmp_path):
    first = layout(tmp_path, "plain indexed")
    second = tmp_path / "copy" / "in.fa"
    second.parent.mkdir()
    second.write_bytes(first.read_bytes())
    subprocess.run(["samtools", "faidx", str(second)], check=True)
    regions = ["--region", "a:1-200", "--region", "a:301-500"]
    status, _, err = run(capsys, first, second, *ARGS, *regions)
    assert status == 2
    assert err == (f"tavelin-scan: error: {second}: duplicate record name 'a', first in {first} "
                   f"(--rename-duplicates renames it)\n")
    status, out, err = run(capsys, first, second, *ARGS, *regions, "--rename-duplicates")
    assert status == 0, err
    rows = [line.split("\t", 1) for line in out.splitlines() if not line.startswith("#")]
    assert [rest for name, rest in rows if name == "a_2"] == [
        rest.replace("a:", "a_2:", 1) for name, rest in rows if name == "a"]


UNUSABLE = {
    "older than the file": ("plain indexed", "{fai} is older than the file; reading the whole file"),
    "gzip without .gzi": ("bgzf indexed", "{fai} is of no use without {gzi} (bgzip -r makes it); "
                          "reading the whole file"),
    # bgzip -i remakes the .gzi of a new file, not its .fai
    "older .fai beside a new .gzi": ("bgzf indexed",
                                     "{fai} is older than the file; reading the whole file"),
    "older .gzi beside a new .fai": ("bgzf indexed",
                                     "{gzi} is older than the file; reading the whole file"),
}


@pytest.mark.parametrize("case", list(UNUSABLE))
def test_an_index_that_cannot_serve_is_passed_over_with_a_warning(capsys, tmp_path, case):
    kind, warning = UNUSABLE[case]
    path = layout(tmp_path, kind)
    fai, gzi = f"{path}.fai", f"{path}.gzi"
    status, indexed, err = run(capsys, path, *ARGS, "--region", "a:101-600", "-q")
    assert status == 0 and err == ""
    if case == "older than the file":
        os.utime(path, (time.time() + 10, time.time() + 10))
    elif case.startswith("older ."):
        os.utime(path, (time.time() + 10, time.time() + 10))
        fresh = fai if case.endswith(".fai") else gzi
        os.utime(fresh, (time.time() + 20, time.time() + 20))
    else:
        os.unlink(gzi)
    status, out, err = run(capsys, path, *ARGS, "--region", "a:101-600", "-q")
    assert status == 0
    assert out == indexed
    assert err == f"tavelin-scan: warning: {path}: {warning.format(fai=fai, gzi=gzi)}\n"
