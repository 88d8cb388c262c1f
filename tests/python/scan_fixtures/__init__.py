"""Helpers shared by the tests of tavelin-scan."""

import gzip
import math
import os
import pathlib

import pytest

REPO = pathlib.Path(__file__).resolve().parents[3]
DATA = pathlib.Path(os.environ.get("TAVELIN_SHARED_DATA", REPO.parent / "shared" / "data"))
LONG = bool(os.environ.get("TAVELIN_LONG_TESTS"))

# Real-file runs use shorter windows than the defaults unless TAVELIN_LONG_TESTS
# is set: the slicing and the input handling do not depend on the window length.
WINDOWS = [] if LONG else ["--mindn", "4", "--maxdn", "8"]
WINDOW_VALUES = (6, 12) if LONG else (4, 8)


def data(name):
    path = DATA / name
    if not path.exists():
        pytest.skip(f"shared data file {path} is not available")
    return path


def read_records(path):
    """(name, sequence) pairs, parsed independently of the command."""
    raw = pathlib.Path(path).read_bytes()
    if raw[:2] == b"\x1f\x8b":
        raw = gzip.decompress(raw)
    records = []
    for line in raw.splitlines():
        if line.startswith(b">"):
            records.append([line[1:].split()[0].decode(), []])
        elif line.strip():
            records[-1][1].append(line.strip())
    return [(name, b"".join(parts)) for name, parts in records]


def run(capsys, *argv):
    """Runs the command in this process: (exit status, stdout, stderr)."""
    from tavelin_scan.cli import main

    status = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return status, out, err


def parse_bed(text):
    return [line.split("\t") for line in text.splitlines() if not line.startswith("#")]


def check_strict_bed(text, lengths=None):
    """Every line must be a BED9 row by the format's rules, each record's rows
    together and in start order: what a strict BED reader demands."""
    rows = parse_bed(text)
    seen, previous = set(), None
    for fields in rows:
        assert len(fields) == 9, fields
        chrom, start, end, name, score, strand, thick_start, thick_end, rgb = fields
        assert chrom and not any(c.isspace() for c in chrom)
        assert all(f.isdigit() for f in (start, end, thick_start, thick_end)), fields
        assert int(start) < int(end), fields
        assert int(start) <= int(thick_start) <= int(thick_end) <= int(end), fields
        assert name and len(name) <= 255 and not any(c.isspace() for c in name)
        assert score.isdigit() and 0 <= int(score) <= 1000, fields
        assert strand in ("+", "-", "."), fields
        colours = rgb.split(",")
        assert rgb == "0" or (len(colours) == 3 and all(c.isdigit() and int(c) <= 255
                                                         for c in colours)), fields
        if lengths is not None:
            assert int(end) <= lengths[chrom], fields
        if chrom != previous:
            assert chrom not in seen, f"record {chrom} in two places"
            seen.add(chrom)
            previous, last_start = chrom, 0
        assert int(start) >= last_start, fields
        last_start = int(start)
    return rows


def engine_rows(records, mindn, maxdn, threshold, wrap=False):
    """The rows of whole-record predict calls, for comparison with the command."""
    import tavelin

    engine = tavelin.Engine(mindn, maxdn, threshold, wrap)
    rows = []
    for name, sequence in records:
        p = engine.predict(sequence)
        rows += [
            (name, s, e, t, q, c)
            for s, e, t, q, c in zip(p.start, p.end, p.tvscore, p.sequence, p.conformation)
        ]
    return rows


def tsv_rows(text):
    """The rows of the command's TSV, as the engine's columns."""
    return [(f[0], int(f[1]), int(f[2]), float(f[3]), f[4], f[5]) for f in parse_bed(text)[1:]]
