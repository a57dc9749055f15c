"""Coverage-guided fuzzing of the text readers with atheris.

Usage: python fuzz/fuzz_readers.py TARGET [libFuzzer options and corpus directories]

TARGET is one of: node, extra, tree, tree_into, forest, nemo. Every input is taken as UTF-8 text (bad
bytes become U+FFFD) and handed to the reader, which must return or raise one of its documented
errors. Whatever it returns must write back, and what the writers produce must read back to
the same text. The seeds in fuzz/corpus/TARGET are texts made by the writers
(fuzz/make_corpus.py); tests/reliability/test_fuzz_inputs.py runs every seed and every
input kept in fuzz/regressions/TARGET through the same checks.

The module is expected to be built with coverage hooks (cmake -DVOREL_FUZZ=ON, clang), with a
runtime holding libFuzzer preloaded; see .ci/run. Warnings that the readers print for extra
bodies that do not evaluate go to /dev/null.
"""

from __future__ import annotations

import ast
import os
import sys
import traceback

# Imported before atheris starts, so that the module's coverage counters are registered.
import _vorel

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


TARGETS = {
    "node": fuzz_node,
    "extra": fuzz_extra,
    "tree": fuzz_tree,
    "tree_into": fuzz_tree_into,
    "forest": fuzz_forest,
    "nemo": fuzz_nemo,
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
