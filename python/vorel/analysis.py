"""Trees read for analysis: tree files, forest files and the runs they belong to, read as streams.

Every analysis command reads its trees through `vorel._analysis.Reader`, which takes the text in
chunks, natively, without building nodes: memory grows with a tree's depth and its distinct
functions and call paths, not with its activities, so a file larger than memory is analysed
all the same. A `TreeSource` is a tree text that can be read in passes (an export states its
bounds before its events, so it reads a tree twice); the tree's own fields (id, counters, extra)
come from `deserialize_tree_` of the text's header alone.

A run of `vorel trace` with child processes is one run: its main tree lists the children's tree
files (`extra["vorel.children"]`), and `run_sources` gives the main tree and theirs.
"""

from __future__ import annotations

import argparse
import codecs
import contextlib
import io
import itertools
import math
import os
import sys
import tempfile
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from typing import Any, BinaryIO, NamedTuple

import _vorel
from vorel import forest
from vorel._analysis import CallTree, Reader
from vorel.compression import open_input
from vorel.errors import UserError, for_user, printable
from vorel.treefile import label_of, parse_tree

__all__ = [
    "UNITS",
    "Edge",
    "FunctionRow",
    "LoadedTree",
    "MergedTrees",
    "RunNames",
    "TreeSource",
    "add_children_option",
    "add_tree_choice",
    "add_unit_option",
    "binary_stdout",
    "csv_number",
    "edge_rows",
    "fixed",
    "format_seconds",
    "function_places",
    "function_rows",
    "iter_trees",
    "load",
    "load_one",
    "load_trees",
    "merge_trees",
    "no_tree_error",
    "run_sources",
    "seconds_per",
    "share",
]

# Nanoseconds per unit of the tree's values.
UNITS: dict[str, float] = {"s": 1e9, "ms": 1e6, "us": 1e3, "ns": 1.0}

# Keeps warnings short: a reason longer than this is left out.
_MAX_REASON = 80

# The root's node text that stands in for the nodes when only the tree's own fields are read.
_EMPTY_ROOT = "n1*[]"
# Keys of a recorded tree's `extra`: where each function is defined ({name: [file, line]}), and
# the calls too short to keep as activities ([[caller, callee, caller_kept, calls, total_s,
# self_s], ...]).
FUNCTIONS_KEY = "vorel.functions"
SHORT_KEY = "vorel.short"
CHILDREN_KEY = "vorel.children"
# A read that takes longer than this tells how far it is, on a terminal.
PROGRESS_AFTER = 1.0
_PROGRESS_EVERY = 0.25
# The first bytes of a file are kept, to tell what it holds when it is no tree text.
_HEAD = 1 << 16


def open_binary(
    path: str, on_cut: Callable[[str], None] | None = None, label: str | None = None
) -> BinaryIO:
    """The plain bytes of the file `path` ("-": standard input), decompressed when the file is
    compressed (a compressed file cut short reads up to there, and `on_cut` gets a line about
    it). Raises OSError."""
    return open_input(path, on_cut=on_cut, label=label)


class ReadError(OSError):
    """A failure to read a tree's file (not to write what is made of it)."""


class _Progress(io.RawIOBase):
    """A binary stream read through, that tells on stderr how far reading has come once it
    takes longer than PROGRESS_AFTER seconds, when stderr is a terminal."""

    def __init__(self, stream: BinaryIO, label: str, size: int | None) -> None:
        super().__init__()
        self.stream = stream
        self.label = label
        self.size = size
        self.done = 0
        self.head = b""  # the first bytes, for messages about what the file holds
        self.started = time.monotonic()
        self.shown_at = 0.0
        self.shown = False
        self.terminal = _stderr_is_terminal()
        self.truncated = False

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        view = memoryview(buffer).cast("B")
        try:
            count = self.stream.readinto(view)  # type: ignore[attr-defined]
        except EOFError:  # a compressed file cut short: what came before it is all there is
            self.truncated = True
            return 0
        except OSError as error:
            raise ReadError(error.errno, error.strerror or str(error)) from error
        if count is None:
            return 0
        if len(self.head) < _HEAD:
            self.head += bytes(view[: min(count, _HEAD - len(self.head))])
        self.done += count
        if self.terminal:
            now = time.monotonic()
            if now - self.started >= PROGRESS_AFTER and now - self.shown_at >= _PROGRESS_EVERY:
                self.shown_at = now
                self._show()
        return int(count)

    def _show(self) -> None:
        text = f"vorel: reading {self.label}: {_size(self.done)}"
        if self.size:
            text += f" ({min(100.0, 100.0 * self.done / self.size):.0f}%)"
        with contextlib.suppress(OSError, ValueError):
            sys.stderr.write("\r" + text + "\x1b[K")
            sys.stderr.flush()
            self.shown = True

    def finish(self) -> None:
        """Clears the progress line, if one was shown."""
        if self.shown:
            with contextlib.suppress(OSError, ValueError):
                sys.stderr.write("\r\x1b[K")
                sys.stderr.flush()
            self.shown = False


