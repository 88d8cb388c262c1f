"""Reading FASTA: from any input `inputs.Input` opens, LF, CR-LF or CR (old Mac
text), any line length."""

from __future__ import annotations

import os
import re
from collections import Counter, namedtuple
from itertools import accumulate, repeat
from operator import add, itemgetter

from . import _native
from .errors import ScanError
from .inputs import Input, display_name

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Callable, Iterator, Sequence

WHITESPACE = b" \t\r\n\v\f"
IUPAC = b"RYSWKMBDHV"
AMBIGUOUS_TO_N = bytes.maketrans(IUPAC + IUPAC.lower(), b"N" * len(IUPAC) + b"n" * len(IUPAC))
NUCLEOTIDES = b"ACGTNacgtn"
# Compiled when first needed (a bad letter, old Mac line ends): each
# compilation costs about what reading 100 kb does.
NOT_NUCLEOTIDE = rb"[^ACGTNacgtn]"
NOT_NUCLEOTIDE_OR_AMBIGUOUS = rb"[^ACGTNacgtnRYSWKMBDHVryswkmbdhv]"
LONE_CR = rb"\r(?!\n)"
BOM = b"\xef\xbb\xbf"
# Ambiguity letters allowed and counted but left as read: for a caller that
# cuts regions out of the record first and counts each region's own.
KEEP_AMBIGUOUS = "keep"


class Record:
    """One FASTA record: its name (the header's first word) and its nucleotides.

    `sequence` (bytes; a bytearray where `read_fasta` was asked for
    buffers) holds only A, C, G, T and N in either case; with ambiguity
    letters read as N, `ambiguous` counts them by uppercase letter. A region
    of a record holds its nucleotides from `offset` on (0-based) of a record
    of `size` nucleotides; a whole record has offset 0 and size -1. `line` is
    the number of the header's line (0 where unknown).

    Frozen, compared and shown by its fields, as a frozen dataclass is; a
    plain class because importing dataclasses (with inspect and ast) takes
    longer than the command reads a bacterial genome.
    """

    __match_args__ = ("name", "sequence", "ambiguous", "offset", "size", "line")
    name: str
    sequence: bytes | bytearray
    ambiguous: dict[str, int]
    offset: int
    size: int
    line: int

    def __init__(self, name: str, sequence: bytes | bytearray,
                 ambiguous: dict[str, int] | None = None, offset: int = 0, size: int = -1,
                 line: int = 0):
        self.__dict__.update(name=name, sequence=sequence,
                             ambiguous={} if ambiguous is None else ambiguous,
                             offset=offset, size=size, line=line)

    def _fields(self) -> tuple:
        d = self.__dict__
        return (d["name"], d["sequence"], d["ambiguous"], d["offset"], d["size"], d["line"])

    def __setattr__(self, name: str, value) -> None:
        raise AttributeError(f"cannot assign to field {name!r}")

    def __delattr__(self, name: str) -> None:
        raise AttributeError(f"cannot delete field {name!r}")

    def __eq__(self, other):
        if other.__class__ is self.__class__:
            return self._fields() == other._fields()
        return NotImplemented

    def __hash__(self) -> int:
        return hash(self._fields())

    def __repr__(self) -> str:
        shown = ", ".join(f"{key}={value!r}" for key, value in
                          zip(self.__match_args__, self._fields()))
        return f"Record({shown})"

    def __replace__(self, **changes) -> "Record":
        """A copy with some fields changed (copy.replace)."""
        fields = dict(zip(self.__match_args__, self._fields()))
        fields.update(changes)
        return Record(**fields)

    replace = __replace__

    @property
    def length(self) -> int:
        """The whole record's length, whether this holds all of it or a region."""
        return len(self.sequence) if self.size < 0 else self.size


_object_new = object.__new__


def _new_record(name: str, sequence: bytes, ambiguous: dict[str, int], line: int) -> Record:
    """Record(name, sequence, ambiguous, line=line) without the frozen class's
    __init__, which sets each field through object.__setattr__."""
    record = _object_new(Record)
    record.__dict__.update(name=name, sequence=sequence, ambiguous=ambiguous, offset=0,
                           size=-1, line=line)
    return record


