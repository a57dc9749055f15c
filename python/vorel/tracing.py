"""Record the calls a Python program makes as a tree of activities.

The recording itself is native (`vorel._tracer`): a profile hook that turns every call and return
of the current thread into `discover` and `finish` on a `_vorel.Tree`, with no Python code per
event. Activities are named "module:qualname" and timed in seconds by the monotonic clock (the
clock of `time.monotonic`). A generator or coroutine is one activity per run, from a resume to
the next suspension. Calls still open when recording stops are finished at the stop time.
"""

from __future__ import annotations

import _vorel
from vorel._tracer import Recorder

__all__ = ["Recorder", "record"]


def record(tree: _vorel.Tree | None = None, *, c_calls: bool = False) -> Recorder:
    """Context manager that records the calls made inside its block and gives the tree::

        with vorel.record() as tree:
            work()

    Calls go into `tree` (a new `_vorel.Tree` when None), under the activity open in it when the
    block starts. `c_calls` also records calls of built-in functions. Only the thread that
    enters the block is recorded; change the tree only outside the block. The recorded
    activities share one empty `extra` dictionary: give a node a dictionary of its own before
    putting data into it.
    """
    return Recorder(tree if tree is not None else _vorel.Tree(), c_calls=c_calls)
