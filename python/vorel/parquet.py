"""Parquet export: one row per activity of one or more trees, for DuckDB, Spark, Dask or Polars.

Columns: `tree_id` and `key` (the tree's place in a forest; a tree file gives its tid and ""),
`node` (the activity's number in pre-order, from 0 in each tree), `parent` (the number of the
enclosing activity, null at the top), `depth` (activities above it, 0 at the top), `name`,
`start` and `end` (the effective interval that every vorel command uses, in the tree's units)
and `extra` (the extra dictionary as JSON text, null when it is empty). Names, ids and keys are
dictionary-encoded.

The rows come from the native analysis module in batches and are written in row groups of
about a million rows, so memory holds one tree's profile and one row group, not the file. pyarrow is an optional dependency: `pip install "vorel[parquet]"`.
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any

from vorel._analysis import Profile
from vorel.chrome_trace import extra_json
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
        ]
    )


def _batches(pa: Any, schema: Any, tree_id: str, key: str, profile: Profile) -> Iterable[Any]:
    name_dictionary = pa.array(profile.names, pa.string())
    id_dictionary = pa.array([tree_id], pa.string())
    key_dictionary = pa.array([key], pa.string())
    first = 0
    while first < profile.activities:
        rows, node, parent, valid, depth, name, start, end, extras = profile.activity_columns(
            first, BATCH_ROWS
        )
        zeros = pa.py_buffer(bytes(4 * rows))
        constant = pa.Array.from_buffers(pa.int32(), rows, [None, zeros])
        extra_column: list[str | None] = [None] * rows
        for row, body in extras:
            extra_column[row] = extra_json(body)
        columns = [
            pa.DictionaryArray.from_arrays(constant, id_dictionary),
            pa.DictionaryArray.from_arrays(constant, key_dictionary),
            pa.Array.from_buffers(pa.int64(), rows, [None, pa.py_buffer(node)]),
            pa.Array.from_buffers(pa.int64(), rows, [pa.py_buffer(valid), pa.py_buffer(parent)]),
            pa.Array.from_buffers(pa.int32(), rows, [None, pa.py_buffer(depth)]),
            pa.DictionaryArray.from_arrays(
                pa.Array.from_buffers(pa.int32(), rows, [None, pa.py_buffer(name)]),
                name_dictionary,
            ),
            pa.Array.from_buffers(pa.float64(), rows, [None, pa.py_buffer(start)]),
            pa.Array.from_buffers(pa.float64(), rows, [None, pa.py_buffer(end)]),
            pa.array(extra_column, pa.string()) if extras else pa.nulls(rows, pa.string()),
        ]
        yield pa.RecordBatch.from_arrays(columns, schema=schema)
        first += rows


def write_parquet(path: str, trees: Iterable[tuple[str, str, Profile]]) -> int:
    """Writes the activities of `trees`, (tree_id, key, profile) each, to the Parquet
    file `path`; returns the number of rows. The file is written by the rule of `vorel.output`:
    when writing fails, an existing file is left as it was and no partial file remains."""
    pa, pq = _pyarrow()
    schema = _schema(pa)
    rows = 0
    try:
        with replacing(path) as stream, pq.ParquetWriter(stream, schema) as writer:
            pending: list[Any] = []
            pending_rows = 0
            for tree_id, key, profile in trees:
                for batch in _batches(pa, schema, tree_id, key, profile):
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