# A named tuple made by collections: typing's NamedTuple makes the same
# class, and importing typing takes longer than the rest of this module.
class RecordRun(namedtuple("RecordRun", ("names", "sequences", "lines"))):
    """Whole records of one block as columns: what a file of short records
    is read as where `read_fasta` was asked for runs. Every record is named,
    not empty, and holds nucleotides only (no ambiguity letters). `names`
    and `sequences` are lists (str, bytes); `lines` is a sequence of each
    header's line number."""

    __slots__ = ()

    def records(self) -> Iterator[Record]:
        """The same records one by one, as they would be read without runs."""
        for name, sequence, line in zip(self.names, self.sequences, self.lines):
            yield _new_record(name, sequence, {}, line)

    def part(self, start: int, stop: int) -> "RecordRun":
        return RecordRun(self.names[start:stop], self.sequences[start:stop],
                         self.lines[start:stop])


def letter_text(byte: int) -> str:
    if 0x21 <= byte <= 0x7E:
        return repr(chr(byte))
    return f"byte 0x{byte:02x}"


BLOCK = 1 << 20
# The parts of a block the scan ahead is told of as a record grows: checked
# in Python a block takes about 5 ms, natively a tenth of that, which parts
# would not repay (each costs the reading thread a retaking of the lock).
GROWN_STEP = 1 << 18
NATIVE_GROWN_STEP = 1 << 20
HEADER, TEXT, RECORDS = "header", "text", "records"


def _lf_lines(blocks: Iterator[bytes]) -> Iterator[bytes]:
    """The blocks with every CR that ends a line alone made LF; CR-LF stays.
    A CR at a block's end waits for the next block's first byte."""
    held = b""
    for block in blocks:
        if held:
            block, held = held + block, b""
        if block.endswith(b"\r"):
            block, held = block[:-1], b"\r"
        if b"\r" in block and block.count(b"\r") != block.count(b"\r\n"):
            block = re.sub(LONE_CR, b"\n", block)
        if block:
            yield block
    if held:
        yield b"\n"


def _without_bom(blocks: Iterator[bytes]) -> Iterator[bytes]:
    """The blocks without the UTF-8 byte-order mark that some editors put
    at a file's start."""
    head = b""
    for block in blocks:
        head += block
        if len(head) >= len(BOM) or not BOM.startswith(head):
            break
    else:
        if head:
            yield head
        return
    head = head[len(BOM):] if head.startswith(BOM) else head
    if head:
        yield head
    yield from blocks


def _pieces(source: Input, whole: bool = False) -> Iterator[tuple[str, bytes]]:
    """Splits a FASTA stream into header lines and the text between them.

    Yields (HEADER, the whole line) and (TEXT, bytes). Text comes in runs of
    whole lines or parts of a line, as the blocks cut it, so that a genome on
    one line or on a million is handled a block at a time, not a line at a
    time. A line is what ends with a newline, as a binary file's lines are; a
    header is a line that begins with '>'. Lines are not counted here: a
    record's are counted as its newlines are removed (see _records).

    With `whole`, the records that a block holds from their header to the
    next header come as one (RECORDS, bytes) run: from a '>' up to the
    newline before the block's last header. Read a piece at a time, a file
    of short records costs several times what one long record does.
    """
    at_start = True
    head: list[bytes] | None = None
    for block in _lf_lines(_without_bom(source.blocks(BLOCK))):
        pos, size = 0, len(block)
        while pos < size:
            if head is not None:
                end = block.find(b"\n", pos)
                if end < 0:
                    head.append(block[pos:])
                    break
                head.append(block[pos:end + 1])
                yield HEADER, b"".join(head)
                head, pos, at_start = None, end + 1, True
            elif at_start and block[pos] == 0x3E:  # '>'
                if whole:
                    last = _last_header(block, pos)
                    if last > pos:
                        yield RECORDS, block[pos:last - 1]
                        pos = last
                        continue
                head = []
            else:
                header = _next_header(block, pos)
                end = size if header < 0 else header + 1
                text = block[pos:end]
                yield TEXT, text
                pos, at_start = end, text.endswith(b"\n")
    if head is not None:
        yield HEADER, b"".join(head)


