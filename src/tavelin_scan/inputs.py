"""Opening inputs: a path or stdin, decompressed by what its first bytes say.

The name of a file says nothing here: a genome named .fa may be gzip and a
stream on stdin has no name, so the magic bytes decide. Every decompressor
reads all members or frames of a file (BGZF, pigz and bgzip output, `cat a.gz
b.gz`), and its failures reach the caller as one-line errors.
"""

from __future__ import annotations

import io
import sys
import threading
import zlib
from collections import deque

from .errors import ScanError

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import BinaryIO, Iterator

try:
    # isal's gzip reader itself, in C: its modules around it (igzip,
    # igzip_threaded) import typing, queue and gzip, a tenth of the
    # command's start.
    from isal.isal_zlib import _GzipReader
    from isal.isal_zlib import error as _isal_error
except ImportError:  # pragma: no cover - isal has wheels for every interpreter we test
    _GzipReader = None
    _isal_error = zlib.error

MAGIC = (
    (b"\x1f\x8b", "gzip"),
    (b"BZh", "bzip2"),
    (b"\xfd7zXZ\x00", "xz"),
    (b"\x28\xb5\x2f\xfd", "zstd"),
)
# Enough for the gzip header's extra field that marks BGZF.
HEAD = 16
# The empty member that ends every BGZF file: without it the file was cut,
# perhaps at a member's end, where gzip itself sees nothing wrong.
BGZF_EOF = bytes.fromhex("1f8b08040000000000ff0600424302001b0003000000000000000000")

# Binary formats a genome may come in by mistake, named so that the message
# says what the file is, not only what it is not.
KNOWN_BINARY = (
    (b"BAM\x01", "BAM"),
    (b"CRAM", "CRAM"),
    (b"BCF\x02", "BCF"),
    (b"\x43\x27\x41\x1a", "2bit"),
    (b"\x1a\x41\x27\x43", "2bit"),
    (b"PK\x03\x04", "zip"),
    (b"\x04\x22\x4d\x18", "lz4"),
    (b"\x89HDF", "HDF5"),
    (b"\x87\x58\x69\xfd", "bigBed"),
    (b"\x26\xfc\x8f\x88", "bigWig"),
    (b"\xef\xbe\xad\xde", "bigBed"),
    (b"\x88\x8f\xfc\x26", "bigWig"),
)
# Text holds no control bytes other than whitespace.
CONTROL = bytes(set(range(32)) - set(b"\t\n\v\f\r")) + b"\x7f"
# bz2 and lzma are imported for the inputs that need them; a bz2 failure is an OSError.
DECOMPRESS_ERRORS = (EOFError, OSError, zlib.error, _isal_error)


def display_name(path: str) -> str:
    return "stdin" if path == "-" else path


def is_bgzf(head: bytes) -> bool:
    """A gzip header with the BC extra field that BGZF writes first."""
    return (len(head) >= 16 and head[:4] == b"\x1f\x8b\x08\x04"
            and head[12:14] == b"BC" and head[14:16] == b"\x02\x00")


class _Prefixed(io.RawIOBase):
    """The bytes already taken from the front of a stream, then the rest of
    it; `tail` holds the last bytes read, to check how the stream ended."""

    def __init__(self, head: bytes, rest: BinaryIO):
        self._head = head
        self._rest = rest
        self.tail = head[-len(BGZF_EOF):]

    def readable(self) -> bool:
        return True

    def readinto(self, buffer) -> int:
        if self._head:
            n = min(len(buffer), len(self._head))
            buffer[:n] = self._head[:n]
            self._head = self._head[n:]
            return n
        n = self._rest.readinto(buffer)
        if n:
            keep = len(BGZF_EOF)
            self.tail = (self.tail + bytes(buffer[max(0, n - keep):n]))[-keep:]
        return n


