"""Shared pieces of the front-end tests: Trace Event checks and a deep chain."""

from __future__ import annotations

import json
from collections.abc import Callable

import pytest

import _vorel

REQUIRED_EVENT_KEYS = ("name", "ph", "ts", "dur", "pid", "tid")


def nanos(value: float) -> int:
    return round(value * 1000)


def validate_trace(document: dict) -> list[tuple[str, str | None]]:
    """Validate the document as a viewer reads it; return (event, enclosing event) name pairs.

    Events of one thread must form a proper nesting: any two are disjoint or one contains the
    other. Nesting is rebuilt the way viewers do, by sorting on start and then longest first.
    """
    events = document["traceEvents"]
    json.loads(json.dumps(document, allow_nan=False))
    for event in events:
        assert all(key in event for key in REQUIRED_EVENT_KEYS), event
        assert event["ph"] == "X"
        assert nanos(event["ts"]) >= 0 and nanos(event["dur"]) >= 0
        assert nanos(event["ts"]) / 1000 == event["ts"]  # at most three decimals
    spans = [(nanos(e["ts"]), nanos(e["ts"]) + nanos(e["dur"]), e["name"]) for e in events]
    for a0, a1, _ in spans:
        for b0, b1, _ in spans:
            assert a1 <= b0 or b1 <= a0 or (a0 <= b0 and b1 <= a1) or (b0 <= a0 and a1 <= b1)
    order = sorted(range(len(spans)), key=lambda i: (spans[i][0], spans[i][0] - spans[i][1], i))
    stack: list[int] = []
    nesting = []
    for i in order:
        # An enclosing event ends before this one starts, or ends where it starts and is not an
        # instant (an instant event can still hold instants that start at the same time).
        while stack:
            top_start, top_end, _ = spans[stack[-1]]
            if top_end < spans[i][0] or (top_end == spans[i][0] and top_end > top_start):
                stack.pop()
            else:
                break
        nesting.append((spans[i][2], spans[stack[-1]][2] if stack else None))
        stack.append(i)
    return nesting


@pytest.fixture
def check_trace() -> Callable[[dict], list[tuple[str, str | None]]]:
    """Validate a Trace Event document; returns (event, enclosing event) name pairs."""
    return validate_trace


@pytest.fixture(scope="session")
def deep_chain() -> tuple[_vorel.Tree, int]:
    """A tree whose activities form one chain, deep enough that a walk costing O(depth) per
    node, or recursing per level, would not finish."""
    depth = 100_000
    tree = _vorel.Tree()
    parent = tree.root
    for level in range(depth):
        child = _vorel.Node("n", level * 1e-6, (2 * depth - level) * 1e-6, {})
        parent.append(child)
        parent = child
    return tree, depth


# (name, start, end, children): a tree written as it nests.
Shape = tuple[str, float, float, list["Shape"]]

# A small run whose figures are worked out by hand in the tests (values in seconds):
#   main 0-10 > parse 1-4 > read 1-2, read 2-3; parse 5-8 > read 5-7; fib 8-10 > fib 8-9 > fib 8-8.5
KNOWN_RUN: list[Shape] = [
    (
        "main",
        0.0,
        10.0,
        [
            ("parse", 1.0, 4.0, [("read", 1.0, 2.0, []), ("read", 2.0, 3.0, [])]),
            ("parse", 5.0, 8.0, [("read", 5.0, 7.0, [])]),
            ("fib", 8.0, 10.0, [("fib", 8.0, 9.0, [("fib", 8.0, 8.5, [])])]),
        ],
    )
]


def tree_of(shapes: list[Shape], tid: str = "run") -> _vorel.Tree:
    """A tree whose root holds the given shapes."""
    tree = _vorel.Tree(tid, {})
    pending = [(tree.root, shape) for shape in shapes]
    while pending:
        parent, (name, start, end, children) = pending.pop(0)
        node = _vorel.Node(name, start, end, {})
        parent.append(node)
        pending[:0] = [(node, child) for child in children]
    return tree


def text_of(shapes: list[Shape], tid: str = "run") -> str:
    return _vorel.serialize_tree_(tree_of(shapes, tid))


@pytest.fixture(scope="session")
def make_text() -> Callable[..., str]:
    """text_of(shapes, tid="run"): the tree text of a tree holding the shapes."""
    return text_of


@pytest.fixture(scope="session")
def known_text() -> str:
    """The tree text of KNOWN_RUN."""
    return text_of(KNOWN_RUN)


@pytest.fixture
def tree_file(tmp_path):
    """Write a tree text (or a tree) as a file in tmp_path; returns its name."""

    def write(text: str | _vorel.Tree, name: str = "run.vtree") -> str:
        if isinstance(text, _vorel.Tree):
            text = _vorel.serialize_tree_(text)
        (tmp_path / name).write_text(text + "\n", encoding="utf-8")
        return name

    return write
