"""span and traced record activities into a real tree, also on errors and in recursion."""

from __future__ import annotations

import asyncio
import contextvars
import gc
import inspect
import itertools
import threading
import weakref

import pytest

import _vorel
from vorel import span, traced
from vorel._tracer import call_traced, close_span, open_span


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


async def steps(count: int) -> None:
    for _ in range(count):
        await asyncio.sleep(0)


def test_concurrent_tasks_each_record_their_own_activities():
    tree = _vorel.Tree()
    tree.mode = 1
    clock = ticking_clock()

    @traced(tree, clock=clock)
    async def fetch(count: int) -> int:
        with span(tree, f"wait{count}", clock=clock):
            await steps(count)
        return count

    @traced(tree, clock=clock)
    async def store(count: int) -> int:
        await steps(count)
        return -count

    async def main() -> list[int]:
        with span(tree, "main", clock=clock):
            return await asyncio.gather(fetch(3), store(1), fetch(2))

    assert asyncio.run(main()) == [3, -1, 2]
    fetch_name, store_name = fetch.__qualname__, store.__qualname__
    rows = outline(tree.root)
    assert [(level, name) for level, name, _, _ in rows] == [
        (0, "main"),
        (1, fetch_name),
        (2, "wait3"),
        (1, store_name),
        (1, fetch_name),
        (2, "wait2"),
    ]
    # Each ends after it started and inside its parent; the tasks overlap as they ran.
    (main_row, fetch3, wait3, store1, fetch2, wait2) = rows
    for parent, child in [(main_row, fetch3), (main_row, store1), (fetch3, wait3), (fetch2, wait2)]:
        assert parent[2] < child[2] < child[3] < parent[3]
    assert fetch3[2] < store1[2] < fetch2[2] < store1[3] < fetch2[3] < fetch3[3]
    assert tree.stk == [tree.root]


def test_threads_sharing_a_tree_each_nest_their_own_spans():
    tree = _vorel.Tree()
    tree.mode = 1
    clock = ticking_clock()
    turn = threading.Barrier(2)
    errors: list[BaseException] = []

    def worker(label: str, first: bool) -> None:
        try:
            # The two threads open and close in the order a1 b1 a2(in a1) b2(in b1) ...
            if not first:
                turn.wait()
            with span(tree, label + "1", clock=clock):
                if first:
                    turn.wait()
                turn.wait()
                with span(tree, label + "2", clock=clock):
                    turn.wait()
                turn.wait()
        except BaseException as error:  # pragma: no cover - reported below
            errors.append(error)
            turn.abort()

    threads = [threading.Thread(target=worker, args=(label, label == "a")) for label in "ab"]
    with span(tree, "outside", clock=clock):
        pass
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    names = sorted((level, name) for level, name, _, _ in outline(tree.root))
    assert names == [(0, "a1"), (0, "b1"), (0, "outside"), (1, "a2"), (1, "b2")]
    for top in tree.root.nodes:
        for child in top.nodes:
            assert child.name[0] == top.name[0] and top.start < child.start < child.end < top.end
    assert tree.stk == [tree.root]


def test_traced_generator_records_each_run_and_passes_values_through():
    tree = _vorel.Tree()
    tree.mode = 1
    clock = ticking_clock()

    @traced(tree, "gen", clock)
    def echo(limit: int):
        received = []
        try:
            while len(received) < limit:
                received.append((yield len(received)))
        except KeyError:
            yield "caught"
        return received

    values = echo(3)
    assert inspect.isgeneratorfunction(echo)
    assert next(values) == 0
    with span(tree, "consumer", clock=clock):
        assert values.send("x") == 1
    assert values.throw(KeyError("k")) == "caught"
    values.close()
    with pytest.raises(StopIteration) as stop:
        next(echo(0))
    assert stop.value.value == []
    assert [(level, name) for level, name, _, _ in outline(tree.root)] == [
        (0, "gen"),
        (0, "consumer"),
        (1, "gen"),
        (0, "gen"),
        (0, "gen"),  # close() runs the generator to its end
        (0, "gen"),  # echo(0) ends in its first run
    ]
    assert tree.stk == [tree.root]


