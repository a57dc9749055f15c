"""Every call counted: the activities a recording keeps and the short calls it leaves out (its
tree's extra "vorel.short") add up to cProfile's counts, run after run; functions that share
"module:qualname" are told apart, each with its file and first line ("vorel.functions")."""

from __future__ import annotations

import cProfile
import io
import pstats
import time
from collections import Counter
from pathlib import Path

import pytest
from tracer_helpers import all_nodes

import _vorel
import vorel
from vorel import compression
from vorel._tracer import Recorder
from vorel.cli import main


class Box:
    def __init__(self) -> None:
        self._value = 0

    @property
    def value(self) -> int:
        return self._value

    @value.setter
    def value(self, value: int) -> None:
        self._value = value


double = lambda x: x * 2  # noqa: E731
halve = lambda x: x // 2  # noqa: E731


def leaf(n: int) -> int:
    return n + 1


def make():
    def inner(x: int) -> int:
        return leaf(x)

    return inner


def make_other():
    def inner(x: int) -> int:
        return x - 1

    return inner


def rec(n: int) -> int:
    return 0 if n == 0 else rec(n - 1) + 1


def program() -> int:
    box = Box()
    first, second = make(), make_other()
    total = 0
    for i in range(3000):
        box.value = i
        total += box.value + double(i) + halve(i) + first(i) + second(i) + rec(i % 4)
    return total


def cprofile_counts() -> dict[tuple[str, int], int]:
    profile = cProfile.Profile()
    profile.runcall(program)
    return {
        (file, line): calls
        for (file, line, _), (_, calls, _, _, _) in pstats.Stats(profile).stats.items()  # type: ignore[attr-defined]
        if file == __file__
    }


def recorded(tmp_path: Path, streamed: bool) -> _vorel.Tree:
    if not streamed:
        with vorel.record(all_threads=False) as tree:
            program()
        return tree
    path = tmp_path / "t.vtree.zst"
    recorder = Recorder(_vorel.Tree(), all_threads=False, build=False, stream_to=path)
    with recorder:
        program()
    recorder.write_tree_text(path)
    with compression.open_input(str(path)) as stream:
        return _vorel.deserialize_tree_(stream.read().decode().strip())


def vorel_counts(tree: _vorel.Tree) -> dict[tuple[str, int], int]:
    counts = Counter(node.name for node in all_nodes(tree.root))
    for _, callee, _, calls, *_ in tree.extra["vorel.short"]:
        counts[callee] += calls
    places = tree.extra["vorel.functions"]
    return {
        tuple(places[name]): calls for name, calls in counts.items() if places[name][0] == __file__
    }


@pytest.mark.parametrize(
    ("streamed", "window"),
    [(False, None), (False, "16"), (True, None)],
    ids=["built", "built-in-windows", "streamed"],
)
def test_kept_and_short_calls_add_up_to_cprofiles_counts(tmp_path, monkeypatch, streamed, window):
    if window is not None:
        monkeypatch.setenv("VOREL_STREAM_WINDOW", window)  # words of log per window
    expected = cprofile_counts()
    first = recorded(tmp_path, streamed)
    assert vorel_counts(first) == expected
    assert len(expected) == 12  # lambdas, getter and setter, both inners each counted apart
    assert vorel_counts(recorded(tmp_path, streamed)) == expected  # and again, whatever the load


def test_functions_that_share_a_name_are_told_apart_by_their_first_line():
    with vorel.record(all_threads=False) as tree:
        program()
    places = tree.extra["vorel.functions"]
    by_place = {tuple(place): name for name, place in places.items()}
    module = by_place[(__file__, leaf.__code__.co_firstlineno)].rsplit(":", 1)[0]
    lines = {
        "Box.value": (
            Box.value.fset.__code__.co_firstlineno,
            Box.value.fget.__code__.co_firstlineno,
        ),
        "<lambda>": (double.__code__.co_firstlineno, halve.__code__.co_firstlineno),
    }
    # The first to come by a name has it; another function of that name gets its first line.
    assert by_place[(__file__, lines["Box.value"][0])] == f"{module}:Box.value"
    assert (
        by_place[(__file__, lines["Box.value"][1])] == f"{module}:Box.value@{lines['Box.value'][1]}"
    )
    assert by_place[(__file__, lines["<lambda>"][0])] == f"{module}:<lambda>"
    assert by_place[(__file__, lines["<lambda>"][1])] == f"{module}:<lambda>@{lines['<lambda>'][1]}"
    inners = [name for name in places if name.endswith(".<locals>.inner")]
    assert sorted(inners) == [
        f"{module}:make.<locals>.inner",
        f"{module}:make_other.<locals>.inner",
    ]


def outer() -> None:
    time.sleep(0.005)
    for _ in range(100):
        leaf(1)
    rec(3)


def test_short_calls_are_summed_by_caller_and_callee():
    with vorel.record(all_threads=False, min_duration=1e-3) as tree:
        outer()
    rows = {
        (caller.rsplit(":", 1)[1], callee.rsplit(":", 1)[1], kept): (calls, total, own)
        for caller, callee, kept, calls, total, own, *_ in tree.extra["vorel.short"]
    }
    assert {key: value[0] for key, value in rows.items()} == {
        ("outer", "leaf", 1): 100,
        ("outer", "rec", 1): 1,
        ("rec", "rec", 0): 3,
    }
    _, total, own = rows[("rec", "rec", 0)]
    assert total == 0.0 < own  # calls made while rec already ran: their time counts once
    _, total, own = rows[("outer", "rec", 1)]
    assert total >= own > 0


def split(n: int, pause: bool) -> int:
    if pause:
        time.sleep(0.002)  # long enough to be kept; the calls below are short
    return 1 if n == 0 else split(n - 1, False) + split(n - 1, False)


def recursive_program() -> int:
    return split(5, True) + sum(rec(i % 6) for i in range(200))


def test_pstats_export_of_short_recursive_calls_agrees_with_cprofile(tmp_path):
    profile = cProfile.Profile()
    profile.runcall(recursive_program)
    expected = {
        (file, line): (cc, nc)
        for (file, line, _), (cc, nc, _, _, _) in pstats.Stats(profile).stats.items()  # type: ignore[attr-defined]
        if file == __file__
    }
    with vorel.record(all_threads=False, min_duration=1e-3) as tree:
        recursive_program()
    path = tmp_path / "run.vtree"
    vorel.save(tree, str(path))
    out = tmp_path / "run.prof"
    assert main(["export", str(path), "--format", "pstats", "-o", str(out)]) == 0
    stats = pstats.Stats(str(out), stream=io.StringIO()).stats  # type: ignore[attr-defined]
    # primitive calls are those made while the function was not running already
    got = {(file, line): (cc, nc) for (file, line, _), (cc, nc, *_) in stats.items()}
    assert {place: got[place] for place in expected} == expected
    assert expected[(__file__, split.__code__.co_firstlineno)] == (1, 63)
    # Short calls of split inside the kept one take all their time (theirs and their callees')
    # out of its own, once: every function's own time adds up to the run's.
    run = sum(node.end - node.start for node in tree.root.nodes)
    assert sum(tt for _, _, tt, _, _ in stats.values()) == pytest.approx(run, rel=1e-9)
    # and recursion is counted once in cumulative times
    kept_split = next(node for node in all_nodes(tree.root) if node.name.endswith(":split"))
    split_stats = stats[(__file__, split.__code__.co_firstlineno, "split")]
    assert split_stats[3] == pytest.approx(kept_split.end - kept_split.start, rel=1e-9)
