"""Writing the files a user names without destroying what was there.

Every file the package writes whole goes through here:

- a regular file, or a new one, is written to a temporary file in the same directory (named
  ".NAME.RANDOM.tmp") with the old file's permission bits, and renamed over it only once
  complete; a failure (a full disk) or a signal leaves the old file whole and no temporary file.
  A file that may not be written is refused, not replaced; a file of several names (hard links)
  is replaced under the name written;
- a symbolic link is followed: its final target gets the output, by the same rule, and the link
  stays a link;
- a device, a FIFO or any other file that is not regular is opened for writing in place: it is
  never removed, replaced or truncated by a rename (`-o /dev/null` stays a device).
- a name for one of the process's own descriptors (/dev/stdout, /dev/fd/N, /proc/self/fd/N) is
  written through that descriptor, where it stands, as writing to it would: `-o /dev/stdout >>
  log` appends to the log instead of replacing the file the shell opened. What the standard
  stream of that descriptor holds is flushed first.
- a name that ends in ".gz" or ".zst" gets the bytes compressed (gzip, zstd; see
  `vorel.compression`).

SIGTERM and SIGHUP, when left to their default action, end the process as they would have, but
only once the temporary files open at that moment are removed (for writes in the main thread,
where Python runs signal handlers); SIGINT unwinds the write as KeyboardInterrupt, which removes
its temporary file. Files appended to (`vorel.forest.Writer`) are not replaced, and do not come
here.

`replacing` and `write_bytes` raise OSError (with the file name) when writing fails; `Output`,
for the commands, raises UserError with a one-line message and also stands for standard output.
"""

from __future__ import annotations

import contextlib
import os
import signal
import stat
import sys
import threading
from collections.abc import Callable, Iterator
from types import FrameType, TracebackType
from typing import Any, BinaryIO, NoReturn

from vorel import compression
from vorel.errors import UserError

__all__ = [
    "Output",
    "SignalExit",
    "Target",
    "die_by",
    "error_message",
    "flush_before",
    "guarded",
    "interrupted",
    "own_descriptor",
    "replacing",
    "resolve",
    "write_bytes",
]

# The signals whose default action ends the process while a temporary file may be open.
_SIGNALS = (signal.SIGTERM, signal.SIGHUP)


class SignalExit(BaseException):
    """SIGTERM or SIGHUP arrived while native code wrote a file (see `guarded`): the write
    unwinds, its temporary file is removed, and the process then ends by the signal."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


def die_by(signum: int) -> NoReturn:
    """Ends the process by the signal `signum`, as its default action would."""
    with contextlib.suppress(Exception):
        sys.stdout.flush()
    with contextlib.suppress(Exception):
        sys.stderr.flush()
    signal.signal(signum, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, [signum])
    os.kill(os.getpid(), signum)
    os._exit(128 + signum)  # a signal that the process ignores cannot end it otherwise


def error_message(path: str, error: OSError) -> str:
    """The one line that says writing `path` failed."""
    return f"cannot write {path}: {error.strerror or error}"


class _Guard:
    """The temporary files open in this process, and the handlers of `_SIGNALS` that remove
    them before the signal ends the process (installed in the main thread while it writes)."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.temporaries: set[str] = set()
        self.writes = 0  # writes open in the main thread
        self.native = 0  # of which native ones (`guarded`)
        self.saved: dict[int, Any] = {}  # handlers replaced, to put back
        self.pid = os.getpid()

    def enter(self, temporary: str | None, native: bool = False) -> None:
        with self.lock:
            if self.pid != os.getpid():  # a fork: the parent's writes are not ours
                self.temporaries.clear()
                self.writes = self.native = 0
                self.saved.clear()
                self.pid = os.getpid()
            if temporary is not None:
                self.temporaries.add(temporary)
            if threading.current_thread() is not threading.main_thread():
                return
            self.writes += 1
            self.native += native
            if self.writes == 1:
                for signum in _SIGNALS:
                    with contextlib.suppress(ValueError, OSError):
                        if signal.getsignal(signum) is signal.SIG_DFL:
                            signal.signal(signum, self.handle)
                            self.saved[signum] = signal.SIG_DFL

    def leave(self, temporary: str | None, native: bool = False) -> None:
        with self.lock:
            self.temporaries.discard(temporary or "")
            if threading.current_thread() is not threading.main_thread():
                return
            self.writes -= 1
            self.native -= native
            if self.writes == 0:
                for signum, handler in self.saved.items():
                    with contextlib.suppress(ValueError, OSError):
                        if signal.getsignal(signum) == self.handle:
                            signal.signal(signum, handler)
                self.saved.clear()

    def handle(self, signum: int, frame: FrameType | None) -> None:
        interrupted(signum)

    def remove_all(self) -> None:
        for _ in range(3):  # another thread may add or remove one meanwhile
            try:
                temporaries = list(self.temporaries)
                break
            except RuntimeError:
                continue
        else:
            return
        for temporary in temporaries:
            with contextlib.suppress(OSError):
                os.unlink(temporary)