def _stderr_is_terminal() -> bool:
    try:
        return sys.stderr.isatty()
    except (AttributeError, ValueError, OSError):
        return False


def _size(count: int) -> str:
    for unit, scale in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if count >= scale:
            return f"{count / scale:.1f} {unit}"
    return f"{count} bytes"


class _Spool:
    """A stream that can be read only once (standard input), read in several passes: what a pass
    reads of it goes to a temporary file, where the next passes read it before they read on."""

    def __init__(self, stream: BinaryIO) -> None:
        self.stream = stream
        self.file: BinaryIO = tempfile.TemporaryFile()
        self.size = 0

    def cursor(self) -> BinaryIO:
        return _SpoolCursor(self)  # type: ignore[return-value]

    def close(self) -> None:
        self.file.close()


class _SpoolCursor(io.RawIOBase):
    def __init__(self, spool: _Spool) -> None:
        super().__init__()
        self.spool = spool
        self.at = 0

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        spool = self.spool
        view = memoryview(buffer).cast("B")
        if self.at < spool.size:
            spool.file.seek(self.at)
            count = spool.file.readinto(view[: spool.size - self.at])  # type: ignore[attr-defined]
        else:
            count = spool.stream.readinto(view)  # type: ignore[attr-defined]
            if not count:
                return 0
            spool.file.seek(spool.size)
            spool.file.write(view[:count])
            spool.size += count
        self.at += count
        return int(count)


