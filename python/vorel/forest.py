"""Forests: many trees keyed by id and key, in memory (`Forest`) and in forest files.

A forest is the mapping "id => key => interval tree" of the collection layers that record trees
in many processes: `forest[id][key] = tree`. A forest file keeps one as a sequence of records,
each holding the texts of the native module (`serialize_tree_` for a tree, `serialize_forest_`
for the `ForestStats` record), so that the file is

- appendable: a `Writer` (or `append`) adds each record with one write to the end of the file,
  and files written by many processes merge into one by concatenating their records (`merge`);
- streamable: `scan` reads one record at a time, so a file larger than memory can be read;
- robust: ids, keys and names are stored whole, whatever they hold, and every record carries its
  length and a checksum, so a record cut short by a crash (or damaged otherwise) is reported and
  skipped while every other record reads back.

Layout: the line ``vorel forest 1``, then records. A record is a header line and a payload::

    @t IDLEN KEYLEN TEXTLEN FORM PCRC HCRC      a tree: ID "\\n" KEY "\\n" TREE TEXT "\\n"
    @s TEXTLEN PCRC HCRC                        statistics: FOREST TEXT "\\n"

Lengths count the bytes of the UTF-8 forms; PCRC is the CRC-32C of the payload (eight hex
digits) and HCRC that of the header line up to the space before it, so a damaged length is
caught before it is used. FORM "p" means the tree text is exactly `serialize_tree_` of the tree;
"e" means the tree's tid, tag or a node name held a character that its tree text cannot carry,
so all of them were written with '%', ',', '[', ']', '$' and '^' as '%' and two upper-case hex
digits; only these six escapes read back as their character, any other '%' stays as it is. A
file's statistics are those of its last "s" record. When one (id, key) appears in several
records, `scan` yields each and `Forest.load` keeps the last. The concatenation of forest files
is a forest file: a repeated first line is skipped.

A file whose name ends in ".gz" or ".zst" is written compressed (each write one gzip member or
zstd frame, so appending stays one write and concatenation stays a merge); readers recognise a
compressed file by its first bytes, whatever its name.
"""

from __future__ import annotations

import contextlib
import io
import os
import re
import stat
import warnings
from collections.abc import Callable, Iterable, Iterator, Mapping, MutableMapping
from typing import Any, BinaryIO, NamedTuple, TypeVar, cast, overload

import _vorel
from vorel import _forest, compression, output
from vorel.errors import plain_reason, printable

__all__ = [
    "Damage",
    "Forest",
    "ForestFileError",
    "ForestFileWarning",
    "Trees",
    "Writer",
    "append",
    "is_forest_file",
    "loads",
    "merge",
    "scan",
    "texts",
    "tree_file_records",
    "unescape",
]

MAGIC = b"vorel forest 1\n"
# A header line is "@", the kind, and at most five numbers and a letter: far below this.
_MAX_HEADER = 128
# Small enough that a buffer read stays in the processor's cache while its records are read, and
# its trees are few; far above what a read call costs.
_READ_BUFFER = 1 << 17
_IDS = "surrogatepass"  # ids and keys are any str, lone surrogates included
_T = TypeVar("_T")


class ForestFileError(Exception):
    """A file that cannot be read or written as a forest file."""


class ForestFileWarning(UserWarning):
    """Part of a forest file was skipped because it is damaged (see `Damage`)."""


class Damage(NamedTuple):
    """Bytes of a forest file that were skipped: `size` bytes from `offset` on."""

    path: str
    offset: int
    size: int
    reason: str

    def __str__(self) -> str:
        if self.size == 0:  # compressed data that ends early: nothing to skip, the rest is gone
            return printable(f"{self.path}: {self.reason}")
        return printable(
            f"{self.path}: skipped {self.size} bytes at byte {self.offset}: {self.reason}"
        )


DamageHandler = Callable[[Damage], None]


def _warn(damage: Damage) -> None:
    warnings.warn(str(damage), ForestFileWarning, stacklevel=4)


# -------------------------------------------------------------------------------------------
# Records


def _check_text(value: object, what: str) -> str:
    if not isinstance(value, str):
        raise TypeError(f"a forest {what} must be a str, not {type(value).__name__}")
    return value


def _framed(kind: bytes, fields: bytes, payload: bytes) -> bytes:
    header = b"@%s %s %08x" % (kind, fields, _forest.crc32c(payload))
    return b"%s %08x\n%s" % (header, _forest.crc32c(header), payload)


