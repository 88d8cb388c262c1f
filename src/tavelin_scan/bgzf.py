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
UNSET_OFFSET = np.iinfo(np.int64).max


def reg2bin(beg: np.ndarray, end: np.ndarray) -> np.ndarray:
    """The smallest bin of the tabix binning scheme that holds [beg, end)."""
    last = np.maximum(end, beg + 1) - 1
    bins = np.zeros(len(beg), np.int64)
    for shift, first in LEVELS:
        same = (beg >> shift) == (last >> shift)
        bins[same] = first + (beg[same] >> shift)
    return bins


class _RecordIndex:
    """What the index needs of one record's lines, kept as they come: runs of
    consecutive lines in one bin (a chunk each) and, per 16 kb window, the
    first line reaching into it, both as offsets into the text. A line costs
    nothing once filed, so a genome's index at threshold 0 is as small as
    one of a few rows."""

    def __init__(self, name: str, first: int):
        self.name = name
        self.first = first  # text offset of the record's first line
        self.runs: list[np.ndarray] = []  # (bin, from, to) rows, closed runs
        self.open: tuple[int, int, int] | None = None  # the last run, which may go on
        self.linear = np.zeros(0, np.int64)
        self.size = 0  # windows of the linear index in use

    def add(self, beg, end, first, last) -> None:
        bins = reg2bin(beg, end)
        change = np.flatnonzero(bins[1:] != bins[:-1]) + 1
        run_first = np.concatenate(([0], change))
        run_last = np.concatenate((change, [len(bins)])) - 1
        runs = np.column_stack((bins[run_first], first[run_first], last[run_last]))
        if self.open is not None:
            if self.open[0] == runs[0, 0]:
                runs[0, 1] = self.open[1]  # the run goes on from the last batch
            else:
                self.runs.append(np.array([self.open], np.int64))
        if len(runs) > 1:
            self.runs.append(runs[:-1])
        self.open = tuple(runs[-1].tolist())
        last_base = np.maximum(end, beg + 1) - 1
        window, final = beg >> LINEAR_SHIFT, last_base >> LINEAR_SHIFT
        size = int(final.max()) + 1
        if size > len(self.linear):
            grown = np.full(max(size, 2 * len(self.linear)), UNSET_OFFSET, np.int64)
            grown[:len(self.linear)] = self.linear
            self.linear = grown
        active = np.arange(len(beg))
        while len(active):
            np.minimum.at(self.linear, window[active], first[active])
            window[active] += 1
            active = active[window[active] <= final[active]]
        self.size = max(self.size, size)

    def chunks(self) -> np.ndarray:
        return np.concatenate(self.runs + [np.array([self.open], np.int64)])

    def windows(self) -> np.ndarray:
        linear = self.linear[:self.size].copy()
        if linear[0] == UNSET_OFFSET:
            linear[0] = self.first
        known = np.where(linear != UNSET_OFFSET, np.arange(len(linear)), 0)
        return linear[np.maximum.accumulate(known)]


class TabixIndex:
    """The lines of a BED-like text (columns 1 to 3; '#' lines skipped), with
    each record's lines together, turned into a tabix index."""

    def __init__(self):
        self.records: list[_RecordIndex] = []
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
            if not self.records or self.records[-1].name != name:
                self.records.append(_RecordIndex(name, int(starts[a])))
            self.records[-1].add(begs[a:b], stops[a:b], starts[a:b], ends[a:b])

    def write(self, raw: BinaryIO, bgzf: BgzfWriter) -> None:
        """Writes the index of the text that `bgzf` has written and closed."""
        addresses = np.array(bgzf.addresses, np.uint64)

        def virtual(offsets):
            block, within = np.divmod(offsets, BLOCK)
            return (addresses[block] << np.uint64(16)) | within.astype(np.uint64)

        names = b"".join(r.name.encode("utf-8", "surrogateescape") + b"\0" for r in self.records)
        out = [b"TBI\1", struct.pack("<iiiiiiii", len(self.records), TABIX_UCSC, 1, 2, 3,
                                     ord("#"), 0, len(names)), names]
        for record in self.records:
            runs = record.chunks()
            order = np.argsort(runs[:, 0], kind="stable")
            runs = runs[order]
            chunks = np.column_stack((virtual(runs[:, 1]), virtual(runs[:, 2]))).astype("<u8")
            numbers, counts = np.unique(runs[:, 0], return_counts=True)
            out.append(struct.pack("<i", len(numbers)))
            at = 0
            for number, count in zip(numbers.tolist(), counts.tolist()):
                out.append(struct.pack("<Ii", number, count))
                out.append(chunks[at:at + count].tobytes())
                at += count
            linear = virtual(record.windows())
            out.append(struct.pack("<i", len(linear)))
            out.append(linear.astype("<u8").tobytes())
        index = BgzfWriter(raw)
        index.write(b"".join(out))
        index.close()
