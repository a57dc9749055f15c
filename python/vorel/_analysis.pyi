"""Native analysis of tree texts for the vorel commands."""

from collections.abc import Callable, Sequence
from typing import Protocol

class _BinaryOut(Protocol):
    def write(self, data: bytes, /) -> object: ...

class Profile:
    """A tree text, scanned once into flat arrays for analysis.

    Raises ValueError, naming the fault and its byte offset, when the text is not a tree text.
    Activities are the nodes with a finite start; nodes without one (the virtual root) stand for no
    activity and their children take their place. An activity still open (its end is missing or
    lies before its start) lasts until the latest end below it, and children are clamped into
    their parent; every aggregate and export uses these intervals. escaped_names reads the names
    of a forest file's escaped tree text back to what they were.
    """

    def __init__(self, text: str, *, escaped_names: bool = False) -> None: ...
    @property
    def header(self) -> str:
        """the tree text up to its root's node text (ends with '%')"""
    @property
    def nodes(self) -> int:
        """node records in the text, the root's included"""
    @property
    def activities(self) -> int:
        """nodes that stand for an activity (a finite start)"""
    @property
    def depth(self) -> int:
        """levels of the tree, the root's included"""
    @property
    def names(self) -> list[str]:
        """the distinct activity names, in the order of the name ids of activity_columns"""
    def activity_columns(
        self, first: int, count: int
    ) -> tuple[int, bytes, bytes, bytes, bytes, bytes, bytes, bytes, list[tuple[int, str]]]:
        """Columns of the activity rows first to first + count (fewer at the end).

        Activities are numbered in pre-order. Returns (rows, node, parent, parent_valid, depth, name,
        start, end, extras): node holds the row numbers (int64), parent the row of the enclosing
        activity (int64), valid where the
        bit of parent_valid is set (a bitmap, least significant bit first) and not for top-level
        activities; depth (int32) counts the activities above, 0 at the top; name (int32) indexes
        `names`; start and end (float64) are the effective interval. The numbers are bytes in the
        machine's byte order. extras lists (row in the batch, extra record body) for the activities
        whose extra dictionary is not empty.
        """
    def top_level(self) -> list[tuple[int, str]]:
        """(node, name) of each activity with no activity above it, in order"""
    def outline(
        self,
        out: _BinaryOut,
        *,
        max_depth: int | None = None,
        min_share: float | None = None,
        of_root: bool = False,
        hot: bool = False,
    ) -> None:
        """write the outline of `vorel show` (heading and rows, UTF-8) to the binary file `out`"""

class CallTree:
    """The merged call tree of one or more profiles.

    Activities reached by the same path of names are one node with their calls and times summed;
    the top levels of several profiles join at the root, so trees of one program merge.
    """

    def __init__(self, profiles: Sequence[Profile]) -> None: ...
    def add(self, profile: Profile) -> None:
        """merge one more profile in; the call tree keeps nothing of it, so profiles can be added one at a time and dropped"""
    @property
    def total(self) -> float:
        """time of the top-level activities"""
    @property
    def size(self) -> int:
        """distinct call paths"""
    def functions(self) -> list[tuple[str, int, float, float, float]]:
        """(name, calls, total, self, max) per function in the order first met; total counts recursion once"""
    def edges(self) -> list[tuple[str, str, int, float]]:
        """(caller, callee, calls, total) per pair of functions in the order first met"""
    def folded(self, out: _BinaryOut, scale: float) -> None:
        """write collapsed stacks ('a;b;c VALUE', VALUE = self time * scale, rounded) to the binary file `out`"""
    def frames(
        self, min_width: float, baseline: CallTree | None = None
    ) -> list[tuple[int, float, float, str, float, float, int, float, float]]:
        """(depth, x, width, name, total, self, calls, base_total, base_self) per frame of a flame graph, in pre-order; the root comes first with an empty name. Frames narrower than min_width are left out; base_* are the same call path's figures in `baseline` (0 when it has none)"""

def trace_events(
    out: _BinaryOut,
    tracks: Sequence[tuple[Profile, int, int] | tuple[Profile, int, int, int]],
    scale: float,
    args: Callable[[str], str],
    leading: Sequence[str] = ...,
) -> tuple[int, float]:
    """write the traceEvents array of Chrome Trace Event JSON for (profile, pid, tid[, node]) tracks, a node's track being the activities below it; `scale` is nanoseconds per unit, `args(body)` gives the JSON of a non-empty extra record. Returns (events, origin). OverflowError when the times are too far apart"""

def speedscope(
    out: _BinaryOut,
    tracks: Sequence[tuple[Profile, str] | tuple[Profile, str, int]],
    scale: float,
    name: str,
    exporter: str,
) -> None:
    """write a speedscope file with one evented profile per (profile, name[, node]) track, a node's track being the activities below it"""

def printable(name: str) -> str:
    """the name with control characters escaped, for a terminal"""

class TimelineTracks:
    """Timeline columns of the HTML report.

    The activity rows of one profile, given in pre-order by add(), become tracks: one per top-level
    activity when split_threads (the top-level activity names the track and is left out), else one.
    Each track is packed as four columns of LEB128 numbers (start in ticks after `origin`, as a
    zigzag-coded difference from the previous start; span in ticks; depth as a zigzag-coded
    difference; page name id), each column prefixed with its byte length. A tick is 1/scale of the
    profile's unit. `names` maps the profile's name ids to the page's.
    """

    def __init__(
        self, origin: float, scale: float, names: Sequence[int], split_threads: bool
    ) -> None: ...
    def add(self, count: int, depth: bytes, name: bytes, start: bytes, end: bytes) -> None:
        """add `count` rows: depth and name (int32), start and end (float64), as the columns of Profile.activity_columns give them"""
    def tracks(self) -> list[tuple[int, int, int, int, int, bytes]]:
        """(name id or -1, activities, deepest depth, earliest start, latest end, bytes) per track, in order; the times in ticks"""