def tree_record(id: str, key: str, tree: _vorel.Tree) -> bytes:
    """The bytes of one tree record."""
    return _forest.tree_record(id, key, tree)


def stats_record(stats: _vorel.ForestStats) -> bytes:
    """The bytes of one statistics record."""
    text = _vorel.serialize_forest_(stats).encode("utf-8")
    return _framed(b"s", b"%d" % len(text), text + b"\n")


class _Record(NamedTuple):
    kind: str  # "t" or "s"
    offset: int
    size: int
    values: tuple[Any, ...]  # t: id, key, tree text (None if not UTF-8), escaped; s: text
    raw: memoryview | None  # the record's bytes, when read without decoding


class _Cut(Exception):
    """The file ends inside a record."""


class _Bad(Exception):
    """Bytes that are not an intact record."""


_Source = io.BufferedIOBase  # what forest files are read from


class _Blocks:
    """A file read through a buffer of `_READ_BUFFER` bytes: `data[pos:]` are the next bytes of the
    file, `base` is the file offset of `data[0]`. `data` is a view of the buffer, which the
    next `fill` or `seek` overwrites; a record larger than the buffer gets a larger one.

    A record's length comes from its header, which may claim any number of bytes: the buffer
    never grows past the bytes the file holds (when its size is known) or twice the bytes read."""

    def __init__(self, raw: _Source) -> None:
        self.raw = raw
        self.buffer = bytearray(_READ_BUFFER)
        self.data = memoryview(self.buffer)[:0]
        self.pos = 0
        self.base = 0

    @property
    def offset(self) -> int:
        return self.base + self.pos

    def _left(self) -> int | None:
        """Bytes of the file after those read so far; None when its size is not known."""
        raw = self.raw
        if isinstance(raw, io.BytesIO):
            with raw.getbuffer() as whole:
                return max(whole.nbytes - raw.tell(), 0)
        if isinstance(raw, io.FileIO):
            with contextlib.suppress(OSError):
                status = os.fstat(raw.fileno())
                if stat.S_ISREG(status.st_mode):
                    return max(status.st_size - raw.tell(), 0)
        return None

    def fill(self, need: int) -> int:
        """Reads until `need` bytes follow `pos` or the file ends; returns how many follow."""
        have = len(self.data) - self.pos
        if have >= need:
            return have
        left = self._left()
        if left is not None:
            need = min(need, have + left)
        rest = bytes(self.data[self.pos :])
        # Bytes not known to exist get room as they come, by doubling.
        size = max(min(need, 2 * have) if left is None else need, _READ_BUFFER)
        if len(self.buffer) < size or len(self.buffer) > 2 * size:
            self.buffer = bytearray(size)
        self.buffer[:have] = rest
        while have < need:
            if have == len(self.buffer):
                grown = bytearray(min(2 * have, need))  # views of the old buffer stay valid
                grown[:have] = self.buffer
                self.buffer = grown
            with memoryview(self.buffer) as view:
                read = self.raw.readinto(view[have:])
            if not read:
                break
            have += read
        self.base += self.pos
        self.data = memoryview(self.buffer)[:have]
        self.pos = 0
        return have

    def seek(self, offset: int) -> None:
        self.raw.seek(offset)
        self.data = memoryview(self.buffer)[:0]
        self.pos = 0
        self.base = offset


def _advance(blocks: _Blocks) -> bool:
    """Whether a whole intact record follows the position once repeated first lines are
    skipped, reading more of the file as it needs to; False at the end of the file. Raises
    _Cut or _Bad, leaving the position anywhere."""
    while True:
        available = blocks.fill(_MAX_HEADER)
        if blocks.data[blocks.pos : blocks.pos + len(MAGIC)] != MAGIC:
            break
        blocks.pos += len(MAGIC)
    if available == 0:
        return False
    while True:
        parsed = _forest.parse_record(blocks.data, blocks.pos, False)
        if isinstance(parsed, tuple):
            return True
        if isinstance(parsed, str):
            raise _Bad(parsed)
        if blocks.fill(parsed) < parsed:
            raise _Cut


def _find_record(blocks: _Blocks, start: int) -> int | None:
    """Where the first intact record after `start` begins, with `blocks` moved there; None
    when there is none. A record cut short may be followed directly by the next one, so every
    "@t " and "@s " is a candidate; the header's checksum tells the real ones."""
    position = start + 1
    while True:
        blocks.seek(position)
        blocks.fill(_READ_BUFFER)
        chunk = bytes(blocks.data)
        at = chunk.find(b"@")
        while 0 <= at <= len(chunk) - 3:
            if chunk[at + 1 : at + 3] in (b"t ", b"s "):
                blocks.seek(position + at)
                try:
                    if _advance(blocks):
                        return position + at
                except (_Cut, _Bad):
                    pass
            at = chunk.find(b"@", at + 1)
        if len(chunk) < _READ_BUFFER:
            return None
        position += len(chunk) - 2  # a header may begin in the last two bytes


