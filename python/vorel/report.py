"""The HTML report of a run: one self-contained page with its timeline, flame graph and functions.

The page needs nothing but a browser: its script and style are inline, and the data rides along
as deflated bytes in base64 that the browser's own DecompressionStream inflates; no request of
any kind leaves the page. The timeline's activities are packed natively (`TimelineTracks`: a few
bytes each before deflate) and drawn on a canvas with the detail the zoom allows, so a run of
millions of activities stays quick to open and to move around in.

Reading goes through `report_trees`, which yields what the page shows of each tree (its timeline
tracks and its merged call tree) and nothing else: the page does not care how the file is read.
"""

from __future__ import annotations

import base64
import html
import json
import os
import sys
import zlib
from collections.abc import Iterable, Iterator
from dataclasses import dataclass, field
from typing import Any

import _vorel
from vorel import forest
from vorel._analysis import CallTree, Reader, TimelineTracks
from vorel.analysis import UNITS, LoadedTree, RunNames, function_places, iter_trees, load
from vorel.children import CHILDREN_KEY, PID_KEY, PROCESS_KEY, recorded_processes
from vorel.chrome_trace import survey
from vorel.flamegraph import module_colour

__all__ = ["Names", "ReportTree", "Track", "page_title", "render_page", "report_trees"]

# Frames narrower than this share of the run are left out of the flame graph: a click zooms a
# frame to the full width, so they matter down to far below a pixel of the first view.
_MIN_FRAME_SHARE = 1e-5
_MAX_FRAMES = 200_000
FUNCTIONS_KEY = "vorel.functions"
# Extra keys of the tree shown among the run's facts; the others are large or for machines.
_HIDDEN_EXTRA = {FUNCTIONS_KEY, "vorel.short", CHILDREN_KEY}


@dataclass
class Track:
    """One timeline lane: the activities of a thread (or of a whole tree) of one process."""

    process: str
    thread: str
    activities: int
    depth: int  # the deepest activity's depth, 0 at the top
    first: int  # earliest start and latest end, in ticks after the tree's origin
    last: int
    data: bytes  # TimelineTracks' columns


@dataclass
class ReportTree:
    """What the page shows of one tree of the input, with the processes recorded beside it."""

    id: str
    key: str
    label: str
    tree: _vorel.Tree  # the tree's own fields (tid, counters, extra)
    activities: int
    processes: int
    tracks: list[Track]
    calls: CallTree
    # Where its functions (and its processes') are defined: {name: (file, first line)}.
    places: dict[str, tuple[str, int]] = field(default_factory=dict)


class Names:
    """The page's table of activity names, each with its colour."""

    def __init__(self) -> None:
        self.ids: dict[str, int] = {}
        self.names: list[str] = []

    def id(self, name: str) -> int:
        found = self.ids.get(name)
        if found is None:
            found = self.ids[name] = len(self.names)
            self.names.append(name)
        return found

    def map(self, reader: Reader, first: int = 0) -> list[int]:
        """The page's ids of the reader's names from name id `first` on."""
        return [self.id(name) for name in reader.names_from(first)]


def _tracks(
    loaded: LoadedTree,
    process: str,
    names: Names,
    origin: float | None,
    scale: float,
    *calls: CallTree | None,
) -> tuple[list[Track], float, int]:
    """The timeline tracks of a tree (a thread each when it was recorded by thread), with times
    in ticks after `origin` (the first activity's start when None), its activities merged into
    each call tree given; returns the origin and the number of activities. The tree is read
    twice: a survey, then one pass for the tracks and the calls."""
    source = loaded.source
    surveyed = survey(source)
    reader = source.reader()
    reader.use_survey(surveyed)
    encoder = TimelineTracks(origin, scale, [], surveyed.split)
    with source.failures():
        encoder.read(reader, [tree for tree in calls if tree is not None])
    source.finish_pass(reader)
    source.close()
    origin = encoder.origin
    if encoder.rows == 0:
        return [], origin or 0.0, reader.activities
    encoder.add_names(names.map(reader))
    tracks = []
    for name, activities, depth, low, high, data in encoder.tracks():
        thread = names.names[name].removeprefix("thread:") if name >= 0 else ""
        tracks.append(Track(process, thread, activities, depth, low, high, data))
    return tracks, origin or 0.0, reader.activities


