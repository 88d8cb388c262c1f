"""tavelin-scan under faults: odd output targets, closed and odd standard
streams, cut-off input, signals. Each case runs the command in a process of
its own, as a shell or a batch scheduler would start it."""

import fcntl
import os
import pty
import resource
import select
import signal
import stat
import struct
import subprocess
import sys
import termios
import threading
import time

import pytest

from conftest import PHIX
from scan_fixtures import data

COMMAND = [sys.executable, "-m", "tavelin_scan"]
ROWS = 15  # phiX174's BED rows at the default parameters


def scan(argv, stdin=None, stdout=subprocess.PIPE, stderr=subprocess.PIPE, close=(),
         file_size=None, timeout=120):
    """Runs the command with descriptors `close` closed, as `2>&-` leaves them,
    and files limited to `file_size` bytes, as if the disk filled up there."""

    def start():
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        for fd in close:
            os.close(fd)
        if file_size is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size, file_size))

    return subprocess.run([*COMMAND, *map(str, argv)], stdin=stdin, stdout=stdout,
                          stderr=stderr, preexec_fn=start, timeout=timeout)


def bed_rows(data):
    return [line for line in data.decode().splitlines() if "\t" in line and line[0] != "#"]


def bgzf(text, size=1000):
    """BGZF in members of `size` bytes of text, as bgzip writes it."""
    from tavelin_scan.bgzf import EOF_MEMBER, member

    return b"".join(member(text[i:i + size]) for i in range(0, len(text), size)) + EOF_MEMBER


def fifo_reader(path, into):
    def read():
        with open(path, "rb") as fifo:
            into.append(fifo.read())

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    return reader


# Each case: what is set up in the directory -> (argv, keyword arguments for
# scan, where the rows go: "stdout" or a file name[, a test of the rows and
# what is left, true when right]);
# then the exit status, a fragment of stderr, and how many rows must arrive.
def symlink(tmp):
    (tmp / "real.bed").write_text("old\n")
    (tmp / "real.bed").chmod(0o600)
    (tmp / "link.bed").symlink_to("real.bed")

    def check(got):
        return ((tmp / "link.bed").is_symlink()
                and stat.S_IMODE((tmp / "real.bed").stat().st_mode) == 0o600)
    return [PHIX, "-o", tmp / "link.bed"], {}, "real.bed", check


def hard_link(tmp):
    (tmp / "out.bed").write_text("old\n")
    os.link(tmp / "out.bed", tmp / "other.bed")

    def check(got):  # replaced by renaming: the other name keeps the old file
        return (tmp / "other.bed").read_text() == "old\n"
    return [PHIX, "-o", tmp / "out.bed"], {}, "out.bed", check


def long_name(tmp):
    return [PHIX, "-o", tmp / ("n" * 251 + ".bed")], {}, "n" * 251 + ".bed"


def device(minor):
    def make(tmp):
        try:
            os.mknod(tmp / "dev", stat.S_IFCHR | 0o666, os.makedev(1, minor))
            os.close(os.open(tmp / "dev", os.O_WRONLY))
        except OSError as error:  # not root, or a container that forbids devices
            pytest.skip(f"cannot make a device node here: {error}")

        def check(got):
            return stat.S_ISCHR((tmp / "dev").lstat().st_mode)
        return [PHIX, "-o", tmp / "dev"], {}, None, check
    return make


def append_to_stdout(tmp):
    out = tmp / "log"
    out.write_text("kept\n")
    return [PHIX, "-o", "/dev/stdout"], {"stdout": open(out, "ab")}, "log", \
        lambda got: got.startswith(b"kept\n")


def stderr_closed(*argv):
    def make(tmp):  # an empty record: a warning to write
        (tmp / "in.fa").write_bytes(b">empty\n\n" + PHIX.read_bytes())
        return [tmp / "in.fa", *argv], {"close": (2,)}, "stdout"
    return make


def closed(fd, *argv):
    return lambda tmp: ([PHIX, *argv], {"close": (fd,)}, "stdout" if fd != 1 else None)


def stdin_closed(tmp):
    return ["-"], {"close": (0,)}, "stdout"


