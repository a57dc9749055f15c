"""Where a command's output goes: a file named by the user, or standard output."""

from __future__ import annotations

from types import TracebackType
from typing import BinaryIO

from vorel.analysis import binary_stdout
from vorel.errors import UserError


class Output:
    """A binary destination that opens the file `path` (standard output for None or "-") at the
    first write, so that a command that fails before it writes anything leaves no file behind.

    Use it as a context manager; `write` has the signature the native writers call.
    """

    def __init__(self, path: str | None) -> None:
        self.path = None if path in (None, "-") else path
        self._stream: BinaryIO | None = None

    @property
    def to_file(self) -> bool:
        return self.path is not None

    def write(self, data: bytes) -> int:
        if self._stream is None:
            self._stream = self._open()
        return self._stream.write(data)

    def _open(self) -> BinaryIO:
        if self.path is None:
            return binary_stdout()
        try:
            return open(self.path, "wb")  # closed by __exit__
        except OSError as error:
            raise UserError(f"cannot write {self.path}: {error.strerror or error}") from None

    def __enter__(self) -> Output:
        return self

    def __exit__(
        self,
        kind: type[BaseException] | None,
        error: BaseException | None,
        trace: TracebackType | None,
    ) -> None:
        stream, self._stream = self._stream, None
        if stream is None:
            return
        if self.path is None:
            stream.flush()
            return
        try:
            stream.close()
        except OSError as close_error:
            if kind is None:
                raise UserError(f"cannot write {self.path}: {close_error}") from None
