"""Coverage-guided fuzzing of the text readers with atheris.

Usage: python fuzz/fuzz_readers.py TARGET [libFuzzer options and corpus directories]

TARGET is one of: node, extra, tree, tree_into, forest, nemo, profile, records. Every input is
taken as UTF-8 text (bad bytes become U+FFFD) and handed to the reader, which must return or raise
one of its documented errors; `records` hands the bytes as they are to the forest file reader. Whatever it returns must write back, and what the writers produce must read back to
the same text. The seeds in fuzz/corpus/TARGET are texts made by the writers
(fuzz/make_corpus.py); tests/reliability/test_fuzz_inputs.py runs every seed and every
input kept in fuzz/regressions/TARGET through the same checks.

The module is expected to be built with coverage hooks (cmake -DVOREL_FUZZ=ON, clang), with a
runtime holding libFuzzer preloaded; see .ci/run. Warnings that the readers print for extra
bodies that do not evaluate go to /dev/null.
"""

from __future__ import annotations

import ast
import io
import math
import os
import sys
import traceback

# Imported before atheris starts, so that the modules' coverage counters are registered.
import _vorel
from vorel import _analysis, _forest

READ_ERRORS = (ValueError, IndexError)


def as_text(data: bytes) -> str:
    return data.decode("utf-8", errors="replace")


def settled(read, write, text: str) -> None:
    """Read `text`, then check that written texts read back to themselves.

    Values whose printed form is no literal (Ellipsis, say) are written but read back as an
    empty dictionary, so the first written text may differ from the second; from then on the
    text must stay the same.
    """
    try:
        value = read(text)
    except READ_ERRORS:
        return
    first = write(value)
    second = write(read(first))
    third = write(read(second))
    if third != second:
        raise AssertionError(f"written text does not read back:\n{second!r}\n{third!r}")


def fuzz_node(data: bytes) -> None:
    settled(_vorel.deserialize_node_, _vorel.serialize_node_, as_text(data))


def fuzz_extra(data: bytes) -> None:
    """The printed dictionaries read natively must read as Python's literal_eval reads them."""
    body = as_text(data)
    node = _vorel.deserialize_node_(f"n1*[a,0,1,0${len(body)}#{body}]")
    try:
        expected = ast.literal_eval(body)
    except (ValueError, TypeError, SyntaxError, MemoryError, RecursionError):
        return  # read by the fallback road, or refused with a warning
    if isinstance(expected, dict) and repr(node.extra) != repr(expected):
        raise AssertionError(f"{body!r} read as {node.extra!r}, not {expected!r}")


def fuzz_tree(data: bytes) -> None:
    text = as_text(data)
    try:
        tree = _vorel.deserialize_tree_(text)
    except READ_ERRORS:
        return
    if text and (len(tree.stk) != 1 or tree.stk[0] is not tree.root):
        raise AssertionError("a read tree's stack must hold exactly its root")
    settled(_vorel.deserialize_tree_, _vorel.serialize_tree_, text)


def existing_tree() -> _vorel.Tree:
    tree = _vorel.Tree("old", {"k": "v"})
    tree.discover("a", 1.0, {})
    tree.discover("b", 2.0, {"x": 1})
    return tree


def fuzz_tree_into(data: bytes) -> None:
    text = as_text(data)
    tree = existing_tree()
    before = _vorel.serialize_tree_(tree), tree.root, tree.extra, tree.stk
    try:
        tree.deserialize(text)
    except READ_ERRORS:
        after = _vorel.serialize_tree_(tree), tree.root, tree.extra, tree.stk
        if (
            after[0] != before[0]
            or after[1] is not before[1]
            or after[2] is not before[2]
            or len(after[3]) != len(before[3])
            or any(a is not b for a, b in zip(after[3], before[3], strict=True))
        ):
            raise AssertionError("a failed read changed the tree") from None
        return
    if not text:
        after = _vorel.serialize_tree_(tree)
        if after != before[0]:
            raise AssertionError("an empty text changed the tree")
    elif _vorel.serialize_tree_(tree) != _vorel.serialize_tree_(_vorel.deserialize_tree_(text)):
        raise AssertionError("reading into a tree and reading a new tree disagree")


FOREST_FIELDS = (
    "init_time_us",
    "dio_bytes_r",
    "dio_bytes_w",
    "sio_bytes_r",
    "sio_bytes_w",
    "nio_bytes_r",
    "nio_bytes_w",
    "overhead_us",
    "enabled",
    "attach_timestamp",
    "vorel_tpl",
    "fast_fail",
)


def fuzz_forest(data: bytes) -> None:
    try:
        stats = _vorel.deserialize_forest_(as_text(data))
    except READ_ERRORS:
        return
    back = _vorel.deserialize_forest_(_vorel.serialize_forest_(stats))
    for name in FOREST_FIELDS:
        if getattr(back, name) != getattr(stats, name):
            raise AssertionError(f"forest field {name} does not read back")


def fuzz_nemo(data: bytes) -> None:
    text = as_text(data)
    try:
        _vorel.nemo_recover(text)
    except UnicodeDecodeError:
        pass  # the restored bytes are no UTF-8
    if _vorel.nemo_recover(_vorel.nemo_transform(text)) != text:
        raise AssertionError("nemo_recover does not undo nemo_transform")
    try:
        restored = _vorel.nemo_recover(_vorel.nemo_transform(data))
    except UnicodeDecodeError:
        return
    if restored.encode("utf-8", errors="surrogatepass") != data:
        raise AssertionError("nemo_recover does not undo nemo_transform on bytes")


