"""The Dask example: records scanned on worker processes give the local run's BED."""

import importlib.util
import io

import pytest

import tavelin

from scan_fixtures import REPO, data, run

distributed = pytest.importorskip("distributed")


def load_example():
    spec = importlib.util.spec_from_file_location("dask_scan", REPO / "examples" / "dask_scan.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_records_scanned_on_a_cluster_give_the_local_bed(capsys, tmp_path):
    path = data("phiX174_NC_001422.1_6variants.fa")
    local = tmp_path / "local.bed"
    status, _, err = run(capsys, path, "--threshold", 50, "--merge", "-o", local)
    assert status == 0, err
    example = load_example()
    engine = tavelin.Engine(6, 12, 50.0)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        out = io.BytesIO()
        example.scan_genome(client, str(path), engine, out, merge=True, in_flight=3)
        # An engine sent to the workers as a pickle comes back equal. The
        # example's own copy may be released as soon as it returns, so look
        # at one held here, under a key of its own.
        held = client.scatter(engine, broadcast=True, hash=False)
        shipped = client.run(lambda dask_worker, key=held.key: repr(dask_worker.data[key]))
    assert len(shipped) == 2
    assert set(shipped.values()) == {repr(engine)}
    assert out.getvalue() == local.read_bytes()
    assert out.getvalue().count(b"\n") > 6
