"""tavelin-scan: FASTA in, a track of Z-DNA-prone windows out."""

from __future__ import annotations

import argparse
import gc
import os
import signal
import stat
import sys
import threading
import time

import tavelin

from . import _native
from .errors import ScanError
from .fasta import RecordRun, display_name, count_nucleotides
from .gene_columns import DEFAULT_PROMOTER
from .ahead import ScanAhead
from .pool import ThreadPool
from .output import (AtomicFile, Sink, closed_at_start, guard_standard_streams, stdout_stream,
                     write_all)
from .scan import (DEFAULT_CHUNK, SPARSE_CHUNK, SPARSE_THRESHOLD, Slice, default_chunk,
                   TOO_LONG, circular_too_long, scan_ordered, slices, start_positions,
                   warm_up)
from .cluster import DEFAULT_TASK, Cluster
from .records import input_records
from .track import Track
from .version import __version__, provenance, scan_parameters
from .writer import BINARY_FORMATS, FORMATS, TextWriter
from .scan import Formatted

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Iterator, Sequence

PROG = "tavelin-scan"
DEFAULT_MINDN = 6
DEFAULT_MAXDN = 12
DEFAULT_THRESHOLD = 1000.0
EXIT_ERROR = 2
EXIT_INTERRUPTED = 130
EXIT_BROKEN_PIPE = 141

DESCRIPTION = """\
Scan DNA for windows prone to flip into left-handed Z-DNA and write them as a
BED, TSV, bedGraph, bigWig or bigBed track, in record and start order.
Input: FASTA files or '-' for stdin; plain, gzip (BGZF too), bzip2, xz or
zstd, told apart by their first bytes (cut-off input, and BGZF without its
end-of-file block, is an error); LF, CR-LF or CR line ends; lower case
(soft-masking) is scanned like upper case; N is scanned as N."""