def cut_bgzf(keep):
    def make(tmp):
        whole = bgzf(PHIX.read_bytes())
        (tmp / "in.fa.gz").write_bytes(keep(whole))
        return [tmp / "in.fa.gz"], {}, "stdout"
    return make


def first_members(whole, count=3):
    at = 0
    for _ in range(count):
        at += int.from_bytes(whole[at + 16:at + 18], "little") + 1
    return whole[:at]


def cr_only(tmp):
    (tmp / "in.fa").write_bytes(PHIX.read_bytes().replace(b"\n", b"\r"))
    return [tmp / "in.fa"], {}, "stdout"


def disk_full(tmp):
    (tmp / "o.bed").write_text("old\n")
    return [PHIX, "--threshold", "0", "-o", tmp / "o.bed"], {"file_size": 65536}, None, \
        lambda got: (tmp / "o.bed").read_text() == "old\n"


def full_stdout(tmp):
    return [PHIX], {"stdout": open("/dev/full", "wb")}, None


CASES = [
    ("symlink followed, mode kept", symlink, 0, "", ROWS),
    ("hard link broken", hard_link, 0, "", ROWS),
    ("255-byte name", long_name, 0, "", ROWS),
    ("null device written in place", device(3), 0, "", None),
    ("full device", device(7), 2, "cannot write '{tmp}/dev': No space left on device", None),
    ("-o /dev/stdout appends", append_to_stdout, 0, "", ROWS),
    ("-o ''", lambda tmp: ([PHIX, "-o", ""], {}, None), 2, "-o: the file name is empty", None),
    ("--summary ''", lambda tmp: ([PHIX, "--summary", ""], {}, "stdout"), 2,
     "--summary: the file name is empty", 0),
    ("stderr closed, warning", stderr_closed(), 0, "", ROWS),
    ("stderr closed, warning, -q", stderr_closed("-q"), 0, "", ROWS),
    ("stdout closed", closed(1), 2, "cannot write stdout: it is closed", None),
    ("stdout closed, -o", lambda tmp: ([PHIX, "-o", tmp / "o.bed"], {"close": (1,)}, "o.bed"),
     0, "", ROWS),
    ("stdin closed", stdin_closed, 2, "cannot read stdin: it is closed", 0),
    ("disk full under -o", disk_full, 2, "cannot write '{tmp}/o.bed': File too large", None),
    ("stdout full", full_stdout, 2, "cannot write stdout: No space left on device", None),
    ("BGZF cut at a member's end", cut_bgzf(first_members), 2,
     "truncated BGZF data (no end-of-file block", 0),
    ("BGZF without its end block", cut_bgzf(lambda whole: whole[:-28]), 2,
     "truncated BGZF data (no end-of-file block", 0),
    ("whole BGZF", cut_bgzf(lambda whole: whole), 0, "", ROWS),
    ("CR-only lines", cr_only, 0, "", ROWS),
    ("--version alone", lambda tmp: (["--version"], {}, "stdout",
                                     lambda got: got.startswith(b"tavelin-scan ")), 0, "", None),
    ("--version, stdout closed", closed(1, "--version"), 2, "cannot write stdout: it is closed",
     None),
]


