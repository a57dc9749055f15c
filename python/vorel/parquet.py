"""Parquet export: one row per activity of one or more trees, for DuckDB, Spark, Dask or Polars.

Columns: `tree_id` and `key` (the tree's place in a forest; a tree file gives its tid and ""),
`node` (the activity's number in pre-order, from 0 in each tree), `parent` (the number of the
enclosing activity, null at the top), `depth` (activities above it, 0 at the top), `name`,
`start` and `end` (the effective interval that every vorel command uses, in the tree's units),
`extra` (the extra dictionary as JSON text, null when it is empty), `file` and `line` (where the
function is defined, when the tree tells) and `calls` (1). A recorded tree's calls too short to
keep as activities follow its activities, a row per caller and callee: `name` the callee,
`caller`, `calls`, and `total_s` and `self_s` their time in seconds (`total_s` counting
recursion once); `node`, `start` and the other columns of an activity are null there, as
`caller`, `total_s` and `self_s` are in an activity's row. So `sum(calls)` by name counts every
call. Names, ids, keys and files are dictionary-encoded.

The rows come from the native reader in batches as it reads the tree's text (after a quick
survey that finds the ends of the activities still open in it), and are written in row groups of
about a million rows, so memory holds one row group, not the tree or the file. pyarrow is an
optional dependency: `pip install "vorel[parquet]"`.
"""

from __future__ import annotations

import array
import struct
import sys
from collections.abc import Iterable
from typing import Any

from vorel._analysis import CallTree
from vorel.analysis import LoadedTree, MergedTrees
from vorel.chrome_trace import extra_json
from vorel.chrome_trace import survey as survey_of
from vorel.errors import UserError
from vorel.output import error_message, replacing

__all__ = ["BATCH_ROWS", "ROW_GROUP_ROWS", "write_parquet"]

BATCH_ROWS = 1 << 16
# Rows written together as one row group: few large groups compress well and write fast, and
# bound the memory the export holds besides one tree's profile.
ROW_GROUP_ROWS = 1 << 20


def _pyarrow() -> tuple[Any, Any]:
    try:
        import pyarrow
        import pyarrow.compute
        import pyarrow.parquet
    except ImportError:
        raise UserError('Parquet export needs pyarrow: pip install "vorel[parquet]"') from None
    return pyarrow, pyarrow.parquet


def _schema(pa: Any) -> Any:
    text = pa.dictionary(pa.int32(), pa.string())
    return pa.schema(
        [
            ("tree_id", text),
            ("key", text),
            ("node", pa.int64()),
            ("parent", pa.int64()),
            ("depth", pa.int32()),
            ("name", text),
            ("start", pa.float64()),
            ("end", pa.float64()),
            ("extra", pa.string()),
            ("file", text),
            ("line", pa.int32()),
            ("calls", pa.int64()),
            ("caller", text),
            ("total_s", pa.float64()),
            ("self_s", pa.float64()),
        ]
    )


_ONE = (1).to_bytes(8, sys.byteorder)
_NONE = (-1).to_bytes(4, sys.byteorder, signed=True)
# Below this many rows, ids are looked up in Python; above, by pyarrow in one call.
_SMALL = 512


class _Texts:
    """The distinct texts of a dictionary column in one row group, each with its index."""

    def __init__(self) -> None:
        self.index: dict[str, int] = {}

    def get(self, text: str) -> int:
        return self.index.setdefault(text, len(self.index))

    def array(self, pa: Any) -> Any:
        return pa.array(list(self.index), pa.string())


