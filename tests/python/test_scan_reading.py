"""tavelin-scan: the FASTA reader's native path (`_tavelin_scan.fasta_*`) reads
exactly as its Python path does: records, line numbers, warnings, errors, and
what the scan ahead is told as a record grows."""

import pathlib
import random
import threading

import pytest
from hypothesis import given, strategies as st

from test_scan_input import BLOCK_CASES, random_fasta

from tavelin_scan import _native, fasta
from tavelin_scan.errors import ScanError

DATA = pathlib.Path(__file__).resolve().parents[3] / "shared" / "data"
NATIVE = _native.native
needs_native = pytest.mark.skipif(NATIVE is None, reason="_tavelin_scan is not built")


def read(path, ambiguous="error", buffers=False, runs=False, grow=False):
    """Everything the reader gives for a file: records (as plain values, in
    order), warnings, the error's message, and each `grown` call."""
    warnings, grown, records = [], [], []

    def told(reading, nucleotides, complete):
        assert nucleotides is reading.nucleotides or not nucleotides
        grown.append((reading.name, bytes(nucleotides), complete))

    try:
        for item in fasta.read_fasta(str(path), ambiguous, warnings.append, buffers=buffers,
                                     runs=runs, grown=told if grow else None):
            for r in (item.records() if type(item) is fasta.RecordRun else (item,)):
                records.append((r.name, bytes(r.sequence), type(r.sequence), r.ambiguous,
                                r.line))
        error = None
    except ScanError as failure:
        error = str(failure)
    return records, warnings, error, grown


def both_paths(monkeypatch, *args, **kwargs):
    native = read(*args, **kwargs)
    with monkeypatch.context() as python:
        python.setattr(_native, "native", None)
        assert read(*args, **kwargs) == native
    return native


EDGES = {
    "empty records": b">a\n>b\n\n\n>c\nAC\n>d",
    "'>' where a block ends": b">a\nACGTACG\n>b\nACGTACGTA\n>c\nAC\n",
    "a long header across blocks": b">" + b"h" * 40 + b" text\nACGTTGCA\nAC\n",
    "bad letter, line and position": b">a\nACGTACGT\nACGTACGT\nACGXACGT\n",
    "bad letter in the first line": b">a\nAC.T\n",
    "ambiguity letters": b">a\nACGTRYKM\nacgtnryk\nNNNN\n",
    "soft-masked": b">a\nACGTacgtNNnn\nacgt\n",
    "CR-LF": b">a x\r\nACGTAC\r\nGTACGT\r\n\r\n>b\r\nAC\r\n",
    "lone CRs": b">a\rACGT\rAC\r>b\rGG\r",
    "spaces, tabs, form feeds": b">a\nAC GT\t\nAC\x0bGT\x0c\n",
    "lines of newlines only": b">a\n\n\n\nACGT\n\n\n>b\n\n",
    "no final newline": b">a\nACGTACGTAC",
    "byte 0xff and a NUL after the start": b">a\n" + b"ACGT" * 200 + b"\nA\xffC\x00\n",
    "a CR alone inside a line": b">a\nACGTACGT\r\nAC\rGT\nACGT\n",
    "lower-case ambiguity at a piece's end": b">a\nACGTACGTr\nACGT\n",
}


@needs_native
@pytest.mark.parametrize("content", list(EDGES.values()) + BLOCK_CASES,
                         ids=list(EDGES) + [f"block case {i}" for i in range(len(BLOCK_CASES))])
def test_edge_cases_read_the_same_on_both_paths(tmp_path, monkeypatch, content):
    # Blocks and the pieces the scan ahead is told of cut the text anywhere:
    # inside a header, between CR and LF, right before a '>' or a bad letter.
    path = tmp_path / "in.fa"
    path.write_bytes(content)
    for block, step in ((1, 1), (2, 3), (5, 2), (7, 4), (64, 16), (1 << 20, 1 << 18)):
        monkeypatch.setattr(fasta, "BLOCK", block)
        monkeypatch.setattr(fasta, "GROWN_STEP", step)
        monkeypatch.setattr(fasta, "NATIVE_GROWN_STEP", step)
        for ambiguous in ("error", "n", fasta.KEEP_AMBIGUOUS):
            both_paths(monkeypatch, path, ambiguous)
            both_paths(monkeypatch, path, ambiguous, buffers=True, grow=True)


