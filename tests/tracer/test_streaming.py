"""Streamed recordings: the calls that ended go to a journal while the program runs, in windows,
and the file made from it at the end is the tree of an unstreamed recording. A journal left by a
process killed outright reads as the tree of what it holds."""

from __future__ import annotations

import gc
import itertools
import math
import os
import shutil
import signal
import threading
from pathlib import Path

import pytest
from tracer_helpers import all_nodes, shape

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
    fib(12)
    list(numbers())
    try:
        fails()
    except ValueError:
        pass
    sorted([3, 1, 2])


def program() -> None:
    workers = [threading.Thread(target=work, name=f"worker-{i}") for i in range(2)]
    for worker in workers:
        worker.start()
        worker.join()  # one after the other: the same calls in the same threads every run
    work()


def read(path: Path) -> str:
    with compression.open_input(str(path)) as stream:
        return stream.read().decode()


def recorded(tmp_path: Path, name: str | None, **options) -> tuple[Recorder, _vorel.Tree]:
    """A verbose recording of program(), streamed to tmp_path/name (None: not streamed)."""
    tree = _vorel.Tree("t")
    tree.mode = 1  # nothing is dropped for being short: the tree is the same every run
    stream_to = None if name is None else tmp_path / name
    recorder = Recorder(tree, build=False, stream_to=stream_to, **options)
    enabled = gc.isenabled()
    gc.disable()  # no collection in the middle of one run and not the other
    try:
        with recorder:
            program()
    finally:
        if enabled:
            gc.enable()
    if stream_to is None:
        recorder.build()
    else:
        recorder.write_tree_text(stream_to)
        tree = _vorel.deserialize_tree_(read(stream_to).rstrip("\n"))
    return recorder, tree


@pytest.mark.parametrize("window", ["16", "1000"])
@pytest.mark.parametrize(
    "options",
    [
        {},
        {"all_threads": False},
        {"c_calls": True},
        {"max_depth": 3, "exclude": "*:numbers"},
        {"include": ["*fib", "*work"]},
    ],
    ids=["plain", "main-thread", "c-calls", "depth-exclude", "include"],
)
def test_a_streamed_recording_is_the_tree_of_an_unstreamed_one(
    tmp_path, monkeypatch, window, options
):
    monkeypatch.setenv("VOREL_STREAM_WINDOW", window)  # words of log per window: many windows
    plain, built = recorded(tmp_path, None, **options)
    streamed, tree = recorded(tmp_path, "t.vtree.gz", **options)
    assert streamed.streamed and not plain.streamed
    assert shape(tree.root) == shape(built.root)
    assert (tree.count, tree.depth) == (built.count, built.depth)
    figures = ("calls", "threads", "activities", "depth")
    assert [getattr(streamed, name) for name in figures] == [
        getattr(plain, name) for name in figures
    ]
    assert {name: calls for name, calls, _, _ in streamed.top_functions(100)} == {
        name: calls for name, calls, _, _ in plain.top_functions(100)
    }
    # Every activity lies inside its parent, and siblings follow each other.
    for node in all_nodes(tree.root):
        children = list(node.nodes)
        for child in children:
            assert node.start <= child.start <= child.end <= node.end or node is tree.root
        for before, after in itertools.pairwise(children):
            assert before.end <= after.start
    assert not list(tmp_path.glob("*.journal"))  # removed once the file is made


@pytest.mark.parametrize("options", [{}, {"min_duration": 2e-6}])
def test_short_calls_are_left_out_as_they_return(tmp_path, monkeypatch, options):
    monkeypatch.setenv("VOREL_STREAM_WINDOW", "64")
    tree = _vorel.Tree("t", zin_threshold=2e-6)
    path = tmp_path / "t.vtree"
    recorder = Recorder(tree, build=False, stream_to=path, **options)
    with recorder:
        program()
    with pytest.raises(RuntimeError, match="streamed recording builds no tree"):
        recorder.build()
    recorder.write_tree_text(path)
    read_back = _vorel.deserialize_tree_(path.read_text().rstrip("\n"))
    nodes = all_nodes(read_back.root)
    assert recorder.activities == len(nodes) - recorder.threads
    shortest = options.get("min_duration", 2e-6)
    for node in nodes:
        if not node.nodes:  # a kept leaf is long enough to keep
            assert node.end - node.start >= shortest * (1 - 1e-9)


# A window too large to be reached: the whole log is analysed when recording stops.
WHOLE_LOG = str(1 << 40)


@pytest.mark.parametrize(
    ("zin_threshold", "options"),
    [
        (None, {}),
        (None, {"all_threads": False, "c_calls": True}),
        (None, {"max_depth": 3, "exclude": "*:numbers"}),
        (None, {"include": "nothing*"}),
        (None, {"min_duration": 10.0}),  # every call is short: only counted
        (10.0, {}),  # concise: every call and thread is a zero-span leaf
    ],
    ids=[
        "plain",
        "main-thread-c-calls",
        "depth-exclude",
        "include-none",
        "all-short",
        "all-dropped",
    ],
)
def test_an_unstreamed_recording_keeps_the_same_tree_whatever_its_window(
    monkeypatch, zin_threshold, options
):
    results = []
    for window in [WHOLE_LOG, "16"]:
        monkeypatch.setenv("VOREL_STREAM_WINDOW", window)
        tree = _vorel.Tree("t") if zin_threshold is None else _vorel.Tree("t", zin_threshold=1.0)
        tree.mode = 1 if zin_threshold is None else 0
        recorder = Recorder(tree, **options)
        enabled = gc.isenabled()
        gc.disable()
        try:
            with recorder:
                for _ in range(3):
                    program()
        finally:
            if enabled:
                gc.enable()
        short = sorted(
            (caller, callee, kept, calls, recursive)
            for caller, callee, kept, calls, _, _, recursive, _ in tree.extra["vorel.short"]
        )
        figures = [recorder.calls, recorder.threads, recorder.activities, recorder.depth]
        calls = {name: calls for name, calls, _, _ in recorder.top_functions(100)}
        results.append((shape(tree.root), tree.count, tree.depth, figures, calls, short))
        if zin_threshold is not None:
            # Dropped activities are counted as the tree's own finish counts them.
            assert tree.root.nodes == [] and tree.count == recorder.calls + recorder.threads
    assert results[0] == results[1]
    assert results[0][3][0] > 1500  # calls: windows of 1024 words (the least there is) and more