class _RowGroup:
    """The rows of one row group, gathered from any number of trees as plain bytes, with one
    dictionary per text column for the group: a tree costs the memory of its rows and no Arrow
    objects of its own, so a forest of many small trees exports in the memory of one row group
    (a batch of fifteen arrays per tree took a gigabyte for 100,000 trees of one activity)."""

    def __init__(self) -> None:
        self.generation = 0  # tells the trees that the dictionaries were emptied
        self._empty()

    def _empty(self) -> None:
        self.rows = 0
        self.ids, self.keys, self.names, self.files = _Texts(), _Texts(), _Texts(), _Texts()
        self.tree_id, self.key, self.name, self.file, self.line = (bytearray() for _ in range(5))
        self.node, self.parent, self.depth, self.start, self.end = (bytearray() for _ in range(5))
        self.calls, self.caller, self.total, self.self = (bytearray() for _ in range(4))
        self.short = bytearray()  # 1 for the row of short calls, 0 for an activity's
        self.extras: list[tuple[int, str]] = []

    def add_tree(self, tree_id: str, key: str, rows: int) -> None:
        """The tree and key of the next `rows` rows."""
        self.tree_id += self.ids.get(tree_id).to_bytes(4, sys.byteorder) * rows
        self.key += self.keys.get(key).to_bytes(4, sys.byteorder) * rows

    def flush(self, pa: Any, schema: Any, writer: Any) -> int:
        """Writes the rows as a row group and empties the group; returns how many."""
        rows = self.rows
        if rows == 0:
            return 0
        compute = pa.compute

        def column(kind: Any, data: bytearray) -> Any:
            return pa.Array.from_buffers(kind, rows, [None, pa.py_buffer(data)])

        short = compute.equal(column(pa.int8(), self.short), 1)
        activity = compute.invert(short)
        depth = column(pa.int32(), self.depth)
        file = column(pa.int32(), self.file)
        caller = column(pa.int32(), self.caller)
        no_file = compute.less(file, 0)

        def unless(mask: Any, values: Any) -> Any:
            return compute.if_else(mask, pa.scalar(None, values.type), values)

        extra: list[str | None] = [None] * rows
        for row, json_text in self.extras:
            extra[row] = json_text
        columns = [
            pa.DictionaryArray.from_arrays(column(pa.int32(), self.tree_id), self.ids.array(pa)),
            pa.DictionaryArray.from_arrays(column(pa.int32(), self.key), self.keys.array(pa)),
            unless(short, column(pa.int64(), self.node)),
            unless(compute.or_(short, compute.equal(depth, 0)), column(pa.int64(), self.parent)),
            unless(short, depth),
            pa.DictionaryArray.from_arrays(column(pa.int32(), self.name), self.names.array(pa)),
            unless(short, column(pa.float64(), self.start)),
            unless(short, column(pa.float64(), self.end)),
            pa.array(extra, pa.string()) if self.extras else pa.nulls(rows, pa.string()),
            pa.DictionaryArray.from_arrays(unless(no_file, file), self.files.array(pa)),
            unless(no_file, column(pa.int32(), self.line)),
            column(pa.int64(), self.calls),
            pa.DictionaryArray.from_arrays(
                unless(compute.less(caller, 0), caller), self.names.array(pa)
            ),
            unless(activity, column(pa.float64(), self.total)),
            unless(activity, column(pa.float64(), self.self)),
        ]
        writer.write_batch(pa.RecordBatch.from_arrays(columns, schema=schema))
        self._empty()
        self.generation += 1
        return rows


def _lookup(pa: Any, table: list[int], ids: bytes, rows: int) -> bytes:
    """The int32 values table[id] for each int32 id of `ids`, as bytes."""
    if rows <= _SMALL:
        return array.array("i", map(table.__getitem__, array.array("i", ids))).tobytes()
    taken = pa.compute.take(
        pa.array(table, pa.int32()),
        pa.Array.from_buffers(pa.int32(), rows, [None, pa.py_buffer(ids)]),
    )
    return bytes(taken.buffers()[1])[: 4 * rows]