def test_edge_cases_give_these_records_and_messages(tmp_path, monkeypatch):
    # What both paths agree on, spelled out for the cases that matter most.
    monkeypatch.setattr(fasta, "BLOCK", 5)
    monkeypatch.setattr(fasta, "GROWN_STEP", 3)
    monkeypatch.setattr(fasta, "NATIVE_GROWN_STEP", 3)
    expected = {
        "empty records": ([("c", b"AC", {}, 5)],
                          ["{p}: record 'a' (line 1) is empty; skipped",
                           "{p}: record 'b' (line 2) is empty; skipped",
                           "{p}: record 'd' (line 7) is empty; skipped"], None),
        "bad letter, line and position": ([], [],
                                          "{p}: record 'a', position 20: invalid letter 'X'"),
        "CR-LF": ([("a", b"ACGTACGTACGT", {}, 1), ("b", b"AC", {}, 5)], [],
                  None),
        "lone CRs": ([("a", b"ACGTAC", {}, 1), ("b", b"GG", {}, 4)], [], None),
        "a CR alone inside a line": ([("a", b"ACGTACGTACGTACGT", {}, 1)], [], None),
    }
    for name, (records, warnings, error) in expected.items():
        path = tmp_path / "in.fa"
        path.write_bytes(EDGES[name])
        p = str(path)
        got, warned, error_got, _ = both_paths(monkeypatch, path, buffers=True, grow=True)
        # bytes or a bytearray, as the blocks fell: both paths alike.
        assert ([r[:2] + r[3:] for r in got], warned, error_got) == (records, [w.format(p=p) for w in warnings],
                       error and error.format(p=p)), name


REAL = sorted(p for p in DATA.glob("*.fa*") if p.is_file()) if DATA.is_dir() else []


@needs_native
@pytest.mark.skipif(not REAL, reason="../shared/data is not there")
@pytest.mark.parametrize("block, step", [(100_003, 30_011), (1 << 20, 1 << 18)])
def test_real_genomes_read_the_same_on_both_paths(monkeypatch, block, step):
    # CR-LF, BGZF, soft-masked, many-record and long-record files, in blocks
    # that cut lines anywhere (short pieces are read without leaving the
    # interpreter lock, long ones detached); what the scan ahead is told, too.
    monkeypatch.setattr(fasta, "BLOCK", block)
    monkeypatch.setattr(fasta, "GROWN_STEP", step)
    monkeypatch.setattr(fasta, "NATIVE_GROWN_STEP", step)
    for path in REAL:
        for ambiguous in ("error", "n"):
            records, _, error, grown = both_paths(monkeypatch, path, ambiguous, buffers=True,
                                                  runs=True, grow=True)
            assert error is None or "IUPAC" in error, (path.name, error)
            assert records or error, path.name
        if "ecoli" in path.name:
            assert [r[:1] + r[3:] for r in records] == [
                ("NC_000913.2", {}, 1)] and len(records[0][1]) == 4_639_675
            assert grown[-1][2] and len(grown) > len(records[0][1]) // step


@needs_native
def test_random_files_read_the_same_on_both_paths(tmp_path, monkeypatch):
    rng = random.Random(28)
    path = tmp_path / "in.fa"
    for _ in range(150):
        path.write_bytes(random_fasta(rng))
        monkeypatch.setattr(fasta, "BLOCK", rng.choice([3, 50, 300, 1 << 20]))
        step = rng.choice([1, 7, 100, 1 << 18])
        monkeypatch.setattr(fasta, "GROWN_STEP", step)
        monkeypatch.setattr(fasta, "NATIVE_GROWN_STEP", step)
        for ambiguous in ("error", "n"):
            both_paths(monkeypatch, path, ambiguous, buffers=rng.random() < 0.5,
                       runs=rng.random() < 0.5, grow=rng.random() < 0.5)


@needs_native
@pytest.mark.parametrize("data, start, stop, expected", [
    (b"ACGT\nacgtn\nN", 0, 12, (b"ACGTacgtnN", 2)),
    (b"ACGT\r\nAC\r\n", 0, 10, (b"ACGTAC", 2)),
    (b"ACGT\r", 0, 5, (b"ACGT", 0)),  # its LF in the next piece
    (b"AC\rGT", 0, 5, None),  # a CR alone: the Python path's
    (b"ACGTR", 0, 5, None),
    (b"ACGT ACGT", 0, 9, None),
    (b"A" * 40 + b"\x00" + b"C" * 40, 0, 81, None),
    (b"A" * 33 + b"\n" + b"g" * 31, 0, 65, (b"A" * 33 + b"g" * 31, 1)),
    (b"ACGTXAC", 5, 7, (b"AC", 0)),
    (b"ACGT\nAA", -3, 99, (b"AA", 1)),  # bounds as a slice takes them
    (b"ACGT", 3, 1, (b"", 0)),
    (b"", 0, 0, (b"", 0)),
    (bytearray(b"AC\nGT"), 0, 5, (b"ACGT", 1)),
    (memoryview(b"xAC\nGTx")[1:6], 0, 5, (b"ACGT", 1)),
    # Long enough to be read detached from the interpreter.
    (b"ACGTNacgtn\r\n" * 6000, 0, 72000, (b"ACGTNacgtn" * 6000, 6000)),
    (b"ACGTNacgtn\n" * 6000 + b"ACGTR\n", 0, 66006, None),
    (b"ACGTNacgtn\n" * 6000 + b"ACGTR\n", 0, 66004, (b"ACGTNacgtn" * 6000 + b"ACGT", 6000)),
])
def test_plain_pieces_and_the_rest(data, start, stop, expected):
    assert NATIVE.fasta_plain(data, start, stop) == expected
    buffer = bytearray(b"TT")
    lines = NATIVE.fasta_extend(buffer, data, start, stop)
    # A piece that is not plain leaves the buffer as it was.
    assert (bytes(buffer), lines) == ((b"TT", -1) if expected is None else
                                      (b"TT" + expected[0], expected[1]))


