"""tavelin_scan.read_records, to_arrays and to_dataframe: the scanner's rows in numpy and pandas."""

import re
import warnings

import numpy as np
import pytest

import tavelin
import tavelin_scan
from tavelin_scan import Record, ScanError, analysis, read_records, to_arrays

from scan_fixtures import data

ALL = analysis.COLUMNS


def predicted(engine, sequence, shift=0):
    p = engine.predict(sequence)
    return {n: [v + shift if n in ("start", "end") else v for v in getattr(p, n)] for n in ALL}


@pytest.mark.parametrize("threshold, wrap, circular, threads, chunk", [
    (0.0, False, None, 1, 1000),
    (0.0, True, None, 3, 777),      # a wrapping engine scans circularly
    (20.0, False, True, 2, 4096),   # so does circular=True with a linear one
    (20.0, True, False, 1, 50),     # and circular=False overrides the engine
])
def test_arrays_equal_the_engines_rows(monkeypatch, threshold, wrap, circular, threads, chunk):
    monkeypatch.setattr(analysis, "INITIAL_CAPACITY", 8)  # grow many times above threshold 0
    record = next(read_records(data("phiX174_NC_001422.1.fa")))
    engine = tavelin.Engine(5, 9, threshold, wrap)
    arrays = to_arrays(engine, record, ALL, circular=circular, threads=threads, chunk=chunk)
    want = predicted(tavelin.Engine(5, 9, threshold, wrap if circular is None else circular),
                     record.sequence)
    assert {n: a.tolist() for n, a in arrays.items()} == want
    assert [arrays[n].dtype for n in ALL] == [np.int64, np.int64, np.float64, object, object]
    assert list(to_arrays(engine, record.sequence, circular=circular)) == ["start", "tvscore"]


@pytest.mark.parametrize("wrap, circular", [(True, None), (False, True), (True, False),
                                           (False, None)])
def test_scan_record_and_record_track_take_a_wrapping_engine(wrap, circular):
    # Slices of a wrapping engine's scan once ran round each slice itself.
    record = next(read_records(data("phiX174_NC_001422.1.fa")))
    engine = tavelin.Engine(5, 9, 2.0, wrap)
    circle = wrap if circular is None else circular
    want = predicted(tavelin.Engine(5, 9, 2.0, circle), record.sequence)
    rows = list(tavelin_scan.scan_record(engine, record, circular, chunk=700))
    assert {n: [getattr(r, n) for r in rows] for n in ALL} == want
    track = tavelin_scan.record_track(engine, record, circular, chunk=700)
    assert track == tavelin_scan.record_track(tavelin.Engine(5, 9, 2.0), record, circle)
    assert ("\t0\t4\t" in track) == circle  # the part after the origin of 5382-5392


@pytest.mark.parametrize("chunk", [0, -1])
def test_scan_record_and_record_track_refuse_a_chunk_below_one(chunk):
    record = Record("r", b"CGCG" * 20)
    with pytest.raises(ValueError, match=f"chunk must be at least 1, not {chunk}"):
        list(tavelin_scan.scan_record(tavelin.Engine(2, 4), record, chunk=chunk))
    with pytest.raises(ValueError, match=f"chunk must be at least 1, not {chunk}"):
        tavelin_scan.record_track(tavelin.Engine(2, 4), record, chunk=chunk)


def test_regions_keep_the_records_coordinates(tmp_path):
    path = data("human_mRNAs_20records_bgzf.fa.gz")
    first = next(read_records(path))
    by_text = list(read_records(path, regions=[f"{first.name}:101-2000"]))
    by_tuple = list(read_records(path, regions=[(first.name, 100, 2000)]))
    assert by_text == by_tuple and len(by_text) == 1
    region = by_text[0]
    assert (region.offset, region.sequence) == (100, first.sequence[100:2000])
    engine = tavelin.Engine(4, 8, 10.0)
    arrays = to_arrays(engine, region, ("start", "end", "tvscore"))
    assert {n: a.tolist() for n, a in arrays.items()} == \
        {n: v for n, v in predicted(engine, region.sequence, 100).items()
         if n in ("start", "end", "tvscore")}
    # The message names the argument, not the command line's --region.
    text = f"{first.name}:1-{len(first.sequence) + 1}"
    with pytest.raises(ScanError, match=rf"^region '{re.escape(text)}': region ends at .* past the end"):
        list(read_records(path, regions=[text]))