# Reads the whole intact records of a buffer from a position on: (entries, end).
_Parse = Callable[[memoryview, int], tuple[list[Any], int]]


def _open(path: str, on_damage: DamageHandler) -> _Source:
    """The plain bytes of the file at `path`, compressed or not. Compressed data that ends early
    or is damaged ends the bytes there, reported to `on_damage` with a size of 0."""

    def cut(message: str) -> None:
        on_damage(Damage(path, 0, 0, message))

    try:
        return cast(io.BufferedIOBase, compression.open_input(path, on_cut=cut))
    except FileNotFoundError:
        raise ForestFileError(f"{path}: no such file") from None
    except IsADirectoryError:
        raise ForestFileError(f"{path}: is a directory, not a forest file") from None
    except OSError as error:
        raise ForestFileError(f"cannot read {path}: {error.strerror or error}") from None


def _batches(
    raw: _Source, path: str, on_damage: DamageHandler, parse: _Parse
) -> Iterator[tuple[list[Any], memoryview, int]]:
    """The records of a forest file open as `raw` (named `path` in reports), a buffer at a
    time: `(entries, data, base)`, the entries that `parse` gives for the whole records of
    `data`, whose first byte is at `base` in the file. Damaged bytes go to `on_damage`."""
    blocks = _Blocks(raw)
    blocks.fill(len(MAGIC))
    magic = bytes(blocks.data[: len(MAGIC)])
    if magic != MAGIC:
        if not MAGIC.startswith(magic) or magic.endswith(b"\n"):
            raise ForestFileError(f"{path} is not a forest file")
        if magic:
            on_damage(Damage(path, 0, len(magic), "the file ends inside its first line"))
        return
    while True:
        # Every whole record in the buffer in one native call; the one after them (which needs
        # more of the file, or is damaged) is seen to here.
        entries, end = parse(blocks.data, blocks.pos)
        if entries:
            yield entries, blocks.data, blocks.base
        blocks.pos = end  # past a repeated first line too, so damage is placed where it starts
        offset = blocks.offset
        try:
            if not _advance(blocks):
                return
        except (_Cut, _Bad) as error:
            reason = str(error) if isinstance(error, _Bad) else _CUT_SHORT
            found = _find_record(blocks, offset)
            size = (found if found is not None else blocks.base + len(blocks.data)) - offset
            on_damage(Damage(path, offset, size, reason))
            if found is None:
                return


_CUT_SHORT = "a record cut short (the file ends inside it)"


def _records(path: str, on_damage: DamageHandler, decode: bool = True) -> Iterator[_Record]:
    """The intact records of the file at `path`, in order; damaged bytes go to `on_damage`.
    Without `decode`, records hold their bytes instead of their values."""

    def parse(data: memoryview, pos: int) -> tuple[list[Any], int]:
        return _forest.parse_records(data, pos, decode)

    with _open(path, on_damage) as raw:
        for entries, data, base in _batches(raw, path, on_damage, parse):
            for start, parsed in entries:
                view = None if decode else data[start : start + parsed[1]]
                yield _Record(parsed[0], base + start, parsed[1], parsed[2:], view)


def _tree_damage(path: str, entry: tuple[Any, ...], on_damage: DamageHandler) -> None:
    """Reports a tree record that does not read back: ("t", start, size, reason)."""
    _, offset, size, reason = entry
    on_damage(Damage(path, offset, size, reason))


def _stats_item(
    path: str, offset: int, size: int, text: str | None, on_damage: DamageHandler
) -> _vorel.ForestStats | None:
    """The ForestStats of a statistics record; None, reported, if it does not read back."""
    try:
        if text is None:
            raise ValueError("not UTF-8")
        return _vorel.deserialize_forest_(text)
    except (ValueError, IndexError) as error:
        reason = f"statistics that do not read back ({error})"
        on_damage(Damage(path, offset, size, reason))
        return None