EPILOG = f"""\
rows:
  One row per start position whose best window (between --mindn and --maxdn
  dinucleotides) scores at least --threshold. What the default {DEFAULT_THRESHOLD:g} keeps
  depends on the genome: 0.38 % of the positions of E. coli, 0.22 % of V. cholerae,
  0.54 % of a Klebsiella assembly, about 1 % of M. tuberculosis, 0.01 % of
  P. falciparum. --summary gives the share per record.

--format bed (BED9):
  record, 0-based start, exclusive end, name (the window as record:first-last,
  1-based inclusive), score, strand '.', thickStart and thickEnd (the window;
  with --merge the best window inside the region), itemRgb (light grey to dark
  red with the score). The BED score is 100 x log10(score) rounded half up and
  clamped to 0..1000: score <= 1 gives 0, 1000 gives 300, 10^10 gives 1000.
  Rows with an empty window (start = end; only at thresholds near 0) are not
  BED intervals and are left out, with a warning.
--format tsv:
  a '#' line with the program and its parameters, a header line, then record,
  start, end, tvscore (full precision: it reads back as the same double),
  sequence, conformation (AS/SA per dinucleotide), in the scan's coordinates:
  on a circular record a window across the origin ends past the record's length.
--format bedgraph, bigwig:
  per base, log10 of the best score of the reported windows covering it;
  bases that no reported window covers, and Ns, have no value (a gap, not 0).
  Record sizes come from the input; records in input order. bigwig needs
  pyBigWig (CPython 3.11 to 3.13), whose time grows with the square of the
  records (100,000 contigs: minutes): for such assemblies use bigbed or
  bedgraph with --index.
--format bigbed:
  the BED9 intervals plus tvscore, windowStart, windowEnd (the best window in
  the scan's coordinates), sequence and conformation; the autoSql schema is
  tavelin.as in the package. Needs pybigtools (CPython 3.11 to 3.13).
  bigwig and bigbed need -o (a binary, seekable file), UTF-8 record names
  and at least one row.

provenance:
  BED, bedGraph, TSV and the summary start with one '#' line naming the
  program, its version and the parameters (bedtools, tabix and BED readers
  skip it); a bigBed carries it in its autoSql table comment; a bigWig has no
  place for it.

-o NAME.gz (or .GZ):
  BGZF-compressed text (gzip that tabix and samtools can seek in); --index also
  writes NAME.gz.tbi, a tabix index (BED and bedGraph), which holds positions
  up to 2^29 (536,870,912): past them, leave out --index and run tabix --csi.

--merge:
  Reported windows that overlap (share a nucleotide; windows that only touch
  stay apart) become one region from the first start to the last end,
  carrying the best score and that window (the first on ties); in BED the
  name gives the best window, in TSV two extra columns window_start and
  window_end do.

--circular:
  Every record is a circle: each nucleotide starts a window, and windows near
  the end run on into the record's start. In BED and bigBed such a window (or
  region) is two intervals sharing one name: up to the record's end, and from
  position 0 on; in TSV its end is past the record's length. Regions are not
  merged across the origin. A circular record's lines are held until it ends,
  to keep them in start order.

input:
  A record's name is the first word of its header; a header without a name,
  or anything but blank lines before the first header, is an error (a UTF-8
  byte-order mark at the very start is skipped). Blank
  lines and whitespace inside sequence lines are ignored; an empty record
  is skipped with a warning, and so is a linear record shorter than the
  longest window. Two records of one name (in one input or across inputs)
  are an error naming both header lines; --rename-duplicates renames the
  later ones NAME_2, NAME_3, ... with a warning.

regions:
  --region NAME or NAME:START-END (1-based, inclusive, as samtools writes
  them; repeatable) and --regions FILE.bed (0-based, end exclusive) scan
  only those parts of records. Coordinates stay those of the record: a
  region reports exactly the rows of a whole-record scan that start in it
  and whose longest window (2 x --maxdn nucleotides from the start) lies
  inside it; windows that need nucleotides outside the region are not
  reported, so a region shorter than 2 x --maxdn gives no rows, and with
  --circular only a region covering the whole record runs across the
  origin. Overlapping or touching regions of a record are joined, and
  records come in the order of the file. A region past the end of its
  record, or naming no record, is an error. Braces quote a name holding
  ':' ({{chr1:100-200}}, {{chr1:100-200}}:1-50); a --region that names one
  record and is a range of another is an error asking for them. In the
  summary a region is a line of its own, with its own N and ambiguity
  counts. A FASTA file with an index
  (FILE.fai, made by samtools faidx; for BGZF also FILE.gzi, made by
  bgzip -r or samtools faidx) is read only where the regions are; without
  one it is read through.

cluster:
  --scheduler tcp://HOST:8786 sends the scan to the workers of a running
  Dask scheduler (they need tavelin installed); --scheduler local[:N] starts
  N worker processes here (default: Dask's choice) sharing --threads
  threads. Every option works as without it and the output is the same,
  byte for byte. Work goes out in tasks of about --chunk nucleotides
  (default {DEFAULT_TASK} with --scheduler): small records are batched, long
  ones cut into slices. Needs pip install 'tavelin[dask]'.

letters:
  A C G T N in either case. IUPAC ambiguity letters R Y S W K M B D H V are an
  error by default; with --ambiguous n they are read as N and their count is
  reported. Any other letter is an error naming the record, its 1-based
  position and the letter. Binary input that is no FASTA (BAM, 2bit, zip,
  ...) is an error saying what was seen.

output:
  Rows are written as they are found, in record and start order, identical
  for every --threads, --chunk and --scheduler. With -o the track is written
  beside FILE and renamed onto it only on success, keeping FILE's permissions
  (other hard links to FILE keep the old content); on stdout a failed run may
  already have written some rows. The same holds for --summary, --plot and the
  index. A symbolic link is followed and its target replaced; a device, FIFO
  or socket is written in place, and /dev/stdout or /dev/fd/N write to that
  descriptor (bigwig and bigbed need a regular file). An output that is one
  of the inputs, their indexes or the regions file (also through links) is
  refused before anything is read. -o - is stdout (not for bigwig and
  bigbed); --summary - and --plot - are errors (./- names a file '-'). A
  failure to write (a full disk, a closed stdout) is an error naming the
  file; with stderr closed messages are dropped. Record names are written
  as read; one that begins with '#', 'track' or 'browser', whose lines
  bedtools skips as header lines (tabix too, for '#'), is warned about once.

genes:
  --genes FILE (GFF3 or GTF, plain or compressed) adds to TSV the columns
  gene, gene_distance and promoter: the nearest gene's name, its distance
  and whether the row lies in that gene's promoter (yes, no, NA for a gene
  without strand). The distance is 0 when the row and the gene share a
  nucleotide, else the gap as bedtools closest -D b counts it: 1 for a row
  ending right before the gene; negative upstream of the gene on its strand,
  positive downstream. The promoter is the --promoter nucleotides (default
  {DEFAULT_PROMOTER}) upstream of the gene's first nucleotide, on its strand; a row
  lies in it when they share a nucleotide. Ties go to the gene that starts
  first. GFF3 genes are features of type gene, pseudogene or *_gene, named
  by Name, gene, locus_tag or ID; GTF genes are gene_ids, named by gene_name
  or gene_id. With --circular, distances go round the origin and a GFF3 gene
  may end past the record's length. Sequence ids must equal record names,
  or be mapped by --gene-seqids FILE (two columns: id, record name). A
  record without genes in the file is warned about and gets NA. The summary
  gains the best row's gene columns and the rows inside genes and inside
  promoters. The other formats have no gene columns: --genes with them
  needs --summary and goes to it alone.

exit status: 0 success, 2 error (one line on stderr), 130 Ctrl-C, 143
SIGTERM, 129 SIGHUP (each stops at once, whatever --maxdn, and removes the
temporary files), 141 when the reader of stdout goes away (| head)."""