def test_one_path_or_region_given_alone_is_taken_whole(tmp_path):
    # A bytes path was read as its byte values, a region text as its letters.
    path = tmp_path / "x.fa"
    path.write_bytes(b">x\n" + b"ACGT" * 50 + b"\n>y\nGGCC\n")
    assert [r.name for r in read_records(bytes(path))] == ["x", "y"]
    (region,) = read_records(str(path), regions="x:11-20")
    assert (region.name, region.offset, region.sequence) == ("x", 10, (b"ACGT" * 5)[10:20])


@pytest.mark.parametrize("indexed", [False, True])
@pytest.mark.parametrize("span", [(-3, 100), (100, 50)])
def test_region_tuples_before_the_record_or_reversed_are_refused(tmp_path, indexed, span):
    # Through a .fai, start -3 read the header's last letters as nucleotides.
    path = tmp_path / "x.fa"
    path.write_bytes(b">x a DNA\n" + b"ACGT" * 50 + b"\n")
    if indexed:
        (tmp_path / "x.fa.fai").write_text("x\t200\t9\t200\t201\n")
    with pytest.raises(ScanError, match="start must be at least 0 and end not before it"):
        list(read_records(path, regions=[("x", *span)]))


def test_reader_errors_and_warnings_are_the_scanners(tmp_path):
    fasta = tmp_path / "x.fa"
    fasta.write_text(">a\nACGTRY\n>b\n\n>a\nACGT\n")
    with pytest.raises(ScanError, match="IUPAC ambiguity letter 'R'"):
        list(read_records(str(fasta)))
    said = []
    with pytest.raises(ScanError, match="duplicate record name 'a'"):
        list(read_records(str(fasta), ambiguous="n", warn=said.append))
    assert any("2 IUPAC ambiguity letters read as N" in s for s in said)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        names = [r.name for r in read_records(str(fasta), ambiguous="n", rename_duplicates=True)]
    assert names == ["a", "a_2"]
    assert any("record 'b' (line 3) is empty" in str(w.message) for w in caught)


@pytest.mark.parametrize("columns", [("start", "start"), ("score",), ()])
def test_bad_columns_are_refused(columns):
    with pytest.raises(ValueError, match="columns must be"):
        to_arrays(tavelin.Engine(4, 8), Record("r", b"ACGT" * 10), columns)


def test_a_text_record_is_a_type_error():
    with pytest.raises(TypeError, match="record must be a Record or bytes, not str"):
        to_arrays(tavelin.Engine(4, 8), "ACGT" * 10)


def test_dataframe_holds_the_arrays_columns():
    pd = pytest.importorskip("pandas")
    record = next(read_records(data("phiX174_NC_001422.1.fa")))
    engine = tavelin.Engine(5, 9, 50.0, wrap=True)
    frame = tavelin_scan.to_dataframe(engine, record, ("tvscore", "start", "sequence"))
    arrays = to_arrays(engine, record, ("tvscore", "start", "sequence"))
    assert list(frame.columns) == ["tvscore", "start", "sequence"]
    pd.testing.assert_frame_equal(frame, pd.DataFrame(arrays))
    assert frame["start"].dtype == np.int64 and len(frame) > 10


@pytest.mark.parametrize("scan", [
    lambda engine, record: to_arrays(engine, record),
    lambda engine, record: list(tavelin_scan.scan_record(engine, record)),
    lambda engine, record: engine.predict(record.sequence),
])
def test_a_circular_record_too_long_with_its_window_raises_what_predict_does(scan):
    # 40 nt and 2 x maxdn - 1 more: 2^63 + 1 (at maxdn 2^62 - 20 it is 2^63 - 1, allowed).
    engine = tavelin.Engine(1, 2**62 - 19, wrap=True)
    with pytest.raises(OverflowError) as info:
        scan(engine, Record("r", b"ACGT" * 10))
    assert info.value.args == ("Sequence and window context exceed the supported length",)
