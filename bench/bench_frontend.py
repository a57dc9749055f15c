"""Cost of the Python helpers per recorded activity, beside what a user would write by hand."""

from __future__ import annotations

import asyncio
import contextlib
import pathlib
import sys
import time

try:
    import vorel  # noqa: F401
except ImportError:  # running from a source tree
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python"))

import _vorel
from common import Row, best_cpu_times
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


def in_task(body):
    """Runs body() inside an asyncio task: spans there live in a context entered by the loop."""

    async def task() -> None:
        body()

    return lambda: asyncio.run(task())


def rows() -> list[Row]:
    per = 1e9 / ACTIVITIES
    helper, hand, traced_time, inline, task_helper, task_hand = (
        time_taken * per
        for time_taken in best_cpu_times(
            with_helper,
            with_hand_span,
            traced_calls,
            inline_calls,
            in_task(with_helper),
            in_task(with_hand_span),
        )
    )
    return [
        Row(
            "span(): one activity",
            helper,
            "@contextmanager discover/finish",
            hand,
            "ns/activity",
            "<= 1.0x",
        ),
        Row(
            "@traced: one call",
            traced_time,
            "inline discover/try/finish",
            inline,
            "ns/call",
            "<= 1.5x",
        ),
        Row(
            "span() in an asyncio task",
            task_helper,
            "@contextmanager discover/finish",
            task_hand,
            "ns/activity",
        ),
    ]