def _next_header(block: bytes, pos: int) -> int:
    """block.find(b"\\n>", pos): a one-byte find runs at memchr's speed, a
    two-byte one several times slower, and a genome holds no '>' but headers."""
    at = block.find(b">", pos + 1)
    while at > 0 and block[at - 1] != 0x0A:
        at = block.find(b">", at + 1)
    return at - 1 if at > 0 else -1


def _last_header(block: bytes, pos: int) -> int:
    """Where the block's last header after `pos` begins, or -1."""
    at = block.rfind(b">", pos + 1)
    while at > pos and block[at - 1] != 0x0A:
        at = block.rfind(b">", pos + 1, at)
    return at if at > pos else -1


def read_fasta(
    path: str,
    ambiguous: str = "error",
    warn: Callable[[str], None] | None = None,
    wanted: Callable[[str], bool] | None = None,
    buffers: bool = False,
    runs: bool = False,
    grown: Callable[[object, bytes | bytearray, bool], None] | None = None,
) -> Iterator[Record | RecordRun]:
    """Yields the records of one FASTA file, one at a time.

    `ambiguous` is "error" (an IUPAC ambiguity letter other than N is an
    error) or "n" (such letters are read as N and counted; KEEP_AMBIGUOUS
    counts them and leaves them as read). Every other
    letter is an error naming the record, the 1-based position and the
    letter. Empty records are skipped with a warning through `warn`. With
    `wanted`, records whose name it refuses are passed over unread. With
    `buffers`, each sequence is the bytearray it was read into rather than
    a bytes copy of it, so that memory holds the record once, not twice.
    With `runs` (and no `wanted`), the plain whole records of a block come
    as one `RecordRun`, in their place among the others: a file of short
    records then costs a few operations a block, not a dozen a record.
    `grown(reading, nucleotides, complete)` is called as a record read in
    pieces grows, with an object naming that reading and its checked
    nucleotides so far (the record's `sequence`, with `buffers`, once it
    has more than one piece), and once more with `complete` true when the
    last of them is checked; they must not be changed.
    """
    if ambiguous not in ("error", "n", KEEP_AMBIGUOUS):
        raise ValueError(f"ambiguous must be 'error' or 'n', not {ambiguous!r}")
    with Input(path) as source:
        yield from _records(source.name, _pieces(source, whole=True), ambiguous,
                            warn or (lambda _: None),
                            wanted, buffers, runs and wanted is None, grown)


def _records(
    path: str,
    pieces: Iterator[tuple[str, bytes]],
    ambiguous: str,
    warn: Callable[[str], None],
    wanted: Callable[[str], bool] | None = None,
    buffers: bool = False,
    runs: bool = False,
    grown: Callable[[object, bytes | bytearray, bool], None] | None = None,
) -> Iterator[Record | RecordRun]:
    name: str | None = None
    keep = True
    line = 1  # the number of the line the next piece begins in
    header_line = 0
    sequence: _Sequence | None = None
    for kind, data in pieces:
        if kind != TEXT and name is not None and keep:  # the open record ends here
            if grown is not None and sequence.nucleotides:
                grown(sequence, sequence.nucleotides, True)
            record = _finish(path, name, header_line, sequence, buffers, warn)
            line += sequence.newlines
            if record is not None:
                yield record
        if kind == RECORDS:
            name = None
            run = _record_run(data, line) if runs else None
            if run is not None:
                run, line = run
                yield run
                continue
            for record in _whole_records(path, data, line, ambiguous, warn, wanted):
                if type(record) is int:
                    line = record
                else:
                    yield record
        elif kind == HEADER:
            name = _name(path, line, data)
            keep = wanted is None or wanted(name)
            header_line = line
            line += 1
            sequence = _Sequence(path, name, ambiguous) if keep else None
        elif name is not None:
            if keep:
                if grown is None:
                    sequence.add(data)
                else:
                    # Told a part of a block at a time, so that the slices
                    # scanned ahead keep the threads busy while a block is
                    # checked, not only once it is.
                    step = GROWN_STEP if _native.native is None else NATIVE_GROWN_STEP
                    for at in range(0, len(data), step):
                        sequence.add(data, at, at + step)
                        grown(sequence, sequence.nucleotides, False)
            else:
                line += data.count(b"\n")
        else:
            for offset, text in enumerate(data.split(b"\n")):
                if text.strip(WHITESPACE):
                    raise ScanError(
                        f"{path}: not FASTA: line {line + offset} comes before any '>' header"
                    )
            line += data.count(b"\n")
    if name is None:
        raise ScanError(f"{path}: not FASTA: no '>' header found")
    if keep:
        if grown is not None and sequence.nucleotides:
            grown(sequence, sequence.nucleotides, True)
        record = _finish(path, name, header_line, sequence, buffers, warn)
        if record is not None:
            yield record