_guard = _Guard()


def interrupted(signum: int) -> None:
    """What SIGTERM or SIGHUP do while files are written: the temporary files are removed and
    the process ends by the signal. A native write in progress in the main thread is unwound
    first (SignalExit), which removes its own temporary file. For a signal handler of one's
    own that takes the place of the default action."""
    _guard.remove_all()
    if _guard.native > 0 and threading.current_thread() is threading.main_thread():
        raise SignalExit(signum)
    die_by(signum)


@contextlib.contextmanager
def guarded() -> Iterator[None]:
    """A block in which native code writes a file: SIGTERM and SIGHUP (left to their default
    action) unwind it as SignalExit, the native writer removing its temporary file, and then
    end the process. Only for code of this package: no user code runs in the block."""
    _guard.enter(None, native=True)
    try:
        yield
    except SignalExit as stop:
        _guard.leave(None, native=True)
        die_by(stop.signum)
    _guard.leave(None, native=True)


def own_descriptor(path: str) -> int | None:
    """The descriptor of this process that `path` names through the system's links to them
    (/dev/stdout, /dev/fd/N, /proc/self/fd/N), or None."""
    at = path
    for _ in range(40):  # links followed before giving up, as the system does
        try:
            if not stat.S_ISLNK(os.lstat(at).st_mode):
                return None
            folder, name = os.path.split(at)
            if name.isascii() and name.isdigit() and len(name) < 10:
                if _is_descriptor_folder(os.path.realpath(folder or ".")):
                    return int(name)
            at = os.path.join(folder, os.readlink(at))  # an absolute target replaces the folder
        except OSError:
            return None
    return None


def _is_descriptor_folder(folder: str) -> bool:
    # /proc/PID/fd, or /proc/PID/task/TID/fd: what /proc/self/fd and /proc/thread-self/fd are.
    parts = folder.split("/")
    own = ["", "proc", str(os.getpid())]
    if parts[:3] != own or parts[-1] != "fd":
        return False
    return len(parts) == 4 or (len(parts) == 6 and parts[3] == "task" and parts[4].isdigit())


def flush_before(descriptor: int) -> None:
    """Flushes the standard streams that write to `descriptor`, so that what they hold comes
    before what is written to it next; a stream that cannot be flushed is left as it is."""
    for stream in (sys.stdout, sys.stderr):
        with contextlib.suppress(Exception):
            if stream is not None and stream.fileno() == descriptor:
                stream.flush()


def resolve(path: str) -> str:
    """The file that writing `path` changes: `path` itself, or the final target of the
    symbolic links it goes through."""
    if not os.path.islink(path):
        return path
    target = os.path.realpath(path)
    if not os.path.exists(target) and os.path.exists(path):
        # A link into a process's descriptors (/dev/stdout to a pipe): the system follows it
        # where no path leads.
        return path
    return target


