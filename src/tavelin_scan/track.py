"""Rows to text, one record after another: BED9, TSV or bedGraph."""

from __future__ import annotations

from . import _native
from .bed import BedFormat, bed_score, plain_lines, window_name  # noqa: F401  (part of this module's interface)
from .bed import prediction_lines as bed_prediction_lines
from .scan import Row
from .tsv import TSV_HEADER, TSV_MERGED_HEADER, TsvFormat  # noqa: F401
from .tsv import prediction_lines as tsv_prediction_lines

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Callable, Iterable

TEXT_FORMATS = ("bed", "tsv", "bedgraph")


def format_class(fmt: str) -> type:
    if fmt == "bed":
        return BedFormat
    if fmt == "tsv":
        return TsvFormat
    # bedGraph needs numpy, whose import takes longer than a BED scan of a bacterium.
    from .bedgraph import BedGraphFormat

    return BedGraphFormat


class Track:
    """Formats the rows of one record after another, in start order.

    `genes` (a `genes.Genes`, tsv only) adds each row's nearest gene.
    `circular`: records are circles, so BED and bedGraph fold what runs past a
    record's end back to its start (they need the record's length in `begin`)
    and hold a record's lines until it ends, to keep them in start order.
    """

    def __init__(self, fmt: str = "bed", merge: bool = False, circular: bool = False,
                 genes=None):
        if fmt not in TEXT_FORMATS:
            raise ValueError(f"fmt must be one of {', '.join(TEXT_FORMATS)}, not {fmt!r}")
        if genes is not None and fmt != "tsv":
            raise ValueError(f"only tsv has gene columns, not {fmt!r}")
        self.fmt = fmt
        self.merge = merge
        # BED and TSV write nothing for a record without rows (bedGraph
        # writes its zero runs; genes are looked up a record at a time).
        self.silent_without_rows = fmt in ("bed", "tsv") and genes is None
        self._format = (format_class("tsv")(merge, hold=circular, genes=genes)
                        if genes is not None else format_class(fmt)(merge, hold=circular))
        self.begin, self.add, self.finish = (self._format.begin, self._format.add,
                                             self._format.finish)

    @property
    def empty_skipped(self) -> int:
        return self._format.empty_skipped

    def plain_lines(self):
        """A function that makes this track's lines of a slice's prediction
        on any thread (`scan.Formatted`), where they depend on the rows and
        the record's name alone, else None; text it made goes in through
        `add_lines`. BED neither merged nor circular (`bed.prediction_lines`),
        TSV neither merged nor with genes where the native module makes its
        lines (`tsv.prediction_lines`: the score's repr needs the
        interpreter lock, and the Python's would only move between threads)."""
        if self.fmt == "bed" and self._format.plain:
            return bed_prediction_lines
        if self.fmt == "tsv" and self._format.plain and _native.native is not None:
            return tsv_prediction_lines
        return None

    def add_lines(self, text: str, lines: int, empty: int) -> str:
        return self._format.add_lines(text, lines, empty)

    @property
    def rows_written(self) -> int:
        return self._format.rows_written

    def header(self, comment: str | None = None) -> str:
        return self._format.header(comment)

    # begin(chrom, length=None), add(rows) -> text and finish() -> text (ends the
    # current record with what it still holds) are the format's own methods,
    # bound in __init__: a file of short records calls them for every record.
    begin: Callable[..., None]
    add: Callable[[Iterable[Row]], str]
    finish: Callable[[], str]