class OwnBuffer(bytearray):
    """Exports a buffer not its own (a one-byte one), as a subclass may."""

    def __buffer__(self, flags):
        return memoryview(bytearray(1))


@needs_native
def test_native_arguments_are_checked():
    buffer = bytearray(b"AC")
    for call, args, error in [
        (NATIVE.fasta_plain, ("ACGT", 0, 4), TypeError),
        (NATIVE.fasta_plain, (b"ACGT", 0), TypeError),
        (NATIVE.fasta_plain, (b"ACGT", 0, 4.0), TypeError),
        (NATIVE.fasta_plain, (b"ACGT", 0, 2**70), OverflowError),
        (NATIVE.fasta_extend, (b"AC", b"ACGT", 0, 4), TypeError),
        (NATIVE.fasta_extend, (buffer, buffer, 0, 2), ValueError),
        (NATIVE.fasta_extend, (buffer, memoryview(buffer), 0, 2), BufferError),
        # Filled through its export, it would be written past that one byte.
        (NATIVE.fasta_extend, (OwnBuffer(b"AC"), b"ACGT" * 5000, 0, 20000), TypeError),
    ]:
        with pytest.raises(error):
            call(*args)
    assert buffer == b"AC"
    with memoryview(buffer):  # exported: cannot grow, as with +=
        with pytest.raises(BufferError):
            NATIVE.fasta_extend(buffer, b"GT", 0, 2)
    assert buffer == b"AC"


@needs_native
def test_buffers_stay_held_while_long_pieces_are_read_detached():
    # Long pieces are read without the interpreter lock: another thread that
    # resizes the text or the buffer filled meanwhile must be refused, not
    # move them under the reading (a front insertion moves every byte).
    lines = 400_000
    text = bytearray(b"ACGTacgtNn\n" * lines)
    size = len(text)
    expected = bytes(text).replace(b"\n", b"")
    buffer = bytearray()
    refused = 0
    done = threading.Event()

    def cut_text():
        del text[size:]

    def resize():
        nonlocal refused
        while not done.is_set():
            for change in (lambda: text.extend(b"AC"), cut_text, lambda: buffer.insert(0, 71)):
                try:
                    change()
                except BufferError:
                    refused += 1

    other = threading.Thread(target=resize)
    other.start()
    try:
        for _ in range(20):
            assert NATIVE.fasta_plain(text, 0, size) == (expected, lines)
            assert NATIVE.fasta_extend(buffer, text, 0, size) == lines
            assert buffer.endswith(expected)
            del buffer[:]
    finally:
        done.set()
        other.join()
    assert refused > 0  # the other thread did run while a piece was read


# Mostly nucleotides, in runs that fill the 16 bytes read at once, with now
# and then a line end or a byte that leaves a piece to the Python.
PIECE_PARTS = st.one_of(
    st.sampled_from([b"A", b"c", b"G", b"t", b"N", b"n", b"ACGTacgtNNACGTac", b"\n", b"\r\n"]),
    st.sampled_from([b"\r", b"R", b"y", b" ", b"\t", b">", b"X", b"\x00", b"\xff", b"\x0b"]))


def add_pieces(text, cuts, ambiguous, built):
    """What a record's nucleotides are after each piece text[a:b] is added:
    its buffer and line count, or the error that stops the reading."""
    saved = _native.native
    _native.native = saved if built else None
    sequence = fasta._Sequence("in.fa", "r", ambiguous)
    seen = []
    try:
        for a, b in cuts:
            sequence.add(text, a, b)
            seen.append((bytes(sequence.nucleotides), type(sequence.nucleotides),
                         sequence.newlines, dict(sequence.counts)))
    except ScanError as failure:
        seen.append(str(failure))
    finally:
        _native.native = saved
    return seen