class Parser(argparse.ArgumentParser):
    # While arguments are added, argparse makes a formatter for each to check
    # its metavar, and a formatter asks for the terminal's width, importing
    # shutil (with bz2 and lzma): a tenth of the command's start. Those
    # formatters write nothing, so they get a fixed width; help and version
    # text, formatted once the parser is built, get the terminal's.
    _checking = True

    def _get_formatter(self, *args, **kwargs):
        # Newer argparse passes the stream the text goes to (for colour).
        if self._checking:
            return self.formatter_class(prog=self.prog, width=80)
        return super()._get_formatter(*args, **kwargs)

    def error(self, message: str):
        raise ScanError(f"{message} (see {PROG} --help)")

    def _print_message(self, message, file=None):
        # --help and --version: argparse would send them to stderr when stdout
        # is closed, and drop them silently when it fails.
        if message and file is not None:
            try:
                file.write(message)
                file.flush()
            except BrokenPipeError:
                raise
            except OSError as error:
                raise ScanError(f"cannot write stdout: {error.strerror or error}") from None


def default_threads() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def scanning_threads(requested: int) -> int:
    """Threads beyond the cores scan no faster, but each holds two tasks and
    their rows in memory: --threads 100000 would hold a genome's rows."""
    return min(requested, default_threads())


def build_parser() -> Parser:
    p = Parser(
        prog=PROG,
        description=DESCRIPTION,
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.add_argument("inputs", nargs="+", metavar="FASTA", help="FASTA file, or '-' for stdin")
    p.add_argument("--mindn", type=int, default=DEFAULT_MINDN, metavar="N",
                   help="shortest window, in dinucleotides (default: %(default)s)")
    p.add_argument("--maxdn", type=int, default=DEFAULT_MAXDN, metavar="N",
                   help="longest window, in dinucleotides (default: %(default)s)")
    p.add_argument("--threshold", type=float, default=DEFAULT_THRESHOLD, metavar="SCORE",
                   help="report start positions scoring at least this (default: %(default)g)")
    p.add_argument("--circular", action="store_true",
                   help="treat every record as circular (default: linear)")
    p.add_argument("--threads", type=int, default=default_threads(), metavar="N",
                   help="scanning threads, at most the cores available (default: all cores, "
                        "here %(default)s)")
    p.add_argument("--format", choices=FORMATS, default="bed",
                   help="output format (default: %(default)s; see below)")
    p.add_argument("-o", "--output", metavar="FILE",
                   help="write to FILE instead of stdout, replacing it only on success "
                        "(see output below); a name ending in .gz (any case) gives BGZF; "
                        "'-' is stdout")
    p.add_argument("--index", action="store_true",
                   help="also write a tabix index FILE.gz.tbi (needs -o FILE.gz; bed, bedgraph)")
    p.add_argument("--summary", metavar="FILE.tsv",
                   help="also write one line per record: length, start positions, rows, "
                        "fraction at or above the threshold, best row, N and ambiguity counts")
    p.add_argument("--merge", action="store_true",
                   help="merge overlapping windows into regions (default: one row per start)")
    p.add_argument("--ambiguous", choices=("error", "n"), default="error",
                   help="IUPAC ambiguity letters other than N: an error, or read as N "
                        "(default: %(default)s)")
    p.add_argument("--plot", metavar="FILE.png",
                   help="also draw, per bin of start positions, the share at or above the "
                        "threshold and the best score, all records along one axis; the "
                        "extension gives the type: PNG or raw RGBA (no library needed), JPEG, "
                        "TIFF or WebP (converted with Pillow), PDF, SVG, EPS, PS or PGF (drawn "
                        "with matplotlib; pip install 'tavelin[plot]')")
    p.add_argument("--chunk", type=int, default=None, metavar="N",
                   help="start positions per task; long records are cut into slices of this "
                        "many, short ones batched to about as many (up to 16 times as many "
                        "nucleotides where a block's records are scanned end to end; default: "
                        f"{DEFAULT_CHUNK}, and long records at thresholds of {SPARSE_THRESHOLD:g} "
                        f"and above, where rows are rare, in slices of {SPARSE_CHUNK}; with "
                        f"--scheduler, nucleotides per task, default "
                        f"{DEFAULT_TASK}). Memory holds at most two tasks' rows a thread, the "
                        "nucleotides of up to eight tasks a thread, and while a long record is "
                        "read as many again of its first slices. "
                        "Output does not depend on it")
    p.add_argument("--region", action="append", default=[], metavar="NAME[:START-END]",
                   help="scan only this record or part of it, 1-based inclusive; repeatable "
                        "(see regions below)")
    p.add_argument("--regions", metavar="FILE.bed",
                   help="scan only the regions of this BED file (0-based, end exclusive)")
    p.add_argument("--rename-duplicates", action="store_true",
                   help="rename a record whose name came before (NAME_2, ...) instead of "
                        "stopping with an error")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="scan on a Dask cluster: a scheduler's address, or local[:N] for N "
                        "worker processes on this machine (see cluster below)")
    p.add_argument("--genes", metavar="FILE",
                   help="add each row's nearest gene from this GFF3 or GTF annotation to TSV "
                        "and to the summary (see genes below)")
    p.add_argument("--promoter", type=int, default=DEFAULT_PROMOTER, metavar="N",
                   help="with --genes: a promoter is the N nt upstream of a gene "
                        "(default: %(default)s)")
    p.add_argument("--gene-seqids", metavar="FILE",
                   help="with --genes: map the annotation's sequence ids to record names "
                        "(two columns a line: id, record name)")
    p.add_argument("-q", "--quiet", action="store_true",
                   help="no progress bar and no summary (warnings are still shown)")
    p.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    p._checking = False
    return p


