"""BGZF output (gzip that tools can seek in) and its tabix index.

A BGZF file is a series of gzip members of at most 64 KiB of text each, with
the member's size in an extra field, and an empty member at the end. The
tabix index maps each record's bins of positions to the compressed offsets
of the lines that overlap them, so that a region is read without the rest.
"""

from __future__ import annotations

import re
import struct
import zlib
from collections import deque
from concurrent.futures import Future, ThreadPoolExecutor
from typing import BinaryIO

import numpy as np

from .errors import ScanError

# Text per member: under 64 KiB, so that a member that does not shrink still fits.
BLOCK = 0xFF00
EOF_MEMBER = bytes.fromhex("1f8b08040000000000ff0600424302001b0003000000000000000000")
TABIX_UCSC = 0x10000  # 0-based, half-open coordinates (BED)
LINEAR_SHIFT = 14  # the linear index's windows: 16 kb
# The binning scheme of a .tbi covers positions below 2^29 only: a line past
# them would be filed in another level's bins, where no query finds it.
TBI_LIMIT = 1 << 29


def member(data: bytes) -> bytes:
    compressor = zlib.compressobj(6, zlib.DEFLATED, -15)
    body = compressor.compress(data) + compressor.flush()
    header = struct.pack("<BBBBIBBHBBHH", 0x1F, 0x8B, 8, 4, 0, 0, 0xFF, 6,
                         ord("B"), ord("C"), 2, len(body) + 25)
    return header + body + struct.pack("<II", zlib.crc32(data), len(data))


class BgzfWriter:
    """Writes BGZF to `raw`; with `index`, also collects each line's place for tabix.

    With `threads` > 1 members are compressed on threads of their own (zlib
    runs outside the interpreter lock) and written in order: the same bytes.
    """

    def __init__(self, raw: BinaryIO, index: "TabixIndex | None" = None, threads: int = 1):
        self.raw = raw
        self.index = index
        self.buffer = bytearray()
        self.written = 0  # text bytes handed over so far
        self.addresses: list[int] = []  # compressed offset of each member
        self.compressed = 0
        self.threads = threads
        self.pool = ThreadPoolExecutor(threads, thread_name_prefix="bgzf") if threads > 1 else None
        self.pending: deque[Future] = deque()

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
        if self.pool is None:
            self._put(member(data))
            return
        self.pending.append(self.pool.submit(member, data))
        while len(self.pending) > 2 * self.threads or (self.pending and self.pending[0].done()):
            self._put(self.pending.popleft().result())

    def _put(self, block: bytes) -> None:
        self.addresses.append(self.compressed)
        self.compressed += len(block)
        self.raw.write(block)

    def close(self) -> None:
        if self.buffer:
            self._flush(bytes(self.buffer))
            self.buffer.clear()
        while self.pending:
            self._put(self.pending.popleft().result())
        if self.pool is not None:
            self.pool.shutdown()
        self.addresses.append(self.compressed)  # where the end lies
        self.raw.write(EOF_MEMBER)
        self.raw.flush()

    def virtual_offset(self, text_offset: int) -> int:
        block, within = divmod(text_offset, BLOCK)
        return (self.addresses[block] << 16) | within


LEVELS = ((26, 1), (23, 9), (20, 73), (17, 585), (14, 4681))  # coarsest first
# A whole line per match: the scan then never tries a match inside a line.
DATA_LINE = re.compile(rb"^([^#\t\n][^\t\n]*)\t(\d+)\t(\d+)[^\n]*\n", re.M)
UNSET = np.iinfo(np.uint64).max


def reg2bin(beg: np.ndarray, end: np.ndarray) -> np.ndarray:
    """The smallest bin of the tabix binning scheme that holds [beg, end)."""
    last = np.maximum(end, beg + 1) - 1
    bins = np.zeros(len(beg), np.int64)
    for shift, first in LEVELS:
        same = (beg >> shift) == (last >> shift)
        bins[same] = first + (beg[same] >> shift)
    return bins


