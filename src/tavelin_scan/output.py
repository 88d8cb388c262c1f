"""Output files that appear only when complete, and streams that say which
of them failed.

A regular file (or a new name) is written beside itself and renamed onto
its name on success, keeping the old file's permissions; a symbolic link is
followed and its target replaced. Devices, FIFOs and sockets, and names
under /dev and /proc (/dev/stdout, /dev/fd/N), are written directly: there
is nothing to rename onto them, and replacing them would destroy them.
"""

from __future__ import annotations

import errno
import os
import re
import select
import stat
import sys

from .errors import ScanError

BUFFER = 1 << 16


def write_all(fd: int, data, name: str) -> None:
    """Writes all of `data`, waiting whenever a non-blocking descriptor is full.
    A reader gone away stays a BrokenPipeError; other failures name `name`."""
    view = memoryview(data)
    while view:
        try:
            view = view[os.write(fd, view):]
        except BlockingIOError:
            select.select([], [fd], [])
        except InterruptedError:
            continue
        except BrokenPipeError:
            raise
        except OSError as error:
            raise ScanError(f"cannot write {name}: {error.strerror or error}") from None


class Sink:
    """A buffered byte stream on a descriptor; any failure is a ScanError
    naming the file (or stdout), raised once: later writes are dropped, so
    that nothing tries again and reports it twice."""

    def __init__(self, fd: int, name: str, owned: bool = True):
        self.fd = fd
        self.name = name
        self.owned = owned
        self._parts: list[bytes] = []
        self._size = 0
        self._failed = False

    def write(self, data: bytes) -> int:
        if not self._failed:
            self._parts.append(bytes(data))
            self._size += len(data)
            if self._size >= BUFFER:
                self.flush()
        return len(data)

    def flush(self) -> None:
        if self._failed or not self._parts:
            return
        data = b"".join(self._parts)
        self._parts.clear()
        self._size = 0
        try:
            write_all(self.fd, data, self.name)
        except BaseException:
            self._failed = True
            raise

    def close(self) -> None:
        if self.fd < 0:
            return
        try:
            self.flush()
        finally:
            fd, self.fd = self.fd, -1
            if self.owned:
                try:
                    os.close(fd)
                except OSError as error:  # NFS and full quotas report here
                    if not self._failed:
                        raise ScanError(f"cannot write {self.name}: "
                                        f"{error.strerror or error}") from None


def stdout_stream():
    """Where a track without -o goes: fd 1 through a Sink, or the replaced
    sys.stdout of a caller that captures it."""
    stream = sys.stdout
    if stream is None:
        raise ScanError("cannot write stdout: it is closed (give -o FILE)")
    try:
        fd = stream.fileno()
    except (AttributeError, OSError, ValueError):
        return stream.buffer
    stream.flush()
    return Sink(fd, "stdout", owned=False)


def name_max(directory: str) -> int:
    try:
        return os.pathconf(directory, "PC_NAME_MAX")
    except (OSError, ValueError):
        return 255


def temporary_prefix(name: str, room: int) -> str:
    """`.name.` cut so that it and `room` more bytes fit in a file name: the
    user's name may be as long as the file system allows, the temporary's
    must be no longer."""
    encoded = os.fsencode(name)[:max(0, room - 2)]
    return f".{os.fsdecode(encoded)}."


# What /dev/stdout, /dev/fd/N and /proc/self/fd/N lead to: a descriptor of
# this process, which is used as it is (with its offset and append mode), not
# reopened. Compiled when first needed, not at every start.
OWN_DESCRIPTOR = r"/(?:dev|proc/(?:self|thread-self|{pid}))/fd/(\d+)"
STANDARD = {0: "stdin", 1: "stdout", 2: "stderr"}

# The standard descriptors that were closed when the command started; they
# now hold /dev/null (see guard_standard_streams).
closed_at_start: set[int] = set()


def guard_standard_streams() -> set[int]:
    """Puts /dev/null on closed descriptors 0, 1 and 2, so that no file opened
    later takes their place (a warning to stderr would land in it), and
    remembers which they were. Call it first of all."""
    for fd, stream in ((0, sys.__stdin__), (1, sys.__stdout__), (2, sys.__stderr__)):
        try:
            os.fstat(fd)
        except OSError:
            null = os.open(os.devnull, os.O_RDONLY if fd == 0 else os.O_WRONLY)
            if null != fd:
                os.dup2(null, fd)
                os.close(null)
            closed_at_start.add(fd)
        else:
            if stream is None:  # closed when the interpreter started, since reused
                closed_at_start.add(fd)
    return closed_at_start