class _TreeNames:
    """A tree's names (by the reader's name ids) as they are in the current row group: the
    group's name and file ids, and the line."""

    def __init__(self, places: dict[str, tuple[str, int]]) -> None:
        self.places = places
        self.names: list[str] = []
        self.generation = -1
        self.name_of: list[int] = []
        self.file_of: list[int] = []
        self.line_of: list[int] = []

    def add(self, names: list[str]) -> None:
        self.names.extend(names)

    def columns(self, pa: Any, group: _RowGroup, ids: bytes, rows: int) -> tuple[bytes, ...]:
        """The name, file and line columns of rows whose reader's name ids are `ids`."""
        if self.generation != group.generation:
            self.generation = group.generation
            self.name_of, self.file_of, self.line_of = [], [], []
        for name in self.names[len(self.name_of) :]:
            place = self.places.get(name)
            self.name_of.append(group.names.get(name))
            self.file_of.append(group.files.get(place[0]) if place is not None else -1)
            self.line_of.append(place[1] if place is not None else 0)
        return tuple(
            _lookup(pa, table, ids, rows) for table in (self.name_of, self.file_of, self.line_of)
        )


def _add_tree(pa: Any, schema: Any, writer: Any, group: _RowGroup, loaded: LoadedTree) -> int:
    """Adds the rows of one tree to the group, writing the group whenever it is full; returns
    the rows written meanwhile."""
    written = 0
    source = loaded.source
    # The survey finds the ends of the activities still open in the tree, so that the rows
    # come in the tree's order.
    survey = survey_of(source)
    reader = source.reader()
    reader.use_survey(survey)
    merged = MergedTrees(CallTree(), 0, 0, "", loaded.tree)
    merged.take_tables(loaded.tree, source.renames)
    names = _TreeNames(merged.functions)
    while True:
        if group.rows >= ROW_GROUP_ROWS:
            written += group.flush(pa, schema, writer)
        with source.failures():
            rows, node, parent, _, depth, name, start, end, extras = reader.rows(
                min(BATCH_ROWS, ROW_GROUP_ROWS - group.rows)
            )
        if rows == 0:
            break
        names.add(reader.names_from(len(names.names)))
        first = group.rows
        group.add_tree(loaded.id, loaded.key, rows)
        name_ids, file_ids, lines = names.columns(pa, group, name, rows)
        group.name += name_ids
        group.file += file_ids
        group.line += lines
        group.node += node
        group.parent += parent
        group.depth += depth
        group.start += start
        group.end += end
        group.calls += _ONE * rows
        group.caller += _NONE * rows
        group.total += bytes(8 * rows)
        group.self += bytes(8 * rows)
        group.short += bytes(rows)
        group.extras.extend((first + row, extra_json(body)) for row, body in extras)
        group.rows += rows
    source.finish_pass(reader)
    source.close()
    # The tree's calls too short to keep as activities, a row per caller and callee.
    for caller, callee, _, calls, total, self, _, _ in merged.short:
        if group.rows >= ROW_GROUP_ROWS:
            written += group.flush(pa, schema, writer)
        place = merged.functions.get(callee)
        group.add_tree(loaded.id, loaded.key, 1)
        group.name += group.names.get(callee).to_bytes(4, sys.byteorder)
        group.file += (group.files.get(place[0]) if place else -1).to_bytes(
            4, sys.byteorder, signed=True
        )
        group.line += (place[1] if place else 0).to_bytes(4, sys.byteorder, signed=True)
        group.calls += calls.to_bytes(8, sys.byteorder, signed=True)
        group.caller += group.names.get(caller).to_bytes(4, sys.byteorder)
        group.total += struct.pack("=d", total)
        group.self += struct.pack("=d", self)
        group.node += bytes(8)
        group.parent += bytes(8)
        group.depth += bytes(4)
        group.start += bytes(8)
        group.end += bytes(8)
        group.short += b"\x01"
        group.rows += 1
    return written


def write_parquet(path: str, trees: Iterable[LoadedTree]) -> int:
    """Writes the activities of `trees` to the Parquet file `path`; returns the number of
    rows. The file is written by the rule of `vorel.output`: when writing fails, an existing
    file is left as it was and no partial file remains."""
    pa, pq = _pyarrow()
    schema = _schema(pa)
    rows = 0
    try:
        with replacing(path) as stream, pq.ParquetWriter(stream, schema) as writer:
            group = _RowGroup()
            for loaded in trees:
                rows += _add_tree(pa, schema, writer, group, loaded)
            rows += group.flush(pa, schema, writer)
    except OSError as error:
        raise UserError(error_message(path, error)) from None
    return rows
