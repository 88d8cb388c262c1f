"""tavelin-scan: FASTA in, a track of Z-DNA-prone windows out."""

from __future__ import annotations

import argparse
import os
import stat
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from typing import Iterator, Sequence

import tavelin

from .errors import ScanError
from .fasta import display_name, count_nucleotides
from .output import AtomicFile
from .scan import DEFAULT_CHUNK, Slice, scan_ordered, slices, start_positions
from .cluster import DEFAULT_TASK, Cluster
from .records import input_records
from .regions import Selection, parse_region, read_bed
from .track import Track
from .version import __version__, provenance, scan_parameters
from .writer import BINARY_FORMATS, FORMATS, TextWriter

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
zstd, told apart by their first bytes; LF or CR-LF; lower case (soft-masking)
is scanned like upper case; N is scanned as N."""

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
  pyBigWig (CPython 3.11 to 3.13).
--format bigbed:
  the BED9 intervals plus tvscore, windowStart, windowEnd (the best window in
  the scan's coordinates), sequence and conformation; the autoSql schema is
  tavelin.as in the package. Needs pybigtools (CPython 3.11 to 3.13).
  bigwig and bigbed need -o (a binary, seekable file).

provenance:
  BED, bedGraph, TSV and the summary start with one '#' line naming the
  program, its version and the parameters (bedtools, tabix and BED readers
  skip it); a bigBed carries it in its autoSql table comment; a bigWig has no
  place for it.

-o NAME.gz:
  BGZF-compressed text (gzip that tabix and samtools can seek in); --index also
  writes NAME.gz.tbi, a tabix index (BED and bedGraph).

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
  or anything but blank lines before the first header, is an error. Blank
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
  record, or naming no record, is an error. A FASTA file with an index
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
  beside FILE and renamed onto it only on success; on stdout a failed run may
  already have written some rows. An -o or --plot file that is one of the
  inputs, their indexes or the regions file (also through links) is refused
  before anything is read.

exit status: 0 success, 2 error (one line on stderr), 130 interrupted
(Ctrl-C stops within one chunk of work), 141 when the reader of stdout
goes away (| head)."""


