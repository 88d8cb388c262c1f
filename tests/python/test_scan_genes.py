"""tavelin-scan --genes: each row's nearest gene, checked against bedtools closest."""

import gzip
import os
import pathlib
import shutil
import subprocess

import pytest

from tavelin_scan.genes import Gene, RecordGenes

from scan_fixtures import WINDOWS, data, parse_bed, run

FIXTURES = pathlib.Path(__file__).parent / "scan_fixtures"
ECOLI_GENES = FIXTURES / "ecoli_genes.gff3"
PHIX_GENES = FIXTURES / "phix_genes.gtf"
PHIX_LENGTH = 5386


def bedtools(*argv):
    if shutil.which("bedtools") is None:
        pytest.skip("bedtools is not installed")
    # Not under the sanitizers a sanitized module's run preloads: bedtools
    # closest aborts under them on its own account.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    return subprocess.run(["bedtools", *map(str, argv)], check=True, capture_output=True,
                          text=True, env=env).stdout


def genes_bed(path, tmp_path, shifts=(0,)):
    """The fixture's genes as sorted BED6, read without the scanner's reader:
    GFF3 gene lines, or GTF genes spanning their lines."""
    spans = {}
    for line in path.read_text().splitlines():
        if line.startswith("#"):
            continue
        seqid, _, kind, start, end, _, strand, _, attributes = line.split("\t")
        if path.suffix == ".gff3":
            if kind != "gene":
                continue
            fields = dict(a.split("=") for a in attributes.split(";"))
            spans[fields["ID"]] = [int(start) - 1, int(end), strand, fields.get("Name", fields["ID"])]
        else:
            fields = dict(a.strip().replace('"', "").split(" ") for a in attributes.split(";")
                          if a.strip())
            span = spans.setdefault(fields["gene_id"], [int(start) - 1, int(end), strand,
                                                         fields.get("gene_name", fields["gene_id"])])
            span[0], span[1] = min(span[0], int(start) - 1), max(span[1], int(end))
    out = tmp_path / f"{path.stem}.bed"
    out.write_text("".join(f"c\t{s + shift}\t{e + shift}\t{name}\t0\t{strand}\n"
                           for s, e, strand, name in spans.values() for shift in shifts))
    sorted_bed = tmp_path / f"{path.stem}.sorted.bed"
    sorted_bed.write_text(bedtools("sort", "-i", out))
    return sorted_bed


def expected(hits, genes, promoter, tmp_path):
    """(gene, distance, promoter) per hit from bedtools: closest with its signed
    distance, and flank for the nearest gene's promoter."""
    closest = {}
    for f in (line.split("\t") for line in bedtools("closest", "-a", hits, "-b", genes,
                                                    "-D", "b", "-t", "first").splitlines()):
        closest[int(f[1]), int(f[2])] = (f[6], int(f[9]))
    sizes = tmp_path / "sizes"
    sizes.write_text("c\t100000000\n")
    flanks = tmp_path / "promoters.bed"
    flanks.write_text(bedtools("flank", "-s", "-l", promoter, "-r", 0, "-i", genes, "-g", sizes))
    inside = {(int(f[1]), int(f[2]), f[6])
              for f in (line.split("\t") for line in
                        bedtools("intersect", "-a", hits, "-b", flanks, "-wa", "-wb").splitlines())}
    return {hit: (name, distance, "yes" if (*hit, name) in inside else "no")
            for hit, (name, distance) in closest.items()}


def write_hits(rows, tmp_path, shift=0):
    hits = tmp_path / "hits.bed"
    hits.write_text("".join(f"c\t{int(f[1]) + shift}\t{int(f[2]) + shift}\n" for f in rows))
    return hits


@pytest.mark.parametrize("extra, promoter", [([], 1000), (["--merge", "--promoter", 250], 250)])
def test_nearest_genes_equal_bedtools_closest_on_a_real_annotation(capsys, tmp_path, extra,
                                                                   promoter):
    genes = tmp_path / "genes.gff3.gz"
    genes.write_bytes(gzip.compress(ECOLI_GENES.read_bytes()))
    out, summary = tmp_path / "hits.tsv", tmp_path / "summary.tsv"
    status, _, err = run(capsys, data("ecoli_K12_MG1655_NC_000913.2.fa.gz"), *WINDOWS,
                         "--threshold", 50, "--region", "NC_000913.2:1-12000", "--format", "tsv",
                         "--genes", genes, "--summary", summary, "-o", out, *extra)
    assert status == 0, err
    lines = parse_bed(out.read_text())
    header, rows = lines[0], lines[1:]
    assert header[-3:] == ["gene", "gene_distance", "promoter"]
    got = {(int(f[1]), int(f[2])): (f[-3], int(f[-2]), f[-1]) for f in rows}
    want = expected(write_hits(rows, tmp_path), genes_bed(ECOLI_GENES, tmp_path), promoter,
                    tmp_path)
    assert got == want
    values = set(got.values())
    # both strands, both sides, inside, promoters and the gene named by its ID are all met
    assert {d > 0 for _, d, _ in values} == {True, False}
    assert {"yes", "no"} <= {p for *_, p in values} and "gene-b0005" in {g for g, *_ in values}
    assert any(d == 0 for _, d, _ in values) and any(d < 0 for g, d, _ in values if g == "yaaH")
    _, line = parse_bed(summary.read_text())
    if not extra:  # merged, the best window is no row of the track
        best = got[int(line[6]), int(line[7])]
        assert line[10:13] == [best[0], str(best[1]), best[2]]
        assert line[13:] == [str(sum(d == 0 for _, d, _ in got.values())),
                             str(sum(p == "yes" for *_, p in got.values()))]


