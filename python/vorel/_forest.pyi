"""Native helpers of vorel's forest files."""

from collections.abc import Iterable
from typing import Any

from typing_extensions import Buffer

import _vorel

def crc32c(data: Buffer, value: int = 0) -> int:
    """CRC-32C of the bytes, continuing from value (the checksum of the bytes before them)"""

def parse_record(data: Buffer, pos: int, decode: bool) -> tuple[Any, ...] | int | str:
    """The forest file record that begins at data[pos:].

    Returns ("t", size, id, key, tree_text, escaped) for a tree record and ("s", size, text)
    for a statistics record, where size counts the record's bytes; without decode, only the kind
    and size. An id, key, tree text or statistics text that is not UTF-8 is None. Returns an int,
    the number of bytes from pos that the record needs, when data ends before it does, and a str,
    the reason, when the bytes are not an intact record.
    """

def parse_records(
    data: Buffer, pos: int, decode: bool
) -> tuple[list[tuple[int, tuple[Any, ...]]], int]:
    """(records, end): (start, parse_record(data, start, decode)) for each whole intact record from pos on, a repeated first line of the file skipped, and the position after the last of them"""

def read_trees(data: Buffer, pos: int) -> tuple[list[tuple[Any, ...]], int]:
    """(entries, end): the whole intact records from pos on, read, and the position after them.

    An entry is (id, key, tree) for a tree record that reads back (escapes undone),
    ("t", start, size, reason) for one that does not, reason saying why, and
    ("s", start, size, text) for a statistics record, text None when it is not UTF-8. A repeated
    first line of the file is skipped.
    """

def tree_record(id: str, key: str, tree: _vorel.Tree) -> bytes:
    """the bytes of the tree record of forest[id][key] = tree: header line, id, key and tree text (escaped when its names need it)"""

def write_tree_record(fd: int, id: str, key: str, tree: _vorel.Tree, codec: str = "") -> None:
    """write tree_record(id, key, tree) to the file descriptor fd with one system call (more only when the write comes out short), as os.write would; with codec 'gzip' or 'zstd', as one compressed piece (a gzip member, a zstd frame)"""

def write_tree_records(
    fd: int, items: Iterable[tuple[str, str, _vorel.Tree]], codec: str = ""
) -> None:
    """write tree_record(id, key, tree) of each (id, key, tree) tuple of items to the file descriptor fd, in order, about a megabyte per system call (with codec 'gzip' or 'zstd', each write one compressed piece); a tuple that cannot be written raises once the records before it are written"""

def codec_is_native(codec: str) -> bool:
    """whether compression with codec ('gzip' or 'zstd') runs through the library's functions found in the process, rather than through the Python modules"""

def needs_escape(tree: _vorel.Tree) -> bool:
    """whether the tid, tag or a node name of the tree holds a character its tree text cannot carry"""

def escaped_tree_text(tree: _vorel.Tree) -> str:
    """the tree text of the tree with '%', ',', '[', ']', '$' and '^' in its tid, tag and node names written as '%' and two hex digits"""

def unescape_tree(tree: _vorel.Tree) -> None:
    """undo the escapes of escaped_tree_text in a tree read from such a text, in place"""