class TreeSource:
    """A tree text that can be read in passes: each `reader()` starts a new one.

    A file is read as a stream each time (standard input, which can be read only once, goes to
    a temporary file on its first pass when `passes` says more will come); a text in memory
    (a tree of a forest file) is read in place.
    """

    def __init__(
        self,
        label: str,
        *,
        path: str | None = None,
        text: str | None = None,
        escaped: bool = False,
        passes: int = 1,
    ) -> None:
        self.label = label
        self.path = path
        self.text = text
        self.escaped = escaped
        self.passes = passes
        self._spool: _Spool | None = None
        self._stream: _Progress | None = None
        self._pending: Reader | None = None
        self._last: Reader | None = None
        self._warned = False
        self._cut: str | None = None  # what the decompression said of a compressed file cut short
        self._header: _vorel.Tree | None = None
        # The tree's names read as others, in every pass (see `RunNames`).
        self.renames: dict[str, str] = {}

    @classmethod
    def file(cls, path: str, passes: int = 1) -> TreeSource:
        return cls(label_of(path), path=path, passes=passes)

    @property
    def tree(self) -> _vorel.Tree:
        """The tree's own fields (tid, tag, counters, extra); its nodes are not read."""
        if self._header is None:
            if self._pending is None:
                self._pending = self._open()
            tree = parse_tree(self._pending.header + _EMPTY_ROOT, self.label)
            if self.escaped:
                tree.tid = forest.unescape(tree.tid)
            self._header = tree
        return self._header

    def reader(self) -> Reader:
        """A new pass over the text; UserError when it is not a tree text."""
        if self._pending is not None:
            reader, self._pending = self._pending, None
        else:
            reader = self._open()
        if self.renames:
            reader.rename(self.renames)
        self._last = reader
        return reader

    def close(self) -> None:
        self._end_stream()
        self._pending = None
        if self._spool is not None:
            self._spool.close()
            self._spool = None

    @contextlib.contextmanager
    def failures(self) -> Iterator[None]:
        """Turns the failures of a pass over the text into UserError naming it."""
        try:
            yield
        except ValueError as error:
            self._end_stream()
            raise UserError(f"{self.label} is not a valid tree text: {error}") from None
        except ReadError as error:
            self._end_stream()
            raise UserError(f"cannot read {self.label}: {error.strerror or error}") from None
        except BaseException:
            self._end_stream()
            raise

    def _compressed_cut(self, message: str) -> None:
        # Every fact is kept: a journal is one that did not finish, and may be cut inside a
        # record as well.
        if self._cut is None:
            self._cut = message
        elif message not in self._cut:  # told again by a later pass over the file
            self._cut = f"{self._cut}; {message}"

    def warn_if_cut(self, reader: Reader) -> None:
        """Tells on stderr when the text ended inside its tree (a recording that did not
        finish writing it)."""
        cut = reader.cut or self._cut is not None
        cut = cut or (self._stream is not None and self._stream.truncated)
        if cut and not self._warned:
            self._warned = True
            print(
                f"vorel: warning: {printable(cut_warning(self.label, reader, self._cut))}",
                file=sys.stderr,
            )

    def _open(self) -> Reader:
        if self.text is not None:
            try:
                return Reader(self.text, escaped_names=self.escaped)
            except ValueError as error:
                raise UserError(f"{self.label} is not a valid tree text: {error}") from None
        self._end_stream()
        stream = self._stream = _Progress(*self._plain_stream())
        try:
            return Reader(stream, escaped_names=self.escaped)
        except ValueError as error:
            self._end_stream()
            raise self._not_a_tree(stream, str(error)) from None
        except OSError as error:
            self._end_stream()
            raise UserError(f"cannot read {self.label}: {error.strerror or error}") from None
        except BaseException:
            self._end_stream()
            raise

    def _plain_stream(self) -> tuple[BinaryIO, str, int | None]:
        assert self.path is not None
        if self._spool is not None:
            return self._spool.cursor(), self.label, None
        try:
            stream = open_binary(self.path, self._compressed_cut, self.label)
        except FileNotFoundError:
            raise UserError(f"{self.label}: no such file") from None
        except IsADirectoryError:
            raise UserError(f"{self.label}: is a directory, not a tree text file") from None
        except OSError as error:
            raise UserError(f"cannot read {self.label}: {error.strerror or error}") from None
        size: int | None = None
        with contextlib.suppress(OSError, ValueError, AttributeError):
            if stream.seekable():
                size = os.fstat(stream.fileno()).st_size
        if self.path == "-" and self.passes > 1:
            # Standard input is read once: what the passes read of it is kept for the next.
            self._spool = _Spool(stream)
            return self._spool.cursor(), self.label, None
        return stream, self.label, size

    def _end_stream(self) -> None:
        stream, self._stream = self._stream, None
        if stream is not None:
            stream.finish()
            if stream.stream is not sys.stdin.buffer:
                with contextlib.suppress(OSError):
                    stream.stream.close()

    def _not_a_tree(self, stream: _Progress, reason: str) -> UserError:
        head = stream.head
        if not head.strip(b"\r\n"):
            return UserError(f"{self.label} is empty, not a tree text")
        if not head.startswith(b"t"):
            return UserError(f"{self.label} is not a tree text (a tree text starts with 't1^')")
        try:
            codecs.getincrementaldecoder("utf-8")().decode(head, final=len(head) < _HEAD)
        except UnicodeDecodeError:
            reason = "not UTF-8"
        if "not UTF-8" in reason:
            return UserError(f"{self.label} is not a tree text (it is not UTF-8 text)")
        return UserError(f"{self.label} is not a valid tree text: {reason}")

    def finish_pass(self, reader: Reader | None = None) -> None:
        """After a pass read to its end (the last one by default): warns of a cut text and
        clears the progress line."""
        if self._stream is not None:
            self._stream.finish()
        reader = reader or self._last
        if reader is not None:
            self.warn_if_cut(reader)


def cut_warning(label: str, reader: Reader, why: str | None = None) -> str:
    """What to say of a text that ends inside its tree (`reader` read it to its end); `why`
    is what the decompression said of a compressed file that ends early."""
    because = f" ({why})" if why is not None else ""
    if not reader.cut:  # the decompression found the end early, the text is whole
        return f"{label}: the file may be cut short{because}; what is there is read"
    opened = reader.open_at_cut
    inside = f"{opened} open activit{'y' if opened == 1 else 'ies'}" if opened else "its tree"
    return (
        f"{label}: the text ends inside {inside} and may be cut short{because}; what is there is "
        "read, and the activities still open end where it ends"
    )