def scan(
    path: str, *, on_damage: DamageHandler | None = None
) -> Iterator[tuple[str, str, _vorel.Tree]]:
    """Yields `(id, key, tree)` for each tree record of the forest file at `path`, in file order,
    reading one record at a time.

    Damaged bytes (a record cut short by a crash, a checksum that does not match) are skipped
    and reported: to `on_damage` with a `Damage`, or as a `ForestFileWarning` when it is None.
    A record that another process is writing at the moment may show as cut short. Raises
    ForestFileError when the file cannot be opened or is not a forest file.
    """
    handler = on_damage or _warn
    with _open(path, handler) as raw:
        for entries, _, _ in _batches(raw, path, handler, _forest.read_trees):
            for entry in entries:
                if len(entry) == 3:
                    yield entry
                elif entry[0] == "t":
                    _tree_damage(path, entry, handler)


def texts(
    path: str, *, on_damage: DamageHandler | None = None
) -> Iterator[tuple[str, str, str, bool]]:
    """Yields `(id, key, tree_text, escaped)` for each tree record of the forest file at `path`,
    like `scan` but without reading the trees: `escaped` tells that the text's tid, tag and names
    are escaped (see the module's docstring). Damage is reported as by `scan`."""
    for _, _, id, key, text, escaped in _tree_texts(path, on_damage or _warn):
        yield id, key, text, escaped


def _tree_texts(
    path: str, on_damage: DamageHandler
) -> Iterator[tuple[int, int, str, str, str, bool]]:
    """`texts` with the place of each record: `(offset, size, id, key, tree_text, escaped)`, so
    that a reader that finds the text does not read back can report the record as damage."""
    for record in _records(path, on_damage):
        if record.kind != "t":
            continue
        id, key, text, escaped = record.values
        if id is None or key is None or text is None:
            what = "a tree text" if text is None else "an id or key"
            on_damage(Damage(path, record.offset, record.size, f"{what} that is not UTF-8"))
            continue
        yield record.offset, record.size, id, key, text, escaped


_ESCAPES = {"%25": "%", "%2C": ",", "%5B": "[", "%5D": "]", "%24": "$", "%5E": "^"}
_ESCAPE = re.compile("|".join(_ESCAPES))


def unescape(text: str) -> str:
    """A tid, tag or name of an escaped tree text as it was. Only the escapes that the writer
    makes read back as their character; any other '%' stays as it is."""
    return _ESCAPE.sub(lambda found: _ESCAPES[found[0]], text) if "%" in text else text


def is_forest_file(path: str) -> bool:
    """Whether the file at `path` begins like a forest file (False when it cannot be read)."""
    try:
        with compression.open_input(path, on_cut=lambda message: None) as stream:
            return stream.read(len(MAGIC)) == MAGIC
    except OSError:
        return False


def loads(data: bytes, *, on_damage: DamageHandler | None = None) -> Forest:
    """The forest held by the bytes of a forest file (compressed or not), as `Forest.load` reads
    it from a file."""
    handler = on_damage or _warn

    def cut(message: str) -> None:
        handler(Damage("<bytes>", 0, 0, message))

    stream = cast(io.BufferedIOBase, compression.open_stream(io.BytesIO(data), on_cut=cut))
    return Forest._read(stream, "<bytes>", handler)


# -------------------------------------------------------------------------------------------
# Writing