class Target:
    """One file being written by the rule of this module.

    `stream` takes the bytes; `commit` makes them the file's content (the rename), `discard`
    drops them (the temporary file removed). `in_place` tells a non-regular file that is
    written directly. Errors are OSError naming `path`.
    """

    def __init__(self, path: str, *, sync: bool = False) -> None:
        self.path = path
        self.sync = sync
        self.target = resolve(path)
        self.temporary: str | None = None
        self.in_place = False
        self._file = self._open()
        self._encoded: compression.Compressing | None = None
        self.stream: BinaryIO = self._file
        try:
            # A name that ends in ".gz" or ".zst" asks for the bytes compressed.
            self._encoded = compression.compressing(self._file, path)
        except BaseException:  # no compressor: no temporary file left either
            self.discard()
            raise
        self.stream = self._encoded or self._file

    def _open(self) -> BinaryIO:
        descriptor = own_descriptor(self.path)
        if descriptor is not None:
            # Written through the descriptor, where it stands: the file behind it was opened by
            # someone else (the shell), and is neither truncated nor replaced.
            flush_before(descriptor)
            return self._open_in_place(lambda: os.fdopen(os.dup(descriptor), "wb"))
        try:
            info: os.stat_result | None = os.stat(self.target)
        except FileNotFoundError:
            info = None
        except OSError as error:
            raise _named(error, self.path) from None
        if info is not None and stat.S_ISDIR(info.st_mode):
            raise IsADirectoryError(21, "is a directory", self.path)
        if info is not None and not stat.S_ISREG(info.st_mode):
            # A device, a FIFO or the like: written where it is, never truncated or replaced.
            return self._open_in_place(lambda: open(self.target, "wb", opener=_in_place))
        if info is not None and not os.access(self.target, os.W_OK):
            # A file that may not be written is not replaced either: a rename would get past
            # the permissions that keep it.
            raise PermissionError(13, os.strerror(13), self.path)
        folder, name = os.path.split(os.path.abspath(self.target))
        while True:
            temporary = os.path.join(folder, f".{name}.{os.urandom(6).hex()}.tmp")
            _guard.enter(temporary)
            try:
                # A new file gets the permissions that creating it would give (the mask applies);
                # the replacement of an old one starts private and then takes the old one's.
                fd = os.open(
                    temporary,
                    os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC,
                    0o666 if info is None else 0o600,
                )
            except FileExistsError:
                _guard.leave(temporary)
                continue
            except BaseException as error:
                _guard.leave(temporary)
                if isinstance(error, OSError):
                    raise _named(error, self.path) from None
                # Ctrl-C as the call returned: the file may be made by then (ours: O_EXCL).
                with contextlib.suppress(OSError):
                    os.unlink(temporary)
                raise
            break
        self.temporary = temporary
        try:
            if info is not None:
                if (info.st_uid, info.st_gid) != (os.geteuid(), os.getegid()):
                    with contextlib.suppress(OSError):  # only root may give a file away
                        os.fchown(fd, info.st_uid, info.st_gid)
                with contextlib.suppress(OSError):  # else it keeps its private permissions
                    os.fchmod(fd, stat.S_IMODE(info.st_mode))
            return open(fd, "wb")
        except BaseException:
            with contextlib.suppress(OSError):  # Ctrl-C as open() returned: its file closed it
                os.close(fd)
            with contextlib.suppress(OSError):
                os.unlink(temporary)
            self.temporary = None
            _guard.leave(temporary)
            raise

    def _open_in_place(self, opening: Callable[[], BinaryIO]) -> BinaryIO:
        self.in_place = True
        _guard.enter(None)
        try:
            return opening()
        except BaseException as error:  # a FIFO waits for its reader: a signal may come
            _guard.leave(None)
            if isinstance(error, OSError):
                raise _named(error, self.path) from None
            raise

    def write(self, data: Any) -> int:
        """Writes all of `data` (bytes or a buffer); OSError naming the file when it fails."""
        try:
            return self.stream.write(data)
        except OSError as error:
            raise _named(error, self.path) from None

    def commit(self) -> None:
        """Completes the file: everything flushed, then the temporary file renamed over the
        target. On failure the temporary file is removed and OSError raised."""
        try:
            if self._encoded is not None:
                self._encoded.finish()
            self._file.flush()
            if self.sync and not self.in_place:
                os.fsync(self._file.fileno())
            self._file.close()
            if self.temporary is not None:
                os.replace(self.temporary, self.target)
        except OSError as error:
            self.discard()
            raise _named(error, self.path) from None
        self._done()

    def discard(self) -> None:
        """Drops what was written: the temporary file removed, the target left as it was (a
        file written in place keeps what reached it)."""
        with contextlib.suppress(OSError, ValueError):
            self.stream.close()
        with contextlib.suppress(OSError):
            self._file.close()
        if self.temporary is not None:
            with contextlib.suppress(OSError):
                os.unlink(self.temporary)
        self._done()

    def _done(self) -> None:
        if self.temporary is not None or self.in_place:
            _guard.leave(self.temporary)
            self.temporary = None
            self.in_place = False