def warn_if_cut_text(text: str, label: str) -> None:
    """Tells on stderr when the tree text `text`, read whole by `deserialize_tree_`, ends inside
    its tree, as the passes of a `TreeSource` tell it."""
    try:
        reader = Reader(text)
        reader.read_to_end()
    except ValueError:
        return  # read by the lenient reader of the core, not by the analysis: nothing to say
    if reader.cut:
        print(f"vorel: warning: {printable(cut_warning(label, reader))}", file=sys.stderr)


@dataclass(frozen=True)
class LoadedTree:
    """A tree file, or one tree of a forest file, to read for analysis."""

    label: str  # the file as messages name it
    source: TreeSource
    tree: _vorel.Tree  # the tree's own fields (tid, counters, extra); its nodes are not read
    id: str = ""  # the tree's id and key in a forest file; a tree file gives its tid and ""
    key: str = ""


def load(path: str, passes: int = 1) -> LoadedTree:
    """The tree file `path` ("-" reads standard input); UserError when it holds no tree text."""
    source = TreeSource.file(path, passes)
    tree = source.tree
    return LoadedTree(source.label, source, tree, tree.tid)


def add_tree_choice(parser: argparse.ArgumentParser) -> None:
    """--id and --key, which choose trees of a forest file."""
    parser.add_argument("--id", help="in a forest file: the trees with this id")
    parser.add_argument("--key", help="in a forest file: the trees with this key")


def add_children_option(parser: argparse.ArgumentParser) -> None:
    """--no-children: the main process of a recorded run alone."""
    parser.add_argument(
        "--no-children",
        action="store_true",
        help="the main process alone: leave out the child processes that a recorded run lists",
    )


def _damage_to_stderr(damage: forest.Damage) -> None:
    print(f"vorel: warning: {for_user(str(damage))}", file=sys.stderr)


def _is_forest(path: str) -> bool:
    return path != "-" and forest.is_forest_file(path)


def iter_trees(
    path: str,
    id: str | None = None,
    key: str | None = None,
    passes: int = 1,
    names: RunNames | None = None,
) -> Iterator[LoadedTree]:
    """The trees of `path`, one at a time: the one tree of a tree file, or the trees of a
    forest file whose id and key match `id` and `key` (any when None). Their functions are
    named alike (by `names`, or by names of their own)."""
    names = RunNames() if names is None else names
    if not _is_forest(path):
        if id is not None or key is not None:
            raise UserError(
                f"{label_of(path)} is a tree file: --id and --key choose in forest files"
            )
        yield names.take(load(path, passes))
        return
    try:
        records = forest._tree_texts(path, _damage_to_stderr)
        for offset, size, tree_id, tree_key, text, escaped in records:
            if (id is None or tree_id == id) and (key is None or tree_key == key):
                try:
                    loaded = _forest_tree(path, tree_id, tree_key, text, escaped)
                except _Unreadable as error:
                    # Intact as a record, so not cut short: skipped and reported like damage.
                    _damage_to_stderr(forest.Damage(path, offset, size, str(error)))
                    continue
                yield names.take(loaded)
    except forest.ForestFileError as error:
        raise UserError(str(error)) from None


def no_tree_error(path: str, id: str | None, key: str | None) -> UserError:
    wanted = " and ".join(
        f"{what} {value!r}" for what, value in (("id", id), ("key", key)) if value is not None
    )
    return UserError(f"{path} holds no tree" + (f" with {wanted}" if wanted else ""))


def load_trees(
    path: str, id: str | None = None, key: str | None = None, passes: int = 1
) -> list[LoadedTree]:
    """Every tree of `iter_trees`; UserError when there is none. Trees of a forest file hold
    their texts in memory."""
    found = list(iter_trees(path, id, key, passes))
    if not found:
        raise no_tree_error(path, id, key)
    return found


class _Unreadable(Exception):
    """A tree text of a forest file that does not read back; the message says why."""


def _forest_tree(path: str, id: str, key: str, text: str, escaped: bool) -> LoadedTree:
    """A tree of a forest file. Its text is in memory, and read through once here, so that one
    that does not read back is left out before any of it is taken in."""
    label = f"{path}[{id!r}][{key!r}]"
    source = TreeSource(label, text=text, escaped=escaped)
    try:
        tree = source.tree
        reader = source.reader()
        reader.read_to_end()
    except (ValueError, UserError) as error:
        reason = str(error) if isinstance(error, ValueError) else ""
        detail = f" ({reason})" if reason and len(reason) <= _MAX_REASON else ""
        raise _Unreadable(f"a tree text that does not read back{detail}") from None
    return LoadedTree(label, source, tree, id, key)