def to_stderr(text: str) -> None:
    """One line on stderr, whole even when stderr is non-blocking; nothing
    when it is closed (print would then write to stdout)."""
    stream = sys.stderr
    if stream is None or 2 in closed_at_start:
        return
    try:
        try:
            fd = stream.fileno()
        except (AttributeError, OSError, ValueError):  # a caller's capture
            print(text, file=stream, flush=True)
            return
        stream.flush()
        write_all(fd, (text + "\n").encode(stream.encoding or "utf-8", "backslashreplace"),
                  "stderr")
    except (OSError, ScanError):
        pass  # stderr itself failing has no one left to tell


class Messages:
    """Warnings and the summary on stderr, kept clear of the progress bar."""

    def __init__(self, bar=None):
        self.bar = bar

    def say(self, text: str) -> None:
        if self.bar is not None:
            self.bar.write(text, file=sys.stderr)
        else:
            to_stderr(text)

    def warn(self, text: str) -> None:
        self.say(f"{PROG}: warning: {text}")


def make_engine(args) -> "tavelin.Engine":
    for option in ("mindn", "maxdn"):
        if getattr(args, option) < 1:
            raise ScanError(f"--{option} must be at least 1 (got {getattr(args, option)})")
    if args.threads < 1:
        raise ScanError(f"--threads must be at least 1 (got {args.threads})")
    args.threads = scanning_threads(args.threads)
    # Long records' slices: --chunk, or by default longer ones where rows are rare.
    args.slice = args.chunk if args.chunk is not None else default_chunk(args.threshold)
    if args.chunk is None:
        args.chunk = DEFAULT_TASK if args.scheduler else DEFAULT_CHUNK
    if args.chunk < 1:
        raise ScanError(f"--chunk must be at least 1 (got {args.chunk})")
    try:
        return tavelin.Engine(args.mindn, args.maxdn, args.threshold)
    except (ValueError, OverflowError) as error:
        raise ScanError(f"--mindn {args.mindn} --maxdn {args.maxdn} --threshold "
                        f"{args.threshold:g}: {error}") from None