class TabixIndex:
    """The lines of a BED-like text (columns 1 to 3; '#' lines skipped), with
    each record's lines together, turned into a tabix index."""

    def __init__(self):
        self.records: list[list] = []  # name, then arrays (beg, end, from, to) per batch
        self._partial = b""
        self._partial_at = 0

    def add_text(self, data: bytes, at: int) -> None:
        if self._partial:
            data = self._partial + data
            at = self._partial_at
        cut = data.rfind(b"\n") + 1
        self._partial, self._partial_at = data[cut:], at + cut
        if not cut:
            return
        body = data[:cut]
        lines = body.split(b"\n")[:-1]
        lengths = np.fromiter(map(len, lines), np.int64, len(lines)) + 1
        ends = at + np.cumsum(lengths)
        starts = ends - lengths
        text = np.frombuffer(body, np.uint8)
        data_line = text[starts - at] != ord("#")
        found = DATA_LINE.findall(body)
        if len(found) != int(data_line.sum()):
            raise ValueError("a line without record, start and end")
        if not found:
            return
        names, begs, stops = zip(*found)
        names = np.array(names)
        begs = np.array(begs).astype(np.int64)
        stops = np.array(stops).astype(np.int64)
        if int(stops.max()) > TBI_LIMIT:
            name = names[int(np.argmax(stops > TBI_LIMIT))].decode("utf-8", "surrogateescape")
            raise ScanError(f"--index: record {name!r} has lines past position {TBI_LIMIT:,}, "
                            f"beyond what a tabix .tbi index holds; leave out --index and "
                            f"index the output with tabix --csi")
        starts, ends = starts[data_line], ends[data_line]
        change = np.flatnonzero(names[1:] != names[:-1]) + 1
        for a, b in zip(np.concatenate(([0], change)), np.concatenate((change, [len(names)]))):
            name = names[a].decode("utf-8", "surrogateescape")
            if not self.records or self.records[-1][0] != name:
                self.records.append([name])
            self.records[-1].append((begs[a:b], stops[a:b], starts[a:b], ends[a:b]))

    def write(self, raw: BinaryIO, bgzf: BgzfWriter) -> None:
        """Writes the index of the text that `bgzf` has written and closed."""
        addresses = np.array(bgzf.addresses, np.uint64)

        def virtual(offsets):
            block, within = np.divmod(offsets, BLOCK)
            return (addresses[block] << np.uint64(16)) | within.astype(np.uint64)

        names = b"".join(r[0].encode("utf-8", "surrogateescape") + b"\0" for r in self.records)
        out = [b"TBI\1", struct.pack("<iiiiiiii", len(self.records), TABIX_UCSC, 1, 2, 3,
                                     ord("#"), 0, len(names)), names]
        for _, *parts in self.records:
            beg, end, first, last = (np.concatenate(column) for column in zip(*parts))
            start, stop = virtual(first), virtual(last)
            bins = reg2bin(beg, end)
            # Consecutive lines of one bin are one chunk of the file.
            change = np.flatnonzero(bins[1:] != bins[:-1]) + 1
            run_first = np.concatenate(([0], change))
            run_last = np.concatenate((change, [len(bins)])) - 1
            run_bins = bins[run_first]
            order = np.argsort(run_bins, kind="stable")
            chunks = np.column_stack((start[run_first], stop[run_last]))[order].astype("<u8")
            numbers, counts = np.unique(run_bins[order], return_counts=True)
            out.append(struct.pack("<i", len(numbers)))
            at = 0
            for number, count in zip(numbers.tolist(), counts.tolist()):
                out.append(struct.pack("<Ii", number, count))
                out.append(chunks[at:at + count].tobytes())
                at += count
            # Linear index: per 16 kb window, the first line that reaches into it.
            last_base = np.maximum(end, beg + 1) - 1
            window, final = beg >> LINEAR_SHIFT, last_base >> LINEAR_SHIFT
            linear = np.full(int(final.max()) + 1, UNSET, np.uint64)
            active = np.arange(len(beg))
            while len(active):
                np.minimum.at(linear, window[active], start[active])
                window[active] += 1
                active = active[window[active] <= final[active]]
            if linear[0] == UNSET:
                linear[0] = start[0]
            known = np.where(linear != UNSET, np.arange(len(linear)), 0)
            linear = linear[np.maximum.accumulate(known)]
            out.append(struct.pack("<i", len(linear)))
            out.append(linear.astype("<u8").tobytes())
        index = BgzfWriter(raw)
        index.write(b"".join(out))
        index.close()