def direct_target(path: str) -> tuple[str, int | None] | None:
    """How a path that is not replaced by renaming is written: ("fd", N) for a
    descriptor of this process, ("open", None) for a device, FIFO, socket or
    anything under /proc; None for a regular file or a new name."""
    here = os.path.abspath(path)
    for _ in range(40):  # the kernel's own limit on links in a row
        own = re.fullmatch(OWN_DESCRIPTOR.format(pid=os.getpid()), os.path.normpath(here))
        if own is not None:
            return "fd", int(own.group(1))
        if os.path.realpath(os.path.dirname(here)).startswith("/proc/"):
            return "open", None
        try:
            link = os.readlink(here)
        except OSError:
            break
        here = os.path.join(os.path.dirname(here), link)
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return None
    return None if stat.S_ISREG(mode) or stat.S_ISDIR(mode) else ("open", None)


class AtomicFile:
    """A temporary file beside `path`, renamed onto it by commit() and
    removed by discard(), so a failed run leaves no half-written file.

    A path that is written directly (see the module's notes) has no
    temporary: `temporary` is None and `writable` is the path itself.
    """

    def __init__(self, path: str, suffix: str = ".part", option: str = "-o",
                 by_path: bool = False, direct_ok: bool = True):
        """`by_path`: the caller writes the file by its name (`writable`), not
        through `stream`; `direct_ok`: a target that is no regular file may be
        written in place (binary formats need a regular file to seek in)."""
        self.path = path
        self.temporary: str | None = None
        self.stream: Sink | None = None
        if path == "":
            raise ScanError(f"{option}: the file name is empty")
        if os.path.isdir(path):
            raise ScanError(f"cannot write {path!r}: Is a directory")
        # Links are followed: the file they point to is the one replaced.
        self.target = os.path.realpath(path)
        direct = direct_target(path)
        if direct is not None:
            if not direct_ok:
                raise ScanError(f"cannot write {path!r}: {option} needs a regular file "
                                f"(not a device, FIFO, socket or descriptor)")
            kind, number = direct
            if kind == "fd" and number in closed_at_start:
                raise ScanError(f"cannot write {path!r}: {STANDARD.get(number, number)} "
                                f"is closed")
            self.writable = path if kind == "open" else f"/proc/{os.getpid()}/fd/{number}"
            if by_path:
                return
            try:
                # No O_TRUNC: a device or FIFO has nothing to cut, and a
                # descriptor keeps its offset and append mode.
                fd = os.dup(number) if kind == "fd" else os.open(path, os.O_WRONLY | os.O_CREAT,
                                                                 0o666)
            except OSError as error:
                raise ScanError(f"cannot write {path!r}: {error.strerror or error}") from None
            self.stream = Sink(fd, repr(path))
            return
        directory = os.path.dirname(self.target)
        prefix = temporary_prefix(os.path.basename(self.target),
                                  name_max(directory) - len(suffix.encode()) - 8)
        import tempfile  # only here: its imports slow the start of runs writing to stdout

        try:
            old = os.stat(self.target)
        except OSError:
            old = None
        try:
            fd, self.temporary = tempfile.mkstemp(dir=directory, prefix=prefix, suffix=suffix)
        except OSError as error:
            raise ScanError(f"cannot write {path!r}: {error.strerror or error}") from None
        self.writable = self.temporary
        if by_path:
            os.close(fd)
        else:
            self.stream = Sink(fd, repr(path))
        # mkstemp makes the file private; on commit it gets the mode of the
        # file it replaces, or the usual one for a new file. Read the umask
        # now, before any worker thread exists.
        umask = os.umask(0)
        os.umask(umask)
        self.mode = stat.S_IMODE(old.st_mode) & 0o777 if old is not None else 0o666 & ~umask
        self.owner = (old.st_uid, old.st_gid) if old is not None else None

    def complete(self) -> None:
        """Everything but the rename: the last buffered bytes (where a full
        disk shows) and the mode. A run completes all its files before it
        renames any, so that a failure replaces none of them."""
        self._guarded(self._complete)

    def commit(self) -> None:
        self._guarded(self._complete)
        if self.temporary is not None:
            self._guarded(os.replace, self.temporary, self.target)
            self.temporary = None

    def _complete(self) -> None:
        if self.stream is not None:
            self.stream.close()
        if self.temporary is None or self.mode is None:
            return
        os.chmod(self.temporary, self.mode)
        if self.owner is not None:
            try:
                os.chown(self.temporary, *self.owner)
            except OSError as error:
                if error.errno not in (errno.EPERM, errno.EINVAL):
                    raise
        self.mode = None  # done

    def _guarded(self, step, *args) -> None:
        try:
            step(*args)
        except OSError as error:
            self.discard()
            raise ScanError(f"cannot write {self.path!r}: {error.strerror or error}") from None
        except BaseException:
            self.discard()
            raise

    def discard(self) -> None:
        try:
            if self.stream is not None:
                self.stream.close()
        except (OSError, ScanError):
            pass
        if self.temporary is not None:
            try:
                os.unlink(self.temporary)
            except FileNotFoundError:
                pass
            self.temporary = None
