"""Compressed files: gzip and zstd, chosen by the name when writing, by the first bytes when
reading.

A file whose name ends in ".gz" is written as gzip, one ending in ".zst" as zstd; any other name
gets the plain bytes. Readers never trust the name: `open_input` looks at the first bytes (gzip
begins with 1f 8b, zstd with 28 b5 2f fd) and hands back the plain bytes either way. Both
formats allow a file to be several compressed pieces one after the other (gzip members, zstd
frames), which read as the concatenation of their contents: a writer may end a piece whenever
what it wrote so far must be readable, and files joined end to end stay valid.

gzip comes from the interpreter's own zlib; zstd from the standard library's `compression.zstd`
(Python 3.14 and later) or the `backports.zstd` package before that.
"""

from __future__ import annotations

import io
import sys
import zlib
from collections.abc import Callable
from types import ModuleType
from typing import Any, BinaryIO

__all__ = [
    "GZIP",
    "JOURNAL",
    "ZSTD",
    "CompressedInputWarning",
    "Compressing",
    "CutHandler",
    "compress",
    "compressing",
    "kind_of_data",
    "kind_of_name",
    "open_input",
    "open_stream",
    "zstd_module",
]

GZIP = "gzip"
ZSTD = "zstd"
JOURNAL = "journal"  # not compressed itself: the journal a streamed recording left behind
_MAGIC = {GZIP: b"\x1f\x8b", ZSTD: b"\x28\xb5\x2f\xfd", JOURNAL: b"vorel journal 1\n"}
_HEAD = 16  # bytes that tell them apart
_SUFFIXES = {".gz": GZIP, ".zst": ZSTD}
# Levels that keep up with a writer producing text fast while still compressing it well.
GZIP_LEVEL = 6
ZSTD_LEVEL = 3
_CHUNK = 1 << 16


# Told about compressed input that ends early or is damaged: a one-line message.
CutHandler = Callable[[str], None]


class CompressedInputWarning(UserWarning):
    """A compressed input ends inside a piece or is damaged; what came before it was read."""


def kind_of_name(path: str | bytes) -> str | None:
    """The compression an output named `path` gets: GZIP, ZSTD or None (plain)."""
    name = path.decode("utf-8", "surrogateescape") if isinstance(path, bytes) else path
    for suffix, kind in _SUFFIXES.items():
        if name.endswith(suffix):
            return kind
    return None


def kind_of_data(head: bytes) -> str | None:
    """The compression of data that begins with `head` (at least four bytes of it, when the
    data has that many): GZIP, ZSTD or None (plain); JOURNAL for the journal of a streamed
    recording (with its first 16 bytes)."""
    for kind, magic in _MAGIC.items():
        if head.startswith(magic):
            return kind
    return None


def zstd_module() -> ModuleType:
    """The zstd module of this interpreter; ImportError naming the package when there is none."""
    try:
        from compression import zstd  # type: ignore[import-not-found,unused-ignore]
    except ImportError:
        try:
            from backports import zstd  # type: ignore[import-not-found,no-redef,unused-ignore]
        except ImportError:
            raise ImportError(
                "zstd files need the package backports.zstd (pip install backports.zstd)"
            ) from None
    module: ModuleType = zstd
    return module


# -------------------------------------------------------------------------------------------
# Reading


class _Prefixed(io.RawIOBase):
    """A readable stream: `head`, then the rest of `stream` (the bytes looked at to tell the
    compression of a stream that cannot seek back)."""

    def __init__(self, head: bytes, stream: BinaryIO) -> None:
        super().__init__()
        self._head = head
        self._stream = stream

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: memoryview | bytearray) -> int:  # type: ignore[override]
        with memoryview(buffer) as view:
            if self._head:
                size = min(len(self._head), len(view))
                view[:size] = self._head[:size]
                self._head = self._head[size:]
                return size
            data = self._stream.read(len(view))
            view[: len(data)] = data
            return len(data)


class _Decoded(io.RawIOBase):
    """The plain bytes of a compressed stream. A stream that ends inside a piece, or holds bytes
    that do not decode, ends there: the bytes decoded before are read, and `on_cut` is told."""

    def __init__(
        self,
        kind: str,
        stream: BinaryIO,
        on_cut: Callable[[str], None],
        owned: BinaryIO | None,
    ) -> None:
        super().__init__()
        self._kind = kind
        self._stream = stream
        self._on_cut = on_cut
        self._given = 0  # plain bytes read so far
        self._owned = owned  # closed with this stream
        self._ended = False
        self.cut = False  # whether the input ended early or held damage
        self._reader: io.BufferedIOBase
        if kind == GZIP:
            import gzip

            self._reader = gzip.GzipFile(fileobj=stream, mode="rb")
            self._errors: tuple[type[BaseException], ...] = (EOFError, OSError, zlib.error)
        else:
            zstd = zstd_module()
            self._reader = zstd.ZstdFile(stream, mode="rb")
            self._errors = (EOFError, OSError, zstd.ZstdError)

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return self._reader.seekable()

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        # Decompresses again from the start to go back (readers seek back rarely: past damage).
        self._ended = False
        position = self._reader.seek(offset, whence)
        self._given = position
        return position

    def tell(self) -> int:
        return self._reader.tell()

    def readinto(self, buffer: memoryview | bytearray) -> int:  # type: ignore[override]
        if self._ended:
            return 0
        try:
            # One read of the decompressor at a time: a read that gathers several loses what
            # the earlier ones gave when a later one fails.
            data = self._reader.read1(len(buffer))
        except self._errors as error:
            if isinstance(error, OSError) and not _is_decode_error(error):
                raise
            self._ended = True
            if self.cut:  # read again after a seek back: told once
                return 0
            self.cut = True
            what = "ends inside" if isinstance(error, EOFError) else "is damaged in"
            self._on_cut(
                f"the {self._kind} data {what} a compressed piece after {self._given} "
                f"decompressed bytes; read up to there ({error})"
            )
            return 0
        size = len(data)
        with memoryview(buffer) as view:
            view[:size] = data
        self._given += size
        return size

    def close(self) -> None:
        if not self.closed:
            try:
                self._reader.close()
            finally:
                if self._owned is not None:
                    self._owned.close()
        super().close()