class Input:
    """An open input: `stream` gives the decompressed bytes, `compression`
    names what was undone (None for plain text)."""

    def __init__(self, path: str):
        self.path = path
        self.name = display_name(path)
        if path == "-":
            self._raw = sys.stdin.buffer
        else:
            try:
                self._raw = open(path, "rb")
            except OSError as error:
                raise ScanError(f"cannot open {path!r}: {error.strerror or error}") from None
        try:
            head = self._raw.read(HEAD)
        except OSError as error:
            self.close()
            raise ScanError(f"cannot read {path!r}: {error.strerror or error}") from None
        # Read from the front again without seeking, so pipes and FIFOs work too.
        self._prefixed = _Prefixed(head, self._raw)
        base = io.BufferedReader(self._prefixed, 1 << 20)
        self.compression = next((kind for magic, kind in MAGIC if head.startswith(magic)), None)
        self.bgzf = is_bgzf(head)
        self.stream: BinaryIO = base
        try:
            if self.compression == "gzip":
                self.stream = _gunzip(base)
            elif self.compression == "bzip2":
                import bz2

                self.stream = bz2.BZ2File(base)
            elif self.compression == "xz":
                import lzma

                self.stream = lzma.LZMAFile(base)
            elif self.compression == "zstd":
                self.stream = _zstd_reader(base, self.name)
        except BaseException:
            self.close()
            raise

    def blocks(self, size: int = 1 << 20) -> Iterator[bytes]:
        """The decompressed bytes in blocks; failures become ScanError, and so
        does binary content, which no text format here can hold."""
        read = self.stream.read
        try:
            head = read(512)
            seen = binary_content(head)
            if seen is not None:
                what = f"{self.compression}-compressed {seen}" if self.compression else seen
                raise ScanError(f"{self.name}: not FASTA: {what}")
            for start in range(0, len(head), size):
                yield head[start:start + size]
            while block := read(size):
                yield block
            if self.bgzf and self._prefixed.tail != BGZF_EOF:
                raise ScanError(f"{self.name}: truncated BGZF data (no end-of-file block: "
                                f"the file was cut short)")
        except ScanError:
            raise
        except Exception as error:
            raise self.failure(error) from None

    def failure(self, error: Exception) -> Exception:
        kind = self.compression
        if kind is not None and isinstance(error, EOFError):
            return ScanError(f"{self.name}: truncated {kind} data")
        if isinstance(error, OSError) and error.errno is not None:
            return ScanError(f"{self.name}: read failed: {error.strerror or error}")
        if kind is not None and (isinstance(error, DECOMPRESS_ERRORS) or _is_lzma_error(error)
                                 or _is_zstd_error(error)):
            detail = str(error) or type(error).__name__
            return ScanError(f"{self.name}: corrupt {kind} data ({detail})")
        return error

    def close(self) -> None:
        stream = getattr(self, "stream", None)
        if stream is not None and stream is not self._raw:
            try:
                stream.close()
            except Exception:
                pass
        if self.path != "-":
            self._raw.close()

    def __enter__(self) -> "Input":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def binary_content(block: bytes) -> str | None:
    """What a block that cannot begin a FASTA file looks like, or None for text."""
    head = block[:512]
    if head.translate(None, CONTROL) == head:
        return None
    for magic, kind in KNOWN_BINARY + MAGIC:  # MAGIC here: compressed twice
        if head.startswith(magic):
            return f"{kind} data"
    shown = " ".join(f"{b:02x}" for b in head[:8])
    return f"binary data (first bytes {shown})"


def _gunzip(base: BinaryIO) -> BinaryIO:
    # igzip decompresses about three times faster than zlib, and in a thread
    # of its own it works while the caller parses what came before.
    reader = None
    if _GzipReader is not None:
        try:
            reader = _GzipReader(base, 1 << 20)
        except TypeError:  # not the reader this was written for: isal's own is private
            reader = None
    if reader is None:
        import gzip

        return gzip.GzipFile(fileobj=base, mode="rb")
    # Unbuffered: its read hands out the decompressed blocks themselves.
    return _Decompressing(reader)


