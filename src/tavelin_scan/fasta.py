"""Reading FASTA: plain or gzip (any number of members), LF or CR-LF, any line length."""

from __future__ import annotations

import gzip
import re
import sys
import zlib
from collections import Counter
from dataclasses import dataclass, field
from typing import BinaryIO, Callable, Iterator

from .errors import ScanError

GZIP_MAGIC = b"\x1f\x8b"
WHITESPACE = b" \t\r\n\v\f"
IUPAC = b"RYSWKMBDHV"
AMBIGUOUS_TO_N = bytes.maketrans(IUPAC + IUPAC.lower(), b"N" * len(IUPAC) + b"n" * len(IUPAC))
NUCLEOTIDES = b"ACGTNacgtn"
NOT_NUCLEOTIDE = re.compile(rb"[^ACGTNacgtn]")
NOT_NUCLEOTIDE_OR_AMBIGUOUS = re.compile(rb"[^ACGTNacgtnRYSWKMBDHVryswkmbdhv]")


@dataclass(frozen=True)
class Record:
    """One FASTA record: its name (the header's first word) and its nucleotides.

    `sequence` holds only A, C, G, T and N in either case; with ambiguity
    letters read as N, `ambiguous` counts them by uppercase letter.
    """

    name: str
    sequence: bytes
    ambiguous: dict[str, int] = field(default_factory=dict)


def letter_text(byte: int) -> str:
    if 0x21 <= byte <= 0x7E:
        return repr(chr(byte))
    return f"byte 0x{byte:02x}"


def open_input(path: str) -> tuple[BinaryIO, BinaryIO]:
    """Opens a path, or stdin for '-', and undoes gzip compression if present.

    Returns the stream to read and the underlying file, which the caller
    closes (closing a GzipFile leaves the file it reads open)."""
    if path == "-":
        raw = sys.stdin.buffer
    else:
        try:
            raw = open(path, "rb")
        except OSError as error:
            raise ScanError(f"cannot open {path!r}: {error.strerror or error}") from None
    try:
        head = raw.peek(2)[:2]
    except OSError as error:
        raw.close()
        raise ScanError(f"cannot read {path!r}: {error.strerror or error}") from None
    if head == GZIP_MAGIC:
        # GzipFile reads every member, so BGZF's concatenated blocks all arrive.
        return gzip.GzipFile(fileobj=raw, mode="rb"), raw
    return raw, raw


def display_name(path: str) -> str:
    return "stdin" if path == "-" else path


BLOCK = 1 << 20
HEADER, TEXT = "header", "text"


def _blocks(stream: BinaryIO, path: str) -> Iterator[bytes]:
    """The stream in blocks; turns read failures into ScanError."""
    try:
        while block := stream.read(BLOCK):
            yield block
    except EOFError:
        raise ScanError(f"{path}: truncated gzip data") from None
    except (gzip.BadGzipFile, zlib.error) as error:
        raise ScanError(f"{path}: corrupt gzip data ({error})") from None
    except OSError as error:
        raise ScanError(f"{path}: read failed: {error.strerror or error}") from None


def _pieces(stream: BinaryIO, path: str) -> Iterator[tuple[str, bytes, int]]:
    """Splits a FASTA stream into header lines and the text between them.

    Yields (HEADER, the whole line, its number) and (TEXT, bytes, the number
    of the line they begin in). Text comes in runs of whole lines or parts of
    a line, as the blocks cut it, so that a genome on one line or on a
    million is handled a block at a time, not a line at a time. A line is what
    ends with a newline, as a binary file's lines are; a header is a line
    that begins with '>'.
    """
    line = 1
    at_start = True
    head: list[bytes] | None = None
    for block in _blocks(stream, path):
        pos, size = 0, len(block)
        while pos < size:
            if head is not None:
                end = block.find(b"\n", pos)
                if end < 0:
                    head.append(block[pos:])
                    break
                head.append(block[pos:end + 1])
                yield HEADER, b"".join(head), line
                line += 1
                head, pos, at_start = None, end + 1, True
            elif at_start and block[pos] == 0x3E:  # '>'
                head = []
            else:
                header = block.find(b"\n>", pos)
                end = size if header < 0 else header + 1
                text = block[pos:end]
                yield TEXT, text, line
                line += text.count(b"\n")
                pos, at_start = end, text.endswith(b"\n")
    if head is not None:
        yield HEADER, b"".join(head), line


