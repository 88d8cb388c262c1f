"""The writers: every format takes the same rows, in record and start order.

A writer is told each record's name and length (`begin`), gets its rows in
start order in any number of batches (`add`), is told where it ends
(`finish`), and completes the output at `close`. Any source of rows (the
local threads, a cluster) can feed one.
"""

from __future__ import annotations

from .errors import ScanError
from .track import Track

TYPE_CHECKING = False
if TYPE_CHECKING:  # typing is not imported by the command
    from typing import BinaryIO, Callable, Protocol, Sequence

    from .scan import Row

    class Writer(Protocol):
        rows_written: int
        empty_skipped: int

        def begin(self, name: str, length: int) -> None: ...
        def add(self, rows: Sequence[Row]) -> None: ...
        def finish(self) -> None: ...
        def close(self) -> None: ...

FORMATS = ("bed", "tsv", "bedgraph", "bigwig", "bigbed")
BINARY_FORMATS = ("bigwig", "bigbed")


def check_binary_name(chrom: str, fmt: str) -> None:
    """bigWig and bigBed hold record names as UTF-8 text; a name read from
    other bytes (kept as they were for the text formats) cannot go in."""
    try:
        chrom.encode("utf-8")
    except UnicodeEncodeError:
        raw = chrom.encode("utf-8", "surrogateescape")
        raise ScanError(f"--format {fmt}: record name {raw!r} is not UTF-8 text, which "
                        f"{fmt} names must be (the text formats keep such names)") from None


# Lines that bedtools takes for header lines wherever they come (tabix: '#').
HEADER_LIKE = ("#", "track", "browser")


def header_like_warning(name: str) -> str:
    prefix = next(p for p in HEADER_LIKE if name.startswith(p))
    also = " (tabix too)" if prefix == "#" else ""
    return (f"record {name!r} begins with {prefix!r}: bedtools{also} reads its lines as "
            f"header lines and skips them")


class TextWriter:
    """A text format on a byte stream, BGZF-compressed on request, with its
    tabix index written to `index` at close."""

    def __init__(self, track: Track, out: BinaryIO, comment: str | None = None,
                 bgzf: bool = False, index: BinaryIO | None = None, threads: int = 1,
                 warn: Callable[[str], None] | None = None):
        self.track = track
        self.begin = track.begin  # (name, length): nothing to write yet
        # A record whose lines other tools would skip is named once, at its first rows.
        self.warn = warn
        self._header_like: str | None = None
        if warn is not None:
            self.begin = self._begin
        self.index_out = index
        self.tabix = None
        self.raw = out
        self.bgzf = bgzf
        self.out = out
        if bgzf:
            # Imported here: the index needs numpy, which plain text does not.
            from .bgzf import BgzfWriter, TabixIndex

            self.tabix = TabixIndex() if index is not None else None
            self.out = BgzfWriter(out, self.tabix, threads)
        header = track.header(comment)
        if header:
            self.out.write(header.encode("utf-8", "surrogateescape"))

    @property
    def rows_written(self) -> int:
        return self.track.rows_written

    @property
    def empty_skipped(self) -> int:
        return self.track.empty_skipped

    def _begin(self, name: str, length: int) -> None:
        self._header_like = name if name.startswith(HEADER_LIKE) else None
        self.track.begin(name, length)

    def add(self, rows: Sequence[Row]) -> None:
        if self._header_like is not None and rows:
            self.warn(header_like_warning(self._header_like))
            self._header_like = None
        self._write(self.track.add(rows))

    def plain_lines(self):
        """A function that formats rows into this output's text on any thread
        (`Track.plain_lines`), or None."""
        return self.track.plain_lines()

    def add_formatted(self, found) -> None:
        """A `scan.Formatted` slice of the current record, as add would write its rows."""
        if self._header_like is not None and found:
            self.warn(header_like_warning(self._header_like))
            self._header_like = None
        self._write(self.track.add_lines(found.text, found.lines, found.empty))

    def finish(self) -> None:
        self._write(self.track.finish())
        self.out.flush()

    def add_records(self, names: Sequence[str], lengths: Sequence[int],
                    found: Sequence[tuple[int, Sequence[Row]]]) -> None:
        """Whole records at once, `found` giving (index, rows) of those with
        rows: the text that begin, add and finish give each, written with one
        flush (a write a record passes the interpreter lock to the scanning
        threads and back). A format that writes nothing for a record without
        rows is given only the others."""
        track = self.track
        begin, add, finish = track.begin, track.add, track.finish
        if self.warn is not None:
            for k, rows in found:
                if rows and names[k].startswith(HEADER_LIKE):
                    self.warn(header_like_warning(names[k]))
        text: list[str] = []
        if track.silent_without_rows:
            for k, rows in found:
                begin(names[k], lengths[k])
                text.append(add(rows))
                text.append(finish())
        else:
            rows_of = dict(found)
            for k, name in enumerate(names):
                begin(name, lengths[k])
                if k in rows_of:
                    text.append(add(rows_of[k]))
                text.append(finish())
        self._write("".join(text))
        self.out.flush()

    def _write(self, text: str) -> None:
        if text:
            self.out.write(text.encode("utf-8", "surrogateescape"))

    def close(self) -> None:
        if self.bgzf:
            self.out.close()
            if self.tabix is not None:
                self.tabix.write(self.index_out, self.out)
        else:
            self.out.flush()
