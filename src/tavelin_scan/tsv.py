"""TSV: every column of the engine's rows, scores at full precision, in the
engine's coordinates (a circular window may end past the record's length),
and with an annotation each row's nearest gene."""

from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Iterable
    from .genes import Genes

from .features import Features
from .gene_columns import GENE_COLUMNS, NA
from .scan import Row

TSV_HEADER = "record\tstart\tend\ttvscore\tsequence\tconformation"
TSV_MERGED_HEADER = TSV_HEADER + "\twindow_start\twindow_end"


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
        return self._emit(self.features.add(rows))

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
