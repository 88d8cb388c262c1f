"""TSV: every column of the engine's rows, scores at full precision, in the
engine's coordinates (a circular window may end past the record's length),
and with an annotation each row's nearest gene."""

from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Iterable
    from .genes import Genes

from . import _native
from .features import Features
from .gene_columns import GENE_COLUMNS, NA
from .scan import Row, to_rows

TSV_HEADER = "record\tstart\tend\ttvscore\tsequence\tconformation"
TSV_MERGED_HEADER = TSV_HEADER + "\twindow_start\twindow_end"


def plain_lines(chrom: str, rows: Iterable[Row]) -> tuple[str, int]:
    """The lines of rows of a record, neither merged nor with genes, and how many."""
    out = [f"{chrom}\t{r.start}\t{r.end}\t{r.tvscore!r}\t{r.sequence}\t{r.conformation}\n"
           for r in rows]
    return "".join(out), len(out)


def row_lines(chrom: str, rows: list[Row]) -> tuple[str, int]:
    """`plain_lines` of a list of rows, natively where the module is built."""
    native = _native.native
    if native is not None:
        found = native.tsv_row_lines(chrom, rows, Row)
        if found is not None:
            return found
    return plain_lines(chrom, rows)


def prediction_lines(chrom: str, prediction, shift: int = 0) -> tuple[str, int]:
    """`plain_lines` of a `tavelin.Prediction`'s rows, their starts and ends
    moved on by `shift` (`scan.Formatted`), natively where the module is built."""
    p = prediction
    native = _native.native
    if native is not None:
        found = native.tsv_column_lines(chrom, p.start, p.end, p.tvscore, p.sequence,
                                        p.conformation, shift)
        if found is not None:
            return found
    return plain_lines(chrom, to_rows(p.start, p.end, p.tvscore, p.sequence, p.conformation, shift))


class TsvFormat:
    def __init__(self, merge: bool = False, hold: bool = False, genes: Genes | None = None):
        self.merge = merge
        self.genes = genes
        self._record_genes = None
        self.features = Features(merge, keep_empty=True)
        self.rows_written = 0
        self._chrom = ""

    @property
    def empty_skipped(self) -> int:
        return self.features.empty_skipped

    def header(self, comment: str | None = None) -> str:
        head = f"# {comment}\n" if comment else ""
        columns = TSV_MERGED_HEADER if self.merge else TSV_HEADER
        if self.genes is not None:
            columns += "\t" + "\t".join(GENE_COLUMNS)
        return head + columns + "\n"

    def begin(self, chrom: str, length: int | None = None) -> None:
        self._chrom = chrom
        self.features.begin()
        if self.genes is not None:
            self._record_genes = self.genes.record(chrom, length if length is not None else 0)

    def add(self, rows: Iterable[Row]) -> str:
        if not self.plain:
            return self._emit(self.features.add(rows))
        text, lines = row_lines(self._chrom, rows if isinstance(rows, list) else list(rows))
        self.rows_written += lines
        return text

    @property
    def plain(self) -> bool:
        """Whether a row's line depends on nothing but the row and the record's
        name, so that `prediction_lines` may format it anywhere."""
        return not self.merge and self.genes is None

    def add_lines(self, text: str, lines: int, empty: int) -> str:
        """What `prediction_lines` made of a batch of rows, counted as add counts them."""
        self.rows_written += lines
        return text

    def finish(self) -> str:
        return self._emit(self.features.finish())

    def _emit(self, features) -> str:
        chrom = self._chrom
        genes = self._record_genes
        missing = "\t" + "\t".join([NA] * len(GENE_COLUMNS)) if self.genes is not None else ""
        out = []
        for start, end, best in features:
            line = f"{chrom}\t{start}\t{end}\t{best.tvscore!r}\t{best.sequence}\t{best.conformation}"
            if self.merge:
                line += f"\t{best.start}\t{best.end}"
            if genes is not None:
                line += "\t" + "\t".join(genes.columns(start, end))
            else:
                line += missing
            out.append(line + "\n")
        self.rows_written += len(out)
        return "".join(out)
