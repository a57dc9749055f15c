"""Chrome Trace Event JSON for a tree, the format that Perfetto, chrome://tracing and speedscope open.

Every activity becomes one complete event ("ph": "X") with its `extra` as "args". Viewers nest
events of one thread by time alone, so the events must nest exactly as the activities do:
times are computed in whole nanoseconds (written as microseconds with at most three decimals,
which viewers read back exactly) and each child is clamped into its parent's interval. An
activity that is still open (its end lies before its start, as while it is being recorded)
lasts until the last end below it. Virtual nodes stand for no activity: they are left out and
their children take their place.
"""

from __future__ import annotations

import json
import math
from typing import Any

import _vorel
from vorel.ancestry import AncestorPath

__all__ = ["UNITS", "dumps_trace", "trace_document", "trace_events"]

# Nanoseconds per unit of the tree's values.
UNITS: dict[str, float] = {"s": 1e9, "ms": 1e6, "us": 1e3, "ns": 1.0}

PID = 1
TID = 1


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


def _collect(root: _vorel.Node) -> list[tuple[_vorel.Node, int]]:
    """Activities in pre-order with the index of their parent activity (-1 for top level).

    Virtual nodes and nodes without a finite start are skipped and their children move up.
    A node met again below itself (a cycle made through `append`) is not entered again.
    """
    out: list[tuple[_vorel.Node, int]] = []
    # (node, parent index in out, depth of node on the path)
    stack: list[tuple[_vorel.Node, int, int]] = [(root, -1, 0)]
    path = AncestorPath()
    while stack:
        node, parent, depth = stack.pop()
        path.cut(depth)
        if node in path:
            continue
        path.push(node)
        here = parent
        if not _vorel.is_virtual_node_(node) and math.isfinite(node.start):
            here = len(out)
            out.append((node, parent))
        stack.extend((child, here, depth + 1) for child in reversed(node.nodes))
    return out


def _micros(nanos: int) -> int | float:
    return nanos // 1000 if nanos % 1000 == 0 else nanos / 1000


def trace_events(tree: _vorel.Tree, unit: str = "s") -> tuple[list[dict[str, Any]], float]:
    """The complete events of the tree and the origin (the earliest start, in tree units).

    `unit` is the unit of the tree's values, one of `UNITS`; event times are microseconds
    after the origin.
    """
    scale = UNITS[unit]
    root = tree.root
    activities = [] if root is None else _collect(root)
    if not activities:
        return [], 0.0
    origin = min(node.start for node, _ in activities)
    begins = [round((node.start - origin) * scale) for node, _ in activities]
    ends: list[int | None] = []
    for (node, _), begin in zip(activities, begins, strict=True):
        end = (node.end - origin) * scale
        ends.append(round(end) if math.isfinite(end) and round(end) >= begin else None)
    # Open activities last until the latest end below them: children come after their parent
    # in pre-order, so walking backwards sees every child before its parent.
    latest = [end if end is not None else begin for begin, end in zip(begins, ends, strict=True)]
    for index in range(len(activities) - 1, -1, -1):
        parent = activities[index][1]
        if parent >= 0 and ends[parent] is None:
            latest[parent] = max(latest[parent], latest[index])
    # Clamp every activity into its parent, parents first.
    for index, (_, parent) in enumerate(activities):
        if parent >= 0:
            begins[index] = min(max(begins[index], begins[parent]), latest[parent])
            latest[index] = min(max(latest[index], begins[index]), latest[parent])
    events = [
        {
            "name": node.name,
            "cat": "vorel",
            "ph": "X",
            "ts": _micros(begin),
            "dur": _micros(end - begin),
            "pid": PID,
            "tid": TID,
            "args": json_args(node.extra),
        }
        for (node, _), begin, end in zip(activities, begins, latest, strict=True)
    ]
    return events, origin


def trace_document(tree: _vorel.Tree, unit: str = "s") -> dict[str, Any]:
    events, origin = trace_events(tree, unit)
    return {
        "traceEvents": events,
        "displayTimeUnit": "ms",
        "otherData": {"tree": tree.tid, "origin": origin, "unit": unit},
    }


def dumps_trace(document: dict[str, Any]) -> str:
    """The document as JSON text with one event per line, so that large traces stay readable."""
    events = ",\n".join(json.dumps(event, ensure_ascii=False) for event in document["traceEvents"])
    rest = {key: value for key, value in document.items() if key != "traceEvents"}
    tail = json.dumps(rest, ensure_ascii=False)[1:]
    body = f"\n{events}\n" if events else ""
    return f'{{"traceEvents": [{body}]' + (f", {tail}" if tail != "}" else "}")