def node_count(tree: _vorel.Tree) -> tuple[int, int]:
    """(nodes, activities) of a tree: every node, and those with a finite start."""
    nodes = activities = 0
    stack = [tree.root]
    while stack:
        node = stack.pop()
        nodes += 1
        activities += math.isfinite(node.start)
        stack.extend(node.nodes)
    return nodes, activities


def analysed(text: str, escaped: bool) -> tuple[int, int]:
    """Runs every reading of a tree text; the rows must agree with its counts. Returns its
    (nodes, activities)."""
    reader = _analysis.Reader(text, escaped_names=escaped)
    rows = 0
    while True:
        count, node, parent, _, depth, name, _, _, _ = reader.rows(1 << 12)
        if count == 0:
            break
        if len(node) != 8 * count or len(depth) != 4 * count or len(parent) != 8 * count:
            raise AssertionError("the activity columns do not match their count")
        if len(name) != 4 * count:
            raise AssertionError("the name column does not match its count")
        rows += count
    if rows != reader.activities or not 0 <= reader.activities <= reader.nodes:
        raise AssertionError(f"{rows} rows, {reader.activities} activities, {reader.nodes} nodes")

    def again() -> _analysis.Reader:
        return _analysis.Reader(text, escaped_names=escaped)

    for options in ({}, {"max_depth": 1, "min_share": 5.0}, {"of_root": True, "hot": True}):
        _analysis.outline(io.BytesIO(), again, **options)
    _analysis.outline(io.BytesIO(), again, bounded_lines=3)
    calls = _analysis.CallTree()
    calls.add(again())
    calls.add(again())
    calls.functions()
    calls.edges()
    calls.folded(io.BytesIO(), 1e6)
    baseline = _analysis.CallTree()
    baseline.add(again())
    calls.frames(0.0, baseline)
    survey = _analysis.Survey(again())
    try:
        _analysis.trace_events(io.BytesIO(), [(again, survey, 1)], 1e9, lambda body: "{}")
        _analysis.speedscope(io.BytesIO(), [(again, survey, ["main"])], 1e9, "fuzz", "fuzz")
    except OverflowError:
        pass  # times too far apart for nanoseconds
    return reader.nodes, reader.activities


def fuzz_profile(data: bytes) -> None:
    """The reader of tree texts for the commands: any text reads or is refused with
    ValueError, and what the tree writer writes reads with the tree's own counts."""
    text = as_text(data)
    for escaped in (False, True):
        try:
            analysed(text, escaped)
        except ValueError:
            pass
    try:
        tree = _vorel.deserialize_tree_(text)
        written = _vorel.serialize_tree_(tree)
    except READ_ERRORS:
        return
    counts = analysed(written, False)
    if counts != node_count(tree):
        raise AssertionError(f"{written!r} read as {counts[0]} nodes")


FOREST_MAGIC = b"vorel forest 1\n"


def fuzz_records(data: bytes) -> None:
    """Forest file records: the readers keep whole intact records only and agree on them, and
    every tree read from one writes a record that reads back to the same record."""
    records, end = _forest.parse_records(data, 0, True)
    at = 0
    for start, record in records:
        if data[at:start].replace(FOREST_MAGIC, b"") or start + record[1] > len(data):
            raise AssertionError(f"record at {start} of size {record[1]} out of place")
        at = start + record[1]
    if data[at:end].replace(FOREST_MAGIC, b""):
        raise AssertionError(f"the records end at {at}, not at {end}")
    entries, read_end = _forest.read_trees(data, 0)
    if read_end != end or len(entries) != len(records):
        raise AssertionError(f"read_trees: {len(entries)} entries to {read_end}, not {end}")
    for entry in entries:
        if len(entry) == 3:  # (id, key, tree); damaged records are (kind, start, size, why)
            second = _forest.tree_record(*read_back(_forest.tree_record(*entry)))
            if _forest.tree_record(*read_back(second)) != second:
                raise AssertionError(f"the record {second!r} does not read back to itself")


def read_back(record: bytes) -> tuple[str, str, _vorel.Tree]:
    (entry,), _ = _forest.read_trees(record, 0)
    if len(entry) != 3:
        raise AssertionError(f"the written record {record!r} does not read back: {entry}")
    return entry


TARGETS = {
    "node": fuzz_node,
    "extra": fuzz_extra,
    "tree": fuzz_tree,
    "tree_into": fuzz_tree_into,
    "forest": fuzz_forest,
    "nemo": fuzz_nemo,
    "profile": fuzz_profile,
    "records": fuzz_records,
}


def main() -> None:
    if len(sys.argv) < 2 or sys.argv[1] not in TARGETS:
        sys.exit(f"usage: {sys.argv[0]} {{{','.join(TARGETS)}}} [libFuzzer options]")
    import atheris  # only the fuzzing run needs it; the tests call the targets directly

    target = TARGETS[sys.argv.pop(1)]

    def checked(data: bytes) -> None:
        try:
            target(data)
        except BaseException:
            traceback.print_exc()  # to stderr, which the fuzzing log keeps
            raise

    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)  # the readers' warning lines; libFuzzer reports on stderr
    atheris.Setup(sys.argv, checked)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
