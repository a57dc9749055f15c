"""Reading the journal of a streamed recording that never finished.

`vorel trace` streams its recording: the calls that ended go to a journal beside the output
("run.vtree.journal") while the program runs, and the tree file is made from it at the end (see
`vorel._tracer.Recorder`, `stream_to`). A process killed outright (SIGKILL, a crash, the power)
leaves the journal behind; every command reads it as the tree text of what it holds, through
`vorel.compression.open_input`, with a warning. Activities that had not ended are written with
no end ("nan"), so that the readers take them as still open: each lasts until the latest end
inside it.

Layout: the line "vorel journal 1", then records, each a header line and, for some, a payload::

    H SIZE                    payload: the tree's fields and its root, up to the root's insides
    D ID PARENT START SIZE    an activity whose head waits for its end; payload: its name
    S ID SIZE COUNT DEPTH     payload: records that ended, inside activity ID (0: the root)
    E ID END STAYS            activity ID ended at END; STAYS 0: the tree leaves it out

Times are nanoseconds; H and S payloads are compressed pieces when the recording's file is
compressed. A record cut short ends the journal there.
"""

from __future__ import annotations

import io
import zlib
from collections.abc import Callable, Iterator
from typing import BinaryIO

import _vorel

MAGIC = b"vorel journal 1\n"
_MAX_LINE = 256


class _Deferred:
    __slots__ = ("end", "items", "name", "start", "stays")

    def __init__(self, name: bytes, start: int) -> None:
        self.name = name
        self.start = start
        self.end: int | None = None
        self.stays = True
        self.items: list[tuple[int, int, int]] = []  # (child id, 0, 0) or (-1, offset, size)


def _seconds(ns: int) -> bytes:
    return repr(ns / 1e9).encode()


class _Reader:
    def __init__(self, raw: BinaryIO, on_cut: Callable[[str], None]) -> None:
        self.raw = raw
        self.on_cut = on_cut
        self.head: bytes | None = None
        self.index: dict[int, _Deferred] = {0: _Deferred(b"", 0)}
        self.count = 0
        self.depth = 0
        self.decode: Callable[[bytes], bytes] = lambda data: data

    def scan(self) -> None:
        raw = self.raw
        raw.seek(len(MAGIC))
        while True:
            line = raw.readline(_MAX_LINE)
            if not line:
                return
            fields = line.split()
            if not line.endswith(b"\n") or not fields:
                self.on_cut("the journal ends inside a record")
                return
            try:
                self._record(fields)
            except (ValueError, IndexError, KeyError, EOFError) as error:
                self.on_cut(f"the journal ends inside a record or is damaged ({error})")
                return

    def _payload(self, size: int) -> bytes:
        # A size the file does not hold is damage, found before room is made for it.
        offset = self.raw.tell()
        self._skip(offset, size)
        self.raw.seek(offset)
        return self.raw.read(size)

    def _record(self, fields: list[bytes]) -> None:
        kind, numbers = fields[0], [int(field) for field in fields[1:]]
        if kind == b"H":
            self.head = self._decoder_for(self._payload(numbers[0]))
        elif kind == b"D":
            id, parent, start, size = numbers
            self.index[id] = _Deferred(self._payload(size), start)
            self.index[parent].items.append((id, 0, 0))
        elif kind == b"S":
            id, size, count, depth = numbers
            offset = self.raw.tell()
            self._skip(offset, size)
            self.index[id].items.append((-1, offset, size))
            self.count = max(self.count, count)
            self.depth = max(self.depth, depth)
        elif kind == b"E":
            id, end, stays = numbers
            deferred = self.index[id]
            deferred.end = end
            deferred.stays = stays != 0
        else:
            raise ValueError(f"unknown record {kind!r}")

    def _skip(self, offset: int, size: int) -> None:
        """Moves past a payload of `size` bytes at `offset`; EOFError when the file ends first."""
        end = self.raw.seek(0, io.SEEK_END)
        if end < offset + size:
            raise EOFError("cut short")
        self.raw.seek(offset + size)

    def _decoder_for(self, head: bytes) -> bytes:
        from vorel import compression

        kind = compression.kind_of_data(head[:4])
        if kind == compression.GZIP:
            self.decode = lambda data: zlib.decompressobj(31).decompress(data)
        elif kind == compression.ZSTD:
            zstd = compression.zstd_module()
            self.decode = zstd.decompress
        return self.decode(head)

    def text(self) -> Iterator[bytes]:
        if self.head is None:  # cut before the tree's fields: nothing to read
            return
        # The tree's fields as they were when recording started, with the count and depth the
        # journal reached.
        tree = _vorel.deserialize_tree_(self.head.decode() + "]")
        tree.count = max(tree.count, min(self.count, 2**31 - 1))
        tree.depth = max(tree.depth, min(self.depth, 2**31 - 1))
        yield _vorel.serialize_tree_(tree)[:-1].encode()
        stack = [(0, iter(self.index[0].items))]
        while stack:
            id, items = stack[-1]
            item = next(items, None)
            if item is None:
                deferred = self.index[id]
                if id != 0 and deferred.stays:
                    yield b"]"
                stack.pop()
                continue
            child, offset, size = item
            if child >= 0:
                inner = self.index[child]
                if inner.stays:
                    end = _seconds(inner.end) if inner.end is not None else b"nan"
                    yield b"[%s,%s,%s,0$0#" % (inner.name, _seconds(inner.start), end)
                stack.append((child, iter(inner.items)))
                continue
            self.raw.seek(offset)
            try:
                yield self.decode(self.raw.read(size))
            except Exception as error:  # a damaged piece: the rest is still worth reading
                self.on_cut(f"a damaged piece of the journal was left out ({error})")
        yield b"]\n"


class _Chunks(io.RawIOBase):
    def __init__(self, chunks: Iterator[bytes], owned: BinaryIO) -> None:
        super().__init__()
        self._chunks = chunks
        self._owned = owned
        self._rest = b""

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: memoryview | bytearray) -> int:  # type: ignore[override]
        while not self._rest:
            chunk = next(self._chunks, None)
            if chunk is None:
                return 0
            self._rest = chunk
        with memoryview(buffer) as view:
            size = min(len(view), len(self._rest))
            view[:size] = self._rest[:size]
        self._rest = self._rest[size:]
        return size

    def close(self) -> None:
        if not self.closed:
            self._owned.close()
        super().close()


def open_journal(raw: BinaryIO, on_cut: Callable[[str], None]) -> BinaryIO:
    """The tree text of the journal open as `raw` (seekable, or read whole into memory), as a
    binary stream; `on_cut` hears that it is a journal, and of any damage."""
    if not raw.seekable():
        raw = io.BytesIO(raw.read())
    reader = _Reader(raw, on_cut)
    on_cut(
        "the journal of a recording that did not finish (its process was killed?); "
        "read what it holds"
    )
    reader.scan()
    return io.BufferedReader(_Chunks(reader.text(), raw), 1 << 16)