class Writer:
    """Appends records to a forest file, creating it when missing::

        with vorel.forest.Writer("run.vforest") as writer:
            writer.append("worker-1", "task-7", tree)

    Each record goes to the end of the file with one write (the file is opened for appending),
    so writers in several processes may share a file on a local file system, and a crash leaves
    at most the record being written cut short, which readers skip. A new file whose name ends
    in ".gz" or ".zst" is written compressed, each write one compressed piece; an existing file
    is appended to in the form it has.
    """

    def __init__(self, path: str) -> None:
        self.path = path
        self._fd: int | None = None
        try:
            self._fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o666)
        except OSError as error:
            raise ForestFileError(f"cannot write {path}: {error.strerror or error}") from None
        self._checked = False
        self._codec = ""  # "", "gzip" or "zstd", once the file was looked at

    def append(self, id: str, key: str, tree: _vorel.Tree) -> None:
        """Adds the tree as `forest[id][key]`."""
        if self._checked and self._fd is not None:
            # No bytes object in between.
            _forest.write_tree_record(self._fd, id, key, tree, self._codec)
        else:
            self._write(_forest.tree_record(id, key, tree))

    def extend(self, items: Iterable[tuple[str, str, _vorel.Tree]]) -> None:
        """Adds each `(id, key, tree)` as `forest[id][key]`, in order, like `append` for each
        but with the records gathered into writes of about a megabyte: far fewer system calls
        for trees at hand. When it returns, every record is in the file; a crash during the call
        may leave the last record it was writing cut short and the later ones out. A tuple that
        cannot be written raises once the records before it are written."""
        rest = iter(items)
        if not self._checked:  # the first record goes with the file's first line
            for id, key, tree in rest:
                self.append(id, key, tree)
                break
        fd = self._fd
        if fd is None:
            raise ValueError("write to a closed forest Writer")
        _forest.write_tree_records(fd, rest, self._codec)

    def append_stats(self, stats: _vorel.ForestStats) -> None:
        """Adds a statistics record; the file's statistics are those of its last one."""
        self._write(stats_record(stats))

    def _write(self, record: bytes) -> None:
        fd = self._fd
        if fd is None:
            raise ValueError("write to a closed forest Writer")
        if not self._checked:
            # Writers that create the file at the same moment may each write the first line;
            # readers skip a repeated one.
            if os.fstat(fd).st_size == 0:
                record = MAGIC + record
                self._codec = compression.kind_of_name(self.path) or ""
            else:
                self._codec = compression.kind_of_data(os.pread(fd, 4, 0)) or ""
                if self._first_line() != MAGIC:
                    raise ForestFileError(f"{self.path} is not a forest file; not appending")
            self._checked = True
        if self._codec:
            record = compression.compress(record, self._codec)
        written = os.write(fd, record)
        if written < len(record):  # only when the disk is full or the process is interrupted
            view = memoryview(record)
            while written < len(record):
                written += os.write(fd, view[written:])

    def _first_line(self) -> bytes:
        """The file's first len(MAGIC) bytes, decompressed when it is compressed."""
        assert self._fd is not None
        if not self._codec:
            return os.pread(self._fd, len(MAGIC), 0)
        try:
            with compression.open_input(self.path, on_cut=lambda message: None) as stream:
                return stream.read(len(MAGIC))
        except OSError as error:
            raise ForestFileError(f"cannot read {self.path}: {error.strerror or error}") from None

    def close(self) -> None:
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None

    def __enter__(self) -> Writer:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()


def append(path: str, id: str, key: str, tree: _vorel.Tree) -> None:
    """Adds one tree record (`forest[id][key] = tree`) to the forest file at `path`."""
    with Writer(path) as writer:
        writer.append(id, key, tree)


@contextlib.contextmanager
def _replacing(path: str) -> Iterator[BinaryIO]:
    """A new file that replaces `path` once the block ends without an error (the rule of
    `vorel.output`: a device is written in place, a symbolic link stays one)."""
    try:
        with output.replacing(path, sync=True) as stream:
            yield stream
    except OSError as error:
        raise ForestFileError(output.error_message(path, error)) from None


def merge_stats(stats: Iterable[_vorel.ForestStats]) -> _vorel.ForestStats:
    """One record for several: byte counters and overhead added up, the earliest creation
    time, and the switches and template of the first."""
    merged: _vorel.ForestStats | None = None
    for one in stats:
        if merged is None:
            merged = _vorel.deserialize_forest_(_vorel.serialize_forest_(one))
            continue
        merged.init_time_us = min(merged.init_time_us, one.init_time_us)
        for counter in _COUNTERS:
            setattr(merged, counter, getattr(merged, counter) + getattr(one, counter))
    return merged if merged is not None else _vorel.ForestStats()


_COUNTERS = (
    "dio_bytes_r",
    "dio_bytes_w",
    "sio_bytes_r",
    "sio_bytes_w",
    "nio_bytes_r",
    "nio_bytes_w",
    "overhead_us",
)


