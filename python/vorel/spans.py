"""Record activities into a tree with `with` blocks and decorators.

Both helpers work on anything with the `discover(name, value, extra)` and
`finish(name, value, extra)` methods of `_vorel.Tree`.

On a `_vorel.Tree` they also work in concurrent code: threads and asyncio tasks that share one
tree each see their own open activities. An activity goes under the activity that was open in
its own thread or task when it started (a new task starts inside the activities open where it
was created, as contextvars go), and it is closed as its own, whatever other threads and tasks
opened meanwhile. The tree's stack holds, between two steps, the activities of whichever ran
last; the helpers put their own in place for the moment of each `discover` and `finish`.
"""

from __future__ import annotations

import contextvars
import functools
import inspect
import threading
import time
from collections.abc import Awaitable, Callable, Generator
from types import TracebackType
from typing import Any, Protocol, TypeVar, cast

import _vorel
from vorel._tracer import stack_top

__all__ = ["Clock", "Recorder", "span", "traced"]

Clock = Callable[[], float]
F = TypeVar("F", bound=Callable[..., Any])

# Key under which a span that ends by an exception notes the exception's type name.
ERROR_KEY = "error"


class Recorder(Protocol):
    """What the helpers need of a tree."""

    def discover(self, name: str, value: float, extra: dict[Any, Any], /) -> None: ...

    def finish(self, name: str, value: float, extra: dict[Any, Any], /) -> None: ...


# What one thread or task has open in a tree: (tree, base size, base top, own nodes). The base
# is the part of the tree's stack that was open when the context's first activity in the tree
# started (its size and top node); its own nodes are the activities it opened since, innermost
# last. Per context (a contextvar) by id(tree); the mapping is never changed in place, so
# contexts copied from this one (new tasks) keep their view.
_Open = tuple[_vorel.Tree, int, "_vorel.Node | None", tuple[_vorel.Node, ...]]
_open: contextvars.ContextVar[dict[int, _Open]] = contextvars.ContextVar("vorel_open_activities")
# Nodes opened by a helper and not yet closed, in any context, by id (held, so ids stay valid).
_opened: dict[int, _vorel.Node] = {}
# Steps on the shared stacks are short but must not interleave between threads.
_lock = threading.Lock()


def _stack_of(state: _Open, live: list[_vorel.Node]) -> list[_vorel.Node]:
    """The tree stack as the context of `state` sees it: its base, still at the bottom of the
    live stack, then its own nodes."""
    return [*live[: state[1]], *state[3]]


def _open_node(tree: _vorel.Tree, name: str, value: float, extra: dict[Any, Any]) -> _Open:
    """Discovers `name` under this context's open activity; returns the context's state with
    the new node on top, which _close_node takes."""
    key = id(tree)
    with _lock:
        stacks = _open.get({})
        state = stacks.get(key)
        size, top = stack_top(tree)
        if state is not None:
            live = size == state[1] + len(state[3]) and top is state[3][-1]
        elif top is None or id(top) not in _opened:
            state, live = (tree, size, top, ()), True
        else:
            # Another thread or task has its activity on top: start below its activities.
            current = tree.stk
            base = 0
            while base < size and id(current[base]) not in _opened:
                base += 1
            state, live = (tree, base, current[base - 1] if base else None, ()), False
        if live:
            tree.discover(name, value, extra)
            node = stack_top(tree)[1]
        else:
            current = tree.stk
            tree.stk = _stack_of(state, current)
            try:
                tree.discover(name, value, extra)
                node = stack_top(tree)[1]
            finally:
                tree.stk = current
        assert node is not None  # discover pushed it
        state = (tree, state[1], state[2], (*state[3], node))
        _opened[id(node)] = node
        _open.set({**stacks, key: state})
        return state


def _close_node(
    tree: _vorel.Tree, name: str, value: float, extra: dict[Any, Any], opened: _Open
) -> None:
    """Finishes the node that _open_node opened as its own, whatever is on the stack now."""
    key = id(tree)
    own = opened[3]
    node = own[-1]
    with _lock:
        _opened.pop(id(node), None)
        stacks = _open.get({})
        state = stacks.get(key)
        if state is not None and state[3][-1] is node:
            updated = dict(stacks)
            if len(state[3]) == 1:
                del updated[key]  # nothing of this context is open in the tree any more
            else:
                updated[key] = (tree, state[1], state[2], state[3][:-1])
            _open.set(updated)
        size, top = stack_top(tree)
        if size == opened[1] + len(own) and top is node:
            tree.finish(name, value, extra)
            return
        current = tree.stk
        tree.stk = _stack_of(opened, current)
        try:
            tree.finish(name, value, extra)
        finally:
            tree.stk = [entry for entry in current if entry is not node]


