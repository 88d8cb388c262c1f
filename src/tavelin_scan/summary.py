"""The per-record summary: how much of each record scores at or above the threshold."""

from __future__ import annotations

from operator import itemgetter

from .fasta import Record
from .genes import NA, Genes
from .scan import Row

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import BinaryIO, Sequence

COLUMNS = ("record", "length", "positions", "rows", "fraction_at_or_above", "best_tvscore",
           "best_start", "best_end", "n", "ambiguous")
GENE_COLUMNS = ("best_gene", "best_gene_distance", "best_promoter", "rows_in_genes",
                "rows_in_promoters")
_score = itemgetter(2)


class Summary:
    """Per record: its length, the start positions scanned, the rows at or above
    the threshold (before any merging) and their share of the positions, the best
    row (the first on ties; 'NA' when no position reaches the threshold), the Ns
    in the record as read and the ambiguity letters read as N. With `genes`,
    also the best row's nearest gene, its distance and whether the row lies
    in the gene's promoter, and how many rows lie inside a gene and how many
    in the promoter of their nearest gene (all NA for a record without genes)."""

    def __init__(self, genes: Genes | None = None):
        self.lines: list[str] = []
        self.genes = genes
        self._current: list | None = None
        self._record_genes = None
        self._in_genes = self._in_promoters = 0

    def begin(self, record: Record, positions: int) -> None:
        sequence = record.sequence
        ambiguous = sum(record.ambiguous.values())
        n = sequence.count(b"N") + sequence.count(b"n") - ambiguous
        self._current = [record.name, len(sequence), positions, 0, None, n, ambiguous]
        if self.genes is not None:
            self._record_genes = self.genes.record(record.name, record.length)
            self._in_genes = self._in_promoters = 0

    def add(self, rows: Sequence[Row]) -> None:
        if not rows:
            return
        current = self._current
        current[3] += len(rows)
        best = max(rows, key=_score)
        if current[4] is None or best.tvscore > current[4].tvscore:
            current[4] = best
        genes = self._record_genes
        if genes is not None:
            for row in rows:
                _, distance, promoter = genes.columns(row.start, row.end)
                self._in_genes += distance == "0"
                self._in_promoters += promoter == "yes"

    def finish(self) -> None:
        name, length, positions, rows, best, n, ambiguous = self._current
        fraction = repr(rows / positions) if positions else "NA"
        where = (repr(best.tvscore), str(best.start), str(best.end)) if best else ("NA",) * 3
        fields = [name, str(length), str(positions), str(rows), fraction, *where, str(n),
                  str(ambiguous)]
        if self.genes is not None:
            genes = self._record_genes
            if genes is None:
                fields += [NA] * len(GENE_COLUMNS)
            else:
                near = genes.columns(best.start, best.end) if best else (NA,) * 3
                fields += [*near, str(self._in_genes), str(self._in_promoters)]
        self.lines.append("\t".join(fields) + "\n")
        self._current = None

    def write(self, out: BinaryIO, comment: str | None = None) -> None:
        columns = COLUMNS + (GENE_COLUMNS if self.genes is not None else ())
        text = (f"# {comment}\n" if comment else "") + "\t".join(columns) + "\n"
        out.write((text + "".join(self.lines)).encode("utf-8", "surrogateescape"))