def refuse_overwriting_inputs(args) -> None:
    """No output may name what the run reads, or another output, whatever the path says."""
    protected = [p for p in args.inputs if p != "-"]
    protected += [p + suffix for p in protected for suffix in (".fai", ".gzi")]
    if args.regions:
        protected.append(args.regions)
    protected += [p for p in (args.genes, args.gene_seqids) if p]
    index = args.output + ".tbi" if args.output and args.index else None
    outputs = [(option, path) for option, path in (("-o", args.output), ("--plot", args.plot),
                                                   ("--summary", args.summary),
                                                   ("--index", index))
               if path]
    for option, path in outputs:
        for other in protected:
            try:
                same = os.path.samefile(path, other)
            except OSError:
                continue
            if same:
                raise ScanError(f"{option} {path!r} is the input {other!r}: refusing to "
                                f"overwrite it")
    seen: dict[str, str] = {}
    for option, path in outputs:
        where = os.path.realpath(path)
        if where in seen:
            raise ScanError(f"{seen[where]} and {option} name the same file")
        seen[where] = option


def given_file(option: str, path: str) -> None:
    """A side input that cannot be opened is an error naming its option."""
    try:
        open(path, "rb").close()
    except OSError as error:
        raise ScanError(f"{option}: cannot open {path!r}: {error.strerror or error}") from None


def selected_regions(args) -> "Selection | None":
    if not args.region and not args.regions:
        return None
    from .regions import Selection, parse_region, read_bed

    regions = [parse_region(text) for text in args.region]
    if args.regions:
        given_file("--regions", args.regions)
        regions += read_bed(args.regions)
    return Selection(regions) if regions else None


def parameters(args) -> dict[str, object]:
    """What decides an output's content, for its provenance line."""
    params = scan_parameters(args.mindn, args.maxdn, args.threshold, args.circular, args.merge,
                             args.ambiguous, args.format)
    if args.genes:
        params.update(genes=os.path.basename(args.genes), promoter=args.promoter)
    return params


def bgzf_output(args) -> bool:
    return bool(args.output) and args.output.lower().endswith(".gz")


def check_outputs(args) -> None:
    compressed = bgzf_output(args)
    if args.format in BINARY_FORMATS:
        if not args.output:
            raise ScanError(f"--format {args.format} needs -o FILE (a binary, seekable file)")
        if compressed:
            raise ScanError(f"--format {args.format} is compressed already: -o should not end "
                            f"in .gz")
    if args.index and not (compressed and args.format in ("bed", "bedgraph")):
        raise ScanError("--index needs -o FILE.gz and --format bed or bedgraph")


def load_genes(args, messages: "Messages"):
    """The annotation for --genes, read before any scanning, or None."""
    if not args.genes:
        if args.gene_seqids:
            raise ScanError("--gene-seqids needs --genes")
        return None
    if args.format != "tsv":
        if not args.summary:
            raise ScanError(f"--genes needs --format tsv or --summary: {args.format} has no "
                            f"column for genes")
        messages.warn(f"--format {args.format} has no column for genes: they go to the "
                      f"summary only")
    from .genes import Genes, read_seqid_map

    given_file("--genes", args.genes)
    if args.gene_seqids:
        given_file("--gene-seqids", args.gene_seqids)
    seqids = read_seqid_map(args.gene_seqids) if args.gene_seqids else None
    return Genes(args.genes, args.promoter, seqids, args.circular, messages.warn)


def open_writer(args, out, target, index_target, genes=None, warn=None):
    comment = provenance(parameters(args))
    if args.format == "bigwig":
        from .bigwig import BigWigWriter

        return BigWigWriter(target.writable, circular=args.circular)
    if args.format == "bigbed":
        from .bigbed import BigBedWriter

        return BigBedWriter(target.writable, args.merge, args.circular, comment)
    compressed = bgzf_output(args)
    track = Track(args.format, args.merge, args.circular,
                  genes=genes if args.format == "tsv" else None)
    return TextWriter(track, out, comment,
                      bgzf=compressed,
                      index=index_target.stream if index_target is not None else None,
                      threads=args.threads, warn=warn)


