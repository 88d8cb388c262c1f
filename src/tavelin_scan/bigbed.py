"""bigBed: the BED9 intervals with the window's full score, coordinates,
sequence and conformation as extra fields, described by the autoSql schema
shipped beside this module (tavelin.as)."""

from __future__ import annotations

import os
import tempfile
from importlib import resources

from .bed import BedFormat
from .errors import ScanError
from .writer import check_binary_name

AUTOSQL = "tavelin.as"


def load_pybigtools():
    try:
        import pybigtools
    except ImportError:
        raise ScanError("--format bigbed needs pybigtools, which is not installed "
                        "(pip install 'tavelin[tracks]'; its wheels exist for CPython "
                        "3.11 to 3.13 only)") from None
    return pybigtools


def autosql(description: str | None = None) -> str:
    text = resources.files(__package__).joinpath(AUTOSQL).read_text()
    if description:
        # The table's comment is the one free-text field a bigBed carries.
        quoted = description.replace('"', "'")
        text = text.replace('"Z-DNA-prone windows"', f'"Z-DNA-prone windows: {quoted}"', 1)
    return text


class BigBedWriter:
    """Spools the intervals to a temporary file and writes the bigBed at close,
    when every record's name and length is known."""

    def __init__(self, path: str, merge: bool = False, circular: bool = False,
                 description: str | None = None):
        self.module = load_pybigtools()
        self.path = path
        self.description = description
        self.format = BedFormat(merge, hold=circular, extra=True)
        self.sizes: dict[str, int] = {}
        self.spool = tempfile.TemporaryFile(dir=os.path.dirname(os.path.abspath(path)))

    @property
    def rows_written(self) -> int:
        return self.format.rows_written

    @property
    def empty_skipped(self) -> int:
        return self.format.empty_skipped

    def begin(self, chrom: str, length: int) -> None:
        if chrom not in self.sizes:
            check_binary_name(chrom, "bigbed")
        self.sizes[chrom] = length
        self.format.begin(chrom, length)

    def add(self, rows) -> None:
        self._keep(self.format.add(rows))

    def finish(self) -> None:
        self._keep(self.format.finish())

    def _keep(self, text: str) -> None:
        if text:
            self.spool.write(text.encode("utf-8", "surrogateescape"))

    def _intervals(self):
        self.spool.seek(0)
        for line in self.spool:
            chrom, start, end, rest = line.decode("utf-8", "surrogateescape").rstrip("\n").split("\t", 3)
            yield chrom, int(start), int(end), rest

    def close(self) -> None:
        if self.rows_written == 0:
            # pybigtools writes a file without intervals that no reader opens.
            self.spool.close()
            raise ScanError("no rows to write: a bigBed without intervals cannot be written "
                            "(lower --threshold, or use another --format)")
        try:
            bb = self.module.open(self.path, "w")
            bb.write(self.sizes, self._intervals(), autosql=autosql(self.description))
        except ScanError:
            raise
        except Exception as error:
            raise ScanError(f"cannot write bigBed {self.path!r}: {error}") from None
        finally:
            self.spool.close()
