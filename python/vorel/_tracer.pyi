"""Native call recorder of the vorel package."""

import os
from collections.abc import Callable
from types import CodeType
from typing import Any, Literal, final

import _vorel

# The clock the recorder's hook reads: "tsc" (the CPU's time-stamp counter) or "monotonic".
clock: Literal["tsc", "monotonic"]
# The CPython version ("3.N") whose internals the module was built to read.
built_for: str
# Whether the recorder reads frames in place, the check at import having found the layout
# `built_for` describes; otherwise it reads them through the public API.
frames_in_place: bool
# Where recordings take their events from: "sys.monitoring" (Python 3.12 on) or "profile" (the
# profile hook, which another profiler can take over).
events: Literal["sys.monitoring", "profile"]

@final
class OpenSpan:
    """An activity opened by open_span, for close_span."""

def open_span(tree: _vorel.Tree, name: str, time: float, extra: dict[Any, Any], /) -> OpenSpan:
    """Open an activity in `tree` with Tree.discover, under the activity open in this thread or asyncio task; returns what close_span takes."""

def close_span(opened: OpenSpan, name: str, time: float, extra: dict[Any, Any], /) -> None:
    """Close the activity open_span opened with Tree.finish, as this thread's or task's own, whatever others opened meanwhile."""

def call_traced(
    tree: _vorel.Tree,
    name: str,
    clock: Callable[[], float],
    function: Callable[..., Any],
    args: tuple[Any, ...],
    kwargs: dict[str, Any] | None,
    /,
) -> Any:
    """Call function(*args, **kwargs) as one activity in `tree`, timed by clock() before and after; an exception goes on unchanged after its type name is noted under "error"."""

def watch_sigterm() -> bool:
    """put a native handler in front of the SIGTERM handler just installed with signal.signal, which keeps sending SIGTERM to the main thread until that handler calls sigterm_taken_over() (at most 30 s, then SIGTERM ends the process): a signal that comes just before the main thread blocks would otherwise wait with it. Call it on the main thread; False if the system refused"""

def sigterm_taken_over() -> None:
    """tell the SIGTERM watcher that the Python-level handler runs"""