def run(args, messages: Messages) -> int:
    for option, value in (("-o", args.output), ("--summary", args.summary),
                          ("--plot", args.plot), ("--regions", args.regions)):
        if value == "":
            raise ScanError(f"{option}: the file name is empty")
    if args.output == "-":
        if args.format in BINARY_FORMATS:
            raise ScanError(f"--format {args.format} cannot go to stdout (-o -): it needs a "
                            f"regular, seekable file")
        args.output = None
    for option, value in (("--summary", args.summary), ("--plot", args.plot)):
        if value == "-":
            raise ScanError(f"{option} '-': stdout is the track's; name a file ('./-' for a "
                            f"file named '-')")
    engine = make_engine(args)
    refuse_overwriting_inputs(args)
    check_outputs(args)
    if args.format == "bigwig":
        from .bigwig import load_pybigwig

        load_pybigwig()
    elif args.format == "bigbed":
        from .bigbed import load_pybigtools

        load_pybigtools()
    plot = fmt = None
    if args.plot:
        from .plot import ScorePlot, plot_format

        fmt = plot_format(args.plot)
        plot = ScorePlot(args.threshold)
    if args.inputs.count("-") > 1:
        raise ScanError("stdin ('-') can be read only once")
    for path in args.inputs:
        if path == "-" and (sys.stdin is None or 0 in closed_at_start):
            raise ScanError("cannot read stdin: it is closed")
        if path != "-":
            try:
                # A pipe (<(zcat ...)) can be opened once only: it is read, not tried.
                if stat.S_ISFIFO(os.stat(path).st_mode):
                    continue
                open(path, "rb").close()
            except OSError as error:
                raise ScanError(f"cannot open {path!r}: {error.strerror or error}") from None

    selection = selected_regions(args)
    genes = load_genes(args, messages)
    show_progress = (not args.quiet and sys.stderr is not None and 2 not in closed_at_start
                     and sys.stderr.isatty())
    total = (sum(count_nucleotides(p) for p in args.inputs)
             if show_progress and selection is None else 0)
    cluster = Cluster(args.scheduler, args.threads) if args.scheduler else None

    suffix = {"bigwig": ".part.bw", "bigbed": ".part.bb"}.get(args.format, ".part")
    binary = args.format in BINARY_FORMATS
    pending: list[AtomicFile] = []
    target = index_target = plot_target = summary_target = None
    pool = bar = renderer = None
    finished = False
    try:
        if args.output:
            target = AtomicFile(args.output, suffix, by_path=binary, direct_ok=not binary)
            pending.append(target)
        if args.index:
            index_target = AtomicFile(args.output + ".tbi", option="--index")
            pending.append(index_target)
        if plot is not None:
            plot_target = AtomicFile(args.plot, option="--plot", by_path=True)
            pending.append(plot_target)
        if args.summary:
            summary_target = AtomicFile(args.summary, option="--summary")
            pending.append(summary_target)
        out = target.stream if target is not None else stdout_stream()
        if plot is not None:
            from .plot import Renderer

            # Before any thread starts: a vector plot's renderer forks this process.
            renderer = Renderer(fmt, args.plot)
        pool = ThreadPool(args.threads, PROG)
        if cluster is None:
            pool.start()
            warm_up(pool, engine)
        if show_progress:
            from tqdm import tqdm

            bar = tqdm(total=total or None, unit="nt", unit_scale=True, unit_divisor=1000,
                       file=sys.stderr, dynamic_ncols=True, desc="scanning", leave=False)
            messages.bar = bar
        started = time.monotonic()
        summary = None
        if summary_target is not None:
            from .summary import Summary

            summary = Summary(genes)
        writer = open_writer(args, out, target, index_target, genes, messages.warn)
        stats = scan_to(writer, engine, args, pool, messages, plot, bar, summary, selection,
                        cluster)
        writer.close()
        if summary is not None:
            summary.write(summary_target.stream, provenance(parameters(args)))
        if plot is not None:
            renderer.render(plot, plot_target.writable, fmt, pool if cluster is None else None)
        if target is None and isinstance(out, Sink):
            out.close()
        for file in pending:
            file.complete()
        for file in pending:
            file.commit()
        finished = True
        if bar is not None:
            bar.close()
            messages.bar = None
        if not args.quiet:
            records, nucleotides, rows = stats
            messages.say(
                f"{PROG}: {records} record{'s' * (records != 1)}, {nucleotides} nt, "
                f"{rows} row{'s' * (rows != 1)} in {time.monotonic() - started:.1f} s "
                f"({args.threads} thread{'s' * (args.threads != 1)})"
            )
        return 0
    finally:
        # A failed or interrupted run does not wait for the slices still being
        # scanned (at a large --maxdn one takes hours): `console` ends the
        # process without them.
        if pool is not None:
            pool.shutdown(wait=finished, cancel_futures=True)
        for file in pending:
            file.discard()
        if cluster is not None:
            cluster.close(abandon=not finished)
        if renderer is not None:
            renderer.abort()
        if bar is not None:
            bar.close()