def _whole_records(
    path: str,
    text: bytes,
    line: int,
    ambiguous: str,
    warn: Callable[[str], None],
    wanted: Callable[[str], bool] | None,
) -> Iterator[Record | int]:
    """The records of a RECORDS run that begins at `line`, then (an int) the
    number of the line after it. A record that holds anything but
    nucleotides and newlines goes the way of a record read in pieces, with
    the same messages."""
    parts = text[1:].split(b"\n>")
    new = _new_record
    for part in parts:
        head, newline, body = part.partition(b"\n")
        words = head.split(None, 1)
        if not words:
            raise ScanError(f"{path}: line {line}: header without a record name")
        name = words[0].decode("utf-8", "surrogateescape")
        header_line = line
        line += body.count(b"\n") + 2 if newline else 1
        if wanted is not None and not wanted(name):
            continue
        sequence = body.replace(b"\n", b"")
        counts = {}
        if sequence.translate(None, NUCLEOTIDES):
            nucleotides = _Sequence(path, name, ambiguous)
            nucleotides.add(body)
            sequence, counts = nucleotides.take(False)
        if not sequence:
            warn(f"{path}: record {name!r} (line {header_line}) is empty; skipped")
            continue
        yield new(name, sequence, counts, header_line)
    yield line


def _record_run(text: bytes, line: int) -> tuple[RecordRun, int] | None:
    """The records of a RECORDS run that begins at `line` as one RecordRun,
    and the number of the line after it; None where any record is not plain
    (no name, empty, a letter other than a nucleotide): _whole_records then
    reads the run record by record, with its warnings and errors. Each step
    is one call over the whole run, and none makes an object the collector
    tracks per record where each record is a header and one line."""
    count = text.count(b"\n>") + 1
    lines = text.split(b"\n")
    if len(lines) == 2 * count:
        heads, sequences = lines[0::2], lines[1::2]
        if all(sequences) and not b"".join(sequences).translate(None, NUCLEOTIDES):
            # No sequence line begins with '>': the headers are the even lines.
            names = _run_names(b"\n".join(heads)[1:].replace(b"\n>", b"\n"), count)
            if names is None:
                return None
            return RecordRun(names, sequences, range(line, line + 2 * count, 2)), \
                line + 2 * count
    heads, newlines, bodies = zip(*map(bytes.partition, text[1:].split(b"\n>"),
                                       repeat(b"\n")))
    if b"" in newlines:  # a header without a line after it: an empty record
        return None
    sequences = list(map(bytes.replace, bodies, repeat(b"\n"), repeat(b"")))
    if b"\r" in text:  # CR-LF: the CRs go as other whitespace does
        sequences = list(map(bytes.replace, sequences, repeat(b"\r"), repeat(b"")))
    if not all(sequences) or b"".join(sequences).translate(None, NUCLEOTIDES):
        return None
    names = _run_names(b"\n".join(heads), count)
    if names is None:
        return None
    # A header's line, then its record's lines: newlines plus the header's
    # and the one that ends the last line (taken by the split on newline-'>').
    starts = list(accumulate(map(add, map(bytes.count, bodies, repeat(b"\n")), repeat(2)),
                             initial=line))
    after = starts.pop()
    return RecordRun(names, sequences, starts), after


