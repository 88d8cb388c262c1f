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


class _Lines:
    """Lines of a stream with their numbers; turns read failures into ScanError."""

    def __init__(self, stream: BinaryIO, path: str):
        self.stream = stream
        self.path = display_name(path)
        self.number = 0

    def __iter__(self) -> Iterator[bytes]:
        try:
            for line in self.stream:
                self.number += 1
                yield line
        except EOFError:
            raise ScanError(f"{self.path}: truncated gzip data") from None
        except (gzip.BadGzipFile, zlib.error) as error:
            raise ScanError(f"{self.path}: corrupt gzip data ({error})") from None
        except OSError as error:
            raise ScanError(f"{self.path}: read failed: {error.strerror or error}") from None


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
    stream, raw = open_input(path)
    try:
        yield from _records(_Lines(stream, path), ambiguous, warn or (lambda _: None))
    finally:
        _close(path, stream, raw)


def _records(lines: _Lines, ambiguous: str, warn: Callable[[str], None]) -> Iterator[Record]:
    name: str | None = None
    header_line = 0
    parts: list[bytes] = []
    for line in lines:
        if line.startswith(b">"):
            if name is not None:
                record = _finish(lines.path, name, header_line, parts, ambiguous, warn)
                if record is not None:
                    yield record
            name = _name(lines.path, lines.number, line)
            header_line = lines.number
            parts = []
        elif name is not None:
            parts.append(line)
        elif line.strip(WHITESPACE):
            raise ScanError(
                f"{lines.path}: not FASTA: line {lines.number} comes before any '>' header"
            )
    if name is None:
        raise ScanError(f"{lines.path}: not FASTA: no '>' header found")
    record = _finish(lines.path, name, header_line, parts, ambiguous, warn)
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
        for line in _Lines(stream, path):
            if not line.startswith(b">"):
                total += len(line.translate(None, WHITESPACE))
    finally:
        _close(path, stream, raw)
    return total


def _close(path: str, stream: BinaryIO, raw: BinaryIO) -> None:
    if stream is not raw:
        stream.close()
    if path != "-":
        raw.close()
