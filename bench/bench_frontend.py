"""Cost of the Python helpers per recorded activity, beside what a user would write by hand."""

from __future__ import annotations

import contextlib
import pathlib
import sys
import time

try:
    import vorel  # noqa: F401
except ImportError:  # running from a source tree
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python"))

import _vorel
from common import Row, best_time
from vorel import span, traced

ACTIVITIES = 20_000


def fresh_tree() -> _vorel.Tree:
    tree = _vorel.Tree("bench")
    tree.mode = 2  # keep every activity, so that both sides do the same native work
    return tree


@contextlib.contextmanager
def hand_span(tree, name, extra=None, clock=time.perf_counter):
    """What a user would write without the helper: a generator-based context manager."""
    tree.discover(name, clock(), {} if extra is None else extra)
    try:
        yield
    finally:
        tree.finish(name, clock(), {})


def with_helper() -> None:
    tree = fresh_tree()
    for _ in range(ACTIVITIES):
        with span(tree, "a"):
            pass


def with_hand_span() -> None:
    tree = fresh_tree()
    for _ in range(ACTIVITIES):
        with hand_span(tree, "a"):
            pass


def traced_calls() -> None:
    tree = fresh_tree()

    @traced(tree, "f")
    def f() -> None:
        pass

    for _ in range(ACTIVITIES):
        f()


def inline_calls() -> None:
    tree = fresh_tree()
    clock = time.perf_counter

    def f() -> None:
        tree.discover("f", clock(), {})
        try:
            pass
        finally:
            tree.finish("f", clock(), {})

    for _ in range(ACTIVITIES):
        f()


def rows() -> list[Row]:
    per = 1e9 / ACTIVITIES
    return [
        Row(
            "span(): one activity",
            best_time(with_helper) * per,
            "@contextmanager discover/finish",
            best_time(with_hand_span) * per,
            "ns/activity",
            "<= 1.0x",
        ),
        Row(
            "@traced: one call",
            best_time(traced_calls) * per,
            "inline discover/try/finish",
            best_time(inline_calls) * per,
            "ns/call",
            "<= 1.5x",
        ),
    ]
