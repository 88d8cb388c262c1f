"""Hits beside genes: the nearest gene of each row from a GFF3 or GTF annotation.

Distances follow `bedtools closest -D b`, so that the two can be compared
row for row: 0 when the hit and the gene share a nucleotide, otherwise the
difference between the gene's nearer end and the hit's nearer end (1 for a
hit that ends right before the gene starts); negative when the hit lies
upstream of the gene on the gene's strand, positive downstream. A gene
without a strand is signed as on the forward strand and has no promoter.
The promoter of a gene is the `promoter` nucleotides upstream of its first
nucleotide on its strand; a hit lies in it when they share a nucleotide.
Ties (hits equally near to several genes, or inside several) go to the gene
that starts first, then the one that ends first, then the first in the file.
"""

from __future__ import annotations

import bisect
import re
from dataclasses import dataclass
from typing import Callable, Iterator
from urllib.parse import unquote

from .errors import ScanError
from .gene_columns import DEFAULT_PROMOTER, GENE_COLUMNS, NA  # noqa: F401
from .inputs import Input

# GFF3 types taken as genes: the Sequence Ontology's gene and its kinds.
GFF3_GENE_TYPES = ("gene", "pseudogene")
GTF_ATTRIBUTE = re.compile(r'\s*([^\s";]+)\s+(?:"([^"]*)"|([^\s";]+))\s*;?')
GTF_GENE_ID = re.compile(r'(?:^|;)\s*gene_id\s+"?([^";]*)"?')
CONTROL = re.compile(r"[\x00-\x1f\x7f]")


@dataclass(frozen=True)
class Gene:
    """Nucleotides [start, end) of a record, 0-based; end may pass the record's
    length for a gene across the origin of a circular record."""

    start: int
    end: int
    strand: str  # '+', '-' or '.'
    name: str


def _lines(path: str) -> Iterator[tuple[int, str]]:
    """Numbered lines that are neither blank nor comments, read a block at a
    time: a human annotation is gigabytes of text."""
    number = 0
    with Input(path) as source:
        rest = b""
        for block in source.blocks():
            lines = (rest + block).split(b"\n")
            rest = lines.pop()
            for line in lines:
                number += 1
                if line.startswith(b"##FASTA"):
                    return
                if line.strip() and not line.startswith(b"#"):
                    yield number, line.rstrip(b"\r").decode("utf-8", "surrogateescape")
        if rest.strip() and not rest.startswith(b"#"):
            yield number + 1, rest.rstrip(b"\r").decode("utf-8", "surrogateescape")


def _gff3_attributes(text: str) -> dict[str, str]:
    out = {}
    for part in text.split(";"):
        key, equals, value = part.partition("=")
        if equals:
            # Values are percent-escaped; keep the escaped text where undoing it
            # would put a tab or a newline into a column.
            value = value.split(",")[0]
            plain = unquote(value)
            out[key.strip()] = value if CONTROL.search(plain) else plain
    return out


def _gtf_attributes(text: str) -> dict[str, str]:
    out = {}
    for match in GTF_ATTRIBUTE.finditer(text):
        value = match[2] if match[2] is not None else match[3]
        out.setdefault(match[1], value)
    return out


def _kind(attributes: str) -> str | None:
    if GTF_ATTRIBUTE.match(attributes) and '"' in attributes:
        return "gtf"
    if "=" in attributes:
        return "gff3"
    return None


def _interval(name: str, number: int, first: str, last: str) -> tuple[int, int]:
    try:
        start, end = int(first) - 1, int(last)
    except ValueError:
        raise ScanError(f"{name}: line {number}: start and end must be whole numbers") from None
    if start < 0 or end <= start:
        raise ScanError(f"{name}: line {number}: start {first} and end {last} are no 1-based "
                        f"inclusive interval")
    return start, end


def read_genes(path: str) -> dict[str, list[Gene]]:
    """The genes of a GFF3 or GTF file (plain or compressed) by sequence id.

    GFF3: features of type gene, pseudogene or any *_gene, named by their
    Name, gene, locus_tag or ID attribute (the first present). GTF: one gene
    per gene_id, from its `gene` line or else spanning all its lines, named by
    gene_name or gene_id. Which of the two a file is, its attributes say.
    """
    genes: dict[str, list[Gene]] = {}
    gtf: dict[tuple[str, str], list] = {}  # (seqid, gene_id) -> [start, end, strand, name, has gene line]
    kind = None
    name = "stdin" if path == "-" else path
    for number, line in _lines(path):
        fields = line.split("\t")
        if len(fields) != 9:
            raise ScanError(f"{name}: line {number}: a GFF3 or GTF line has 9 tab-separated "
                            f"columns, not {len(fields)}")
        seqid, _, feature, first, last, _, strand, _, attributes = fields
        if kind is None:
            kind = _kind(attributes)
        held = None
        if kind == "gtf":
            if feature != "gene":  # most lines: only their gene_id matters, and only sometimes
                match = GTF_GENE_ID.search(attributes)
                if match is None:
                    continue
                held = gtf.get((seqid, match[1]))
                if held is not None and held[4]:
                    continue
        elif kind != "gff3" or (feature not in GFF3_GENE_TYPES and not feature.endswith("_gene")):
            continue
        start, end = _interval(name, number, first, last)
        strand = strand if strand in ("+", "-") else "."
        if held is not None:
            held[0], held[1] = min(held[0], start), max(held[1], end)
        elif kind == "gtf":
            attrs = _gtf_attributes(attributes)
            gene_id = attrs.get("gene_id")
            if gene_id is None:
                continue
            previous = gtf.get((seqid, gene_id))
            if previous is None or (feature == "gene" and not previous[4]):
                gtf[seqid, gene_id] = [start, end, strand, attrs.get("gene_name") or gene_id,
                                       feature == "gene"]
        else:
            attrs = _gff3_attributes(attributes)
            label = next((attrs[k] for k in ("Name", "gene", "locus_tag", "ID") if attrs.get(k)),
                         f"{feature}:{first}-{last}")
            genes.setdefault(seqid, []).append(Gene(start, end, strand, label))
    for (seqid, _), (start, end, strand, label, _) in gtf.items():
        genes.setdefault(seqid, []).append(Gene(start, end, strand, label))
    if not genes:
        raise ScanError(f"{name}: no genes (GFF3 gene features, or GTF lines with a gene_id)")
    return genes