class Recorder:
    """Records the calls a program makes into a Tree.

    Every Python function call becomes an activity named "module:qualname", timed in seconds by
    the monotonic clock (time.monotonic). Each run of a generator or coroutine, from a resume to
    the next suspension, is an activity of its own. Built-in functions are recorded too when
    c_calls is true, and garbage collections as "gc:collect(GENERATION)" when gc is true.

    The hook reads the CPU's time-stamp counter where it runs steadily on every core (the module's
    `clock` is then "tsc"; VOREL_CLOCK=monotonic in the environment turns it off) and turns those
    readings into monotonic seconds along the line through readings of both clocks taken when
    recording starts and stops; elsewhere it reads the monotonic clock itself. Another value of
    VOREL_CLOCK than "tsc", "monotonic" or "" makes every Recorder raise ValueError.

    With all_threads (the default) every Python thread is recorded, those running when recording
    starts and those started meanwhile, each under an activity "thread:NAME" of its own; otherwise
    only the thread that starts the recording, with its calls right under the tree's open activity.

    While recording, calls go into per-thread logs; the tree gets them when recording stops,
    under the activity open in it then, and calls still open are finished at the stop time (with
    build=False it gets them from build() instead, and write_tree_text() can write the text of the
    tree with them in it without building anything). Then
    the volume controls apply: calls whose name matches none of the `include` glob patterns (when
    any are given) or one of the `exclude` patterns are left out, their inner calls taking their
    place; activities more than max_depth levels deep are left out with everything inside; calls
    shorter than min_duration seconds are left out unless something inside them is kept.

    With stream_to (a file name; needs build=False) the recording is streamed: each thread's calls
    that ended go to a journal beside that file ("FILE.journal") as the program runs, a few
    megabytes of log at a time, so that memory stays bounded whatever the number of calls; calls
    left out by the volume controls cost nothing once they have returned. After stop(),
    write_tree_text(FILE) makes the file from the journal and removes it; there is no tree to build.
    The file is compressed when its name ends in ".gz" or ".zst", and so is the journal. A journal
    left behind by a process that was killed reads as the tree text of what it holds (see
    vorel.compression.open_input).

    Every call is counted, also those that are not kept: when recording stops, the tree gets a new
    extra dictionary (the old one's items and two more). "vorel.functions" maps each function's
    activity name to [file, first line] ([module, 0] for a built-in function). "vorel.short" lists
    the calls left out for being short (the concise drop, min_duration), per caller and callee:
    [caller, callee, caller_kept, calls, total_s, self_s, recursive, inclusive_s], where caller is
    the innermost enclosing call whose name passes the name filters (at the top: the thread's
    activity, or the activity open in the tree), caller_kept is 1 when that call is a kept
    activity, total_s counts the time of calls made while the callee was not running already,
    self_s their time less the calls inside them, recursive how many were made while the callee
    was running already, and inclusive_s the time of all of them (what they took from their
    caller). So a function's calls are its activities plus the calls of its rows as callee.
    Calls left out by include, exclude or max_depth are in neither. Functions that share
    "module:qualname" are told apart by their file and first line: the first to come by a name has
    it, another gets "module:qualname@LINE" (then "@LINE#2", ...); multiprocessing's "__mp_main__"
    is named "__main__".

    All recorded activities share one empty extra dictionary; give a node a dictionary of its own
    before putting data into it. A program that takes the thread over with another profiler
    interrupts the recording until it puts the profiler that sys.getprofile() gave it back (see
    `interruptions`). In a forked child, recording stops and the logs are released.
    """

    def __init__(
        self,
        tree: _vorel.Tree,
        *,
        c_calls: bool = False,
        all_threads: bool = True,
        gc: bool = False,
        min_duration: float = 0.0,
        include: str | list[str] | None = None,
        exclude: str | list[str] | None = None,
        max_depth: int | None = None,
        build: bool = True,
        stream_to: str | bytes | os.PathLike[str] | os.PathLike[bytes] | None = None,
    ) -> None: ...
    @property
    def tree(self) -> _vorel.Tree:
        """the tree being recorded into"""
    @property
    def streamed(self) -> bool:
        """whether the recording is streamed to a file (stream_to)"""
    @property
    def c_calls(self) -> bool:
        """whether built-in function calls are recorded"""
    @property
    def all_threads(self) -> bool:
        """whether every thread is recorded, or only the one that starts the recording"""
    @property
    def interruptions(self) -> list[tuple[float, float]]:
        """(start, end) of each stretch, in monotonic seconds, during which a thread was taken from the recording by another profiler (or sys.setprofile)"""
    @property
    def threads(self) -> int:
        """how many threads made recorded calls (after stop)"""
    @property
    def calls(self) -> int:
        """how many calls were seen, before the volume controls (after stop)"""
    @property
    def lost_calls(self) -> int:
        """how many calls were not recorded because the recording had failed (run out of memory): the call it failed on and every one after it (after stop); 0 when it did not fail"""
    @property
    def activities(self) -> int:
        """how many recorded activities the tree keeps, thread activities not counted (after stop)"""
    @property
    def depth(self) -> int:
        """the tree's depth with the recorded activities in it (after stop)"""
    @property
    def log_bytes(self) -> int:
        """bytes the per-thread logs hold now (0 once the tree has them)"""
    def top_functions(self, limit: int = 10) -> list[tuple[str, int, float, float]]:
        """after stop: (name, calls, total seconds, self seconds) of the functions with the most self time, most first; total counts recursive calls once. Calls left out by name (include/exclude) are not counted: their own time is their caller's"""
    @property
    def active(self) -> bool:
        """whether the recorder is between start() and stop()"""
    def start(self) -> None:
        """start recording"""
    def build(self) -> None:
        """put the calls that stop() left aside (build=False) into the tree; does nothing when none wait"""
    def write_tree_text(self, path: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> None:
        """with build=False, between stop() and build(): write to the file `path` the tree text that serialize_tree_ would give for the tree with the recorded calls built into it, and a line end, without building it (compressed when the name ends in '.gz' or '.zst'). The tree must hold nothing but its root"""
    def stop(self) -> None:
        """stop recording; calls still open are finished now. Raises the error that ended the recording early, if one did, once the calls recorded before it are in: MemoryError saying how many calls were recorded and lost when memory ran out"""
    def run(self, code: CodeType, globals: dict[str, Any]) -> Any:
        """record one run of a code object in the given globals, like exec(code, globals)"""
    def __enter__(self) -> _vorel.Tree: ...
    def __exit__(self, *args: object) -> Literal[False]: ...
