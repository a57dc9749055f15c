"""Native analysis of tree texts for the vorel commands."""

from collections.abc import Callable, Sequence
from typing import Protocol

class _BinaryOut(Protocol):
    def write(self, data: bytes, /) -> object: ...

class _BinaryIn(Protocol):
    def readinto(self, buffer: memoryview, /) -> int | None: ...

class Reader:
    """One pass over a tree text: a str, or a binary stream read in chunks.

    The header is read at once (header); then the records, as the methods ask, in memory that
    grows with the tree's depth and its distinct names only. Raises ValueError, naming the fault
    and its byte offset, when the text is not a tree text; errors of the stream pass through.
    Activities are the nodes with a finite start; nodes without one (the virtual root) stand for no
    activity and their children take their place. An activity still open (its end is missing or
    lies before its start) lasts until the latest end below it, and children are clamped into
    their parent; every aggregate and export uses these intervals. escaped_names reads the names
    of a forest file's escaped tree text back to what they were. A worker process's
    "__mp_main__:NAME" is read as "__main__:NAME".
    """

    def __init__(self, source: str | _BinaryIn, *, escaped_names: bool = False) -> None: ...
    @property
    def header(self) -> str:
        """the tree text up to its root's node text (ends with '%')"""
    @property
    def nodes(self) -> int:
        """node records read so far, the root's included"""
    @property
    def activities(self) -> int:
        """nodes read so far that stand for an activity (a finite start)"""
    @property
    def depth(self) -> int:
        """levels of the tree read so far, the root's included"""
    @property
    def done(self) -> bool:
        """whether the root's record has been read to its end"""
    @property
    def cut(self) -> bool:
        """whether the text ended inside records (a recording that did not finish writing); they end where the text ends"""
    @property
    def open_at_cut(self) -> int:
        """how many activities were still open where the text ended, once cut"""
    @property
    def names(self) -> list[str]:
        """the distinct names met so far, in the order of the name ids of rows"""
    def names_from(self, first: int) -> list[str]:
        """the names met so far from name id `first` on"""
    def rename(self, renames: dict[str, str]) -> None:
        """read the names that `renames` holds as the names it gives them (names read as one name are one); before any record is read"""
    def read_to_end(self) -> None:
        """read the rest of the text (its figures become final)"""
    def use_survey(self, survey: Survey) -> None:
        """take the ends of the activities still open in the tree from the survey of the same text, so that they come with their ends when their records open: the rows of a recording cut short then come in pre-order"""
    def rows(
        self, count: int
    ) -> tuple[int, bytes, bytes, bytes, bytes, bytes, bytes, bytes, list[tuple[int, str]]]:
        """Columns of the next `count` activity rows (fewer at the end, 0 once done).

        Returns (rows, node, parent, parent_valid, depth, name, start, end, extras): node holds the
        activities' numbers in pre-order (int64), parent the number of the enclosing activity (int64),
        valid where the bit of parent_valid is set (a bitmap, least significant bit first) and not for
        top-level activities; depth (int32) counts the activities above, 0 at the top; name (int32)
        indexes `names`; start and end (float64) are the effective interval. The numbers are bytes in
        the machine's byte order. extras lists (row in the batch, extra record body) for the activities
        whose extra dictionary is not empty. An activity comes when its record opens, or, if it was
        still open in the tree and the reader's survey (use_survey) has not found its end (it
        finds those of the ones that lie in no closed activity), when its record closes.
        """

class CallTree:
    """The merged call tree of one or more tree texts.

    Activities reached by the same path of names are one node with their calls and times summed;
    the top levels of several trees join at the root, so trees of one program merge.
    """

    def __init__(self) -> None: ...
    def add(self, reader: Reader) -> None:
        """read the rest of the reader's text and merge its activities in; the call tree keeps nothing of the text"""
    @property
    def total(self) -> float:
        """time of the top-level activities"""
    @property
    def size(self) -> int:
        """distinct call paths"""
    def functions(self) -> list[tuple[str, int, float, float, float, int]]:
        """(name, calls, total, self, max, primitive) per function in the order first met; total counts recursion once, primitive the calls made while the function was not running already"""
    def edges(self) -> list[tuple[str, str, int, float, int, float]]:
        """(caller, callee, calls, total, primitive, self) per pair of functions in the order first met; total is the time of the callee's calls by the caller with recursion counted once, so it never exceeds the callee's total, and primitive counts the calls made while the same pair was not running already"""
    def recursion_sites(self, pairs: Sequence[tuple[str, str]]) -> list[tuple[int, int]]:
        """where a caller may have called a callee that was running already, per (caller, callee) pair of names: (how many of the caller's call paths have the callee on them, the caller's own node included; how many of those have no call of the callee by the caller open)"""
    def folded(self, out: _BinaryOut, scale: float) -> None:
        """write collapsed stacks ('a;b;c VALUE', VALUE = self time * scale, rounded) to the binary file `out`"""
    def frames(
        self, min_width: float, baseline: CallTree | None = None
    ) -> list[tuple[int, float, float, str, float, float, int, float, float]]:
        """(depth, x, width, name, total, self, calls, base_total, base_self) per frame of a flame graph, in pre-order; the root comes first with an empty name. Frames narrower than min_width are left out; base_* are the same call path's figures in `baseline` (0 when it has none)"""

