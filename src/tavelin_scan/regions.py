"""Regions of records: parsed from --region and BED files, read through a
FASTA index (.fai, and .gzi for BGZF) where one is present.

A region's rows are the rows of a whole-record scan whose start lies in the
region and whose longest window (2 x maxdn nucleotides from the start) lies
wholly inside it: exactly the start positions that the region's own
nucleotides decide. Overlapping or touching regions of a record are joined
first, so no row is written twice and rows stay in start order.
"""

from __future__ import annotations

import bisect
import os
import re
import struct
import zlib
from dataclasses import dataclass
from typing import Callable, Iterator

from .errors import ScanError
from .fasta import WHITESPACE, Record, checked_letters
from .inputs import Input

RANGE = re.compile(r"^(?P<name>.+):(?P<start>[0-9][0-9,]*)-(?P<end>[0-9][0-9,]*)$")
# samtools' NAME:START and NAME:START- (to the record's end), which are no ranges here.
HALF_RANGE = re.compile(r"^.+:[0-9][0-9,]*-?$")
# {NAME} and {NAME}:START-END: a name that holds ':' or looks like a range, quoted.
QUOTED = re.compile(r"^\{(?P<name>[^}]+)\}(?::(?P<start>[0-9][0-9,]*)-(?P<end>[0-9][0-9,]*))?$")


@dataclass(frozen=True)
class Region:
    """Nucleotides [start, end) of a record, 0-based; end None means to its end."""

    name: str
    start: int
    end: int | None
    origin: str  # where it was given, for messages
    whole: str | None = None  # the text as one record name (names may hold ':')


def parse_region(text: str, given: str = "--region") -> Region:
    """NAME or NAME:START-END, 1-based and inclusive as samtools writes them;
    {NAME} or {NAME}:START-END for a name that holds ':'. `given` names where
    the text came from in messages."""
    origin = f"{given} {text!r}"
    quoted = text.startswith("{")
    match = (QUOTED if quoted else RANGE).match(text)
    if quoted and match is None:
        raise ScanError(f"{origin}: write a quoted name as {{NAME}} or {{NAME}}:START-END")
    if match is None or match["start"] is None:
        if not text:
            raise ScanError(f"{origin}: no record name")
        return Region(match["name"] if quoted else text, 0, None, origin)
    first = int(match["start"].replace(",", ""))
    last = int(match["end"].replace(",", ""))
    if first < 1:
        raise ScanError(f"{origin}: positions are 1-based; START must be at least 1")
    if last < first:
        raise ScanError(f"{origin}: END must not be before START")
    return Region(match["name"], first - 1, last, origin, whole=None if quoted else text)


def read_bed(path: str) -> list[Region]:
    """The regions of a BED file (0-based, end exclusive; plain or compressed)."""
    regions = []
    with Input(path) as source:
        text = b"".join(source.blocks())
    for number, line in enumerate(text.decode("utf-8", "surrogateescape").splitlines(), 1):
        if not line.strip() or line.startswith(("#", "track", "browser")):
            continue
        fields = line.split("\t") if "\t" in line else line.split()
        origin = f"{source.name}: line {number}"
        if len(fields) < 3:
            raise ScanError(f"{origin}: a BED line needs chrom, start and end")
        try:
            start, end = int(fields[1]), int(fields[2])
        except ValueError:
            raise ScanError(f"{origin}: start and end must be whole numbers") from None
        if start < 0 or end <= start:
            raise ScanError(f"{origin}: empty or reversed region {start}-{end}")
        regions.append(Region(fields[0], start, end, origin))
    if not regions:
        raise ScanError(f"{source.name}: no regions")
    return regions