def scan_to(writer, engine, args, pool, messages: Messages, plot, bar, summary=None,
            selection=None, cluster=None) -> tuple[int, int, int]:
    maxdn, circular, chunk, size = args.maxdn, args.circular, args.chunk, args.slice
    in_flight = 2 * args.threads
    # Where a slice's lines depend on its rows alone, the scanning threads
    # format them: the text of a long record's slices scanned while it is
    # read is then ready when it has been, rather than left to this thread.
    # One scanning thread is itself the longest road: in Python, this one,
    # waiting for it, formats them then; natively the lines cost that thread
    # less than the rows they spare.
    lines = None
    if cluster is None and summary is None and (args.threads > 1 or _native.native is not None):
        plain = getattr(writer, "plain_lines", None)
        lines = plain() if plain is not None else None
    ahead = None
    if cluster is None and selection is None:
        # Memory holds at most as many rows for the slices started ahead as
        # for those in flight.
        ahead = ScanAhead(pool, engine, size, in_flight * size, lines, circular, chunk)

    # Runs of short records are scanned each as one sequence, and only their
    # records with rows reach the writer when it writes nothing for the others.
    runs = not circular and cluster is None and plot is None and summary is None
    reach = 2 * maxdn - 1

    def pieces() -> Iterator[Slice | RecordRun]:
        # Records are sliced, never handed on: read into a buffer, not copied to bytes.
        for path, record in input_records(args.inputs, selection, args.ambiguous,
                                          args.rename_duplicates, messages.warn, buffers=True,
                                          runs=runs,
                                          grown=ahead.grown if ahead is not None else None):
            if type(record) is RecordRun:
                lengths = list(map(len, record.sequences))
                if min(lengths) <= reach:
                    for name, length in zip(record.names, lengths):
                        if length <= reach:
                            messages.warn(too_short(path, "record", name, length))
                if max(lengths) <= chunk + reach:
                    yield record
                else:  # a record to slice: each as it would come alone
                    for one in record.records():
                        yield from slices(one, maxdn, circular, size)
                continue
            sequence = record.sequence
            length = len(sequence)
            if reach < length <= chunk + reach and not circular and type(sequence) is bytes:
                # What slices would give a short record, without its generator.
                yield Slice(record, 0, length - reach, sequence, True)
                continue
            if circular and length == record.length and circular_too_long(length, maxdn):
                raise ScanError(f"{display_name(path)}: record {record.name!r} ({length} nt) "
                                f"with --circular --maxdn {maxdn}: {TOO_LONG}")
            if start_positions(length, maxdn, circular and length == record.length) == 0:
                what = f"region {record.offset + 1}-{record.offset + length} of record" \
                    if length != record.length else "record"
                messages.warn(too_short(path, what, record.name, length))
            yield from slices(record, maxdn, circular, size)

    def too_short(path: str, what: str, name: str, length: int) -> str:
        return (f"{display_name(path)}: {what} {name!r} ({length} nt) is "
                f"shorter than the longest window ({2 * maxdn} nt): no rows")

    # Rows, not lines: a window across the origin, a merged region or a
    # score run is not one line a row.
    records = nucleotides = reported = 0
    current = None
    if cluster is not None:
        scanned = cluster.scan_ordered(engine, pieces(), args.chunk)
    else:
        scanned = scan_ordered(ahead or pool, engine, pieces(), in_flight=in_flight,
                               size=args.chunk, rows=in_flight * size, lines=lines)
    begin, add, finish = writer.begin, writer.add, writer.finish
    add_records = getattr(writer, "add_records", None)
    for piece, rows in scanned:
        if type(piece) is RecordRun:
            names, lengths = piece.names, list(map(len, piece.sequences))
            reported += sum(len(found) for _, found in rows)
            if add_records is not None:
                add_records(names, lengths, rows)
            else:
                found = dict(rows)
                for k, name in enumerate(names):
                    begin(name, lengths[k])
                    if k in found:
                        add(found[k])
                    finish()
            # Not `size`: the slices still to come are cut by that.
            bases = sum(lengths)
            records += len(names)
            nucleotides += bases
            current = None
            if bar is not None:
                bar.update(bases)
            continue
        record, _, stop, _, last = piece
        if record is not current:
            current = record
            length = len(record.sequence)
            begin(record.name, length if record.size < 0 else record.size)
            if plot is not None or summary is not None:
                # A region wraps round the origin only when it is the whole record.
                positions = start_positions(length, maxdn,
                                            circular and length == record.length)
                if plot is not None:
                    plot.begin(record.name, positions, record.sequence, record.offset)
                if summary is not None:
                    summary.begin(record, positions)
        if rows:  # no writer, plot or summary does anything with none
            reported += len(rows)
            if type(rows) is Formatted:
                if rows.name == record.name:
                    if plot is not None:
                        plot.add_columns(*rows.columns())
                    writer.add_formatted(rows)
                    rows = None
                else:
                    rows = rows.rows()
        if rows:
            if plot is not None:
                plot.add(rows)
            if summary is not None:
                summary.add(rows)
            add(rows)
        if last:
            finish()
            if summary is not None:
                summary.finish()
            records += 1
            nucleotides += length
        if bar is not None:
            bar.update(piece.stop - piece.start + (length - stop if last else 0))
    skipped = writer.empty_skipped
    if skipped:
        messages.warn(f"{skipped} row{'s' * (skipped != 1)} with an "
                      f"empty window left out (no BED interval; see --help)")
    return records, nucleotides, reported