@needs_native
@given(st.lists(PIECE_PARTS, max_size=60).map(b"".join), st.booleans(),
       st.lists(st.floats(0.0, 1.0), max_size=4), st.sampled_from(["error", "n", fasta.KEEP_AMBIGUOUS]))
def test_any_pieces_of_a_record_read_the_same_on_both_paths(text, long, cuts, ambiguous):
    if long:  # long enough to be read detached from the interpreter
        text *= (1 << 15) // max(len(text), 1) + 1
    points = [0, *sorted(round(c * len(text)) for c in cuts), len(text)]
    pieces = list(zip(points, points[1:]))
    assert add_pieces(text, pieces, ambiguous, True) == add_pieces(text, pieces, ambiguous, False)
    for a, b in pieces:
        piece = text[a:b]
        if not piece.translate(None, b"ACGTNacgtn\n"):
            # Plain text is read natively, not left to the Python.
            assert NATIVE.fasta_plain(text, a, b) == (piece.replace(b"\n", b""), piece.count(b"\n"))


class Pieces:
    """An input whose blocks are the given pieces of a file, cut anywhere,
    as a decompressor's members or a pipe's reads may cut it."""

    name = "in.fa"

    def __init__(self, pieces):
        self._pieces = pieces

    def blocks(self, size):
        return iter(self._pieces)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        pass


# Records of plain text in every line end (a line may hold others), with now
# and then a part that the native path leaves to the Python: a header
# without a name, an ambiguity letter, whitespace, a '>' or a byte-order
# mark inside a line, a byte that no text holds.
HEADERS = st.sampled_from([b">r1 text", b">r2", b">r1", b">\xc3\xa9\xff\tx"])
LINES = st.lists(st.sampled_from([b"ACGTacgtNNACGTac", b"A", b"g", b"n", b"\r\n", b"\n"]),
                 max_size=5).map(b"".join)
RECORD_PARTS = st.tuples(HEADERS, st.sampled_from([b"\n", b"\r\n", b"\r"]), st.lists(LINES, max_size=4))
ODD_PARTS = st.sampled_from([
    b">\n", b"> \r\n", b"R", b"y", b" ", b"\t", b"\x0b", b">", b"X", b"\x00", b"\xff",
    b"\xef\xbb\xbf", b"\r", b"\n\n"])
# Longer than a piece read without leaving the interpreter lock.
LONG_RUNS = st.sampled_from([b"ACGTacgtNn\n" * 3000, b"ACGTacgtNn\r\n" * 2800,
                             b"ACGTNacgtn" * 3300])


@st.composite
def cut_files(draw):
    """(the pieces of a file, the step the scan ahead is told of a record in)."""
    parts = [header + eol + b"".join(line + eol for line in lines)
             for header, eol, lines in draw(st.lists(RECORD_PARTS, max_size=6))]
    text = bytearray(draw(st.sampled_from([b"", b"", b"\xef\xbb\xbf", b"\n"])) + b"".join(parts))
    for _ in range(draw(st.sampled_from([0, 0, 0, 1, 2]))):
        at = draw(st.integers(0, len(text)))
        text[at:at] = draw(ODD_PARTS)
    long = draw(st.booleans())
    if long:
        at = draw(st.integers(0, len(text)))
        text[at:at] = draw(LONG_RUNS)
    if draw(st.booleans()):  # no line end after the last line
        text = text.rstrip(b"\r\n")
    text = bytes(text)
    cuts = draw(st.lists(st.integers(0, len(text)), max_size=12))
    if long:  # a block of about 32 KiB, read detached or not
        cuts.append(draw(st.integers(0, len(text))) // (1 << 15) * (1 << 15) + draw(st.integers(-2, 2)))
    points = sorted({0, len(text), *(c for c in cuts if 0 < c < len(text))})
    step = draw(st.sampled_from([1 << 12, (1 << 15) - 1, 1 << 15, 1 << 20] if long
                                else [1, 2, 3, 64, 1 << 20]))
    return [text[a:b] for a, b in zip(points, points[1:])], step


@needs_native
@given(cut_files(), st.sampled_from(["error", "n", fasta.KEEP_AMBIGUOUS]), st.booleans(),
       st.booleans())
def test_any_file_in_any_pieces_reads_the_same_on_both_paths(cut, ambiguous, buffers, runs):
    # The whole reader, from the blocks on: headers, line ends and bad
    # letters on either side of a block's end or a piece's.
    pieces, step = cut
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(fasta, "Input", lambda path: Pieces(pieces))
        patch.setattr(fasta, "GROWN_STEP", step)
        patch.setattr(fasta, "NATIVE_GROWN_STEP", step)
        for grow in (False, True):
            both_paths(patch, "in.fa", ambiguous, buffers=buffers, runs=runs, grow=grow)