class Selection:
    """The regions asked for, found record by record."""

    def __init__(self, regions: list[Region]):
        self.regions = regions
        self._found = [False] * len(regions)
        # The record each region that reads as a name or as a range matched.
        self._matched: dict[int, str] = {}
        self._by_name: dict[str, list[int]] = {}
        for i, region in enumerate(regions):
            self._by_name.setdefault(region.name, []).append(i)
            if region.whole is not None:
                self._by_name.setdefault(region.whole, []).append(i)

    def __contains__(self, name: str) -> bool:
        return name in self._by_name

    def spans(self, name: str, length: int) -> list[tuple[int, int]]:
        """The joined spans [start, end) of a record; [] for a record not asked for."""
        spans = []
        for i in self._by_name.get(name, ()):
            region = self.regions[i]
            self._found[i] = True
            if region.whole is not None:
                first = self._matched.setdefault(i, name)
                if first != name:
                    raise self._ambiguous(region)
            if region.whole == name:  # a record named like a range means all of it
                spans.append((0, length))
                continue
            end = length if region.end is None else region.end
            if end > length:
                raise ScanError(f"{region.origin}: region ends at {end}, past the end of "
                                f"record {name!r} ({length} nt)")
            spans.append((region.start, end))
        spans.sort()
        joined: list[list[int]] = []
        for start, end in spans:
            if joined and start <= joined[-1][1]:
                joined[-1][1] = max(joined[-1][1], end)
            else:
                joined.append([start, end])
        return [(start, end) for start, end in joined]

    def check_unambiguous(self, names) -> None:
        """Refuses a region that names one record whole and is a range of
        another, both among `names`."""
        for region in self.regions:
            if region.whole is not None and region.whole in names and region.name in names:
                raise self._ambiguous(region)

    @staticmethod
    def _ambiguous(region: Region) -> ScanError:
        return ScanError(f"{region.origin} is ambiguous: there are records {region.whole!r} "
                         f"and {region.name!r}; write {{{region.whole}}} for the first or "
                         f"{{{region.name}}}:{region.start + 1}-{region.end} for part of the "
                         f"second")

    def check_all_found(self, inputs: str) -> None:
        for region, found in zip(self.regions, self._found):
            if not found:
                hint = " (a range is NAME:START-END)" if HALF_RANGE.match(region.name) else ""
                raise ScanError(f"{region.origin}: no record named {region.name!r} in "
                                f"{inputs}{hint}")


def regions_of(record: Record, spans: list[tuple[int, int]], path: str = "") -> Iterator[Record]:
    """A record read whole, cut to its spans in the record's own frame. A
    record with ambiguity letters holds them as read (KEEP_AMBIGUOUS): each
    region reads its own as N and counts them, as a region read through an
    index does."""
    length = len(record.sequence)
    for start, end in spans:
        whole = start == 0 and end == length
        if whole and not record.ambiguous:
            yield record
            continue
        sequence, counts = record.sequence if whole else record.sequence[start:end], {}
        if record.ambiguous:
            sequence, counts = checked_letters(path, record.name, sequence, "n", start)
        if whole:
            yield Record(record.name, sequence, counts, line=record.line)
        else:
            yield Record(record.name, sequence, counts, start, length, record.line)


