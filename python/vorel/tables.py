"""Rows for scripts: CSV with "\\n" line ends, a field that holds a line break quoted.

Python's csv writer quotes a field only for the characters of its own line end, so with "\\n"
line ends a name holding "\\r" went out bare (until Python 3.13), and a reader took it for the
end of the row. Rows are written with "\\r\\n" line ends, so that both characters are quoted, and
go out with "\\n".
"""

from __future__ import annotations

import csv
import io
from collections.abc import Iterable
from typing import Any, TextIO

__all__ = ["CsvWriter"]


class CsvWriter:
    """`csv.writer(stream, lineterminator="\\n")`, with every line break in a field quoted."""

    def __init__(self, stream: TextIO) -> None:
        self._stream = stream
        self._row = io.StringIO()
        self._writer = csv.writer(self._row, lineterminator="\r\n")

    def writerow(self, row: Iterable[Any]) -> None:
        self._row.seek(0)
        self._row.truncate()
        self._writer.writerow(row)
        self._stream.write(self._row.getvalue()[:-2] + "\n")

    def writerows(self, rows: Iterable[Iterable[Any]]) -> None:
        for row in rows:
            self.writerow(row)
