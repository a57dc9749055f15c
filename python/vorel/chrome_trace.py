"""Trace viewer files for trees: Chrome Trace Event JSON and the speedscope format.

Chrome Trace Event JSON is what Perfetto, chrome://tracing and speedscope open: every activity
becomes one complete event ("ph": "X") with its `extra` as "args". Viewers nest events of one
thread by time alone, so the events must nest exactly as the activities do: times are computed
in whole nanoseconds (written as microseconds with at most three decimals, which viewers read
back exactly) and each child is clamped into its parent's interval. An activity that is still
open (its end lies before its start, as while it is being recorded) lasts until the last end
below it, and its event comes when its record ends. Virtual nodes stand for no activity: they
are left out and their children take their place. The events are written natively
(`vorel._analysis.trace_events`); only the `extra` dictionaries that hold something are turned
into JSON here.

A speedscope file holds one evented profile per track with the frames shared among them.

Each tree is read twice: a survey (`Survey`) tells its tracks and bounds, then the events are
written. A recording of several threads holds one top-level activity "thread:NAME" per thread:
each becomes a track of its own, named after its thread; the processes of a run each get a
process of their own.
"""

from __future__ import annotations

import json
import math
from collections.abc import Callable, Sequence
from typing import Any, NamedTuple, Protocol

import _vorel
from vorel import _analysis
from vorel._analysis import Reader, Survey
from vorel.analysis import UNITS, TreeSource
from vorel.errors import UserError
from vorel.treefile import diagnostics_to_stderr

__all__ = [
    "PID",
    "TID",
    "BinaryOut",
    "TraceProcess",
    "extra_json",
    "json_args",
    "process_tracks",
    "speedscope_processes",
    "survey",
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


class TraceProcess(NamedTuple):
    """One process of a run for the exports: its tree, name, id and survey."""

    source: TreeSource
    name: str
    pid: int
    survey: Survey


def survey(source: TreeSource) -> Survey:
    """The first pass over a tree: its tracks and bounds."""
    reader = source.reader()
    with source.failures():
        found = Survey(reader)
    source.finish_pass(reader)
    return found


class _Passes:
    """Opens the passes that write, and names the tree of the one that fails."""

    def __init__(self) -> None:
        self.current: TreeSource | None = None

    def opener(self, source: TreeSource) -> Callable[[], Reader]:
        def open_pass() -> Reader:
            if self.current is not None and self.current is not source:
                self.current.finish_pass()  # its pass is over
                self.current.close()
            self.current = source
            return source.reader()

        return open_pass

    def __enter__(self) -> _Passes:
        return self

    def __exit__(self, kind: object, error: BaseException | None, trace: object) -> None:
        if isinstance(error, (ValueError, OSError)) and self.current is not None:
            with self.current.failures():
                raise error


def process_tracks(
    processes: Sequence[TraceProcess], passes: _Passes
) -> tuple[list[tuple[Callable[[], Reader], Survey, int]], list[str]]:
    """The processes as `vorel._analysis.trace_events` takes them, and their naming events: a
    process of a tree recorded by thread is named, with its threads, and so is each process of a
    run of several."""
    native = []
    leading: list[str] = []
    for process in processes:
        native.append((passes.opener(process.source), process.survey, process.pid))
        if process.survey.split or len(processes) > 1:
            leading.append(_metadata("process_name", process.pid, None, process.name))
        for tid, thread in enumerate(process.survey.threads if process.survey.split else [], 1):
            leading.append(_metadata("thread_name", process.pid, tid, thread))
    return native, leading


def speedscope_processes(
    processes: Sequence[TraceProcess], name: str, passes: _Passes
) -> list[tuple[Callable[[], Reader], Survey, list[str]]]:
    """The processes as `vorel._analysis.speedscope` takes them: a profile per thread of a tree
    recorded by thread, else one for the tree, named after the process when there are several."""
    native = []
    for process in processes:
        tracks = process.survey.threads if process.survey.split else [name]
        if len(processes) > 1:
            tracks = [f"{process.name} {track}" for track in tracks]
        native.append((passes.opener(process.source), process.survey, tracks))
    return native


def _metadata(kind: str, pid: int, tid: int | None, name: str) -> str:
    event: dict[str, Any] = {"name": kind, "ph": "M", "pid": pid}
    if tid is not None:
        event["tid"] = tid
    event["args"] = {"name": name}
    return json.dumps(event, ensure_ascii=False)


def write_trace(
    out: BinaryOut,
    processes: Sequence[TraceProcess],
    *,
    tree_id: str,
    unit: str = "s",
) -> int:
    """Write a Chrome Trace Event document of the processes' trees; returns the number of
    activity events. UserError, with nothing written, when the times are too far apart for the
    format."""
    passes = _Passes()
    native, leading = process_tracks(processes, passes)
    try:
        with passes:
            events, origin = _analysis.trace_events(
                _Prefixed(out, b'{"traceEvents": '), native, UNITS[unit], extra_json, leading
            )
    except OverflowError as error:
        raise UserError(f"cannot export: {error}") from None
    other = {"tree": tree_id, "origin": origin, "unit": unit}
    tail = json.dumps({"displayTimeUnit": "ms", "otherData": other}, ensure_ascii=False)
    out.write(f", {tail[1:]}\n".encode())
    for process in processes:
        process.source.finish_pass()
        process.source.close()
    return int(events)


def write_speedscope(
    out: BinaryOut,
    processes: Sequence[TraceProcess],
    *,
    name: str,
    unit: str = "s",
) -> int:
    """Write a speedscope file: one evented profile per track, frames shared among them;
    returns the number of profiles."""
    passes = _Passes()
    native = speedscope_processes(processes, name or "main", passes)
    try:
        with passes:
            _analysis.speedscope(out, native, UNITS[unit], name, EXPORTER)
    except OverflowError as error:
        raise UserError(f"cannot export: {error}") from None
    for process in processes:
        process.source.finish_pass()
        process.source.close()
    return sum(len(tracks) for _, _, tracks in native)
