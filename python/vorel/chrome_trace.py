"""Trace viewer files for trees: Chrome Trace Event JSON and the speedscope format.

Chrome Trace Event JSON is what Perfetto, chrome://tracing and speedscope open: every activity
becomes one complete event ("ph": "X") with its `extra` as "args". Viewers nest events of one
thread by time alone, so the events must nest exactly as the activities do: times are computed
in whole nanoseconds (written as microseconds with at most three decimals, which viewers read
back exactly) and each child is clamped into its parent's interval. An activity that is still
open (its end lies before its start, as while it is being recorded) lasts until the last end
below it. Virtual nodes stand for no activity: they are left out and their children take their
place. The events are written natively (`vorel._analysis.trace_events`); only the `extra`
dictionaries that hold something are turned into JSON here.

A speedscope file holds one evented profile per track with the frames shared among them.

A track is one timeline of the viewer: (profile, pid, tid[, node]) for Chrome, (profile,
name[, node]) for speedscope, a node's track being the activities below it. A recording of
several threads holds one top-level activity "thread:NAME" per thread: each becomes a track of
its own, named after its thread.
"""

from __future__ import annotations

import json
import math
from collections.abc import Sequence
from typing import Any, Protocol

import _vorel
from vorel import _analysis
from vorel._analysis import Profile
from vorel.analysis import UNITS
from vorel.errors import UserError
from vorel.treefile import diagnostics_to_stderr

__all__ = [
    "PID",
    "TID",
    "BinaryOut",
    "extra_json",
    "json_args",
    "process_tracks",
    "speedscope_tracks",
    "threads",
    "trace_tracks",
    "write_speedscope",
    "write_trace",
]

PID = 1
TID = 1
EXPORTER = "vorel"
THREAD_PREFIX = "thread:"


def _json_key(key: Any) -> str:
    return key if isinstance(key, str) else repr(key)


def _json_value(value: Any) -> Any:
    if value is None or isinstance(value, (bool, int, str)):
        return value
    if isinstance(value, float):
        return value if math.isfinite(value) else repr(value)
    if isinstance(value, dict):
        return {_json_key(key): _json_value(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [_json_value(item) for item in value]
    if isinstance(value, (set, frozenset)):
        return sorted((_json_value(item) for item in value), key=repr)
    return repr(value)


def json_args(extra: dict[Any, Any]) -> dict[str, Any]:
    """`extra` as JSON data: keys become strings, values that JSON lacks become their repr."""
    try:
        converted: dict[str, Any] = _json_value(extra)
    except RecursionError:  # a dictionary that contains itself, or absurdly deep data
        return {"repr": repr(extra)}
    return converted


def extra_json(body: str) -> str:
    """The JSON object for the body of an extra record (a dictionary's Python text).

    The body is read by the tree reader itself, so `args` hold exactly the dictionary that
    reading the tree gives; one that does not read back gives {} and the reader's warning, on
    stderr here.
    """
    record = f"n1*[x,0,0,0${len(body)}#{body}]"
    with diagnostics_to_stderr():
        extra = _vorel.deserialize_node_(record).extra
    return json.dumps(json_args(extra), ensure_ascii=False)


class BinaryOut(Protocol):
    def write(self, data: bytes, /) -> object: ...


class _Prefixed:
    """Writes `prefix` to `out` just before the first chunk: nothing at all if nothing comes."""

    def __init__(self, out: BinaryOut, prefix: bytes) -> None:
        self.out = out
        self.prefix = prefix

    def write(self, data: bytes) -> object:
        if self.prefix:
            self.out.write(self.prefix)
            self.prefix = b""
        return self.out.write(data)


def threads(profile: Profile) -> list[tuple[int, str]]:
    """(node, thread name) of each thread of a recording split by thread; [] for other trees."""
    top = profile.top_level()
    if not top or not all(name.startswith(THREAD_PREFIX) for _, name in top):
        return []
    return [(node, name[len(THREAD_PREFIX) :]) for node, name in top]


def trace_tracks(
    profile: Profile, process: str, pid: int = PID, *, name_process: bool = False
) -> tuple[list[tuple[Profile, int, int, int]], list[str]]:
    """Chrome tracks of a tree and their naming events: a thread per track when the tree was
    recorded by thread, else one track for the whole tree; all in process `pid`, which is named
    `process` when there are threads (or `name_process` asks for it)."""
    split = threads(profile)
    if not split:
        leading = [_metadata("process_name", pid, None, process)] if name_process else []
        return [(profile, pid, TID, -1)], leading
    leading = [_metadata("process_name", pid, None, process)]
    tracks = []
    for tid, (node, name) in enumerate(split, start=1):
        tracks.append((profile, pid, tid, node))
        leading.append(_metadata("thread_name", pid, tid, name))
    return tracks, leading


def process_tracks(
    processes: Sequence[tuple[Profile, str, int]],
) -> tuple[list[tuple[Profile, int, int, int]], list[str]]:
    """Chrome tracks of the trees of several processes, (profile, process name, pid) each: a
    process of its own for each, named, with its threads as `trace_tracks` gives them."""
    if len(processes) == 1:
        profile, name, pid = processes[0]
        return trace_tracks(profile, name, pid)
    tracks: list[tuple[Profile, int, int, int]] = []
    leading: list[str] = []
    for profile, name, pid in processes:
        more, naming = trace_tracks(profile, name, pid, name_process=True)
        tracks.extend(more)
        leading.extend(naming)
    return tracks, leading


def speedscope_tracks(profile: Profile, name: str) -> list[tuple[Profile, str, int]]:
    """speedscope tracks of a tree: a profile per thread, or one for the whole tree."""
    split = threads(profile)
    if not split:
        return [(profile, name, -1)]
    return [(profile, thread, node) for node, thread in split]


def _metadata(kind: str, pid: int, tid: int | None, name: str) -> str:
    event: dict[str, Any] = {"name": kind, "ph": "M", "pid": pid}
    if tid is not None:
        event["tid"] = tid
    event["args"] = {"name": name}
    return json.dumps(event, ensure_ascii=False)


def write_trace(
    out: BinaryOut,
    tracks: Sequence[tuple[Profile, int, int] | tuple[Profile, int, int, int]],
    *,
    tree_id: str,
    unit: str = "s",
    leading: Sequence[str] = (),
) -> int:
    """Write a Chrome Trace Event document; returns the number of activity events.

    `leading` are ready-made JSON events put first (thread and process names). UserError, with
    nothing written, when the times are too far apart for the format.
    """
    try:
        events, origin = _analysis.trace_events(
            _Prefixed(out, b'{"traceEvents": '), tracks, UNITS[unit], extra_json, list(leading)
        )
    except OverflowError as error:
        raise UserError(f"cannot export: {error}") from None
    other = {"tree": tree_id, "origin": origin, "unit": unit}
    tail = json.dumps({"displayTimeUnit": "ms", "otherData": other}, ensure_ascii=False)
    out.write(f", {tail[1:]}\n".encode())
    return events


def write_speedscope(
    out: BinaryOut,
    tracks: Sequence[tuple[Profile, str] | tuple[Profile, str, int]],
    *,
    name: str,
    unit: str = "s",
) -> None:
    """Write a speedscope file: one evented profile per track, frames shared among them."""
    try:
        _analysis.speedscope(out, tracks, UNITS[unit], name, EXPORTER)
    except OverflowError as error:
        raise UserError(f"cannot export: {error}") from None
