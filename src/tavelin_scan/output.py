"""Output files that appear only when complete."""

from __future__ import annotations

import os

from .errors import ScanError


class AtomicFile:
    """A temporary file beside `path`, renamed onto it by commit() and
    removed by discard(), so a failed run leaves no half-written file."""

    def __init__(self, path: str, suffix: str = ".part"):
        self.path = path
        if os.path.isdir(path):
            raise ScanError(f"cannot write {path!r}: Is a directory")
        directory = os.path.dirname(os.path.abspath(path))
        import tempfile  # only here: its imports slow the start of runs writing to stdout

        try:
            fd, self.temporary = tempfile.mkstemp(
                dir=directory, prefix=f".{os.path.basename(path)}.", suffix=suffix
            )
        except OSError as error:
            raise ScanError(f"cannot write {path!r}: {error.strerror or error}") from None
        self.stream = os.fdopen(fd, "wb")
        # mkstemp makes the file private; it gets the usual mode on commit.
        # Read the umask now, before any worker thread exists.
        umask = os.umask(0)
        os.umask(umask)
        self.mode = 0o666 & ~umask

    def commit(self) -> None:
        try:
            self.stream.close()
            os.chmod(self.temporary, self.mode)
            os.replace(self.temporary, self.path)
        except OSError as error:
            self.discard()
            raise ScanError(f"cannot write {self.path!r}: {error.strerror or error}") from None

    def discard(self) -> None:
        try:
            self.stream.close()
        except OSError:
            pass
        try:
            os.unlink(self.temporary)
        except FileNotFoundError:
            pass