@pytest.mark.parametrize("make, status, message, rows", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_faults_give_one_error_line_or_every_row(tmp_path, make, status, message, rows):
    argv, options, where, *check = make(tmp_path)
    done = scan(argv, **options)
    err = done.stderr.decode()
    assert done.returncode == status, err
    if status:
        (line,) = err.splitlines()
        assert line.startswith("tavelin-scan: error: ") and message.format(tmp=tmp_path) in line
    if where == "stdout":
        got = done.stdout
    elif where is not None:
        got = (tmp_path / where).read_bytes()
    if rows is not None:
        assert len(bed_rows(got)) == rows
        assert b"tavelin-scan:" not in got  # no message on the wrong stream
    # Nothing but the files a case made and its output: no temporaries.
    assert not [p.name for p in tmp_path.iterdir() if p.name.startswith(".")]
    for right in check:
        assert right(got if where is not None else None)


def test_a_fifo_output_is_written_in_place(tmp_path):
    fifo = tmp_path / "out.bed"
    os.mkfifo(fifo)
    got = []
    reader = fifo_reader(fifo, got)
    done = scan([PHIX, "-o", fifo])
    reader.join(timeout=60)
    assert done.returncode == 0, done.stderr
    assert len(bed_rows(got[0])) == ROWS
    assert stat.S_ISFIFO(fifo.lstat().st_mode)


def process_status(pid):
    """(state, parent) of a process from /proc, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as stat_file:
            fields = stat_file.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None
    return fields[0], int(fields[1])


def children(pid):
    return [int(entry) for entry in os.listdir("/proc")
            if entry.isdigit() and (process_status(entry) or ("", 0))[1] == pid]


@pytest.mark.parametrize("signum, status, message, extra", [
    (signal.SIGTERM, 143, "interrupted by SIGTERM", []),
    (signal.SIGHUP, 129, "interrupted by SIGHUP", []),
    (signal.SIGINT, 130, "interrupted", []),
    (signal.SIGTERM, 143, "interrupted by SIGTERM", ["--scheduler", "local:1"]),
], ids=["TERM", "HUP", "INT", "TERM, local cluster"])
def test_signals_stop_at_once_and_leave_nothing_behind(tmp_path, signum, status, message, extra):
    if extra:
        pytest.importorskip("distributed")
    # At --maxdn 3000 one slice takes hours: the command must not wait for it.
    out = tmp_path / "o.bed"
    process = subprocess.Popen([*COMMAND, str(data("lambda_NC_001416.1.fa")), "--maxdn", "3000",
                                "--threads", "2", *extra, "-o", str(out)], stderr=subprocess.PIPE,
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    deadline = time.monotonic() + 120
    while not list(tmp_path.iterdir()) and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.5 if not extra else 3)  # the slices are running
    workers = children(process.pid)
    process.send_signal(signum)
    # A slice would take hours; a generous bound tells "stopped" from "waited".
    _, err = process.communicate(timeout=30)
    assert process.returncode == status, err
    assert err.decode() == f"tavelin-scan: {message}\n"
    assert list(tmp_path.iterdir()) == []
    # No worker process scans on for hours. A killed process, or one that
    # ends as its parent goes, may take a moment on a loaded machine.
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and any(
            (process_status(pid) or ("Z",))[0] != "Z" for pid in workers):
        time.sleep(0.1)
    for pid in workers:
        assert (process_status(pid) or ("Z",))[0] == "Z", process_status(pid)


def test_non_blocking_stdout_with_a_slow_reader_gets_every_byte(tmp_path):
    expected = scan([PHIX, "--threshold", "0"]).stdout
    assert len(expected) > 4 * 65536  # more than a pipe holds
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)  # shared with the child, as a parent may leave it
    process = subprocess.Popen([*COMMAND, str(PHIX), "--threshold", "0", "-q"],
                               stdout=write_end, stderr=subprocess.PIPE)
    os.close(write_end)
    got = bytearray()
    while block := os.read(read_end, 16384):
        got += block
        time.sleep(0.005)
    os.close(read_end)
    assert process.wait(timeout=120) == 0, process.stderr.read()
    assert bytes(got) == expected


def test_progress_bar_on_a_terminal_reads_a_fifo_once(tmp_path):
    pytest.importorskip("tqdm")
    fifo = tmp_path / "in.fa"
    os.mkfifo(fifo)
    content = PHIX.read_bytes()

    def feed():
        with open(fifo, "wb") as pipe:
            pipe.write(content)

    writer = threading.Thread(target=feed, daemon=True)
    writer.start()
    master, terminal = pty.openpty()
    # A terminal of no width would get no bar.
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    out = tmp_path / "o.bed"
    process = subprocess.Popen([*COMMAND, str(fifo), "-o", str(out)], stderr=terminal,
                               stdout=subprocess.DEVNULL)
    os.close(terminal)
    shown = bytearray()
    while True:
        ready, _, _ = select.select([master], [], [], 120)
        try:
            block = os.read(master, 4096) if ready else b""
        except OSError:  # the terminal's last holder has gone
            block = b""
        if not block:
            break
        shown += block
    os.close(master)
    writer.join(timeout=10)
    assert process.wait(timeout=60) == 0, shown.decode(errors="replace")
    assert len(bed_rows(out.read_bytes())) == ROWS
    assert b"scanning" in shown and b"1 record, 5386 nt" in shown
