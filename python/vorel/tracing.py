"""Record the calls a Python program makes as a tree of activities.

The recording itself is native (`vorel._tracer`): a profile hook on every thread logs each call
and return compactly, with no Python code per event, and the logs become activities of a
`_vorel.Tree` (through `discover` and `finish`) when recording stops. Activities are named "module:qualname" and timed in seconds by the monotonic clock (the
clock of `time.monotonic`). A generator or coroutine is one activity per run, from a resume to
the next suspension. Calls still open when recording stops are finished at the stop time.
"""

from __future__ import annotations

from collections.abc import Iterable

import _vorel
from vorel._tracer import Recorder

__all__ = ["Recorder", "record"]


def record(
    tree: _vorel.Tree | None = None,
    *,
    c_calls: bool = False,
    all_threads: bool = True,
    gc: bool = False,
    min_duration: float = 0.0,
    include: str | Iterable[str] | None = None,
    exclude: str | Iterable[str] | None = None,
    max_depth: int | None = None,
) -> Recorder:
    """Context manager that records the calls made inside its block and gives the tree::

        with vorel.record() as tree:
            work()

    Calls go into `tree` (a new `_vorel.Tree` when None), under the activity open in it when the
    block ends. With `all_threads` (the default) every Python thread is recorded, each under an
    activity "thread:NAME"; with `all_threads=False` only the thread that enters the block, its
    calls right under the open activity. `c_calls` also records calls of built-in functions and
    `gc` each garbage collection ("gc:collect(GENERATION)").

    Volume: `include` and `exclude` are glob patterns (or lists of them) on "module:qualname";
    a call that is not included, or excluded, is left out and its inner calls take its place.
    `max_depth` leaves out activities deeper than that many levels, `min_duration` calls
    shorter than that many seconds with nothing kept inside.

    Change the tree only outside the block. The recorded activities share one empty `extra`
    dictionary: give a node a dictionary of its own before putting data into it. The recorder
    tells afterwards how many calls and threads it saw (`calls`, `threads`), which functions
    took the most time (`top_functions()`), and when another profiler took a thread from it
    (`interruptions`).
    """
    return Recorder(
        tree if tree is not None else _vorel.Tree(),
        c_calls=c_calls,
        all_threads=all_threads,
        gc=gc,
        min_duration=min_duration,
        include=_patterns(include),
        exclude=_patterns(exclude),
        max_depth=max_depth,
    )


def _patterns(value: str | Iterable[str] | None) -> list[str] | None:
    if value is None:
        return None
    return [value] if isinstance(value, str) else list(value)
