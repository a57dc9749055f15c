"""Record activities into a tree with `with` blocks and decorators.

Both helpers work on anything with the `discover(name, value, extra)` and
`finish(name, value, extra)` methods of `_vorel.Tree`.
"""

from __future__ import annotations

import functools
import inspect
import time
from collections.abc import Awaitable, Callable
from types import TracebackType
from typing import Any, Protocol, TypeVar, cast

__all__ = ["Clock", "Recorder", "span", "traced"]

Clock = Callable[[], float]
F = TypeVar("F", bound=Callable[..., Any])

# Key under which a span that ends by an exception notes the exception's type name.
ERROR_KEY = "error"


class Recorder(Protocol):
    """What the helpers need of a tree."""

    def discover(self, name: str, value: float, extra: dict[Any, Any], /) -> None: ...

    def finish(self, name: str, value: float, extra: dict[Any, Any], /) -> None: ...


class span:
    """Context manager that records one activity named `name` in `tree`.

    Entering calls `tree.discover(name, clock(), extra)` and leaving calls
    `tree.finish(name, clock(), {})`, also when the body raises; then the exception's type name is
    merged into the activity's `extra` under "error" and the exception goes on unchanged.
    `extra` (a new dictionary when omitted) becomes the activity's own dictionary, so the body
    may add entries to it through the `extra` attribute. Spans nest, in the same tree or across
    trees; create a new span for each `with` block.
    """

    __slots__ = ("clock", "extra", "name", "tree")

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

    def __enter__(self) -> span:
        self.tree.discover(self.name, self.clock(), self.extra)
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        ended = self.clock()
        self.tree.finish(
            self.name, ended, {} if exc_type is None else {ERROR_KEY: exc_type.__name__}
        )


def traced(
    tree: Recorder, name: str | None = None, clock: Clock = time.perf_counter
) -> Callable[[F], F]:
    """Decorator that records every call of the function as an activity in `tree`.

    The activity is named `name`, by default the function's qualified name, and spans the call
    (for a coroutine function: the whole await). Recursive and nested calls make nested activities.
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

        # The same steps as `span`, inlined: this wrapper runs on every call.
        discover = tree.discover
        finish = tree.finish

        @functools.wraps(func)
        def traced_call(*args: Any, **kwargs: Any) -> Any:
            discover(label, clock(), {})
            try:
                result = func(*args, **kwargs)
            except BaseException as error:
                finish(label, clock(), {ERROR_KEY: type(error).__name__})
                raise
            finish(label, clock(), {})
            return result

        return cast(F, traced_call)

    return decorate