def merge(
    out: str,
    inputs: Iterable[str],
    *,
    on_damage: DamageHandler | None = None,
    on_warning: Callable[[str], None] | None = None,
) -> int:
    """Writes the forest file `out` holding every tree record of the forest files `inputs`, in
    order, and one statistics record merging theirs (see `merge_stats`); returns the number of
    trees. Records are copied as they are, without building their trees; damaged bytes are
    reported (see `scan`) and left out, and so is a record whose tree text does not read back,
    which every reader would skip. `out` is replaced only once all inputs were read, so it may
    be one of them.

    An input may also be a tree file (see `tree_file_records`): its tree joins the forest with
    the trees of the child processes it lists, all under its id; what it leaves out or takes as
    it is goes to `on_warning`, as does a tree text of a forest file that ends inside its tree."""
    from vorel.treefile import diagnostics_to_stderr

    handler = on_damage or _warn
    warn = on_warning or _warn_message
    trees = 0
    stats: list[_vorel.ForestStats] = []
    with _replacing(out) as stream:
        stream.write(MAGIC)
        for path in inputs:
            if not is_forest_file(path):
                for pieces in tree_file_records(path, on_warning=on_warning):
                    for piece in pieces:
                        stream.write(piece)
                    trees += 1
                continue
            last: _vorel.ForestStats | None = None
            # The native lines of reading the texts (an extra dictionary that does not read
            # back) go to stderr, named after the file.
            with diagnostics_to_stderr(path):
                for record in _records(path, handler, decode=False):
                    if record.kind == "t":
                        raw = record.raw or b""
                        fault = _record_fault(path, raw, warn)
                        if fault is not None:
                            handler(Damage(path, record.offset, record.size, fault))
                            continue
                        stream.write(raw)
                        trees += 1
                    else:  # statistics are few: decode them here
                        parsed = _forest.parse_record(bytes(record.raw or b""), 0, True)
                        assert isinstance(parsed, tuple)
                        stats_of = _stats_item(path, record.offset, record.size, parsed[2], handler)
                        last = stats_of or last
            if last is not None:
                stats.append(last)
        if stats:
            stream.write(stats_record(merge_stats(stats)))
    return trees


def _record_fault(path: str, raw: bytes | memoryview, warn: Callable[[str], None]) -> str | None:
    """Why the tree record `raw` of the forest file at `path` is skipped by the readers (`scan`
    and the commands), or None when it reads: its text is read through once, as the commands
    read it, without building the tree. A text that ends inside its tree reads, with a
    warning."""
    from vorel._analysis import Reader

    parsed = _forest.parse_record(raw, 0, True)
    assert isinstance(parsed, tuple)  # an intact record, read whole before
    _, _, id, key, text, escaped = parsed
    if id is None or key is None:
        return "an id or key that is not UTF-8"
    if text is None:
        return "a tree text that is not UTF-8"
    try:
        reader = Reader(text, escaped_names=bool(escaped))
        reader.read_to_end()
        _vorel.deserialize_tree_(reader.header + "n1*[]")
    except (ValueError, IndexError, OverflowError, RuntimeError) as error:
        reason = plain_reason(str(error))
        detail = f" ({reason})" if reason and len(reason) <= _MAX_REASON else ""
        return f"a tree text that does not read back{detail}"
    if reader.cut:
        opened = reader.open_at_cut
        inside = f"{opened} open activit{'y' if opened == 1 else 'ies'}" if opened else "its tree"
        warn(
            f"{path}[{id!r}][{key!r}]: the text ends inside {inside} and may be cut short; "
            "copied as it is"
        )
    return None


# Keeps warnings short: a reason longer than this is left out.
_MAX_REASON = 80


# -------------------------------------------------------------------------------------------
# Tree files in forests


def tree_file_records(
    path: str, *, on_warning: Callable[[str], None] | None = None
) -> Iterator[tuple[bytes | memoryview, ...]]:
    """The tree records, each in pieces to write one after the other, that stand for the tree
    file at `path` (a tree text and a line end, compressed or not) in a forest: the tree's own,
    then one for each child process it lists (a run of `vorel trace`: the files beside it).

    All of them get the main tree's id (the file's name without its extension when the tree
    has none), and each the id of its own tree as its key, so `forest[run][process]`. The texts
    are checked in one pass and copied as they are, never built into trees: a file takes the
    memory of its text. Raises ForestFileError when `path` does not hold a tree text. A child's
    file that is missing or does not hold a tree text is left out, and a text that ends inside
    its tree (a recording that did not finish writing it) is copied as it is; both are told to
    `on_warning` (a one-line message; a ForestFileWarning when it is None)."""
    warn = on_warning or _warn_message
    text, tree = _read_tree_file(path, warn)
    run = tree.tid or _stem(path)
    yield _text_record(run, tree.tid or _stem(path), text)
    del text
    from vorel.children import recorded_processes

    folder = os.path.dirname(os.path.abspath(path))
    for _, _, child_path in recorded_processes(tree, folder):
        if not os.path.exists(child_path):
            warn(f"{child_path}: no such file (a child process's tree, left out)")
            continue
        try:
            text, child = _read_tree_file(child_path, warn)
        except ForestFileError as error:
            warn(f"{error} (a child process's tree, left out)")
            continue
        yield _text_record(run, child.tid or _stem(child_path), text)