def read_seqid_map(path: str) -> dict[str, str]:
    """Annotation sequence id -> record name, two whitespace-separated columns a line."""
    mapping = {}
    for number, line in _lines(path):
        words = line.split()
        if len(words) != 2:
            raise ScanError(f"{path}: line {number}: expected an annotation sequence id and a "
                            f"record name")
        mapping[words[0]] = words[1]
    return mapping


def _plain(name: str) -> str:
    """A sequence name without the usual differences: 'chr', a version."""
    name = name[3:] if name.lower().startswith("chr") else name
    return re.sub(r"\.\d+$", "", name).lower()


class RecordGenes:
    """The genes of one record, sorted, for nearest-gene queries."""

    def __init__(self, genes: list[Gene], length: int, circular: bool, promoter: int):
        if circular and length > 0:
            # On a circle a gene is also one turn before and after itself.
            genes = [Gene(g.start + shift, g.end + shift, g.strand, g.name)
                     for shift in (-length, 0, length) for g in genes]
        self.genes = sorted(genes, key=lambda g: (g.start, g.end))
        self.starts = [g.start for g in self.genes]
        self.promoter = promoter
        # A promoter, too, is one turn before and after itself: the nearest
        # copy of a gene may be the one on the hit's other side.
        self.turns = (-length, 0, length) if circular and length > 0 else (0,)
        # For each prefix of the sorted genes, the first gene reaching furthest right.
        self.reach: list[int] = []
        self.reacher: list[int] = []
        best = -1
        for i, gene in enumerate(self.genes):
            if best < 0 or gene.end > self.genes[best].end:
                best = i
            self.reach.append(self.genes[best].end)
            self.reacher.append(best)

    def nearest(self, start: int, end: int) -> tuple[Gene, int]:
        """The nearest gene to the hit [start, end) and the signed distance."""
        end = max(end, start)
        k = bisect.bisect_left(self.starts, end)  # genes starting before the hit ends
        if k:
            first = bisect.bisect_right(self.reach, start, 0, k)
            if first < k:  # the first gene that starts before the end and ends after the start
                return self.genes[first], 0
        left = self.genes[self.reacher[k - 1]] if k else None
        right = self.genes[k] if k < len(self.genes) else None
        left_gap = start - left.end + 1 if left is not None else None
        right_gap = right.start - end + 1 if right is not None else None
        if right is None or (left is not None and left_gap <= right_gap):
            return left, -left_gap if left.strand == "-" else left_gap
        return right, right_gap if right.strand == "-" else -right_gap

    def columns(self, start: int, end: int) -> tuple[str, str, str]:
        gene, distance = self.nearest(start, end)
        if gene.strand == ".":
            promoter = NA
        else:
            if gene.strand == "+":
                low, high = gene.start - self.promoter, gene.start
            else:
                low, high = gene.end, gene.end + self.promoter
            hit_end = max(end, start + 1)
            inside = low < high and any(start < high + turn and low + turn < hit_end
                                        for turn in self.turns)
            promoter = "yes" if inside else "no"
        return gene.name, str(distance), promoter


class Genes:
    """An annotation for the scan: the genes of each record by its name.

    `seqids` maps the annotation's sequence ids to record names where they
    differ. A record with no genes in the annotation gets NA in every gene
    column, with one warning naming it (and an id that looks like its name).
    """

    def __init__(self, path: str, promoter: int = DEFAULT_PROMOTER,
                 seqids: dict[str, str] | None = None, circular: bool = False,
                 warn: Callable[[str], None] | None = None):
        if promoter < 0:
            raise ScanError(f"--promoter must be at least 0 (got {promoter})")
        self.path = path
        self.promoter = promoter
        self.circular = circular
        self.warn = warn or (lambda _: None)
        by_seqid = read_genes(path)
        self.by_record: dict[str, list[Gene]] = {}
        for seqid, genes in by_seqid.items():
            self.by_record.setdefault((seqids or {}).get(seqid, seqid), []).extend(genes)
        self._current: tuple[str, int, RecordGenes | None] | None = None
        self._warned: set[str] = set()

    def record(self, name: str, length: int) -> RecordGenes | None:
        """The genes of a record of that length, None (with a warning) if it has none."""
        current = self._current
        if current is not None and current[:2] == (name, length):
            return current[2]
        genes = self.by_record.get(name)
        found = RecordGenes(genes, length, self.circular, self.promoter) if genes else None
        if found is None and name not in self._warned:
            self._warned.add(name)
            like = sorted(s for s in self.by_record if _plain(s) == _plain(name))
            hint = (f" (it has {', '.join(map(repr, like))}: --gene-seqids maps ids to "
                    f"record names)" if like else "")
            self.warn(f"{self.path}: no genes for record {name!r}{hint}; its gene columns "
                      f"are {NA}")
        self._current = (name, length, found)
        return found