def _is_decode_error(error: OSError) -> bool:
    """Whether an OSError from a decompressing reader reports bad data (gzip raises
    BadGzipFile, an OSError) rather than a failing file."""
    return error.errno is None


def _warn_cut(message: str) -> None:
    import warnings

    warnings.warn(message, CompressedInputWarning, stacklevel=5)


def open_input(
    path: str, *, on_cut: Callable[[str], None] | None = None, label: str | None = None
) -> BinaryIO:
    """A binary stream of the plain bytes of the file `path` ("-": standard input), whether it
    is plain, gzip or zstd, as its first bytes tell. Close it when done.

    A compressed input that ends inside a piece (a writer killed midway) or is damaged is read
    up to there; `on_cut` gets a one-line message about it (default: a CompressedInputWarning
    whose message begins with `label`, by default the path). The journal that a streamed
    recording killed midway left behind reads as the tree text of what it holds (see
    `vorel.journal`), also with a message to `on_cut`. OSError when the file cannot be opened or
    read.
    """
    name = label or ("standard input" if path == "-" else path)
    if path == "-":
        return open_stream(sys.stdin.buffer, on_cut=on_cut, label=name, close=False)
    return open_stream(open(path, "rb"), on_cut=on_cut, label=name)


def open_stream(
    stream: BinaryIO,
    *,
    on_cut: Callable[[str], None] | None = None,
    label: str = "the input",
    close: bool = True,
) -> BinaryIO:
    """The plain bytes of the readable binary `stream`, as `open_input` reads a file; closing
    the result closes `stream` too unless `close` is false."""
    handler = on_cut or (lambda message: _warn_cut(f"{label}: {message}"))
    try:
        head = _read_head(stream, _HEAD)
        kind = kind_of_data(head)
        seekable = stream.seekable()
        if seekable:
            stream.seek(-len(head), io.SEEK_CUR)
    except BaseException:
        if close:
            stream.close()
        raise
    if not seekable:
        stream = io.BufferedReader(_Prefixed(head, stream), _CHUNK)
        if kind is None:
            return stream
    elif kind is None:
        # A stream that is not ours to close (standard input) is read through a stand-in.
        return stream if close else io.BufferedReader(_Prefixed(b"", stream), _CHUNK)
    if kind == JOURNAL:
        from vorel.journal import open_journal

        return open_journal(stream, handler)
    owned = stream if close else None
    return io.BufferedReader(_Decoded(kind, stream, handler, owned), _CHUNK)


def _read_head(stream: BinaryIO, size: int) -> bytes:
    """Up to `size` bytes from the start of `stream` (fewer only at its end)."""
    head = b""
    while len(head) < size:
        more = stream.read(size - len(head))
        if not more:
            break
        head += more
    return head


# -------------------------------------------------------------------------------------------
# Writing


class _Encoder(io.RawIOBase):
    """Writes the compressed form of what it is given to `stream`, which it does not close."""

    def __init__(self, kind: str, stream: BinaryIO) -> None:
        super().__init__()
        self._stream = stream
        self._compress: Callable[[Any], bytes]
        self._finish: Callable[[], bytes]
        if kind == GZIP:
            # windowBits 31: the gzip wrapper, as gzip.compress writes it.
            encoder = zlib.compressobj(GZIP_LEVEL, zlib.DEFLATED, 31)
            self._compress = encoder.compress
            self._finish = encoder.flush
        else:
            zstd = zstd_module()
            parameter = zstd.CompressionParameter
            options = {parameter.compression_level: ZSTD_LEVEL, parameter.checksum_flag: 1}
            encoder = zstd.ZstdCompressor(options=options)
            self._compress = encoder.compress
            self._finish = lambda: encoder.flush(zstd.ZstdCompressor.FLUSH_FRAME)

    def writable(self) -> bool:
        return True

    def write(self, data: Any) -> int:  # a buffer
        size = memoryview(data).nbytes
        out = self._compress(data)
        if out:
            self._stream.write(out)
        return size

    def finish(self) -> None:
        """Ends the compressed data; nothing may be written after it."""
        self._stream.write(self._finish())

    def close(self) -> None:
        # finish() is the caller's: a stream closed after a failure must not write an end.
        super().close()


class Compressing(io.BufferedWriter):
    """A binary stream that writes the compressed form of its bytes to another stream.

    `finish()` writes what is buffered and the end of the compressed data (after it, the other
    stream holds a complete file); `close()` alone does neither, so that a writer that failed
    leaves no complete-looking file behind. The other stream is never closed here.
    """

    def __init__(self, kind: str, stream: BinaryIO) -> None:
        self._encoder = _Encoder(kind, stream)
        super().__init__(self._encoder, _CHUNK)
        self.kind = kind

    def finish(self) -> None:
        self.flush()
        self._encoder.finish()


def compressing(stream: BinaryIO, path: str | bytes) -> Compressing | None:
    """A `Compressing` over `stream` when the name `path` asks for compression, else None."""
    kind = kind_of_name(path)
    return Compressing(kind, stream) if kind is not None else None


def compress(data: bytes, kind: str) -> bytes:
    """`data` as one complete compressed piece of `kind`."""
    out = io.BytesIO()
    writer = Compressing(kind, out)
    writer.write(data)
    writer.finish()
    return out.getvalue()
