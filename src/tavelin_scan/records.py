"""The records of every input in order: whole, or the regions asked for, each
name once."""

from __future__ import annotations

from .fasta import KEEP_AMBIGUOUS, Record, RecordRun, UniqueNames, read_fasta
from .inputs import display_name

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Callable, Iterator
    from .regions import Selection


def input_records(
    paths: list[str],
    selection: Selection | None,
    ambiguous: str,
    rename_duplicates: bool,
    warn: Callable[[str], None],
    buffers: bool = False,
    runs: bool = False,
    grown: Callable[[object, bytes | bytearray, bool], None] | None = None,
) -> Iterator[tuple[str, Record | RecordRun]]:
    """(input, record) pairs. With a selection, a file with a usable index is
    read only where the regions are; any other input is read through and cut.
    `buffers` and `runs` (whole records only, so not with a selection) as for
    `read_fasta`: sequences may be bytearrays, not bytes, and a block's plain
    records may come as one RecordRun; `grown` as for `read_fasta`, for inputs
    read through without a selection."""
    names = UniqueNames(rename_duplicates, warn)
    for path in paths:
        if selection is not None:
            # Only a run with regions needs their module.
            from .regions import open_indexed, regions_of
        index = open_indexed(path, warn) if selection is not None else None
        if index is not None:
            last = new = None
            for record in index.records(selection, ambiguous):
                if record.name != last:  # a record's regions share its name
                    last = record.name
                    new = names.check(display_name(path), record).name
                if new != record.name:
                    record = record.replace(name=new)
                report_ambiguous(path, record, warn)
                yield path, record
            continue
        # Renamed records may be asked for by their new names: read them all then.
        wanted = None if selection is None or rename_duplicates else selection.__contains__
        shown = display_name(path)
        check = names.check
        # A region's ambiguity letters are its own: counted once it is cut out.
        reading = KEEP_AMBIGUOUS if selection is not None and ambiguous == "n" else ambiguous
        for record in read_fasta(path, reading, warn, wanted, buffers,
                                 runs and selection is None, grown if selection is None else None):
            if type(record) is RecordRun:
                if names.check_run(shown, record):
                    yield path, record
                else:  # a name twice: refused or renamed where it comes
                    for one in record.records():
                        yield path, check(shown, one)
                continue
            record = check(shown, record)
            if record.ambiguous:
                report_ambiguous(path, record, warn)
            if selection is None:
                yield path, record
            else:
                for region in regions_of(record, selection.spans(record.name, len(record.sequence)),
                                         path):
                    yield path, region
    if selection is not None:
        selection.check_all_found(", ".join(display_name(p) for p in paths))


def report_ambiguous(path: str, record: Record, warn: Callable[[str], None]) -> None:
    if record.ambiguous:
        letters = ", ".join(f"{k} {v}" for k, v in record.ambiguous.items())
        count = sum(record.ambiguous.values())
        warn(f"{display_name(path)}: record {record.name!r}: {count} IUPAC "
             f"ambiguity letter{'s' * (count != 1)} read as N ({letters})")