def load_one(
    path: str, id: str | None = None, key: str | None = None, passes: int = 1
) -> LoadedTree:
    """The one tree of `path` that `id` and `key` choose; UserError unless exactly one does."""
    if not _is_forest(path):
        return next(iter_trees(path, id, key, passes))
    trees = load_trees(path, id, key, passes)
    if len(trees) > 1:
        ids = sorted({tree.id for tree in trees})
        shown = ", ".join(map(repr, ids[:5])) + (", ..." if len(ids) > 5 else "")
        raise UserError(
            f"{path} holds {len(trees)} trees (ids {shown}); choose one with --id and --key"
        )
    return trees[0]


class Process(NamedTuple):
    """One process of a run: its tree, its name and its process id (None when unknown)."""

    loaded: LoadedTree
    name: str
    pid: int | None


def run_sources(
    loaded: LoadedTree, path: str, children: bool = True, names: RunNames | None = None
) -> list[Process]:
    """The processes of the run whose main tree is `loaded` (read from `path`): the main
    process, then, with `children`, the child processes its tree lists, whose files are beside
    it. A listed child whose file is missing is left out with a warning. Their functions are
    named alike (by `names`, which has met the main tree already when given)."""
    tree = loaded.tree
    names = RunNames() if names is None else names
    names.take(loaded)
    processes = [Process(loaded, _process_name(tree), _process_id(tree))]
    if not children or path == "-" or _is_forest(path):
        return processes
    folder = os.path.dirname(os.path.abspath(path))
    for name, pid, file in _listed_children(tree, folder):
        if not os.path.exists(file):
            print(
                f"vorel: warning: {printable(file)}: no such file (a child process's tree)",
                file=sys.stderr,
            )
            continue
        child = names.take(load(file, loaded.source.passes))
        processes.append(Process(child, name, pid))
    return processes


def _listed_children(tree: _vorel.Tree, folder: str) -> list[tuple[str, int, str]]:
    """(process name, pid, tree file) of the children that the main tree of a run lists."""
    listed = tree.extra.get(CHILDREN_KEY)
    found = []
    if isinstance(listed, list):
        for entry in listed:
            if isinstance(entry, list) and len(entry) == 4:
                pid, _, name, file = entry
                if isinstance(pid, int) and isinstance(name, str) and isinstance(file, str):
                    found.append((name, pid, os.path.join(folder, os.path.basename(file))))
    return found


def _process_name(tree: _vorel.Tree) -> str:
    name = tree.extra.get("vorel.process")
    return name if isinstance(name, str) else tree.tid


def _process_id(tree: _vorel.Tree) -> int | None:
    pid = tree.extra.get("vorel.pid")
    return pid if isinstance(pid, int) and not isinstance(pid, bool) else None


@dataclass
class MergedTrees:
    """Trees merged into one call tree (see `merge_trees`)."""

    calls: CallTree
    trees: int  # how many were merged
    activities: int  # theirs, added up
    label: str  # the first tree's label and own fields (tid, counters, extra)
    tree: _vorel.Tree
    functions: dict[str, tuple[str, int]] = field(default_factory=dict)  # name: (file, line)
    short: list[ShortRow] = field(default_factory=list)
    processes: int = 1

    def name(self, path: str, merged: str = "trees merged") -> str:
        """The one tree's label, or the file's with the number of trees or processes."""
        if self.processes > 1:
            return f"{self.label} ({self.processes} processes)"
        return self.label if self.trees == 1 else f"{path} ({self.trees} {merged})"

    def add(self, loaded: LoadedTree) -> None:
        """Reads one more tree in (a pass to its end)."""
        source = loaded.source
        reader = source.reader()
        with source.failures():
            self.calls.add(reader)
        source.finish_pass(reader)
        source.close()
        self.activities += reader.activities
        if self.trees == 0:
            self.label, self.tree = loaded.label, loaded.tree
        self.trees += 1
        self.take_tables(loaded.tree, source.renames)

    def take_tables(self, tree: _vorel.Tree, renames: dict[str, str] | None = None) -> None:
        """Takes in the tables of a recorded tree's `extra`: its functions' places and its
        calls too short to keep, their names read as `renames` says (see `RunNames`)."""
        shown = renames or {}
        self.functions.update(function_places(tree, shown))
        for row in _short_rows_of(tree.extra.get(SHORT_KEY)):
            if shown:
                row = row._replace(
                    caller=shown.get(row.caller, row.caller),
                    callee=shown.get(row.callee, row.callee),
                )
            self.short.append(row)