class Survey:
    """What a first pass over a tree finds, for the exports.

    split tells that every top-level activity is a thread's ("thread:NAME", threads gives the
    NAMEs): the tree then has a track per thread. The pass reads the outermost activities of the
    tracks, whose bounds set the time origin, and steps over what lies inside them.
    """

    def __init__(self, reader: Reader) -> None:
        """read the rest of the reader's text"""
    @property
    def header(self) -> str:
        """the tree text up to its root's node text (ends with '%')"""
    @property
    def cut(self) -> bool:
        """whether the text ended inside records"""
    @property
    def split(self) -> bool:
        """whether the tree has a track per thread"""
    @property
    def threads(self) -> list[str]:
        """the threads' names (without 'thread:'), when split"""

def trace_events(
    out: _BinaryOut,
    processes: Sequence[tuple[Callable[[], Reader], Survey, int]],
    scale: float,
    args: Callable[[str], str],
    leading: Sequence[str] = ...,
) -> tuple[int, float]:
    """write the traceEvents array of Chrome Trace Event JSON for (open, survey, pid) processes, open() giving a new Reader of the tree that survey describes: a track per thread when the survey is split (tids from 1 in order), else one (tid 1); `scale` is nanoseconds per unit, `args(body)` gives the JSON of a non-empty extra record. Returns (events, origin). OverflowError when the times are too far apart"""

def speedscope(
    out: _BinaryOut,
    processes: Sequence[tuple[Callable[[], Reader], Survey, Sequence[str]]],
    scale: float,
    name: str,
    exporter: str,
) -> None:
    """write a speedscope file with one evented profile per track of (open, survey, track names) processes, open() giving a new Reader of the tree that survey describes"""

def outline(
    out: _BinaryOut,
    open: Callable[[], Reader],
    *,
    max_depth: int | None = None,
    min_share: float | None = None,
    of_root: bool = False,
    hot: bool = False,
    bounded_lines: int = 0,
) -> None:
    """write the outline of `vorel show` (heading and rows, UTF-8) to the binary file `out`; open() gives a new Reader of the tree each time it is called (the outline reads it two or three times). With bounded_lines, a tree of more nodes shows as many levels as fit in about that many lines and a last line tells what was left out"""

def printable(name: str) -> str:
    """the name with control characters escaped, for a terminal"""

class TimelineTracks:
    """Timeline columns of the HTML report.

    The activity rows of one profile, given in pre-order by add() or read(), become tracks: one per
    top-level activity when split_threads (the top-level activity names the track and is left out),
    else one. Each track is packed as four columns of LEB128 numbers (start in ticks after `origin`,
    as a zigzag-coded difference from the previous start; span in ticks; depth as a zigzag-coded
    difference; page name id), each column prefixed with its byte length. A tick is 1/scale of the
    profile's unit; without an `origin`, the first row's start is the origin. `names` maps the
    profile's name ids to the page's; ids mapped later, before tracks(), count as well.
    """

    def __init__(
        self, origin: float | None, scale: float, names: Sequence[int], split_threads: bool
    ) -> None: ...
    def add_names(self, names: Sequence[int]) -> None:
        """map the profile's next name ids (as a reader meets new names) to these of the page"""
    @property
    def names(self) -> int:
        """how many of the profile's name ids are mapped"""
    @property
    def rows(self) -> int:
        """the rows given so far, a split profile's top-level ones included"""
    @property
    def origin(self) -> float | None:
        """the origin given, or the first row's start; None before it"""
    def add(self, count: int, depth: bytes, name: bytes, start: bytes, end: bytes) -> None:
        """add `count` rows: depth and name (int32), start and end (float64), as the columns of Reader.rows give them"""
    def read(self, reader: Reader, calls: Sequence[CallTree]) -> None:
        """read the rest of `reader`'s text in one pass: its activities are added as Reader.rows gives them, and merged into each CallTree of `calls` as CallTree.add merges them"""
    def tracks(self) -> list[tuple[int, int, int, int, int, bytes]]:
        """(name id or -1, activities, deepest depth, earliest start, latest end, bytes) per track, in order; the times in ticks"""