def test_a_task_starts_inside_what_its_creator_had_open_when_it_was_made():
    tree = _vorel.Tree()
    tree.mode = 1
    clock = ticking_clock()

    async def child() -> None:
        with span(tree, "child", clock=clock):
            await asyncio.sleep(0)

    async def main() -> None:
        with span(tree, "outer", clock=clock):
            task = asyncio.create_task(child())
            # The creator opens another activity before the task first runs.
            with span(tree, "inner", clock=clock):
                await task

    asyncio.run(main())
    assert [(level, name) for level, name, _, _ in outline(tree.root)] == [
        (0, "outer"),
        (1, "inner"),
        (1, "child"),
    ]
    assert tree.stk == [tree.root]


def test_code_run_in_a_copied_context_nests_under_the_open_span():
    tree = _vorel.Tree()
    clock = ticking_clock()

    def inside() -> None:
        with span(tree, "copied", clock=clock):
            pass

    with span(tree, "outer", clock=clock):
        contextvars.copy_context().run(inside)
        with span(tree, "after", clock=clock):
            pass
    assert outline(tree.root) == [
        (0, "outer", 1.0, 6.0),
        (1, "copied", 2.0, 3.0),
        (1, "after", 4.0, 5.0),
    ]


def test_spans_nest_under_activities_opened_with_discover():
    tree = _vorel.Tree()
    clock = ticking_clock()
    with span(tree, "outer", clock=clock):
        tree.discover("manual", clock(), {})
        with span(tree, "inner", clock=clock):
            pass
        tree.finish("manual", clock(), {})
    assert [(level, name) for level, name, _, _ in outline(tree.root)] == [
        (0, "outer"),
        (1, "manual"),
        (2, "inner"),
    ]


def test_a_tree_subclass_gets_its_own_discover_and_finish_called():
    calls = []

    class Logged(_vorel.Tree):
        def discover(self, name, value, extra):
            calls.append(("discover", name))
            super().discover(name, value, extra)

        def finish(self, name, value, extra):
            calls.append(("finish", name))
            super().finish(name, value, extra)

    tree = Logged()

    @traced(tree, "call")
    def call() -> None:
        with span(tree, "inner"):
            pass

    call()
    assert calls == [
        ("discover", "call"),
        ("discover", "inner"),
        ("finish", "inner"),
        ("finish", "call"),
    ]


def spans_in_every_kind_of_context() -> weakref.ref[_vorel.Tree]:
    tree = _vorel.Tree()

    @traced(tree)
    def work() -> None:
        with span(tree, "inner"):
            pass

    async def task() -> None:
        work()

    work()
    asyncio.run(task())
    with pytest.raises(ValueError):
        with span(tree, "failed"):
            raise ValueError
    return weakref.ref(tree)


def test_nothing_holds_the_tree_once_its_spans_are_closed():
    gone = spans_in_every_kind_of_context()
    gc.collect()
    assert gone() is None


def test_traced_keeps_the_function_look_and_passes_arguments_through():
    tree = _vorel.Tree()

    class Box:
        @traced(tree)
        def add(self, a: int, *, b: int = 1) -> int:
            """Adds."""
            return a + b

    box = Box()
    assert box.add(1, b=2) == 3
    assert (Box.add.__name__, Box.add.__doc__) == ("add", "Adds.")
    assert inspect.signature(Box.add) == inspect.signature(Box.add.__wrapped__)
    assert [node.name for node in tree.root.nodes] == [Box.add.__qualname__]


def leave_spans_open(tree: _vorel.Tree, count: int) -> None:
    for _ in range(count):
        span(tree, "a", clock=float).__enter__()


@pytest.mark.slow
def test_a_million_open_spans_are_released_without_recursion():
    tree = _vorel.Tree()
    # In a context of its own, which lets go of its chain when it goes.
    contextvars.copy_context().run(leave_spans_open, tree, 1_000_000)
    assert len(tree.stk) == 1_000_001
    del tree
    gc.collect()


def test_helpers_refuse_what_is_not_theirs():
    tree = _vorel.Tree()
    opened = open_span(tree, "a", 1.0, {})
    close_span(opened, "a", 2.0, {})
    with pytest.raises(RuntimeError, match="closed already"):
        close_span(opened, "a", 3.0, {})
    with pytest.raises(TypeError, match="Tree"):
        open_span(object(), "a", 1.0, {})
    with pytest.raises(TypeError, match="number"):
        call_traced(tree, "a", lambda: "soon", print, (), None)
    assert tree.stk == [tree.root]