class Terminated(BaseException):
    """SIGTERM or SIGHUP: stop as for Ctrl-C, with the signal's own status."""

    def __init__(self, signum: int):
        super().__init__(signum)
        self.signum = signum


STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def catch_stop_signals() -> dict[int, object]:
    """Handlers for Ctrl-C, TERM and HUP that stop the run once; a second signal
    does not cut short the removal of temporary files. A signal the command
    was started ignoring (nohup, a background job) stays ignored. Returns the
    handlers to put back."""
    if threading.current_thread() is not threading.main_thread():
        return {}
    stopping = False

    def stop(signum, frame):
        nonlocal stopping
        if stopping:
            return
        stopping = True
        if signum == signal.SIGINT:
            raise KeyboardInterrupt
        raise Terminated(signum)

    previous = {}
    for signum in STOP_SIGNALS:
        handler = signal.getsignal(signum)
        if handler is not signal.SIG_IGN:
            previous[signum] = signal.signal(signum, stop)
    return previous


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command; returns the exit status instead of raising."""
    if argv is None:
        # The command's own process: what the imports made lives until the
        # exit, so the collector need not go through it again, neither while
        # rows are made nor at the exit (some 15 ms of a 0.2 s run).
        gc.freeze()
    guard_standard_streams()
    previous = catch_stop_signals()
    try:
        return _main(argv)
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)


def _main(argv: Sequence[str] | None) -> int:
    messages = Messages()
    try:
        try:
            args = build_parser().parse_args(argv)
        except SystemExit as done:  # --help, --version
            if done.code == 0:
                # argparse sends them to stderr when stdout is closed.
                if sys.stdout is None or 1 in closed_at_start:
                    raise ScanError("cannot write stdout: it is closed") from None
            return done.code if isinstance(done.code, int) else 0
        return run(args, messages)
    except ScanError as error:
        messages.bar = None
        to_stderr(f"{PROG}: error: {error}")
        return EXIT_ERROR
    except KeyboardInterrupt:
        to_stderr(f"{PROG}: interrupted")
        return EXIT_INTERRUPTED
    except Terminated as stop:
        to_stderr(f"{PROG}: interrupted by {signal.Signals(stop.signum).name}")
        return 128 + stop.signum
    except BrokenPipeError:
        # The reader went away (| head): stop quietly, and keep the
        # interpreter's final flush from complaining about it.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.close(devnull)
        return EXIT_BROKEN_PIPE
    except MemoryError:
        to_stderr(f"{PROG}: error: out of memory")
        return EXIT_ERROR
    except OSError as error:
        # A failure of the system, not of the program: say what it hit.
        where = f"{error.filename!r}: " if error.filename else ""
        to_stderr(f"{PROG}: error: {where}{error.strerror or error}")
        return EXIT_ERROR
    except Exception as error:
        to_stderr(f"{PROG}: error: internal error: {type(error).__name__}: {error}")
        return EXIT_ERROR


def console() -> int:
    """The installed command: main, then an exit that does not wait for
    scanning threads that a failure or a signal left running, nor tear the
    interpreter down: every output is complete or removed by now, and freeing
    what the run made is work for nothing."""
    status = main()
    for stream in (sys.stdout, sys.stderr):
        try:
            if stream is not None:
                stream.flush()
        except (OSError, ValueError):
            pass
    os._exit(status)


if __name__ == "__main__":
    sys.exit(console())