def _run_names(heads: bytes, count: int) -> list[str] | None:
    """The names of `count` header lines (without their '>', one a line of
    `heads`), as _name reads them; None if a header has no name."""
    if len(heads.translate(None, b" \t\r\x0b\x0c")) == len(heads):
        # One word a header: decoded at once (a newline is never part of an
        # encoded letter, so the decoding is that of each name alone).
        names = heads.decode("utf-8", "surrogateescape").split("\n")
        return names if len(names) == count and all(names) else None
    words = list(map(bytes.split, heads.split(b"\n"), repeat(None), repeat(1)))
    if len(words) != count or not all(words):
        return None
    return list(map(bytes.decode, map(itemgetter(0), words), repeat("utf-8"),
                    repeat("surrogateescape")))


class _Sequence:
    """A record's nucleotides as its text arrives, checked a block at a time
    into one buffer: memory holds the record about once while it is read
    (twice for the moment it becomes bytes, where asked for). A record in
    one block, as short ones are, is that block's bytes."""

    def __init__(self, path: str, name: str, ambiguous: str):
        self.path, self.name, self.ambiguous = path, name, ambiguous
        self.nucleotides: bytes | bytearray = b""
        self.counts: dict[str, int] = {}
        self.newlines = 0  # lines the text took, for the next header's number

    def add(self, text: bytes, start: int = 0, stop: int | None = None) -> None:
        """Checks text[start:stop] and adds its nucleotides."""
        native = _native.native
        if native is not None:
            # The plain case in one pass, detached from the interpreter; the
            # rest (and every message) is the Python below.
            if not self.nucleotides:
                plain = native.fasta_plain(text, start, len(text) if stop is None else stop)
                if plain is not None:
                    self.nucleotides, newlines = plain
                    self.newlines += newlines
                    return
            else:
                if type(self.nucleotides) is bytes:
                    self.nucleotides = bytearray(self.nucleotides)
                newlines = native.fasta_extend(self.nucleotides, text, start,
                                               len(text) if stop is None else stop)
                if newlines >= 0:
                    self.newlines += newlines
                    return
        if start or (stop is not None and stop < len(text)):
            text = text[start:stop]
        # Newlines are nearly always the only whitespace, and replace removes
        # them several times faster than translate removes any of six bytes
        # (and counts them by the way); one pass then shows whether anything
        # but nucleotides is left.
        block = text.replace(b"\n", b"")
        self.newlines += len(text) - len(block)
        if block.translate(None, NUCLEOTIDES):
            block = block.translate(None, WHITESPACE)
            block, counts = checked_letters(self.path, self.name, block, self.ambiguous,
                                            len(self.nucleotides))
            for letter, count in counts.items():
                self.counts[letter] = self.counts.get(letter, 0) + count
        if not self.nucleotides:
            self.nucleotides = block
        else:
            if type(self.nucleotides) is bytes:
                self.nucleotides = bytearray(self.nucleotides)
            self.nucleotides += block

    def take(self, buffer: bool) -> tuple[bytes | bytearray, dict[str, int]]:
        sequence = self.nucleotides
        if not buffer and type(sequence) is not bytes:
            sequence = bytes(sequence)
        self.nucleotides = b""
        return sequence, dict(sorted(self.counts.items())) if self.counts else {}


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
    nucleotides: _Sequence,
    buffer: bool,
    warn: Callable[[str], None],
) -> Record | None:
    sequence, counts = nucleotides.take(buffer)
    if not sequence:
        warn(f"{path}: record {name!r} (line {header_line}) is empty; skipped")
        return None
    return Record(name, sequence, counts, line=header_line)


