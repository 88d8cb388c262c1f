"""BGZF output (gzip that tools can seek in) and its tabix index.

A BGZF file is a series of gzip members of at most 64 KiB of text each, with
the member's size in an extra field, and an empty member at the end. The
tabix index maps each record's bins of positions to the compressed offsets
of the lines that overlap them, so that a region is read without the rest.
"""

from __future__ import annotations

import struct
import zlib
from typing import BinaryIO

# Text per member: under 64 KiB, so that a member that does not shrink still fits.
BLOCK = 0xFF00
EOF_MEMBER = bytes.fromhex("1f8b08040000000000ff0600424302001b0003000000000000000000")
TABIX_UCSC = 0x10000  # 0-based, half-open coordinates (BED)
LINEAR_SHIFT = 14  # the linear index's windows: 16 kb


def member(data: bytes) -> bytes:
    compressor = zlib.compressobj(6, zlib.DEFLATED, -15)
    body = compressor.compress(data) + compressor.flush()
    header = struct.pack("<BBBBIBBHBBHH", 0x1F, 0x8B, 8, 4, 0, 0, 0xFF, 6,
                         ord("B"), ord("C"), 2, len(body) + 25)
    return header + body + struct.pack("<II", zlib.crc32(data), len(data))


class BgzfWriter:
    """Writes BGZF to `raw`; with `index`, also collects each line's place for tabix."""

    def __init__(self, raw: BinaryIO, index: "TabixIndex | None" = None):
        self.raw = raw
        self.index = index
        self.buffer = bytearray()
        self.written = 0  # text bytes handed over so far
        self.addresses: list[int] = []  # compressed offset of each member
        self.compressed = 0

    def write(self, data: bytes) -> None:
        if self.index is not None:
            self.index.add_text(data, self.written)
        self.written += len(data)
        self.buffer += data
        while len(self.buffer) >= BLOCK:
            self._flush(bytes(self.buffer[:BLOCK]))
            del self.buffer[:BLOCK]

    def flush(self) -> None:
        self.raw.flush()

    def _flush(self, data: bytes) -> None:
        block = member(data)
        self.addresses.append(self.compressed)
        self.compressed += len(block)
        self.raw.write(block)

    def close(self) -> None:
        if self.buffer:
            self._flush(bytes(self.buffer))
            self.buffer.clear()
        self.addresses.append(self.compressed)  # where the end lies
        self.raw.write(EOF_MEMBER)
        self.raw.flush()

    def virtual_offset(self, text_offset: int) -> int:
        block, within = divmod(text_offset, BLOCK)
        return (self.addresses[block] << 16) | within


def reg2bin(beg: int, end: int) -> int:
    end -= 1
    for shift, first in ((14, 4681), (17, 585), (20, 73), (23, 9), (26, 1)):
        if beg >> shift == end >> shift:
            return first + (beg >> shift)
    return 0


class TabixIndex:
    """The lines of a BED-like text (columns 1 to 3; '#' lines skipped), with
    each record's lines together, turned into a tabix index."""

    def __init__(self):
        self.names: list[str] = []
        self.lines: list[list[tuple[int, int, int, int]]] = []  # per record: beg, end, from, to
        self._partial = b""
        self._partial_at = 0

    def add_text(self, data: bytes, at: int) -> None:
        if self._partial:
            data = self._partial + data
            at = self._partial_at
        lines = data.split(b"\n")
        self._partial = lines.pop()
        self._partial_at = at + len(data) - len(self._partial)
        for line in lines:
            end_at = at + len(line) + 1
            if line and not line.startswith(b"#"):
                chrom, beg, end = line.split(b"\t", 3)[:3]
                name = chrom.decode("utf-8", "surrogateescape")
                if not self.names or self.names[-1] != name:
                    self.names.append(name)
                    self.lines.append([])
                self.lines[-1].append((int(beg), int(end), at, end_at))
            at = end_at

    def write(self, raw: BinaryIO, bgzf: BgzfWriter) -> None:
        """Writes the index of the text that `bgzf` has written and closed."""
        vo = bgzf.virtual_offset
        names = b"".join(n.encode("utf-8", "surrogateescape") + b"\0" for n in self.names)
        out = [b"TBI\1", struct.pack("<iiiiiiii", len(self.names), TABIX_UCSC, 1, 2, 3,
                                     ord("#"), 0, len(names)), names]
        for lines in self.lines:
            bins: dict[int, list[list[int]]] = {}
            linear: list[int] = []
            for beg, end, first, last in lines:
                start, stop = vo(first), vo(last)
                chunks = bins.setdefault(reg2bin(beg, max(end, beg + 1)), [])
                if chunks and chunks[-1][1] == start:
                    chunks[-1][1] = stop
                else:
                    chunks.append([start, stop])
                for window in range(beg >> LINEAR_SHIFT, (max(end, beg + 1) - 1 >> LINEAR_SHIFT) + 1):
                    while len(linear) <= window:
                        linear.append(-1)
                    if linear[window] < 0:
                        linear[window] = start
            previous = vo(lines[0][2])
            for i, offset in enumerate(linear):
                if offset < 0:
                    linear[i] = previous
                previous = linear[i]
            out.append(struct.pack("<i", len(bins)))
            for number in sorted(bins):
                chunks = bins[number]
                out.append(struct.pack("<Ii", number, len(chunks)))
                out.extend(struct.pack("<QQ", a, b) for a, b in chunks)
            out.append(struct.pack("<i", len(linear)))
            out.append(struct.pack(f"<{len(linear)}Q", *linear))
        index = BgzfWriter(raw)
        index.write(b"".join(out))
        index.close()