def _process_name(tree: _vorel.Tree, fallback: str) -> str:
    name = tree.extra.get(PROCESS_KEY)
    return name if isinstance(name, str) and name else tree.tid or fallback


def report_trees(
    path: str,
    names: Names,
    id: str | None = None,
    key: str | None = None,
    unit: str = "s",
    merged: CallTree | None = None,
    children: bool = True,
) -> Iterator[ReportTree]:
    """What the page shows of each tree of `path` that `id` and `key` choose, read one tree at
    a time; `merged` gets the calls of all. With `children`, a tree file's child processes
    (recorded by `vorel trace` beside it) join its tree: their threads as tracks of their own
    on the same clock, their calls in its call tree."""
    scale = UNITS[unit]
    run_names = RunNames()  # the trees' and their processes' functions named alike
    for loaded in iter_trees(path, id, key, passes=4, names=run_names):
        places = function_places(loaded.tree, loaded.source.renames)
        calls = CallTree()
        process = _process_name(loaded.tree, "main")
        tracks, origin, activities = _tracks(loaded, process, names, None, scale, calls, merged)
        processes = 1
        if children and path != "-" and not forest.is_forest_file(path):
            folder = os.path.dirname(os.path.abspath(path))
            for child_name, pid, child_path in recorded_processes(loaded.tree, folder):
                if not os.path.exists(child_path):
                    print(
                        f"vorel: warning: {child_path}: no such file (a child process's tree)",
                        file=sys.stderr,
                    )
                    continue
                child = run_names.take(load(child_path, passes=4))
                for name, place in function_places(child.tree, child.source.renames).items():
                    places.setdefault(name, place)
                label = f"{child_name} {pid}"
                more, _, count = _tracks(child, label, names, origin, scale, calls, merged)
                tracks.extend(more)
                activities += count
                processes += 1
        yield ReportTree(
            loaded.id,
            loaded.key,
            loaded.label,
            loaded.tree,
            activities,
            processes,
            tracks,
            calls,
            places,
        )


# -------------------------------------------------------------------------------------------
# The page


def _blob(number: int, data: bytes) -> str:
    """A script element holding `data` deflated, in base64."""
    # The fastest level: the packed columns are small already, and the next levels cost
    # several times the time for a tenth less.
    encoded = base64.b64encode(zlib.compress(data, 1)).decode("ascii")
    return f'<script type="application/octet-stream" id="vorel-blob-{number}">{encoded}</script>\n'


def _ticks(value: float, scale: float) -> int:
    return round(value * scale)


def _frames(calls: CallTree, scale: float, names: Names) -> dict[str, list[int]]:
    """The flame graph's frames as columns, the times in ticks; the root first."""
    share = _MIN_FRAME_SHARE
    while True:
        frames = calls.frames(calls.total * share)
        if len(frames) <= _MAX_FRAMES or calls.total <= 0:
            break
        share *= 4
    columns: dict[str, list[int]] = {
        key: [] for key in ("depth", "x", "w", "name", "self", "calls")
    }
    for depth, x, width, name, _, self, count, _, _ in frames:
        columns["depth"].append(depth)
        columns["x"].append(_ticks(x, scale))
        columns["w"].append(_ticks(width, scale))
        columns["name"].append(names.id(name) if depth else -1)
        columns["self"].append(_ticks(self, scale))
        columns["calls"].append(count)
    return columns


def _functions(calls: CallTree, scale: float, names: Names) -> dict[str, list[int]]:
    """The rows of `vorel top` as columns, the times in ticks."""
    columns: dict[str, list[int]] = {key: [] for key in ("name", "calls", "total", "self", "max")}
    for name, count, total, self, longest, _ in calls.functions():
        columns["name"].append(names.id(name))
        columns["calls"].append(count)
        columns["total"].append(_ticks(total, scale))
        columns["self"].append(_ticks(self, scale))
        columns["max"].append(_ticks(longest, scale))
    return columns


def _short(value: Any, limit: int = 200) -> str:
    text = value if isinstance(value, str) else repr(value)
    return text if len(text) <= limit else text[: limit - 1] + "…"


