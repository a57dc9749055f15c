"""span and traced record activities into a real tree, also on errors and in recursion."""

from __future__ import annotations

import asyncio
import itertools

import pytest

import _vorel
from vorel import span, traced


def ticking_clock(step: float = 1.0):
    counter = itertools.count(1)
    return lambda: next(counter) * step


def outline(node: _vorel.Node, level: int = 0) -> list[tuple[int, str, float, float]]:
    rows = []
    for child in node.nodes:
        rows.append((level, child.name, child.start, child.end))
        rows.extend(outline(child, level + 1))
    return rows


def test_nested_spans_record_start_and_end_from_the_clock():
    tree = _vorel.Tree("t")
    clock = ticking_clock()
    with span(tree, "outer", {"k": 1}, clock):
        with span(tree, "inner", clock=clock) as inner:
            inner.extra["rows"] = 3
    assert outline(tree.root) == [(0, "outer", 1.0, 4.0), (1, "inner", 2.0, 3.0)]
    outer = tree.root.nodes[0]
    assert outer.extra == {"k": 1}
    assert outer.nodes[0].extra == {"rows": 3}
    assert tree.stk == [tree.root]


def test_span_finishes_when_the_body_raises_and_notes_the_error():
    tree = _vorel.Tree()
    clock = ticking_clock()
    with pytest.raises(KeyError, match="missing"):
        with span(tree, "outer", clock=clock):
            with span(tree, "inner", {"a": 1}, clock):
                raise KeyError("missing")
    assert outline(tree.root) == [(0, "outer", 1.0, 4.0), (1, "inner", 2.0, 3.0)]
    assert tree.root.nodes[0].nodes[0].extra == {"a": 1, "error": "KeyError"}
    assert tree.stk == [tree.root]


def test_each_span_gets_its_own_dictionary():
    tree = _vorel.Tree()
    clock = ticking_clock()
    for _ in range(2):
        with span(tree, "a", clock=clock) as s:
            s.extra["n"] = len(tree.root.nodes)
    first, second = tree.root.nodes
    assert first.extra is not second.extra
    assert (first.extra, second.extra) == ({"n": 1}, {"n": 2})


def test_traced_records_recursive_calls_as_nested_activities():
    tree = _vorel.Tree()

    @traced(tree, clock=ticking_clock())
    def countdown(n: int) -> int:
        return n if n == 0 else countdown(n - 1)

    assert countdown.__name__ == "countdown"
    assert countdown(2) == 0
    names = [(level, name) for level, name, _, _ in outline(tree.root)]
    label = countdown.__qualname__
    assert names == [(0, label), (1, label), (2, label)]
    assert [end - start for _, _, start, end in outline(tree.root)] == [5.0, 3.0, 1.0]


def test_traced_uses_the_given_name_and_survives_exceptions():
    tree = _vorel.Tree()

    @traced(tree, "step", ticking_clock())
    def fail() -> None:
        raise ValueError("boom")

    with pytest.raises(ValueError, match="boom"):
        fail()
    (node,) = tree.root.nodes
    assert (node.name, node.extra) == ("step", {"error": "ValueError"})
    assert tree.stk == [tree.root]


def test_traced_coroutine_spans_the_whole_await():
    tree = _vorel.Tree()
    clock = ticking_clock()

    @traced(tree, "fetch", clock)
    async def fetch() -> str:
        with span(tree, "wait", clock=clock):
            await asyncio.sleep(0)
        return "done"

    assert asyncio.run(fetch()) == "done"
    assert outline(tree.root) == [(0, "fetch", 1.0, 4.0), (1, "wait", 2.0, 3.0)]