def _warn_message(message: str) -> None:
    warnings.warn(message, ForestFileWarning, stacklevel=4)


def _stem(path: str) -> str:
    name = os.path.basename(path)
    for suffix in (".gz", ".zst"):
        name = name.removesuffix(suffix)
    return os.path.splitext(name)[0] or name


_TREE_HEAD = 1 << 16  # the first bytes of a tree file, checked before the rest is read


def _read_tree_file(path: str, warn: Callable[[str], None]) -> tuple[memoryview, _vorel.Tree]:
    """The tree text of the tree file at `path`, without its line end, read through once by the
    analysis reader, and the tree's own fields (its nodes are not built). ForestFileError when
    the file does not hold a tree text."""
    from vorel._analysis import Reader
    from vorel.treefile import diagnostics_to_stderr, start_fault

    try:
        with compression.open_input(path, on_cut=lambda message: None) as stream:
            head = stream.read(_TREE_HEAD)
            # An endless source (/dev/zero) is refused by its first bytes, not read on.
            if not head.startswith(b"t") or start_fault(head) is not None:
                raise ForestFileError(f"{path} is neither a forest file nor a tree text")
            data = head + stream.read() if len(head) == _TREE_HEAD else head
            del head
    except FileNotFoundError:
        raise ForestFileError(f"{path}: no such file") from None
    except IsADirectoryError:
        raise ForestFileError(f"{path}: is a directory, not a forest or tree file") from None
    except OSError as error:
        raise ForestFileError(f"cannot read {path}: {error.strerror or error}") from None
    try:
        reader = Reader(io.BytesIO(data))  # the bytes object is shared, not copied
        reader.read_to_end()
        with diagnostics_to_stderr(path):  # an extra dictionary that does not read back
            tree = _vorel.deserialize_tree_(reader.header + "n1*[]")
    except (ValueError, IndexError, OverflowError) as error:
        raise ForestFileError(f"{path} is not a valid tree text: {error}") from None
    if reader.cut:
        opened = reader.open_at_cut
        inside = f"{opened} open activit{'y' if opened == 1 else 'ies'}" if opened else "its tree"
        warn(f"{path}: the text ends inside {inside} and may be cut short; copied as it is")
    end = len(data)
    while end and data[end - 1] in b"\r\n":
        end -= 1
    return memoryview(data)[:end], tree


def _text_record(id: str, key: str, text: memoryview) -> tuple[bytes | memoryview, ...]:
    """A tree record whose tree text is `text` as it is (UTF-8; the record's form "p"), in
    pieces: the header line, then the payload."""
    id_bytes, key_bytes = id.encode("utf-8", _IDS), key.encode("utf-8", _IDS)
    head = b"%s\n%s\n" % (id_bytes, key_bytes)
    crc = _forest.crc32c(b"\n", _forest.crc32c(text, _forest.crc32c(head)))
    header = b"@t %d %d %d p %08x" % (len(id_bytes), len(key_bytes), text.nbytes, crc)
    return (b"%s %08x\n" % (header, _forest.crc32c(header)), head, text, b"\n")


# -------------------------------------------------------------------------------------------
# Forest


class Trees(MutableMapping[str, _vorel.Tree]):
    """The trees of one id in a `Forest`, by key: `forest[id]`.

    A view: it reads and changes the forest itself. `forest[id]` of an id without trees is
    empty and joins the forest with its first tree, so `forest[id][key] = tree` always works.
    """

    def __init__(self, forest: Forest, id: str) -> None:
        self._forest = forest
        self.id = id

    def _trees(self) -> dict[str, _vorel.Tree]:
        return self._forest._ids.get(self.id, {})

    def __getitem__(self, key: str) -> _vorel.Tree:
        return self._trees()[key]

    def __setitem__(self, key: str, tree: _vorel.Tree) -> None:
        _check_text(key, "key")
        if not isinstance(tree, _vorel.Tree):
            raise TypeError(f"a forest holds Tree objects, not {type(tree).__name__}")
        self._forest._ids.setdefault(self.id, {})[key] = tree

    def __delitem__(self, key: str) -> None:
        trees = self._trees()
        del trees[key]
        if not trees:
            del self._forest._ids[self.id]

    def __iter__(self) -> Iterator[str]:
        return iter(self._trees())

    def __len__(self) -> int:
        return len(self._trees())

    def __repr__(self) -> str:
        return f"<Trees of {self.id!r}: {len(self)} trees>"


