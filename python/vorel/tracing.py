"""Record the calls a Python program makes as a tree of activities.

The recording itself is native (`vorel._tracer`): a profile hook on every thread logs each call
and return compactly, with no Python code per event. The logs are analysed in windows while the
program runs: the calls the tree will not keep (for `record()`'s volume controls, and in concise
mode the calls too short to keep) are let go of as soon as their window is done, so the
recording's memory is that of the tree it keeps. What is kept becomes activities of a
`_vorel.Tree` (through `discover` and `finish`) when recording stops. Activities are named
"module:qualname" and timed in seconds by the monotonic clock (the clock of `time.monotonic`).
A generator or coroutine is one activity per run, from a resume to the next suspension. Calls
still open when recording stops are finished at the stop time.
"""

from __future__ import annotations

import os
import sys
from collections.abc import Iterable

import _vorel
from vorel._tracer import Recorder

__all__ = ["Recorder", "program_name", "record", "tree_id"]


def program_name(argv0: str | None = None) -> str:
    """The name of the program running (`sys.argv[0]` unless `argv0` is given), as a tree id
    holds it: a script's name without its extension, a package's for its `__main__.py`, and
    "python" for code given with -c or typed in."""
    path = sys.argv[0] if argv0 is None and sys.argv else argv0 or ""
    stem, _ = os.path.splitext(os.path.basename(path))
    if stem == "__main__":  # python -m package
        stem = os.path.basename(os.path.dirname(path))
    if not stem or stem.startswith("-"):
        stem = "python"
    return clean_id(stem)


def clean_id(name: str) -> str:
    """`name` as a tree id: valid UTF-8 (a file name may hold any bytes) without the tree
    text's separators."""
    text = os.fsencode(name).decode("utf-8", "backslashreplace")
    return text.replace(",", "_").replace("^", "_")


def tree_id(program: str | None = None, pid: int | None = None) -> str:
    """The id of a tree recorded in this process: the program's name and the process id, as
    in "fib.1234" (`program_name()` and `os.getpid()` by default)."""
    name = program_name() if program is None else clean_id(program)
    return f"{name}.{os.getpid() if pid is None else pid}"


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

    Calls go into `tree` (a new `_vorel.Tree` whose id names the program and the process, as
    `tree_id()` gives it, when None), under the activity open in it when the block ends. With `all_threads` (the default) every Python thread is recorded, each under an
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
        tree if tree is not None else _vorel.Tree(tree_id()),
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
