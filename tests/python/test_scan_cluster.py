"""tavelin-scan --scheduler: a Dask cluster gives the local scan's output byte
for byte, and its errors, on real multi-record files."""

import gzip

import pytest

from scan_fixtures import WINDOWS, data, run

distributed = pytest.importorskip("distributed")


@pytest.fixture(scope="module")
def scheduler():
    """One cluster of two worker processes for the whole module."""
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                                  dashboard_address=None) as cluster:
        yield cluster.scheduler_address


CASES = [
    # small records batched many to a task, long ones cut, both at once
    ("human_mRNAs_20records_bgzf.fa.gz", ["--chunk", "20000"]),
    ("human_mRNAs_20records_bgzf.fa.gz", ["--chunk", "3000", "--merge", "--format", "tsv", "--threshold", "100"]),
    ("phiX174_NC_001422.1_6variants.fa", ["--circular", "--chunk", "5000", "--threshold", "50"]),
    ("vcholerae_N16961_AE003852.1_AE003853.1.fa.gz",
     ["--ambiguous", "n", "--region", "gi|12057213|gb|AE003853.1|:100001-400000",
      "--region", "gi|12057212|gb|AE003852.1|:1-150000", "--chunk", "60000"]),
]


@pytest.mark.parametrize("name, options", CASES, ids=[f"{n[:12]} {' '.join(o[:2])}" for n, o in CASES])
def test_cluster_output_equals_the_local_scan(capsys, tmp_path, scheduler, name, options):
    path = data(name)
    local, remote = tmp_path / "local", tmp_path / "remote"
    status, _, local_err = run(capsys, path, *WINDOWS, *options, "-o", local, "-q")
    assert status == 0, local_err
    status, _, err = run(capsys, path, *WINDOWS, *options, "-o", remote, "-q",
                         "--scheduler", scheduler)
    assert status == 0 and err == local_err, err  # the same warnings, nothing of Dask's
    assert remote.read_bytes() == local.read_bytes()
    assert local.read_bytes().count(b"\n") > 10


def test_cluster_errors_are_the_local_ones(capsys, tmp_path, scheduler):
    path = tmp_path / "in.fa.gz"
    good = data("human_mRNAs_20records_bgzf.fa.gz").read_bytes()
    # A bad letter after many good records: rows were on their way already.
    path.write_bytes(good + gzip.compress(b">bad\nACGTRACGT\n"))
    results = []
    for extra in ([], ["--scheduler", scheduler]):
        out = tmp_path / "out.bed"
        results.append(run(capsys, path, *WINDOWS, "--chunk", "5000", "-o", out, *extra))
        assert not out.exists()
    assert results[0][0] == 2
    assert results[1] == results[0]
    assert len(results[0][2].splitlines()) == 1


def test_an_unreachable_scheduler_is_one_error_line(capsys, tmp_path):
    good = tmp_path / "in.fa"
    good.write_text(">a\nACGT\n")
    status, out, err = run(capsys, good, "--scheduler", "tcp://127.0.0.1:9", "-o", tmp_path / "o")
    assert status == 2 and out == ""
    (line,) = err.splitlines()
    assert line.startswith("tavelin-scan: error: cannot reach scheduler 'tcp://127.0.0.1:9': ")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.fa"]


def test_a_local_cluster_is_started_for_the_run(capsys, tmp_path):
    path = data("phiX174_NC_001422.1_6variants.fa")
    status, local, err = run(capsys, path, *WINDOWS, "--threshold", "50", "-q")
    assert status == 0, err
    status, remote, err = run(capsys, path, *WINDOWS, "--threshold", "50", "-q",
                              "--scheduler", "local:2", "--threads", "2")
    assert status == 0, err
    assert remote == local
    assert err == ""  # nothing of Dask's own logging or warnings