class Forest(MutableMapping[str, Trees]):
    """Trees keyed by id and key, with one `ForestStats`::

        forest = vorel.Forest()
        forest["worker-1"]["task-7"] = tree
        forest.save("run.vforest")
        for id, trees in vorel.Forest.load("run.vforest").items():
            for key, tree in trees.items():
                ...

    A mapping of mappings: iterating gives the ids (each holds at least one tree), `forest[id]`
    the trees of that id by key. Forests compare equal when they hold equal trees under the
    same ids and keys; `stats` is not compared.
    """

    def __init__(
        self,
        trees: Mapping[str, Mapping[str, _vorel.Tree]] | None = None,
        stats: _vorel.ForestStats | None = None,
    ) -> None:
        self._ids: dict[str, dict[str, _vorel.Tree]] = {}
        self.stats = stats if stats is not None else _vorel.ForestStats()
        for id, keyed in (trees or {}).items():
            self[id] = keyed

    @property
    def stats(self) -> _vorel.ForestStats:
        """The forest's statistics record, saved and loaded with its trees."""
        return self._stats

    @stats.setter
    def stats(self, stats: _vorel.ForestStats) -> None:
        if not isinstance(stats, _vorel.ForestStats):
            raise TypeError(f"stats must be a ForestStats, not {type(stats).__name__}")
        self._stats = stats

    def __getitem__(self, id: str) -> Trees:
        return Trees(self, _check_text(id, "id"))

    @overload
    def get(self, id: str, /) -> Trees | None: ...
    @overload
    def get(self, id: str, /, default: Trees | _T) -> Trees | _T: ...
    def get(self, id: str, /, default: object = None) -> object:
        return Trees(self, id) if id in self._ids else default

    def __setitem__(self, id: str, trees: Mapping[str, _vorel.Tree]) -> None:
        _check_text(id, "id")
        keyed = dict(trees.items())
        view = Trees(self, id)
        self._ids.pop(id, None)
        for key, tree in keyed.items():
            view[key] = tree

    def __delitem__(self, id: str) -> None:
        del self._ids[id]

    def __contains__(self, id: object) -> bool:
        return id in self._ids

    def __iter__(self) -> Iterator[str]:
        return iter(self._ids)

    def __len__(self) -> int:
        return len(self._ids)

    def __repr__(self) -> str:
        return f"<Forest: {len(self)} ids, {sum(map(len, self._ids.values()))} trees>"

    def _repr_html_(self) -> str:
        """The forest in Jupyter: a table of its first trees and a count of the others."""
        from vorel.notebook import forest_html

        return forest_html(self)

    def trees(self) -> Iterator[tuple[str, str, _vorel.Tree]]:
        """Every `(id, key, tree)`, as `scan` yields them from a saved forest."""
        for id, keyed in self._ids.items():
            for key, tree in keyed.items():
                yield id, key, tree

    def save(self, path: str) -> None:
        """Writes the forest to a new forest file at `path`, replacing it only once the whole
        file is written."""
        with _replacing(path) as stream:
            self._write(stream)

    def dumps(self) -> bytes:
        """The bytes of the forest file that `save` writes (`vorel.forest.loads` reads them)."""
        stream = io.BytesIO()
        self._write(stream)
        return stream.getvalue()

    def _write(self, stream: BinaryIO) -> None:
        stream.write(MAGIC)
        stream.write(stats_record(self.stats))
        for id, key, tree in self.trees():
            stream.write(_forest.tree_record(id, key, tree))

    @classmethod
    def load(cls, path: str, *, on_damage: DamageHandler | None = None) -> Forest:
        """The forest in the forest file at `path`: its trees, the last tree of each (id, key),
        and its statistics (a new record when it has none). Damaged bytes are reported as by
        `scan`."""
        return cls._read(None, path, on_damage)

    @classmethod
    def _read(cls, raw: _Source | None, path: str, on_damage: DamageHandler | None) -> Forest:
        forest = cls()
        handler = on_damage or _warn
        ids = forest._ids
        with contextlib.ExitStack() as stack:
            stream = raw if raw is not None else stack.enter_context(_open(path, handler))
            for entries, _, _ in _batches(stream, path, handler, _forest.read_trees):
                for entry in entries:
                    if len(entry) == 3:
                        ids.setdefault(entry[0], {})[entry[1]] = entry[2]
                    elif entry[0] == "t":
                        _tree_damage(path, entry, handler)
                    else:
                        _, offset, size, text = entry
                        forest.stats = (
                            _stats_item(path, offset, size, text, handler) or forest.stats
                        )
        return forest