def _in_place(path: str, flags: int) -> int:
    # Neither created nor truncated: a FIFO or a device is opened as it is.
    return os.open(path, (flags & ~(os.O_CREAT | os.O_TRUNC)) | os.O_CLOEXEC)


def _named(error: OSError, path: str) -> OSError:
    """`error` as an OSError of the same kind that names `path`."""
    if error.filename == path:
        return error
    named = OSError(error.errno, error.strerror or str(error), path)
    return named


@contextlib.contextmanager
def replacing(path: str, *, sync: bool = False) -> Iterator[BinaryIO]:
    """A binary stream whose bytes become the file `path` when the block ends without an
    error (by the rule of this module). With `sync`, the bytes reach the disk before the
    rename. OSError naming `path` when writing fails; the old file is then left whole."""
    target = Target(path, sync=sync)
    try:
        yield target.stream
    except BaseException as error:
        target.discard()
        if isinstance(error, OSError):
            raise _named(error, path) from None
        raise
    target.commit()


def write_bytes(path: str, data: bytes, *, sync: bool = False) -> None:
    """Writes `data` as the whole content of the file `path` (see `replacing`)."""
    with replacing(path, sync=sync) as stream:
        stream.write(data)


class Output:
    """Where a command's output goes: the file `path`, or standard output for None and "-".

    The file is opened at the first write, so that a command that fails before it writes
    anything leaves no file behind, and completed (renamed into place) when the block ends
    without an error. Use it as a context manager; `write` has the signature the native writers
    call. Failures are UserError with one line naming the file.
    """

    def __init__(self, path: str | None) -> None:
        self.path = None if path in (None, "-") else path
        self._target: Target | None = None
        self._stdout: BinaryIO | None = None

    @property
    def to_file(self) -> bool:
        return self.path is not None

    @property
    def stream(self) -> BinaryIO:
        """The binary stream the output goes to, opened now if it is not yet."""
        if self.path is None:
            if self._stdout is None:
                sys.stdout.flush()  # what was printed to it as text goes first
                self._stdout = sys.stdout.buffer
            return self._stdout
        if self._target is None:
            try:
                self._target = Target(self.path)
            except OSError as error:
                raise UserError(error_message(self.path, error)) from None
            except ImportError as error:  # the compressor that the name asks for is missing
                raise UserError(f"cannot write {self.path}: {error}") from None
        return self._target.stream

    def write(self, data: Any) -> int:
        stream = self.stream
        try:
            return stream.write(data)
        except OSError as error:
            if self.path is None:
                raise
            raise UserError(error_message(self.path, error)) from None

    def __enter__(self) -> Output:
        return self

    def __exit__(
        self,
        kind: type[BaseException] | None,
        error: BaseException | None,
        trace: TracebackType | None,
    ) -> None:
        if self.path is None:
            if self._stdout is not None and kind is None:
                self._stdout.flush()
            return
        target, self._target = self._target, None
        if target is None:
            return
        if kind is not None:
            target.discard()
            return
        try:
            target.commit()
        except OSError as failure:
            raise UserError(error_message(self.path, failure)) from None