def function_places(
    tree: _vorel.Tree, renames: dict[str, str] | None = None
) -> dict[str, tuple[str, int]]:
    """Where the functions of a recorded tree are defined, {name: (file, first line)}, their
    names read as `renames` says (see `RunNames`); empty when the tree does not say."""
    shown = renames or {}
    return {
        shown.get(name, name): place for name, place in _functions_of(tree.extra.get(FUNCTIONS_KEY))
    }


def _functions_of(table: Any) -> Iterator[tuple[str, tuple[str, int]]]:
    if isinstance(table, dict):
        for name, place in table.items():
            if (
                isinstance(name, str)
                and isinstance(place, (list, tuple))
                and len(place) == 2
                and isinstance(place[0], str)
                and isinstance(place[1], int)
            ):
                yield _worker_main(name), (place[0], place[1])


class ShortRow(NamedTuple):
    """Calls of `callee` by `caller` too short to keep, in seconds: `total` counts the calls
    made while the callee was not running already, `self` their own time, `recursive` how many
    were made while it was, `inclusive` the time of all of them (what they took from a kept
    caller)."""

    caller: str
    callee: str
    kept: bool  # whether the caller is a kept activity
    calls: int
    total: float
    self: float
    recursive: int
    inclusive: float


def _short_rows_of(table: Any) -> Iterator[ShortRow]:
    if not isinstance(table, list):
        return
    for row in table:
        if not isinstance(row, (list, tuple)) or len(row) not in (6, 8):
            continue
        caller, callee, kept, calls, total, self = row[:6]
        numbers = (kept, total, self, *row[6:])
        if not (
            isinstance(caller, str)
            and isinstance(callee, str)
            and isinstance(calls, int)
            and all(isinstance(v, (int, float)) for v in numbers)
        ):
            continue
        if len(row) == 8:
            recursive, inclusive = int(row[6]), float(row[7])
        else:
            # Rows written before the table said which calls were recursive: those of a kept
            # function calling itself are, and their time is at least their own.
            recursive = calls if kept and caller == callee else 0
            inclusive = max(float(total), float(self))
        yield ShortRow(
            _worker_main(caller),
            _worker_main(callee),
            bool(kept),
            calls,
            float(total),
            float(self),
            recursive,
            inclusive,
        )


def _worker_main(name: str) -> str:
    """A worker process's "__mp_main__:f" is the program's "__main__:f", as the reader reads it."""
    return "__main__:" + name[12:] if name.startswith("__mp_main__:") else name


class RunNames:
    """The names of the functions of trees read together: the processes of a run, the trees of
    a forest file.

    A recording names its functions by "module:qualname", and tells apart those that share one
    by their first lines ("module:qualname@LINE", then "@LINE#2", ...), in the order it comes
    by them: two processes can give one name to different functions. Read together, a function
    is its base name at its place (file, first line): the first tree that has it names it, its
    own name when that is free, else the first free one of its base name, "@LINE", "@LINE#2",
    ... So the trees read first keep their names (the main process of a run keeps all of its),
    and names that are not in a tree's table of functions stay as they are."""

    def __init__(self) -> None:
        self._names: dict[tuple[str, str, int], str] = {}  # (base name, file, line): name
        self._taken: set[str] = set()

    def take(self, loaded: LoadedTree) -> LoadedTree:
        """Names the functions of `loaded` (its source reads them so); returns it."""
        self.name(loaded.source)
        return loaded

    def name(self, source: TreeSource) -> None:
        """Names the functions of the tree of `source`, which reads them so from now on."""
        source.renames = self.renames(source.tree)

    def renames(self, tree: _vorel.Tree) -> dict[str, str]:
        """The names of `tree`'s table of functions that read as others, and what as."""
        shown: dict[str, str] = {}
        unnamed = []
        for name, (file, line) in _functions_of(tree.extra.get(FUNCTIONS_KEY)):
            place = (_base_name(name, line), file, line)
            known = self._names.get(place)
            if known is not None:
                shown[name] = known
            elif name not in self._taken:
                shown[name] = self._name(place, name)
            else:
                unnamed.append((name, place))
        for name, place in unnamed:
            base, _, line = place
            candidates = itertools.chain(
                (base, f"{base}@{line}"), (f"{base}@{line}#{n}" for n in itertools.count(2))
            )
            shown[name] = self._name(place, next(c for c in candidates if c not in self._taken))
        return {name: new for name, new in shown.items() if new != name}

    def _name(self, place: tuple[str, str, int], name: str) -> str:
        self._names[place] = name
        self._taken.add(name)
        return name


