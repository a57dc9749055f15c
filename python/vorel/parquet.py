"""Parquet export: one row per activity of one or more trees, for DuckDB, Spark, Dask or Polars.

Columns: `tree_id` and `key` (the tree's place in a forest; a tree file gives its tid and ""),
`node` (the activity's number in pre-order, from 0 in each tree), `parent` (the number of the
enclosing activity, null at the top), `depth` (activities above it, 0 at the top), `name`,
`start` and `end` (the effective interval that every vorel command uses, in the tree's units)
and `extra` (the extra dictionary as JSON text, null when it is empty). Names, ids and keys are
dictionary-encoded.

The rows come from the native reader in batches as it reads the tree's text (after a quick
survey that finds the ends of the activities still open in it), and are written in row groups of
about a million rows, so memory holds one row group, not the tree or the file. pyarrow is an
optional dependency: `pip install "vorel[parquet]"`.
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any

from vorel.analysis import LoadedTree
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
    while True:
        with source.failures():
            rows, node, parent, valid, depth, name, start, end, extras = reader.rows(BATCH_ROWS)
        if rows == 0:
            break
        names.extend(reader.names_from(len(names)))
        name_dictionary = pa.array(names, pa.string())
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
    source.finish_pass(reader)
    source.close()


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
