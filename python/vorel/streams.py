"""Standard streams as the user, or the programs that vorel runs, may leave them: closed, on a
full disk, or on a reader that went away."""

from __future__ import annotations

import io
import os
import sys

from vorel.errors import UserError


def flush_stdout() -> None:
    """Flushes sys.stdout unless the program closed it (json.tool does) or never had one; a
    flush that fails is left to the interpreter's own at exit, as for the program alone."""
    stdout = sys.stdout
    if stdout is None:
        return
    try:
        stdout.flush()
    except (ValueError, OSError):
        pass


def print_error(line: str) -> None:
    """Prints one line of vorel's own on sys.stderr; nothing when there is no stderr to write
    to (closed, or on a full disk): never on stdout instead, and never a traceback."""
    stderr = sys.stderr
    if stderr is None:
        return
    try:
        print(line, file=stderr, flush=True)
    except (OSError, ValueError):
        pass


def _is_open(fd: int) -> bool:
    try:
        os.fstat(fd)
    except OSError:
        return False
    return True


class _Stdout(io.FileIO):
    """File descriptor 1 for a command's output. A failed write (a full disk, an I/O error, a
    descriptor that was closed) becomes one UserError naming standard output, and every write
    after it is dropped, so the interpreter's last flush at exit does not fail again."""

    def __init__(self, closed: bool) -> None:
        super().__init__(1, "wb", closefd=False)
        self.failed = closed
        self.closed_at_start = closed

    def write(self, data: bytes | bytearray | memoryview) -> int:  # type: ignore[override]
        if self.failed:
            if self.closed_at_start:
                self.closed_at_start = False
                raise UserError("cannot write standard output: it is closed")
            return len(data)
        try:
            return super().write(data)
        except BrokenPipeError:
            self.failed = True
            raise
        except OSError as error:
            self.failed = True
            raise UserError(f"cannot write standard output: {error.strerror or error}") from None


class _Stderr(io.FileIO):
    """File descriptor 2 for vorel's messages: what cannot be written there is dropped."""

    def __init__(self, closed: bool) -> None:
        super().__init__(2, "wb", closefd=False)
        self.failed = closed

    def write(self, data: bytes | bytearray | memoryview) -> int:  # type: ignore[override]
        if not self.failed:
            try:
                return super().write(data)
            except OSError:
                self.failed = True
        return len(data)


def _text(raw: io.FileIO, like: io.TextIOBase | None, line_buffering: bool) -> io.TextIOWrapper:
    encoding = getattr(like, "encoding", None) or "utf-8"
    return io.TextIOWrapper(
        io.BufferedWriter(raw),
        encoding=encoding,
        errors="backslashreplace",
        line_buffering=getattr(like, "line_buffering", line_buffering),
    )


def guard_standard_streams() -> None:
    """Makes the standard streams of a command safe to use however the user left them.

    A descriptor 0, 1 or 2 closed at start gets /dev/null, so that no file the command opens
    takes its number (native diagnostics go to descriptor 1, and a file there would get them).
    The interpreter's own sys.stdout and sys.stderr are replaced by streams that turn a failed
    write into one line of error (stdout) or drop it (stderr), never a traceback. Streams set by
    someone else (a test's capture) are left alone.
    """
    closed = [not _is_open(fd) for fd in (0, 1, 2)]
    for fd, was_closed in enumerate(closed):
        if was_closed:
            null = os.open(os.devnull, os.O_RDWR)
            if null != fd:
                os.dup2(null, fd)
                os.close(null)
    if sys.stdout is sys.__stdout__:
        flush_stdout()
        sys.stdout = _text(_Stdout(closed[1]), sys.stdout, line_buffering=False)
    if sys.stderr is sys.__stderr__:
        if sys.stderr is not None:
            try:
                sys.stderr.flush()
            except (OSError, ValueError):
                pass
        sys.stderr = _text(_Stderr(closed[2]), sys.stderr, line_buffering=True)