def _base_name(name: str, line: int) -> str:
    """A function's name without the "@LINE" or "@LINE#N" that told it apart in its tree."""
    at = f"@{line}"
    head, mark, number = name.rpartition("#")
    if mark and number.isdigit() and head.endswith(at):
        return head[: -len(at)]
    return name[: -len(at)] if name.endswith(at) and len(name) > len(at) else name


def merge_trees(
    path: str, id: str | None = None, key: str | None = None, children: bool = False
) -> MergedTrees:
    """The trees of `iter_trees` merged into one call tree, with the child processes of a
    recorded run when `children`. They are read one at a time as streams, so a file of any size
    takes the memory of the merged call tree. UserError when there is no tree."""
    merged = MergedTrees(CallTree(), 0, 0, "", _vorel.Tree(""))
    names = RunNames()
    for loaded in iter_trees(path, id, key, names=names):
        if children and merged.trees == 0:
            processes = run_sources(loaded, path, names=names)
            merged.processes = len(processes)
            for process in processes:
                merged.add(process.loaded)
            continue
        merged.add(loaded)
    if merged.trees == 0:
        raise no_tree_error(path, id, key)
    return merged


class FunctionRow(NamedTuple):
    """One function's figures, in seconds; `total` counts recursive calls once, `primitive`
    the calls made while it was not running already. `file` and `line` tell where it is
    defined ("" and 0 when the tree does not say)."""

    name: str
    calls: int
    total: float
    self: float
    max: float
    primitive: int = 0
    file: str = ""
    line: int = 0


class Edge(NamedTuple):
    """Calls of `callee` by `caller`, in seconds: `total` counts recursion once."""

    caller: str
    callee: str
    calls: int
    total: float
    primitive: int
    self: float


def seconds_per(unit: str) -> float:
    """Seconds per `unit` of the tree's values."""
    return UNITS[unit] / 1e9


@dataclass
class _Sums:
    calls: int = 0
    total: float = 0.0
    self: float = 0.0
    max: float = 0.0
    primitive: int = 0


def function_rows(calls: CallTree | MergedTrees, unit: str = "s") -> list[FunctionRow]:
    """Per-function figures of a call tree, converted from the tree's `unit` to seconds. For
    merged trees, the calls too short to keep as activities (their table in a recorded tree's
    `extra`) are added in, and each function gets its file and line."""
    seconds = seconds_per(unit)
    tree = calls.calls if isinstance(calls, MergedTrees) else calls
    rows = {
        name: _Sums(count, total * seconds, self * seconds, longest * seconds, primitive)
        for name, count, total, self, longest, primitive in tree.functions()
    }
    places: dict[str, tuple[str, int]] = {}
    if isinstance(calls, MergedTrees):
        # Calls of f: its activities and its short calls; self of f: that of its activities,
        # less the short calls they made, plus that of its own short calls.
        for short in calls.short:
            entry = rows.setdefault(short.callee, _Sums())
            entry.calls += short.calls
            entry.primitive += short.calls - short.recursive
            entry.total += short.total
            entry.self += short.self
            if short.kept:
                rows.setdefault(short.caller, _Sums()).self -= short.inclusive
        places = calls.functions
    result = []
    for name, sums in rows.items():
        file, line = places.get(name, ("", 0))
        result.append(
            FunctionRow(
                name,
                sums.calls,
                sums.total,
                max(sums.self, 0.0),
                sums.max,
                sums.primitive,
                file,
                line,
            )
        )
    return result