def _facts(tree: ReportTree) -> list[list[str]]:
    facts = [
        ["tree", tree.label],
        ["activities", str(tree.activities)],
        ["processes", str(tree.processes)],
        ["threads", str(sum(1 for track in tree.tracks if track.thread))],
    ]
    if tree.tree.tid:
        facts.insert(0, ["program" if PID_KEY in tree.tree.extra else "id", tree.tree.tid])
    if tree.key:
        facts.insert(1, ["forest id, key", f"{tree.id}, {tree.key}"])
    for name, value in tree.tree.extra.items():
        if name not in _HIDDEN_EXTRA:
            facts.append([_short(name), _short(value)])
    return facts


def _locations(
    places: dict[str, tuple[str, int]], names: Names, into: dict[int, list[Any]]
) -> None:
    """File and first line of the functions that a tree's recording lists."""
    for name, (file, line) in places.items():
        if name in names.ids:
            into.setdefault(names.ids[name], [file, line])


def render_page(
    trees: Iterable[ReportTree],
    names: Names,
    *,
    title: str,
    unit: str = "s",
    merged: CallTree | None = None,
) -> Iterator[str]:
    """The page's text, in pieces, made as the trees come: their tracks, call trees and facts,
    and the view of `merged` (all trees' calls) when there is more than one tree."""
    scale = UNITS[unit]
    blobs = 0
    entries: list[dict[str, Any]] = []
    locations: dict[int, list[Any]] = {}
    activities = 0
    yield _head(title)
    for tree in trees:
        tracks = []
        for track in tree.tracks:
            yield _blob(blobs, track.data)
            tracks.append(
                {
                    "process": track.process,
                    "thread": track.thread,
                    "rows": track.activities,
                    "depth": track.depth,
                    "first": track.first,
                    "last": track.last,
                    "blob": blobs,
                }
            )
            blobs += 1
        _locations(tree.places, names, locations)
        entries.append(
            {
                "label": tree.label,
                "id": tree.id,
                "key": tree.key,
                "activities": tree.activities,
                "facts": _facts(tree),
                "tracks": tracks,
                "frames": _frames(tree.calls, scale, names),
                "functions": _functions(tree.calls, scale, names),
                "outcome": _short(tree.tree.extra.get("vorel.outcome", "")),
            }
        )
        activities += tree.activities
    if not entries:
        raise ValueError("a report needs at least one tree")
    whole = None
    if merged is not None and len(entries) > 1:
        whole = {
            "frames": _frames(merged, scale, names),
            "functions": _functions(merged, scale, names),
        }
    meta = {
        "title": title,
        "tick": 1.0 / scale,  # seconds per tick
        "names": names.names,
        "colours": [module_colour(name) for name in names.names],
        "locations": {str(key): value for key, value in locations.items()},
        "trees": entries,
        "merged": whole,
        "activities": activities,
    }
    yield f'<script type="application/octet-stream" id="vorel-meta">{_meta_blob(meta)}</script>\n'
    yield "<script>\n"
    yield _asset("report.js")
    yield "</script>\n</body>\n</html>\n"


def _meta_blob(meta: dict[str, Any]) -> str:
    text = json.dumps(meta, separators=(",", ":"), allow_nan=False)
    return base64.b64encode(zlib.compress(text.encode("ascii"), 6)).decode()


def _asset(name: str) -> str:
    with open(os.path.join(os.path.dirname(__file__), name), encoding="utf-8") as stream:
        return stream.read()


_HEAD = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:">
<title>@@TITLE@@</title>
<style>
@@STYLE@@</style>
</head>
<body>
@@BODY@@"""


def _head(title: str) -> str:
    """The page's head and its static body, with the title escaped."""
    text = _HEAD.replace("@@STYLE@@", _asset("report.css"))
    return text.replace("@@BODY@@", _asset("report.html")).replace("@@TITLE@@", html.escape(title))


def page_title(first: ReportTree, path: str, forest_file: bool) -> str:
    """The tree's id (a tree file's), else the file's name."""
    if not forest_file and first.tree.tid:
        return f"vorel: {first.tree.tid}"
    return f"vorel: {os.path.basename(path) or path}"