class span:
    """Context manager that records one activity named `name` in `tree`.

    Entering calls `tree.discover(name, clock(), extra)` and leaving calls
    `tree.finish(name, clock(), {})`, also when the body raises; then the exception's type name is
    merged into the activity's `extra` under "error" and the exception goes on unchanged.
    `extra` (a new dictionary when omitted) becomes the activity's own dictionary, so the body
    may add entries to it through the `extra` attribute. Spans nest, in the same tree or across
    trees, and each thread and asyncio task nests its own (see the module's documentation);
    create a new span for each `with` block.
    """

    __slots__ = ("_opened", "clock", "extra", "name", "tree")

    def __init__(
        self,
        tree: Recorder,
        name: str,
        extra: dict[Any, Any] | None = None,
        clock: Clock = time.perf_counter,
    ) -> None:
        self.tree = tree
        self.name = name
        self.extra: dict[Any, Any] = {} if extra is None else extra
        self.clock = clock
        self._opened: _Open | None = None

    def __enter__(self) -> span:
        tree = self.tree
        if isinstance(tree, _vorel.Tree):
            self._opened = _open_node(tree, self.name, self.clock(), self.extra)
        else:
            tree.discover(self.name, self.clock(), self.extra)
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        ended = self.clock()
        extra = {} if exc_type is None else {ERROR_KEY: exc_type.__name__}
        opened, self._opened = self._opened, None
        if opened is not None:
            _close_node(cast(_vorel.Tree, self.tree), self.name, ended, extra, opened)
        else:
            self.tree.finish(self.name, ended, extra)


def traced(
    tree: Recorder, name: str | None = None, clock: Clock = time.perf_counter
) -> Callable[[F], F]:
    """Decorator that records every call of the function as an activity in `tree`.

    The activity is named `name`, by default the function's qualified name, and spans the call;
    for a coroutine function, the whole await. A generator function gets one activity per run,
    from each resume (`next`, `send`, `throw`) to the next `yield` or its end, as `vorel.record`
    records generators, so the time between two values, spent by whoever consumes them, is not
    counted. Recursive and nested calls make nested activities; concurrent threads and tasks
    each nest their own.
    """

    def decorate(func: F) -> F:
        label = func.__qualname__ if name is None else name

        if inspect.iscoroutinefunction(func):
            coroutine = cast(Callable[..., Awaitable[Any]], func)

            @functools.wraps(func)
            async def traced_coroutine(*args: Any, **kwargs: Any) -> Any:
                with span(tree, label, None, clock):
                    return await coroutine(*args, **kwargs)

            return cast(F, traced_coroutine)

        if inspect.isgeneratorfunction(func):
            make = cast(Callable[..., Generator[Any, Any, Any]], func)

            @functools.wraps(func)
            def traced_generator(*args: Any, **kwargs: Any) -> Generator[Any, Any, Any]:
                return (yield from _runs_traced(make(*args, **kwargs), tree, label, clock))

            return cast(F, traced_generator)

        @functools.wraps(func)
        def traced_call(*args: Any, **kwargs: Any) -> Any:
            with span(tree, label, {}, clock):
                return func(*args, **kwargs)

        return cast(F, traced_call)

    return decorate


def _runs_traced(
    inner: Generator[Any, Any, Any], tree: Recorder, label: str, clock: Clock
) -> Generator[Any, Any, Any]:
    """Passes everything between the consumer and `inner`, with one activity per run of it."""
    sent: Any = None
    thrown: BaseException | None = None
    while True:
        with span(tree, label, {}, clock):
            try:
                value = inner.send(sent) if thrown is None else inner.throw(thrown)
            except StopIteration as stop:
                return stop.value
            finally:
                thrown = None
        try:
            sent = yield value
        except GeneratorExit:
            with span(tree, label, {}, clock):
                inner.close()
            raise
        except BaseException as error:
            thrown = error