class IndexedFasta:
    """Random access to the records of a FASTA file through its .fai (and,
    when the file is BGZF, its .gzi)."""

    def __init__(self, path: str, fai: str, gzi: str | None):
        self.path = path
        self.fai = fai
        self.entries: dict[str, tuple[int, int, int, int, int]] = {}
        self.order: list[str] = []
        try:
            with open(fai, "rb") as handle:
                lines = handle.read().decode("utf-8", "surrogateescape").splitlines()
        except OSError as error:
            raise ScanError(f"cannot read {fai!r}: {error.strerror or error}") from None
        for number, line in enumerate(lines, 1):
            fields = line.split("\t")
            try:
                if len(fields) != 5:
                    raise ValueError
                length, offset, bases, width = map(int, fields[1:])
                if length < 0 or offset < 0 or bases < 1 or width < bases:
                    raise ValueError
            except ValueError:
                raise ScanError(f"{fai}: line {number}: not a FASTA index line") from None
            name = fields[0]
            if name in self.entries:
                first = self.entries[name][4]
                raise ScanError(f"{fai}: line {number}: duplicate record name {name!r}, "
                                f"first at line {first}")
            self.entries[name] = (length, offset, bases, width, number)
            self.order.append(name)
        self._bgzf = _Bgzf(path, gzi) if gzi is not None else None

    def records(self, selection: Selection, ambiguous: str) -> Iterator[Record]:
        """The selected regions in the file's record order."""
        selection.check_unambiguous(self.entries)
        for name in self.order:
            if name not in selection:
                continue
            length, offset, bases, width, number = self.entries[name]
            for start, end in selection.spans(name, length):
                data = self._read(offset + (start // bases) * width + start % bases,
                                  offset + ((end - 1) // bases) * width + (end - 1) % bases + 1)
                sequence = data.translate(None, WHITESPACE)
                if len(sequence) != end - start or b">" in sequence:
                    raise ScanError(f"{self.fai} does not match {self.path} at record {name!r} "
                                    f"(rebuild it with samtools faidx)")
                sequence, counts = checked_letters(self.path, name, sequence, ambiguous, start)
                if start == 0 and end == length:
                    yield Record(name, sequence, counts)
                else:
                    yield Record(name, sequence, counts, start, length)

    def _read(self, begin: int, end: int) -> bytes:
        if end <= begin:
            return b""
        if self._bgzf is not None:
            return self._bgzf.read(begin, end)
        try:
            with open(self.path, "rb") as handle:
                handle.seek(begin)
                return handle.read(end - begin)
        except OSError as error:
            raise ScanError(f"{self.path}: read failed: {error.strerror or error}") from None


class _Bgzf:
    """Uncompressed byte ranges of a BGZF file, found through its .gzi: the
    uncompressed offset of every block after the first."""

    def __init__(self, path: str, gzi: str):
        self.path = path
        try:
            with open(gzi, "rb") as handle:
                raw = handle.read()
        except OSError as error:
            raise ScanError(f"cannot read {gzi!r}: {error.strerror or error}") from None
        if len(raw) < 8 or (len(raw) - 8) % 16 or struct.unpack_from("<Q", raw)[0] * 16 != len(raw) - 8:
            raise ScanError(f"{gzi}: not a BGZF index")
        pairs = list(struct.iter_unpack("<QQ", raw[8:]))
        self.compressed = [0] + [c for c, _ in pairs]
        self.uncompressed = [0] + [u for _, u in pairs]

    def read(self, begin: int, end: int) -> bytes:
        block = bisect.bisect_right(self.uncompressed, begin) - 1
        position = self.uncompressed[block]
        out = []
        try:
            with open(self.path, "rb") as handle:
                handle.seek(self.compressed[block])
                pending = b""
                while position < end:
                    member = zlib.decompressobj(31)
                    data = b""
                    while not member.eof:
                        if not pending:
                            pending = handle.read(1 << 16)
                            if not pending:
                                raise ScanError(f"{self.path}: truncated gzip data")
                        data += member.decompress(pending)
                        pending = member.unused_data
                    out.append(data[max(0, begin - position):end - position])
                    position += len(data)
        except zlib.error as error:
            raise ScanError(f"{self.path}: corrupt gzip data ({error})") from None
        except OSError as error:
            raise ScanError(f"{self.path}: read failed: {error.strerror or error}") from None
        return b"".join(out)


def open_indexed(path: str, warn: Callable[[str], None]) -> IndexedFasta | None:
    """The file's index if it has a usable one, else None (read it through)."""
    if path == "-" or not os.path.isfile(path):  # a pipe has no offsets to seek to
        return None
    fai = path + ".fai"
    if not os.path.isfile(fai):
        return None
    with Input(path) as source:
        compression = source.compression
    gzi = None
    if compression == "gzip":
        gzi = path + ".gzi"
        if not os.path.isfile(gzi):
            warn(f"{path}: {fai} is of no use without {gzi} (bgzip -r makes it); "
                 f"reading the whole file")
            return None
    elif compression is not None:
        warn(f"{path}: {compression} data cannot be read through {fai}; reading the whole file")
        return None
    # Each index on its own: bgzip -i remakes the .gzi of a new file, not its .fai.
    changed = os.path.getmtime(path)
    for index in (fai, gzi):
        if index is not None and os.path.getmtime(index) < changed:
            warn(f"{path}: {index} is older than the file; reading the whole file")
            return None
    return IndexedFasta(path, fai, gzi)