# -------------------------------------------------------------------------------------------
# A journal left behind


def journal_records(data: bytes) -> list[int]:
    """Where each record of a journal ends (its payload included)."""
    ends, at = [], data.index(b"\n") + 1
    while at < len(data):
        line_end = data.index(b"\n", at) + 1
        fields = data[at:line_end].split()
        size = {b"H": 1, b"D": 4, b"S": 2}.get(fields[0])
        at = line_end + (int(fields[size]) if size is not None else 0)
        ends.append(at)
    return ends


@pytest.mark.parametrize("suffix", ["", ".zst"])
def test_a_journal_cut_anywhere_reads_as_the_tree_it_holds_so_far(tmp_path, monkeypatch, suffix):
    monkeypatch.setenv("VOREL_STREAM_WINDOW", "64")
    path = tmp_path / f"t.vtree{suffix}"
    recorder = Recorder(_vorel.Tree("t"), build=False, stream_to=path, all_threads=False)
    recorder.tree.mode = 1
    with recorder:
        work()
    journal = tmp_path / f"t.vtree{suffix}.journal"
    kept = journal.read_bytes()  # whole, as a run killed just before its end leaves it
    recorder.write_tree_text(path)
    final = read(path)
    # The whole journal: the final file's records, with the tree's fields as they were then.
    whole = tmp_path / "whole.journal"
    whole.write_bytes(kept)
    messages: list[str] = []
    with compression.open_input(str(whole), on_cut=messages.append) as stream:
        text = stream.read().decode()
    assert text.split("%", 1)[1] == final.split("%", 1)[1], messages
    assert len(messages) == 1 and "did not finish" in messages[0]
    names = {node.name for node in all_nodes(_vorel.deserialize_tree_(final.strip()).root)}
    # Cut after each record, and inside the last one.
    cuts = journal_records(kept)
    for end in sorted({*cuts, *(end - 3 for end in cuts)}):
        cut = tmp_path / "cut.journal"
        cut.write_bytes(kept[:end])
        messages = []
        with compression.open_input(str(cut), on_cut=messages.append) as stream:
            text = stream.read().decode()
        if not text:  # cut before the tree's own fields
            continue
        tree = _vorel.deserialize_tree_(text.rstrip("\n"))
        got = all_nodes(tree.root)
        assert {node.name for node in got} <= names
        # activities that had not ended come without an end, as still open
        assert all(node.start <= node.end or math.isnan(node.end) for node in got)
        assert tree.count >= 0 and messages[0].endswith("read what it holds")


def test_a_journal_cut_inside_a_record_is_told_as_both(tmp_path, monkeypatch, run_in_tmp):
    """A run killed while its writer appended a record: the commands say that the recording did
    not finish and that its journal is cut short."""
    monkeypatch.setenv("VOREL_STREAM_WINDOW", "64")
    path = tmp_path / "t.vtree.gz"
    recorder = Recorder(_vorel.Tree("t"), build=False, stream_to=path, all_threads=False)
    recorder.tree.mode = 1
    with recorder:
        work()
    kept = (tmp_path / "t.vtree.gz.journal").read_bytes()
    recorder.write_tree_text(path)
    (tmp_path / "cut.journal").write_bytes(kept[: journal_records(kept)[-1] - 3])
    shown = run_in_tmp("-m", "vorel", "top", "cut.journal")
    assert shown.returncode == 0, shown.stderr
    assert "did not finish" in shown.stderr and "cut short" in shown.stderr, shown.stderr


KILLED = """
import os, signal, threading

def tiny(x):
    return x + 1

def small(n):
    for i in range(4):
        tiny(i)

def worker():
    for i in range(20000):
        small(i)

thread = threading.Thread(target=worker)
thread.start()
thread.join()
for i in range(20000):
    small(i)
os.kill(os.getpid(), signal.SIGKILL)
"""


def test_a_run_killed_outright_leaves_its_journal_and_the_old_file(run_in_tmp, tmp_path):
    (tmp_path / "prog.py").write_text(KILLED)
    (tmp_path / "out.vtree.gz").write_bytes(b"an older file")
    done = run_in_tmp(
        "-m", "vorel", "trace", "-o", "out.vtree.gz", "prog.py", env={"VOREL_STREAM_WINDOW": "4096"}
    )
    assert done.returncode == -signal.SIGKILL
    assert (tmp_path / "out.vtree.gz").read_bytes() == b"an older file"
    shown = run_in_tmp("-m", "vorel", "top", "out.vtree.gz.journal")
    assert shown.returncode == 0, shown.stderr
    assert "did not finish" in shown.stderr
    assert "__main__:small" in shown.stdout and "__main__:worker" in shown.stdout
    shutil.copy(tmp_path / "out.vtree.gz.journal", tmp_path / "copy")
    os.unlink(tmp_path / "out.vtree.gz")
    assert run_in_tmp("-m", "vorel", "show", "copy", "--depth", "2").returncode == 0