def checked_letters(path: str, name: str, sequence: bytes, ambiguous: str,
                    offset: int = 0) -> tuple[bytes, dict[str, int]]:
    """The nucleotides with ambiguity letters read as N where allowed, and
    their counts; any other letter is an error at its 1-based position in the
    record (`offset` is where `sequence` begins in it)."""
    counts: dict[str, int] = {}
    if sequence.translate(None, NUCLEOTIDES):
        pattern = NOT_NUCLEOTIDE if ambiguous == "error" else NOT_NUCLEOTIDE_OR_AMBIGUOUS
        bad = re.search(pattern, sequence)
        if bad is not None:
            byte = sequence[bad.start()]
            what = (
                f"IUPAC ambiguity letter {letter_text(byte)} (use --ambiguous n to read it as N)"
                if bytes([byte]).upper() in IUPAC
                else f"invalid letter {letter_text(byte)}"
            )
            raise ScanError(f"{path}: record {name!r}, position {offset + bad.start() + 1}: "
                            f"{what}")
        letters = Counter(sequence.translate(None, NUCLEOTIDES).upper())
        counts = {chr(byte): letters[byte] for byte in sorted(letters)}
        if ambiguous != KEEP_AMBIGUOUS:
            sequence = sequence.translate(AMBIGUOUS_TO_N)
    return sequence, counts


def count_nucleotides(path: str) -> int:
    """Sequence letters in a file, for the progress bar's total; 0 if unknown."""
    if path == "-" or not os.path.isfile(path):  # a pipe can be read only once
        return 0
    total = 0
    with Input(path) as source:
        for kind, data in _pieces(source):
            if kind == TEXT:
                total += len(data.translate(None, WHITESPACE))
    return total


class UniqueNames:
    """Refuses, or renames, a record name seen before in any input: tracks
    and indexes need every name once."""

    def __init__(self, rename: bool, warn: Callable[[str], None]):
        self.rename = rename
        self.warn = warn
        self._seen: dict[str, tuple[str, int]] = {}  # name -> (input, header line)
        # Names taken a run at a time, and where to find their lines.
        self._run_names: set[str] = set()
        self._runs: list[tuple[str, list[str], Sequence[int]]] = []

    def _first(self, name: str) -> tuple[str, int] | None:
        first = self._seen.get(name)
        if first is None and name in self._run_names:
            for path, names, lines in self._runs:
                if name in names:
                    return path, lines[names.index(name)]
        return first

    def check(self, path: str, record: Record) -> Record:
        name = record.name
        first = self._first(name)
        if first is None:
            self._seen[name] = (path, record.line)
            return record
        # Records read through an index have no line number.
        if first[1]:
            where = f"at line {first[1]}" + ("" if first[0] == path else f" of {first[0]}")
        else:
            where = f"in {first[0]}"
        at = f"line {record.line}: " if record.line else ""
        if not self.rename:
            raise ScanError(f"{path}: {at}duplicate record name {name!r}, first {where} "
                            f"(--rename-duplicates renames it)")
        number = 2
        while f"{name}_{number}" in self._seen or f"{name}_{number}" in self._run_names:
            number += 1
        new = f"{name}_{number}"
        self._seen[new] = (path, record.line)
        self.warn(f"{path}: {at}duplicate record name {name!r} (first {where}) renamed {new!r}")
        return Record(new, record.sequence, record.ambiguous, record.offset, record.size,
                      record.line)

    def check_run(self, path: str, run: RecordRun) -> bool:
        """Takes a run's names in one step when none came before and none
        twice; False (and nothing taken) otherwise: check its records then."""
        names, taken = run.names, self._run_names
        before = len(taken)
        taken.update(names)
        if len(taken) != before + len(names) or not self._seen.keys().isdisjoint(names):
            # Rare: undone from the runs kept, rather than checked apart first.
            self._run_names = {name for _, kept, _ in self._runs for name in kept}
            return False
        self._runs.append((path, names, run.lines))
        return True