class Parser(argparse.ArgumentParser):
    def error(self, message: str):
        raise ScanError(f"{message} (see {PROG} --help)")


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
                   help="write to FILE instead of stdout, replacing it only on success; "
                        "a name ending in .gz gives BGZF")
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
                        "threshold and the best score, all records along one axis (needs "
                        "matplotlib: pip install 'tavelin[plot]')")
    p.add_argument("--chunk", type=int, default=None, metavar="N",
                   help="start positions per task; long records are cut into slices of this "
                        "many, short ones batched to about as many (default: "
                        f"{DEFAULT_CHUNK}; with --scheduler, nucleotides per task, default "
                        f"{DEFAULT_TASK}). Memory holds two tasks a thread and their rows. "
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
    p.add_argument("-q", "--quiet", action="store_true",
                   help="no progress bar and no summary (warnings are still shown)")
    p.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    return p


class Messages:
    """Warnings and the summary on stderr, kept clear of the progress bar."""

    def __init__(self, bar=None):
        self.bar = bar

    def say(self, text: str) -> None:
        if self.bar is not None:
            self.bar.write(text, file=sys.stderr)
        else:
            print(text, file=sys.stderr, flush=True)

    def warn(self, text: str) -> None:
        self.say(f"{PROG}: warning: {text}")


def make_engine(args) -> "tavelin.Engine":
    for option in ("mindn", "maxdn"):
        if getattr(args, option) < 1:
            raise ScanError(f"--{option} must be at least 1 (got {getattr(args, option)})")
    if args.threads < 1:
        raise ScanError(f"--threads must be at least 1 (got {args.threads})")
    args.threads = scanning_threads(args.threads)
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


def selected_regions(args) -> Selection | None:
    regions = [parse_region(text) for text in args.region]
    if args.regions:
        regions += read_bed(args.regions)
    return Selection(regions) if regions else None


def parameters(args) -> dict[str, object]:
    """What decides an output's content, for its provenance line."""
    return scan_parameters(args.mindn, args.maxdn, args.threshold, args.circular, args.merge,
                           args.ambiguous, args.format)


def check_outputs(args) -> None:
    compressed = bool(args.output) and args.output.endswith(".gz")
    if args.format in BINARY_FORMATS:
        if not args.output:
            raise ScanError(f"--format {args.format} needs -o FILE (a binary, seekable file)")
        if compressed:
            raise ScanError(f"--format {args.format} is compressed already: -o should not end "
                            f"in .gz")
    if args.index and not (compressed and args.format in ("bed", "bedgraph")):
        raise ScanError("--index needs -o FILE.gz and --format bed or bedgraph")


def open_writer(args, out, target, index_target):
    comment = provenance(parameters(args))
    if args.format == "bigwig":
        from .bigwig import BigWigWriter

        return BigWigWriter(target.temporary, circular=args.circular)
    if args.format == "bigbed":
        from .bigbed import BigBedWriter

        return BigBedWriter(target.temporary, args.merge, args.circular, comment)
    compressed = bool(args.output) and args.output.endswith(".gz")
    return TextWriter(Track(args.format, args.merge, args.circular), out, comment,
                      bgzf=compressed,
                      index=index_target.stream if index_target is not None else None,
                      threads=args.threads)


def run(args, messages: Messages) -> int:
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
        if path != "-":
            try:
                # A pipe (<(zcat ...)) can be opened once only: it is read, not tried.
                if stat.S_ISFIFO(os.stat(path).st_mode):
                    continue
                open(path, "rb").close()
            except OSError as error:
                raise ScanError(f"cannot open {path!r}: {error.strerror or error}") from None

    selection = selected_regions(args)
    show_progress = not args.quiet and sys.stderr.isatty()
    total = (sum(count_nucleotides(p) for p in args.inputs)
             if show_progress and selection is None else 0)
    cluster = Cluster(args.scheduler, args.threads) if args.scheduler else None

    suffix = {"bigwig": ".part.bw", "bigbed": ".part.bb"}.get(args.format, ".part")
    target = AtomicFile(args.output, suffix) if args.output else None
    index_target = AtomicFile(args.output + ".tbi") if args.index else None
    plot_target = AtomicFile(args.plot) if plot is not None else None
    summary_target = AtomicFile(args.summary) if args.summary else None
    out = target.stream if target is not None else sys.stdout.buffer
    pool = ThreadPoolExecutor(max_workers=args.threads, thread_name_prefix=PROG)
    bar = renderer = None
    try:
        if plot is not None:
            from .plot import Renderer

            renderer = Renderer()
        if show_progress:
            from tqdm import tqdm

            bar = tqdm(total=total or None, unit="nt", unit_scale=True, unit_divisor=1000,
                       file=sys.stderr, dynamic_ncols=True, desc="scanning", leave=False)
            messages.bar = bar
        started = time.monotonic()
        summary = None
        if summary_target is not None:
            from .summary import Summary

            summary = Summary()
        if args.format in BINARY_FORMATS:
            target.stream.close()
        writer = open_writer(args, out, target, index_target)
        stats = scan_to(writer, engine, args, pool, messages, plot, bar, summary, selection,
                        cluster)
        writer.close()
        if summary is not None:
            summary.write(summary_target.stream, provenance(parameters(args)))
            summary_target.commit()
        if plot is not None:
            plot_target.stream.close()
            renderer.render(plot, plot_target.temporary, fmt)
            plot_target.commit()
        if target is not None:
            target.commit()
        if index_target is not None:
            index_target.commit()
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
        pool.shutdown(wait=True, cancel_futures=True)
        if cluster is not None:
            cluster.close()
        if renderer is not None:
            renderer.abort()
        if bar is not None:
            bar.close()
        for pending in (target, index_target, plot_target, summary_target):
            if pending is not None and os.path.exists(pending.temporary):
                pending.discard()


def scan_to(writer, engine, args, pool, messages: Messages, plot, bar, summary=None,
            selection=None, cluster=None) -> tuple[int, int, int]:
    maxdn = args.maxdn

    def pieces() -> Iterator[Slice]:
        # Records are sliced, never handed on: read into a buffer, not copied to bytes.
        for path, record in input_records(args.inputs, selection, args.ambiguous,
                                          args.rename_duplicates, messages.warn, buffers=True):
            length = len(record.sequence)
            if start_positions(length, maxdn, args.circular and length == record.length) == 0:
                what = f"region {record.offset + 1}-{record.offset + length} of record" \
                    if length != record.length else "record"
                messages.warn(f"{display_name(path)}: {what} {record.name!r} ({length} nt) is "
                              f"shorter than the longest window ({2 * maxdn} nt): no rows")
            yield from slices(record, maxdn, args.circular, args.chunk)

    records = nucleotides = 0
    current = None
    if cluster is not None:
        scanned = cluster.scan_ordered(engine, pieces(), args.chunk)
    else:
        scanned = scan_ordered(pool, engine, pieces(), in_flight=2 * args.threads,
                               size=args.chunk)
    for piece, rows in scanned:
        record = piece.record
        if record is not current:
            current = record
            length = len(record.sequence)
            # A region wraps round the origin only when it is the whole record.
            positions = start_positions(length, maxdn, args.circular and length == record.length)
            writer.begin(record.name, record.length)
            if plot is not None:
                plot.begin(record.name, positions, record.sequence, record.offset)
            if summary is not None:
                summary.begin(record, positions)
        if plot is not None:
            plot.add(rows)
        if summary is not None:
            summary.add(rows)
        writer.add(rows)
        done = piece.stop - piece.start
        if piece.last:
            writer.finish()
            if summary is not None:
                summary.finish()
            records += 1
            nucleotides += length
            done += length - piece.stop
        if bar is not None:
            bar.update(done)
    skipped = writer.empty_skipped
    if skipped:
        messages.warn(f"{skipped} row{'s' * (skipped != 1)} with an "
                      f"empty window left out (no BED interval; see --help)")
    return records, nucleotides, writer.rows_written


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command; returns the exit status instead of raising."""
    messages = Messages()
    try:
        try:
            args = build_parser().parse_args(argv)
        except SystemExit as done:  # --help
            return done.code if isinstance(done.code, int) else 0
        return run(args, messages)
    except ScanError as error:
        messages.bar = None
        print(f"{PROG}: error: {error}", file=sys.stderr, flush=True)
        return EXIT_ERROR
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr, flush=True)
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader went away (| head): stop quietly, and keep the
        # interpreter's final flush from complaining about it.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_BROKEN_PIPE
    except MemoryError:
        print(f"{PROG}: error: out of memory", file=sys.stderr, flush=True)
        return EXIT_ERROR
    except Exception as error:
        print(f"{PROG}: error: internal error: {type(error).__name__}: {error}",
              file=sys.stderr, flush=True)
        return EXIT_ERROR


if __name__ == "__main__":
    sys.exit(main())
