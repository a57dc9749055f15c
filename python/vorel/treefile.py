"""Reading and writing tree texts (the one-line form of `_vorel.serialize_tree_`) as files."""

from __future__ import annotations

import contextlib
import contextvars
import os
import sys
import tempfile
from collections.abc import Iterator

import _vorel
from vorel import compression
from vorel.errors import UserError, plain_reason, printable
from vorel.output import error_message, flush_before, guarded, own_descriptor, replacing
from vorel.streams import print_error

TYPE_CHECKING = False
if TYPE_CHECKING:
    from vorel._tracer import Recorder

# Keeps error lines short: some readers put the whole offending text into their message.
_MAX_REASON = 80


def label_of(path: str) -> str:
    """How messages name the file `path`."""
    return "standard input" if path == "-" else path


# The first bytes of a file, checked before the rest is read: a source that never ends and holds
# no tree text (/dev/zero, a device, a socket) is refused instead of read until memory runs out.
_HEAD = 1 << 16
_SPACE = b" \t\n\v\f\r"


def start_fault(head: bytes) -> str | None:
    """Why a text that begins with the bytes `head` cannot be a tree text, or None when it may be
    one as far as they tell: "t", then a version that reads as 1 before the first "^"."""
    if not head.rstrip(b"\r\n"):
        return None  # nothing but line ends so far: an empty text, or too few bytes to tell
    if head[:1] != b"t":
        return "a tree text starts with 't1^'"
    # The version is read like stoi: white space, a sign, digits; anything after them is left.
    rest = head[1:].lstrip(_SPACE)
    if rest[:1] in (b"+", b"-"):
        sign, rest = rest[:1], rest[1:]
    else:
        sign = b""
    digits = rest[: len(rest) - len(rest.lstrip(b"0123456789"))]
    if not digits:
        return None if not rest else "the version is not a number"
    if len(digits) == len(rest):
        return None  # the bytes end inside the version
    if int(sign + digits) != 1:
        return "the version is not 1"
    separators = [at for at in (rest.find(b"^"), rest.find(b",")) if at >= 0]
    if separators and rest[min(separators)] == ord(","):
        return "the first field has no '^'"
    return None


def _warn_cut(label: str) -> compression.CutHandler:
    def report(message: str) -> None:
        print(f"vorel: warning: {printable(label)}: {printable(message)}", file=sys.stderr)

    return report


def read_text(path: str) -> str:
    """The tree text stored in the file `path` ("-" reads standard input), without its line end;
    a compressed file (gzip or zstd, told by its first bytes) is decompressed. Compressed data
    that ends early is read up to there, with a warning on stderr.

    Raises UserError when the file cannot be read or plainly holds no tree text; the first bytes
    are checked before the rest is read.
    """
    label = label_of(path)
    try:
        with contextlib.ExitStack() as stack:
            # Compressed input (gzip, zstd, told by its first bytes) comes decompressed.
            stream = stack.enter_context(compression.open_input(path, on_cut=_warn_cut(label)))
            head = stream.read(_HEAD)
            fault = start_fault(head)
            if fault is not None:
                if head[:1] == b"t":
                    raise UserError(f"{label} is not a valid tree text: {fault}")
                raise UserError(f"{label} is not a tree text ({fault})")
            if len(head) < _HEAD:
                data = head
            elif stream.seekable():
                # Bytes read once and decoded once, without the line end: no second copy of a
                # large text.
                stream.seek(0)
                data = stream.read()
            else:
                data = head + stream.read()
            del head
        end = len(data)
        while end and data[end - 1] in b"\r\n":
            end -= 1
        text = str(memoryview(data)[:end], "utf-8")
        del data
    except FileNotFoundError:
        raise UserError(f"{label}: no such file") from None
    except IsADirectoryError:
        raise UserError(f"{label}: is a directory, not a tree text file") from None
    except UnicodeDecodeError:
        raise UserError(f"{label} is not a tree text (it is not UTF-8 text)") from None
    except OSError as error:
        raise UserError(f"cannot read {label}: {error.strerror or error}") from None
    if not text:
        raise UserError(f"{label} is empty, not a tree text")
    return text


_reading: contextvars.ContextVar[str | None] = contextvars.ContextVar("reading", default=None)


@contextlib.contextmanager
def reading(label: str) -> Iterator[None]:
    """Names the file that the block reads, for the diagnostic lines of `diagnostics_to_stderr`
    that do not name one themselves."""
    token = _reading.set(label)
    try:
        yield
    finally:
        _reading.reset(token)


