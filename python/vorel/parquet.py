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


class _Places:
    """Files and lines of a tree's functions, as dictionary columns by name id."""

    def __init__(self, pa: Any, places: dict[str, tuple[str, int]]) -> None:
        self.pa = pa
        self.places = places
        self.files: dict[str, int] = {}
        self.file_of: list[int | None] = []  # per name id
        self.line_of: list[int | None] = []

    def add_names(self, names: list[str]) -> None:
        for name in names:
            place = self.places.get(name)
            if place is None:
                self.file_of.append(None)
                self.line_of.append(None)
            else:
                self.file_of.append(self.files.setdefault(place[0], len(self.files)))
                self.line_of.append(place[1])

    def columns(self, name_ids: Any) -> tuple[Any, Any]:
        pa, compute = self.pa, self.pa.compute
        files = compute.take(pa.array(self.file_of, pa.int32()), name_ids)
        lines = compute.take(pa.array(self.line_of, pa.int32()), name_ids)
        dictionary = pa.array(list(self.files), pa.string())
        return pa.DictionaryArray.from_arrays(files, dictionary), lines


def _batches(pa: Any, schema: Any, loaded: LoadedTree) -> Iterable[Any]:
    source = loaded.source
    # The survey finds the ends of the activities still open in the tree, so that the rows
    # come in the tree's order.
    survey = survey_of(source)
    reader = source.reader()
    reader.use_survey(survey)
    names: list[str] = []
    id_dictionary = pa.array([loaded.id], pa.string())
    key_dictionary = pa.array([loaded.key], pa.string())
    merged = MergedTrees(CallTree(), 0, 0, "", loaded.tree)
    merged.take_tables(loaded.tree)
    places = _Places(pa, merged.functions)
    while True:
        with source.failures():
            rows, node, parent, valid, depth, name, start, end, extras = reader.rows(BATCH_ROWS)
        if rows == 0:
            break
        new_names = reader.names_from(len(names))
        names.extend(new_names)
        places.add_names(new_names)
        name_dictionary = pa.array(names, pa.string())
        zeros = pa.py_buffer(bytes(4 * rows))
        constant = pa.Array.from_buffers(pa.int32(), rows, [None, zeros])
        extra_column: list[str | None] = [None] * rows
        for row, body in extras:
            extra_column[row] = extra_json(body)
        name_ids = pa.Array.from_buffers(pa.int32(), rows, [None, pa.py_buffer(name)])
        file_column, line_column = places.columns(name_ids)
        text = pa.dictionary(pa.int32(), pa.string())
        columns = [
            pa.DictionaryArray.from_arrays(constant, id_dictionary),
            pa.DictionaryArray.from_arrays(constant, key_dictionary),
            pa.Array.from_buffers(pa.int64(), rows, [None, pa.py_buffer(node)]),
            pa.Array.from_buffers(pa.int64(), rows, [pa.py_buffer(valid), pa.py_buffer(parent)]),
            pa.Array.from_buffers(pa.int32(), rows, [None, pa.py_buffer(depth)]),
            pa.DictionaryArray.from_arrays(name_ids, name_dictionary),
            pa.Array.from_buffers(pa.float64(), rows, [None, pa.py_buffer(start)]),
            pa.Array.from_buffers(pa.float64(), rows, [None, pa.py_buffer(end)]),
            pa.array(extra_column, pa.string()) if extras else pa.nulls(rows, pa.string()),
            file_column,
            line_column,
            pa.Array.from_buffers(pa.int64(), rows, [None, pa.py_buffer(_ONE * rows)]),
            pa.nulls(rows, text),
            pa.nulls(rows, pa.float64()),
            pa.nulls(rows, pa.float64()),
        ]
        yield pa.RecordBatch.from_arrays(columns, schema=schema)
    source.finish_pass(reader)
    source.close()
    if merged.short:
        yield _short_batch(pa, schema, loaded, merged)


_ONE = (1).to_bytes(8, "little")


def _short_batch(pa: Any, schema: Any, loaded: LoadedTree, merged: MergedTrees) -> Any:
    """The rows of the tree's calls too short to keep, one per caller and callee."""
    short = merged.short
    count = len(short)
    text = pa.dictionary(pa.int32(), pa.string())
    places = [merged.functions.get(callee) for _, callee, *_ in short]
    return pa.RecordBatch.from_arrays(
        [
            pa.array([loaded.id] * count, text),
            pa.array([loaded.key] * count, text),
            pa.nulls(count, pa.int64()),
            pa.nulls(count, pa.int64()),
            pa.nulls(count, pa.int32()),
            pa.array([callee for _, callee, *_ in short], text),
            pa.nulls(count, pa.float64()),
            pa.nulls(count, pa.float64()),
            pa.nulls(count, pa.string()),
            pa.array([place[0] if place else None for place in places], text),
            pa.array([place[1] if place else None for place in places], pa.int32()),
            pa.array([calls for _, _, _, calls, _, _ in short], pa.int64()),
            pa.array([caller for caller, *_ in short], text),
            pa.array([total for *_, total, _ in short], pa.float64()),
            pa.array([self for *_, self in short], pa.float64()),
        ],
        schema=schema,
    )


def write_parquet(path: str, trees: Iterable[LoadedTree]) -> int:
    """Writes the activities of `trees` to the Parquet file `path`; returns the number of
    rows. The file is written by the rule of `vorel.output`: when writing fails, an existing
    file is left as it was and no partial file remains."""
    pa, pq = _pyarrow()
    schema = _schema(pa)
    rows = 0
    try:
        with replacing(path) as stream, pq.ParquetWriter(stream, schema) as writer:
            pending: list[Any] = []
            pending_rows = 0
            for loaded in trees:
                for batch in _batches(pa, schema, loaded):
                    pending.append(batch)
                    pending_rows += batch.num_rows
                    if pending_rows >= ROW_GROUP_ROWS:
                        writer.write_table(pa.Table.from_batches(pending, schema=schema))
                        rows += pending_rows
                        pending, pending_rows = [], 0
            if pending:
                writer.write_table(pa.Table.from_batches(pending, schema=schema))
                rows += pending_rows
    except OSError as error:
        raise UserError(error_message(path, error)) from None
    return rows