def edge_rows(calls: CallTree | MergedTrees, unit: str = "s") -> list[Edge]:
    """Per pair of caller and callee, in seconds, the short calls of merged trees added in. The
    self time of a pair's calls never exceeds their total."""
    seconds = seconds_per(unit)
    tree = calls.calls if isinstance(calls, MergedTrees) else calls
    edges = {
        (caller, callee): _Sums(count, total * seconds, self * seconds, 0.0, primitive)
        for caller, callee, count, total, primitive, self in tree.edges()
    }
    if isinstance(calls, MergedTrees):
        into: dict[str, list[_Sums]] = {}  # per function: the pairs of its activities
        for (_, callee), sums in edges.items():
            into.setdefault(callee, []).append(sums)
        taken: dict[str, float] = {}  # per function: the time of the short calls it made
        # Short calls by an activity made while the callee was running already, per pair.
        recursive: dict[tuple[str, str], tuple[int, float]] = {}
        for short in calls.short:
            pair = (short.caller, short.callee)
            entry = edges.setdefault(pair, _Sums())
            entry.calls += short.calls
            # The table counts recursion by function, not by pair of caller and callee: a
            # call made while the callee was running already counts as a recursive one here,
            # unless the pair's own calls cannot have been open then (below).
            entry.total += short.total
            entry.primitive += short.calls - short.recursive
            entry.self += short.self
            if short.kept:
                taken[short.caller] = taken.get(short.caller, 0.0) + short.inclusive
                if short.recursive:
                    count, time = recursive.get(pair, (0, 0.0))
                    recursive[pair] = (
                        count + short.recursive,
                        time + max(short.inclusive - short.total, 0.0),
                    )
        # A function's self time less its short calls: the shares of it of the callers of its
        # kept calls shrink alike, so that they still add up to it.
        for function, spent in taken.items():
            shares = into.get(function, [])
            whole = sum(sums.self for sums in shares)
            for sums in shares:
                if whole > 0:
                    sums.self = max(sums.self - spent * sums.self / whole, 0.0)
        # Recursive short calls are the pair's own, not inside one of its calls, where every
        # activity of the caller that ran with the callee on its path had no such call open.
        if recursive:
            pairs = list(recursive)
            for pair, (sites, free) in zip(pairs, tree.recursion_sites(pairs), strict=True):
                if sites and free == sites:
                    count, time = recursive[pair]
                    edges[pair].primitive += count
                    edges[pair].total += time
    return [
        Edge(caller, callee, sums.calls, sums.total, sums.primitive, min(sums.self, sums.total))
        for (caller, callee), sums in edges.items()
    ]


# Beyond this, a number in fixed form is a row of digits no one reads (1e308 takes 309): it is
# written with an exponent instead.
_FIXED_LIMIT = 1e15


def fixed(value: float, decimals: int = 6) -> str:
    """A number for a table: `decimals` digits after the point ("12.500000"), with an exponent
    when it is too large for that ("1.700e+308"), "inf" or "-inf", and "-" for NaN."""
    if math.isnan(value):
        return "-"
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    if abs(value) >= _FIXED_LIMIT:
        return f"{value:.3e}"
    return f"{value:.{decimals}f}"


def csv_number(value: float) -> str:
    """A number for the CSV rows of scripts: nine decimals, or Python's own form (which float()
    reads back) when it is too large for them or not finite."""
    if not math.isfinite(value) or abs(value) >= _FIXED_LIMIT:
        return repr(value)
    return f"{value:.9f}"


def share(value: float, whole: float) -> float | None:
    """`value` as a percentage of `whole`; None when that says nothing (a whole of 0 or less,
    or either one NaN). Of an infinite whole, an infinite value is all of it and others none."""
    if math.isnan(value) or math.isnan(whole) or whole <= 0:
        return None
    if math.isinf(whole):
        return 100.0 if value == whole else 0.0
    return 100.0 * min(value / whole, 1e6)  # a part beyond its whole stays a readable number


def format_seconds(value: float) -> str:
    """A duration for people: "1.234 s", "12.345 ms", "5.000 us"."""
    if not math.isfinite(value):
        return "-"
    if abs(value) >= _FIXED_LIMIT:
        return f"{value:.3e} s"
    for unit, scale in (("s", 1.0), ("ms", 1e-3)):
        if abs(value) >= scale:
            return f"{value / scale:.3f} {unit}"
    return f"{value / 1e-6:.3f} us"


def add_unit_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--unit",
        choices=sorted(UNITS),
        default="s",
        help="unit of the tree's start and end values (default: %(default)s)",
    )


def binary_stdout() -> BinaryIO:
    """Standard output for bytes, after what was printed to it as text."""
    sys.stdout.flush()
    return sys.stdout.buffer


def profile_source(tree: _vorel.Tree, label: str = "the tree") -> TreeSource:
    """A tree in memory as a source (through its tree text)."""
    return TreeSource(label, text=_vorel.serialize_tree_(tree))
