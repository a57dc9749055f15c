"""Record activities into a tree with `with` blocks and decorators.

Both helpers work on anything with the `discover(name, value, extra)` and
`finish(name, value, extra)` methods of `_vorel.Tree`.

On a `_vorel.Tree` they also work in concurrent code: threads and asyncio tasks that share one
tree each see their own open activities. An activity goes under the activity that was open in
its own thread or task when it started (a new task starts inside the activities open where it
was created, as contextvars go), and it is closed as its own, whatever other threads and tasks
opened meanwhile. The bookkeeping is native (`vorel._tracer.open_span`, `close_span` and
`call_traced`); a subclass of `_vorel.Tree` that overrides `discover` or `finish` gets its own
methods called instead, without it.
"""

from __future__ import annotations

import functools
import inspect
import time
from collections.abc import Awaitable, Callable, Generator
from types import TracebackType
from typing import Any, Protocol, TypeVar, cast

import _vorel
from vorel._tracer import OpenSpan, call_traced, close_span, open_span

__all__ = ["Clock", "Recorder", "span", "traced"]

Clock = Callable[[], float]
F = TypeVar("F", bound=Callable[..., Any])

# Key under which a span that ends by an exception notes the exception's type name.
ERROR_KEY = "error"


class Recorder(Protocol):
    """What the helpers need of a tree."""

    def discover(self, name: str, value: float, extra: dict[Any, Any], /) -> None: ...

    def finish(self, name: str, value: float, extra: dict[Any, Any], /) -> None: ...


def _is_plain_tree(tree: object) -> bool:
    """Whether `tree` is a `_vorel.Tree` whose discover and finish are the tree's own, so that
    the native helpers may step on it in their place."""
    kind = type(tree)
    return kind is _vorel.Tree or (
        issubclass(kind, _vorel.Tree)
        and kind.discover is _vorel.Tree.discover
        and kind.finish is _vorel.Tree.finish
    )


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
        self._opened: OpenSpan | None = None

    def __enter__(self) -> span:
        tree = self.tree
        if type(tree) is _vorel.Tree or _is_plain_tree(tree):
            self._opened = open_span(cast(_vorel.Tree, tree), self.name, self.clock(), self.extra)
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
        opened = self._opened
        if opened is not None:
            self._opened = None
            close_span(opened, self.name, ended, extra)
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

        if not _is_plain_tree(tree):

            @functools.wraps(func)
            def traced_call(*args: Any, **kwargs: Any) -> Any:
                with span(tree, label, {}, clock):
                    return func(*args, **kwargs)

            return cast(F, traced_call)

        plain_tree = cast(_vorel.Tree, tree)

        @functools.wraps(func)
        def traced_native_call(*args: Any, **kwargs: Any) -> Any:
            return call_traced(plain_tree, label, clock, func, args, kwargs)

        return cast(F, traced_native_call)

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