@contextlib.contextmanager
def diagnostics_to_stderr(label: str | None = None) -> Iterator[None]:
    """While the block runs, lines that native code writes to file descriptor 1 go to stderr;
    with a `label` (or inside `reading`), each as "vorel: LABEL: LINE", control characters
    escaped.

    The module writes its diagnostic lines (an extra dictionary that does not read back, for
    one) to the process's standard output, which for a command is its own output: `vorel export
    t.vtree > t.json` must not put a warning into the JSON, and the warning should say which
    file it is about.
    """
    if label is None:
        label = _reading.get()
    target = None
    if label is not None:
        with contextlib.suppress(OSError):  # no temporary file: the lines go as they are
            target = _capture_fd()
    try:
        saved = os.dup(1)
    except OSError:  # no standard output at all: nothing to keep clean
        yield
        return
    try:
        os.dup2(target if target is not None else 2, 1)
    except OSError:  # no standard error: the lines stay where they were
        os.close(saved)
        yield
        return
    try:
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        if target is not None and label is not None:
            _pass_on(target, label)


_captured: int | None = None


def _capture_fd() -> int:
    """A file without a name that takes the native lines of a block, made once and kept open
    (as a bare descriptor) while the process lives."""
    global _captured
    if _captured is None:
        with tempfile.TemporaryFile() as made:
            _captured = os.dup(made.fileno())
    return _captured


def _pass_on(captured: int, label: str) -> None:
    """The lines written into the file `captured` since it was emptied, to stderr with the
    file's name; the file is emptied again."""
    if os.lseek(captured, 0, os.SEEK_CUR) == 0:
        return
    os.lseek(captured, 0, os.SEEK_SET)
    with open(captured, "rb", closefd=False) as lines:
        for line in lines:
            text = line.decode("utf-8", "backslashreplace").rstrip("\n")
            print_error(f"vorel: {printable(label)}: {printable(text)}")
    os.ftruncate(captured, 0)
    os.lseek(captured, 0, os.SEEK_SET)


def parse_tree(text: str, label: str) -> _vorel.Tree:
    """`deserialize_tree_` of `text`; UserError naming `label` when the text is not valid."""
    try:
        with diagnostics_to_stderr(label):
            return _vorel.deserialize_tree_(text)
    except (ValueError, IndexError, OverflowError, RuntimeError) as error:
        reason = plain_reason(str(error))
        detail = f": {reason}" if reason and len(reason) <= _MAX_REASON and reason != text else ""
        raise UserError(f"{label} is not a valid tree text{detail}") from None


def read_tree(path: str) -> _vorel.Tree:
    """The tree stored in the file `path` ("-" reads standard input).

    Raises UserError when the file cannot be read or does not hold a tree text.
    """
    return parse_tree(read_text(path), label_of(path))


def _write_line(path: str, text: str) -> None:
    """Write `text` and a final line end as the file `path` (a regular file is replaced only
    once complete, see `vorel.output`); raises OSError when that fails."""
    with replacing(path) as stream:
        stream.write(text.encode("utf-8"))
        stream.write(b"\n")


def write_text(path: str, text: str) -> None:
    """`_write_line`, raising UserError when that fails."""
    try:
        _write_line(path, text)
    except OSError as error:
        raise UserError(error_message(path, error)) from None


def write_tree(path: str, tree: _vorel.Tree) -> None:
    write_text(path, _vorel.serialize_tree_(tree))


def save(tree: _vorel.Tree, path: str | os.PathLike[str]) -> None:
    """Write `tree` as a tree file at `path`, which every `vorel` command reads::

        with vorel.record() as tree:
            work()
        vorel.save(tree, "work.vtree")

    The file holds the tree text (`_vorel.serialize_tree_`) and a line end, compressed when
    the name ends in ".gz" or ".zst". A regular file is replaced only once the new one is
    complete (see `vorel.output`). Raises OSError when the file cannot be written, TypeError
    when `tree` is not a `_vorel.Tree` and ValueError, before any file is touched, when a name
    holds a character the tree text cannot carry (as `serialize_tree_` does)."""
    if not isinstance(tree, _vorel.Tree):
        raise TypeError(f"save takes a Tree, not {type(tree).__name__}")
    _write_line(os.fspath(path), _vorel.serialize_tree_(tree))


def write_tree_text(recorder: Recorder, path: str) -> None:
    """Write the tree text of a recording that is not built yet (`Recorder(build=False)`, after
    stop), and a final line end, to `path`; raises UserError when that fails."""
    descriptor = own_descriptor(path)
    if descriptor is not None:  # the native writer writes through it: what is printed goes first
        flush_before(descriptor)
    try:
        with guarded():
            recorder.write_tree_text(path)
    except OSError as error:
        raise UserError(error_message(path, error)) from None
    except RuntimeError:
        # Nothing waits to be written (the recording failed as it stopped): the tree as it is.
        write_tree(path, recorder.tree)