def read_fasta(
    path: str,
    ambiguous: str = "error",
    warn: Callable[[str], None] | None = None,
) -> Iterator[Record]:
    """Yields the records of one FASTA file, one at a time.

    `ambiguous` is "error" (an IUPAC ambiguity letter other than N is an
    error) or "n" (such letters are read as N and counted). Every other
    letter is an error naming the record, the 1-based position and the
    letter. Empty records are skipped with a warning through `warn`.
    """
    if ambiguous not in ("error", "n"):
        raise ValueError(f"ambiguous must be 'error' or 'n', not {ambiguous!r}")
    name = display_name(path)
    stream, raw = open_input(path)
    try:
        yield from _records(name, _pieces(stream, name), ambiguous, warn or (lambda _: None))
    finally:
        _close(path, stream, raw)


def _records(
    path: str,
    pieces: Iterator[tuple[str, bytes, int]],
    ambiguous: str,
    warn: Callable[[str], None],
) -> Iterator[Record]:
    name: str | None = None
    header_line = 0
    parts: list[bytes] = []
    for kind, data, line in pieces:
        if kind == HEADER:
            if name is not None:
                record = _finish(path, name, header_line, parts, ambiguous, warn)
                if record is not None:
                    yield record
            name = _name(path, line, data)
            header_line = line
            parts = []
        elif name is not None:
            parts.append(data)
        else:
            for offset, text in enumerate(data.split(b"\n")):
                if text.strip(WHITESPACE):
                    raise ScanError(
                        f"{path}: not FASTA: line {line + offset} comes before any '>' header"
                    )
    if name is None:
        raise ScanError(f"{path}: not FASTA: no '>' header found")
    record = _finish(path, name, header_line, parts, ambiguous, warn)
    if record is not None:
        yield record


def _name(path: str, number: int, line: bytes) -> str:
    words = line[1:].split(None, 1)
    if not words:
        raise ScanError(f"{path}: line {number}: header without a record name")
    # Names are written back out as the same bytes, whatever their encoding.
    return words[0].decode("utf-8", "surrogateescape")


def _finish(
    path: str,
    name: str,
    header_line: int,
    parts: list[bytes],
    ambiguous: str,
    warn: Callable[[str], None],
) -> Record | None:
    sequence = b"".join(parts).translate(None, WHITESPACE)
    parts.clear()
    if not sequence:
        warn(f"{path}: record {name!r} (line {header_line}) is empty; skipped")
        return None
    counts: dict[str, int] = {}
    if sequence.translate(None, NUCLEOTIDES):
        pattern = NOT_NUCLEOTIDE if ambiguous == "error" else NOT_NUCLEOTIDE_OR_AMBIGUOUS
        bad = pattern.search(sequence)
        if bad is not None:
            byte = sequence[bad.start()]
            what = (
                f"IUPAC ambiguity letter {letter_text(byte)} (use --ambiguous n to read it as N)"
                if bytes([byte]).upper() in IUPAC
                else f"invalid letter {letter_text(byte)}"
            )
            raise ScanError(f"{path}: record {name!r}, position {bad.start() + 1}: {what}")
        letters = Counter(sequence.translate(None, NUCLEOTIDES).upper())
        counts = {chr(byte): letters[byte] for byte in sorted(letters)}
        sequence = sequence.translate(AMBIGUOUS_TO_N)
    return Record(name, sequence, counts)


def count_nucleotides(path: str) -> int:
    """Sequence letters in a file, for the progress bar's total; 0 if unknown."""
    if path == "-":
        return 0
    total = 0
    stream, raw = open_input(path)
    try:
        for kind, data, _ in _pieces(stream, display_name(path)):
            if kind == TEXT:
                total += len(data.translate(None, WHITESPACE))
    finally:
        _close(path, stream, raw)
    return total


def _close(path: str, stream: BinaryIO, raw: BinaryIO) -> None:
    if stream is not raw:
        stream.close()
    if path != "-":
        raw.close()
