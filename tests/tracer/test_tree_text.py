"""A recording left aside at stop (build=False): its tree text written straight from the logs,
and the figures the recorder gives, are those of the tree that build() then makes."""

from __future__ import annotations

import gc
import os
import stat
import threading
import time

import pytest
from tracer_helpers import all_nodes

import _vorel
from vorel import compression
from vorel._tracer import Recorder


def fib(n: int) -> int:
    return n if n < 2 else fib(n - 1) + fib(n - 2)


def numbers():
    yield fib(3)
    yield fib(4)


def fails() -> None:
    fib(2)
    raise ValueError


def work() -> None:
    fib(10)
    list(numbers())
    try:
        fails()
    except ValueError:
        pass
    gc.collect(0)
    sorted([3, 1, 2])


def program() -> None:
    workers = [threading.Thread(target=work, name=f"worker,{i}") for i in range(2)]
    for worker in workers:
        worker.start()
    work()
    for worker in workers:
        worker.join()


@pytest.mark.parametrize("mode", [0, 1], ids=["concise", "verbose"])
@pytest.mark.parametrize(
    "options",
    [
        {},
        {"all_threads": False},
        {"gc": True, "c_calls": True},
        {"min_duration": 2e-6},
        {"max_depth": 3, "exclude": "*:numbers"},
        {"include": ["*fib", "*work"]},
    ],
    ids=["plain", "main-thread", "gc-c-calls", "min-duration", "depth-exclude", "include"],
)
def test_the_text_written_from_the_logs_is_the_text_of_the_built_tree(tmp_path, mode, options):
    # A threshold that drops most leaves in concise mode, and some of their callers with them.
    tree = _vorel.Tree("t", {"run": [1, "x"]}, zin_threshold=2e-6)
    tree.mode = mode
    recorder = Recorder(tree, build=False, **options)
    with recorder:
        program()
    assert tree.count == 0 and not tree.root.nodes  # nothing built yet
    path = tmp_path / "t.vtree"
    recorder.write_tree_text(path)
    for suffix in (".gz", ".zst"):  # compressed by the name, to the same text
        packed = tmp_path / f"t.vtree{suffix}"
        recorder.write_tree_text(packed)
        assert compression.kind_of_data(packed.read_bytes()[:4]) is not None
        with compression.open_input(str(packed)) as stream:
            assert stream.read() == path.read_bytes()
    recorder.build()
    text = path.read_text(encoding="utf-8")
    assert text == _vorel.serialize_tree_(tree) + "\n"
    # The recorder's figures are the built tree's: what the tree kept, and how deep it is.
    threads = 0 if options.get("all_threads") is False else len(tree.root.nodes)
    assert recorder.activities == len(all_nodes(tree.root)) - threads
    assert recorder.depth == tree.depth
    recorder.build()  # nothing waits any more
    assert _vorel.serialize_tree_(tree) + "\n" == text


def test_concise_counts_match_the_tree_when_the_build_is_immediate():
    tree = _vorel.Tree(zin_threshold=2e-6)
    recorder = Recorder(tree, all_threads=False)
    with recorder:
        work()
    assert recorder.activities == len(all_nodes(tree.root))
    assert recorder.depth == tree.depth


def long_call() -> None:
    time.sleep(1.1)
    fib(2)


def test_calls_of_more_than_a_second_keep_their_ends(tmp_path):
    # Spans of a second or more are kept apart from the short ones.
    tree = _vorel.Tree()
    recorder = Recorder(tree, build=False, all_threads=False)
    with recorder:
        fib(3)
        long_call()
    recorder.write_tree_text(tmp_path / "t.vtree")
    recorder.build()
    assert (tmp_path / "t.vtree").read_text() == _vorel.serialize_tree_(tree) + "\n"
    (long,) = [node for node in tree.root.nodes if node.name.endswith(":long_call")]
    assert long.end - long.start > 1.0


def recorded(tree: _vorel.Tree, **options) -> Recorder:
    recorder = Recorder(tree, all_threads=False, **options)
    with recorder:
        fib(3)
    return recorder


def test_writing_the_text_is_refused_when_nothing_waits_or_cannot_be_written(tmp_path):
    with pytest.raises(RuntimeError, match="no recorded calls wait"):
        recorded(_vorel.Tree()).write_tree_text(tmp_path / "a.vtree")
    left = recorded(_vorel.Tree(), build=False)
    left.build()
    with pytest.raises(RuntimeError, match="no recorded calls wait"):
        left.write_tree_text(tmp_path / "a.vtree")
    holding = _vorel.Tree()
    holding.discover("open", 1.0, {})
    with pytest.raises(RuntimeError, match="nothing but its root"):
        recorded(holding, build=False).write_tree_text(tmp_path / "a.vtree")
    with pytest.raises(FileNotFoundError):
        recorded(_vorel.Tree(), build=False).write_tree_text(tmp_path / "no" / "a.vtree")
    with pytest.raises(ValueError, match="null byte"):
        recorded(_vorel.Tree(), build=False).write_tree_text("a\0.vtree")
    assert not list(tmp_path.iterdir())


def test_an_existing_file_is_replaced_whole_and_keeps_its_permissions(tmp_path):
    recorder = recorded(_vorel.Tree(), build=False)
    plain, linked, other_name, target = (tmp_path / name for name in ("p", "l", "o", "t"))
    for path in (plain, target, linked):
        path.write_text("old")
    plain.chmod(0o640)
    link = tmp_path / "link"
    link.symlink_to(target)
    os.link(linked, other_name)
    for path in (plain, link, linked):
        recorder.write_tree_text(path)
    text = plain.read_text()
    assert text.startswith("t1^")
    assert stat.S_IMODE(plain.stat().st_mode) == 0o640
    # Through the link to its target; a file of several names is replaced under the one
    # written, never emptied and written into.
    assert link.is_symlink() and target.read_text() == text
    assert (linked.read_text(), other_name.read_text()) == (text, "old")
    assert sorted(path.name for path in tmp_path.iterdir()) == ["l", "link", "o", "p", "t"]
    # A file that may not be written stays as it is (unless the tests run as root).
    plain.chmod(0o440)
    if not os.access(plain, os.W_OK):
        with pytest.raises(PermissionError):
            recorder.write_tree_text(plain)
        assert plain.read_text() == text