class _Decompressing(io.RawIOBase):
    """What `reader.read` gives, decompressed by a thread of its own a block
    ahead of the caller (isal's reader leaves the interpreter lock while it
    works); its failure is raised where the data before it ends."""

    AHEAD = 2  # blocks ready and waiting at most

    def __init__(self, reader, block: int = 1 << 20):
        self._reader = reader
        self._block = block
        self._ready: deque[bytes] = deque()
        self._changed = threading.Condition(threading.Lock())
        self._error: BaseException | None = None
        self._done = self._stopped = False
        self._current = memoryview(b"")
        # A daemon: a caller that stops early never waits for it.
        self._thread = threading.Thread(target=self._run, name="gunzip", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        changed, ready = self._changed, self._ready
        try:
            while True:
                data = self._reader.read(self._block)
                with changed:
                    while len(ready) >= self.AHEAD and not self._stopped:
                        changed.wait()
                    if self._stopped:
                        return
                    if data:
                        ready.append(data)
                    else:
                        self._done = True
                    changed.notify_all()
                if not data:
                    return
        except BaseException as error:
            with changed:
                self._error, self._done = error, True
                changed.notify_all()

    def readable(self) -> bool:
        return True

    def _next(self) -> bool:
        """The next block made current; False at the end."""
        with self._changed:
            while not self._ready and not self._done:
                self._changed.wait()
            if not self._ready:
                if self._error is not None:
                    raise self._error
                return False
            self._current = memoryview(self._ready.popleft())
            self._changed.notify_all()
        return True

    def readinto(self, buffer) -> int:
        if not self._current and not self._next():
            return 0
        n = min(len(buffer), len(self._current))
        buffer[:n] = self._current[:n]
        self._current = self._current[n:]
        return n

    def read(self, size: int = -1) -> bytes:
        """At most `size` bytes (any number where negative), and fewer where
        the block at hand ends: a whole block is handed out as it is, not
        copied (1 MiB copies and their fresh pages, under the interpreter
        lock, were a tenth of the reading thread's work)."""
        if not self._current and not self._next():
            return b""
        current = self._current
        if 0 <= size < len(current):
            self._current = current[size:]
            return bytes(current[:size])
        self._current = memoryview(b"")
        whole = current.obj
        return whole if len(whole) == len(current) else bytes(current)

    def close(self) -> None:
        if not self.closed:
            with self._changed:
                self._stopped = True
                self._ready.clear()
                self._changed.notify_all()
            self._thread.join()
            self._reader.close()
        super().close()


def _zstd_reader(base: BinaryIO, name: str) -> BinaryIO:
    try:
        import zstandard
    except ImportError:
        try:
            from compression import zstd  # Python 3.14 and later
        except ImportError:
            raise ScanError(f"{name}: zstd input needs the zstandard package "
                            f"(pip install zstandard)") from None
        return zstd.ZstdFile(base)
    return io.BufferedReader(_ZstdFrames(base, zstandard.ZstdDecompressor()), 1 << 20)


class _ZstdFrames(io.RawIOBase):
    """Every zstd frame of a stream in turn. zstandard's own stream reader
    ends quietly inside a cut-off frame; this one calls it truncated."""

    def __init__(self, base: BinaryIO, decompressor):
        self._base = base
        self._decompressor = decompressor
        self._frame = None  # the frame being decompressed, None between frames
        self._out = memoryview(b"")

    def readable(self) -> bool:
        return True

    def readinto(self, buffer) -> int:
        while not self._out:
            chunk = self._base.read(1 << 18)
            if not chunk:
                if self._frame is not None:
                    raise EOFError("zstd frame cut off")
                return 0
            self._out = memoryview(self._feed(chunk))
        n = min(len(buffer), len(self._out))
        buffer[:n] = self._out[:n]
        self._out = self._out[n:]
        return n

    def _feed(self, chunk: bytes) -> bytes:
        out = []
        while chunk:
            if self._frame is None:
                self._frame = self._decompressor.decompressobj()
            out.append(self._frame.decompress(chunk))
            chunk = b""
            if self._frame.eof:
                chunk, self._frame = self._frame.unused_data, None
        return b"".join(out)


def _is_lzma_error(error: Exception) -> bool:
    lzma = sys.modules.get("lzma")  # none was raised unless an xz input loaded it
    return lzma is not None and isinstance(error, lzma.LZMAError)


def _is_zstd_error(error: Exception) -> bool:
    return type(error).__name__ in ("ZstdError", "ZstdError_")