def test_circular_genes_go_round_the_origin_and_ids_map_to_names(capsys, tmp_path):
    seqids = tmp_path / "seqids"
    seqids.write_text("NC_001422.1 phiX174_Genbank\n")
    out = tmp_path / "hits.tsv"
    status, _, err = run(capsys, data("phiX174_NC_001422.1.fa"), *WINDOWS, "--circular",
                         "--threshold", 5, "--format", "tsv", "--genes", PHIX_GENES,
                         "--gene-seqids", seqids, "--promoter", 300, "-o", out)
    assert status == 0 and "warning" not in err, err
    rows = parse_bed(out.read_text())[1:]
    got = {(int(f[1]), int(f[2])): (f[-3], int(f[-2]), f[-1]) for f in rows}
    # Moved one turn on, every hit has the genes of the turns before and after beside it.
    genes = genes_bed(PHIX_GENES, tmp_path, shifts=(0, PHIX_LENGTH, 2 * PHIX_LENGTH))
    want = expected(write_hits(rows, tmp_path, PHIX_LENGTH), genes, 300, tmp_path)
    assert got == {(s - PHIX_LENGTH, e - PHIX_LENGTH): v for (s, e), v in want.items()}
    assert any(s < 50 and v == ("A", 0, "no") for (s, _), v in got.items())
    assert any(e > PHIX_LENGTH for _, e in got)
    assert {"G", "phiX174p10"} <= {g for g, *_ in got.values()}


def test_records_without_genes_get_na_and_a_warning(capsys, tmp_path):
    summary = tmp_path / "summary.tsv"
    status, out, err = run(capsys, data("phiX174_NC_001422.1.fa"), *WINDOWS, "--threshold", 100,
                           "--format", "tsv", "--genes", PHIX_GENES, "--summary", summary)
    assert status == 0
    assert err.count("no genes for record 'phiX174_Genbank'") == 1
    rows = parse_bed(out)[1:]
    assert rows and all(f[-3:] == ["NA"] * 3 for f in rows)
    assert parse_bed(summary.read_text())[1][-5:] == ["NA"] * 5


@pytest.mark.parametrize("argv, message", [
    (["--genes", ECOLI_GENES], "--genes needs --format tsv or --summary"),
    (["--format", "tsv", "--gene-seqids", ECOLI_GENES], "--gene-seqids needs --genes"),
    (["--format", "tsv", "--genes", ECOLI_GENES, "--promoter", -1], "--promoter must be at least 0"),
    (["--format", "tsv", "--genes", "{bad}"], "line 2: a GFF3 or GTF line has 9 tab-separated"),
    (["--format", "tsv", "--genes", "{reversed}"], "line 2: start 9 and end 5 are no 1-based"),
    (["--format", "tsv", "--genes", "{nogenes}"], "no genes (GFF3 gene features"),
])
def test_gene_option_errors(capsys, tmp_path, argv, message):
    files = {"bad": "##gff-version 3\nc\t.\tgene\t1\t5\t.\t+\tID=a\n",
             "reversed": "##gff-version 3\nc\t.\tgene\t9\t5\t.\t+\t.\tID=a\n",
             "nogenes": "c\t.\tCDS\t1\t9\t.\t+\t0\tID=a\n"}
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    argv = [str(a).format(**{n: tmp_path / n for n in files}) for a in argv]
    status, out, err = run(capsys, data("phiX174_NC_001422.1.fa"), *argv)
    assert (status, out) == (2, "") and message in err, err


def test_bed_with_genes_puts_them_in_the_summary_only(capsys, tmp_path):
    summary = tmp_path / "summary.tsv"
    status, out, err = run(capsys, data("phiX174_NC_001422.1.fa"), "--genes", PHIX_GENES,
                           "--summary", summary, "--quiet")
    assert status == 0 and "bed has no column for genes" in err
    assert len(parse_bed(out)[0]) == 9 and parse_bed(summary.read_text())[0][-1] == \
        "rows_in_promoters"


G = [Gene(100, 200, "+", "a"), Gene(100, 150, "-", "b"), Gene(300, 400, "-", "c"),
     Gene(500, 600, ".", "d")]


@pytest.mark.parametrize("hit, columns", [
    ((120, 130), ("b", "0", "no")),       # inside two: the one ending first of those starting first
    ((160, 170), ("a", "0", "no")),
    ((240, 260), ("a", "41", "no")),      # equally near a and c: a, which starts first
    ((250, 270), ("c", "31", "no")),      # before a minus-strand gene: downstream of it
    ((400, 410), ("c", "-1", "yes")),     # right after c: upstream of it, in its promoter
    ((449, 451), ("c", "-50", "yes")),
    ((620, 630), ("d", "21", "NA")),      # no strand: signed as forward, no promoter
    ((10, 10), ("b", "91", "no")),        # an empty window; a and b start together
])
def test_nearest_gene_ties_strands_and_edges(hit, columns):
    assert RecordGenes(G, 1000, circular=False, promoter=100).columns(*hit) == columns


@pytest.mark.parametrize("hit, columns", [
    ((850, 860), ("a", "51", "yes")),     # downstream of a, in its promoter round the origin
    ((750, 760), ("a", "0", "yes")),      # inside a and in its promoter
    ((650, 660), ("a", "0", "no")),
    ((150, 160), ("b", "41", "yes")),     # before minus-strand b, in its promoter past the end
    ((990, 1010), ("b", "-91", "yes")),   # across the origin
])
def test_a_circular_promoter_runs_round_the_origin(hit, columns):
    gene = {"a": Gene(100, 800, "+", "a"), "b": Gene(200, 900, "-", "b")}[columns[0]]
    assert RecordGenes([gene], 1000, circular=True, promoter=400).columns(*hit) == columns
