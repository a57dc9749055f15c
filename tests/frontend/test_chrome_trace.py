"""Trace viewer files: Chrome Trace Event JSON whose events nest exactly as the activities do,
and speedscope's evented profiles."""

from __future__ import annotations

import hashlib
import io
import json
import math
import random

import pytest

import _vorel
from vorel.analysis import TreeSource
from vorel.chrome_trace import PID, TraceProcess, json_args, survey, write_speedscope, write_trace
from vorel.errors import UserError


def record(events: list[tuple[str, str, float]], **kwargs: object) -> _vorel.Tree:
    """A tree from ("+", name, value) / ("-", name, value) events."""
    tree = _vorel.Tree("t", {}, **kwargs)
    for kind, name, value in events:
        (tree.discover if kind == "+" else tree.finish)(name, value, {})
    return tree


def process(text: str | _vorel.Tree, name: str = "t", pid: int = PID) -> TraceProcess:
    if isinstance(text, _vorel.Tree):
        text = _vorel.serialize_tree_(text)
    source = TreeSource(name, text=text)
    return TraceProcess(source, name, pid, survey(source))


def exported(tree: _vorel.Tree, unit: str = "s") -> str:
    out = io.BytesIO()
    write_trace(out, [process(tree)], tree_id=tree.tid, unit=unit)
    return out.getvalue().decode()


def trace_events(tree: _vorel.Tree, unit: str = "s") -> list[dict]:
    return json.loads(exported(tree, unit))["traceEvents"]


def test_activities_become_complete_events_in_microseconds_after_the_first_start(check_trace):
    tree = record([("+", "a", 10.0), ("+", "b", 10.5), ("-", "b", 11.25), ("-", "a", 13.0)])
    tree.root.nodes[0].extra["rows"] = 3
    text = exported(tree)
    document = json.loads(text)
    assert document["traceEvents"] == [
        {
            "name": "a",
            "cat": "vorel",
            "ph": "X",
            "ts": 0,
            "dur": 3000000,
            "pid": 1,
            "tid": 1,
            "args": {"rows": 3},
        },
        {
            "name": "b",
            "cat": "vorel",
            "ph": "X",
            "ts": 500000,
            "dur": 750000,
            "pid": 1,
            "tid": 1,
            "args": {},
        },
    ]
    assert document["otherData"] == {"tree": "t", "origin": 10.0, "unit": "s"}
    assert check_trace(document) == [("a", None), ("b", "a")]
    # one event per line, so that large traces stay readable
    assert text.splitlines()[0] == '{"traceEvents": ['
    assert text.splitlines()[2].startswith('{"name": "b"')


def test_document_text_byte_for_byte_across_processes():
    tree = record(
        [
            ("+", 'say "hi"', 10.0),
            ("+", "f", 10.125),
            ("-", "f", 11.0),
            ("+", "f", 11.5),
            ("-", "f", 12.0),
            ("-", 'say "hi"', 13.0),
        ]
    )
    tree.root.nodes[0].nodes[1].extra["n"] = 2
    out = io.BytesIO()
    write_trace(out, [process(tree, "one"), process(tree, "two", 2)], tree_id="t", unit="us")
    lines = [
        '{"name": "say \\"hi\\"", "cat": "vorel", "ph": "X", "ts": 0, "dur": 3, ',
        '{"name": "f", "cat": "vorel", "ph": "X", "ts": 0.125, "dur": 0.875, ',
        '{"name": "f", "cat": "vorel", "ph": "X", "ts": 1.5, "dur": 0.5, ',
    ]
    args = ['"args": {}}', '"args": {}}', '"args": {"n": 2}}']
    # a name that needs escaping, repeated names and the same names again in a second process
    events = [
        '{"name": "process_name", "ph": "M", "pid": 1, "args": {"name": "one"}}',
        '{"name": "process_name", "ph": "M", "pid": 2, "args": {"name": "two"}}',
    ] + [
        line + f'"pid": {pid}, "tid": 1, ' + arg
        for pid in (1, 2)
        for line, arg in zip(lines, args, strict=True)
    ]
    assert out.getvalue().decode() == (
        '{"traceEvents": [\n'
        + ",\n".join(events)
        + '\n], "displayTimeUnit": "ms", "otherData": {"tree": "t", "origin": 10.0, "unit": "us"}}\n'
    )


@pytest.mark.parametrize(("unit", "scale"), [("s", 1.0), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)])
def test_unit_of_the_values_sets_the_scale(unit, scale):
    tree = record([("+", "a", 2.0 / scale), ("-", "a", 2.5 / scale)])
    (event,) = trace_events(tree, unit)
    assert (event["ts"], event["dur"]) == (0, 500000)


def test_sub_microsecond_times_keep_nanoseconds():
    tree = record(
        [("+", "a", 1.0), ("+", "b", 1.000001234), ("-", "b", 1.000002), ("-", "a", 1.000003)]
    )
    a, b = trace_events(tree)
    assert (a["ts"], a["dur"], b["ts"], b["dur"]) == (0, 3, 1.234, 0.766)


def test_open_activities_last_until_the_latest_end_below_them(check_trace):
    tree = record([("+", "a", 1.0), ("+", "b", 2.0), ("+", "c", 2.5), ("-", "c", 4.0)])
    events = trace_events(tree)
    assert [(e["name"], e["ts"], e["dur"]) for e in events] == [
        ("a", 0, 3000000),
        ("b", 1000000, 2000000),
        ("c", 1500000, 1500000),
    ]
    assert check_trace({"traceEvents": events}) == [("a", None), ("b", "a"), ("c", "b")]


def test_children_outside_their_parent_are_clamped_into_it(check_trace):
    parent = _vorel.Node("p", 1.0, 2.0, {})
    parent.nodes = [
        _vorel.Node("early", 0.5, 1.5, {}),
        _vorel.Node("late", 1.5, 3.0, {}),
        _vorel.Node("after", 5.0, 6.0, {}),
        _vorel.Node("reversed", 1.8, 1.2, {}),
    ]
    tree = _vorel.Tree()
    tree.add_node(_vorel.Node("before", 0.0, 0.25, {}))
    tree.add_node(parent)
    events = trace_events(tree)
    assert [(e["name"], e["ts"], e["dur"]) for e in events] == [
        ("before", 0, 250000),
        ("p", 1000000, 1000000),
        ("early", 1000000, 500000),
        ("late", 1500000, 500000),
        ("after", 2000000, 0),
        ("reversed", 1800000, 0),  # an end before the start: still open, nothing below
    ]
    check_trace({"traceEvents": events})


def test_virtual_nodes_are_left_out_and_their_children_move_up():
    inner = _vorel.create_virtual_node_()
    inner.nodes = [_vorel.Node("x", 1.0, 2.0, {}), _vorel.Node("y", 2.0, 3.0, {})]
    weird = _vorel.Node("nan-start", math.nan, 1.0, {})
    weird.nodes = [_vorel.Node("z", 3.0, 4.0, {})]
    tree = _vorel.Tree()
    tree.root.nodes = [inner, weird]
    assert [e["name"] for e in trace_events(tree)] == ["x", "y", "z"]


def test_trees_without_activities_give_no_events():
    assert exported(_vorel.Tree()).startswith('{"traceEvents": [], "displayTimeUnit": "ms"')


def test_extra_dictionaries_become_args_as_the_tree_reader_reads_them(capfd):
    tree = record([("+", "a", 1.0), ("-", "a", 2.0), ("+", "b", 2.0), ("-", "b", 3.0)])
    a, b = tree.root.nodes
    a.extra.update({"n": 1, "s": "é,]", "pair": (1, 2), 5: None, "inf": math.inf})
    b.extra["o"] = object()  # written as {'o': <object object at ...>}, which does not read back
    first, second = trace_events(tree)
    assert first["args"] == {"n": 1, "s": "é,]", "pair": [1, 2], "5": None, "inf": "inf"}
    assert second["args"] == {}
    out, err = capfd.readouterr()
    assert out == "" and err.startswith("warning: {'o': <object object at")


def test_extra_values_become_json():
    extra = {
        "n": 1,
        "ok": True,
        "none": None,
        "s": "é",
        "tuple": (1, 2),
        "set": {3},
        "bytes": b"ab",
        "inf": math.inf,
        5: "int key",
        ("a", 1): "tuple key",
        "nested": {"list": [1.5, {"x": math.nan}]},
    }
    assert json_args(extra) == {
        "n": 1,
        "ok": True,
        "none": None,
        "s": "é",
        "tuple": [1, 2],
        "set": [3],
        "bytes": "b'ab'",
        "inf": "inf",
        "5": "int key",
        "('a', 1)": "tuple key",
        "nested": {"list": [1.5, {"x": "nan"}]},
    }
    looped: dict = {}
    looped["self"] = looped
    assert json_args(looped) == {"repr": "{'self': {...}}"}


def test_values_too_far_apart_are_refused_before_anything_is_written():
    tree = record([("+", "a", -1e300), ("-", "a", 1e300)])
    out = io.BytesIO()
    with pytest.raises(UserError, match=r"^cannot export: the activities span from -1e\+300"):
        write_trace(out, [process(tree)], tree_id="t")
    with pytest.raises(UserError, match="too far apart"):
        write_speedscope(out, [process(tree)], name="t")
    assert out.getvalue() == b""


def test_a_deep_chain_is_exported_in_linear_time(deep_chain):
    tree, depth = deep_chain
    events = trace_events(tree)
    assert len(events) == depth
    assert (events[-1]["ts"], events[-1]["dur"]) == (depth - 1, 2)


def speedscope(*tracks: tuple[str, str]) -> dict:
    out = io.BytesIO()
    write_speedscope(out, [process(text, name) for text, name in tracks], name="run")
    return json.loads(out.getvalue())


def test_speedscope_profiles_open_and_close_frames_in_time_order(known_text):
    document = speedscope((known_text, "main thread"))
    assert document["$schema"] == "https://www.speedscope.app/file-format-schema.json"
    assert document["shared"] == {
        "frames": [{"name": "main"}, {"name": "parse"}, {"name": "read"}, {"name": "fib"}]
    }
    (profile,) = document["profiles"]
    assert {key: profile[key] for key in ("type", "name", "unit", "startValue", "endValue")} == {
        "type": "evented",
        "name": "run",
        "unit": "nanoseconds",
        "startValue": 0,
        "endValue": 10_000_000_000,
    }
    s = 1_000_000_000
    assert [(e["type"], e["frame"], e["at"]) for e in profile["events"]] == [
        ("O", 0, 0),
        ("O", 1, 1 * s),
        ("O", 2, 1 * s),
        ("C", 2, 2 * s),
        ("O", 2, 2 * s),
        ("C", 2, 3 * s),
        ("C", 1, 4 * s),
        ("O", 1, 5 * s),
        ("O", 2, 5 * s),
        ("C", 2, 7 * s),
        ("C", 1, 8 * s),
        ("O", 3, 8 * s),
        ("O", 3, 8 * s),
        ("O", 3, 8 * s),
        ("C", 3, 8 * s + s // 2),
        ("C", 3, 9 * s),
        ("C", 3, 10 * s),
        ("C", 0, 10 * s),
    ]


def test_speedscope_shares_frames_among_tracks_and_orders_overlapping_tasks(make_text):
    first = make_text([("p", 0.0, 10.0, [("a", 0.0, 8.0, []), ("b", 2.0, 10.0, [])])])
    second = make_text([("b", 1.0, 4.0, []), ("c", 2.0, 3.0, [])])
    document = speedscope((first, "one"), (second, "two"))
    assert [frame["name"] for frame in document["shared"]["frames"]] == ["p", "a", "b", "c"]
    one, two = document["profiles"]
    assert (one["name"], two["name"]) == ("one run", "two run")  # process, then track
    s = 1_000_000_000
    # b started while a ran: it begins when a ended, so the events stay in time order
    assert [(e["type"], e["frame"], e["at"]) for e in one["events"]] == [
        ("O", 0, 0),
        ("O", 1, 0),
        ("C", 1, 8 * s),
        ("O", 2, 8 * s),
        ("C", 2, 10 * s),
        ("C", 0, 10 * s),
    ]
    # c, moved to where b ended, ends there too: the profile ends with b, not with c's own end
    assert [(e["type"], e["frame"], e["at"]) for e in two["events"]] == [
        ("O", 2, 1 * s),
        ("C", 2, 4 * s),
        ("O", 3, 4 * s),
        ("C", 3, 4 * s),
    ]
    assert (two["startValue"], two["endValue"]) == (1 * s, 4 * s)
    assert (one["startValue"], one["endValue"]) == (0, 10 * s)


def test_a_recording_by_thread_gives_a_track_per_thread(make_text, check_trace):
    text = make_text(
        [
            ("thread:MainThread", 0.0, 4.0, [("main", 0.0, 4.0, [("work", 1.0, 2.0, [])])]),
            ("thread:worker-1", 0.5, 3.0, [("work", 0.5, 3.0, [])]),
        ],
        tid="app",
    )
    out = io.BytesIO()
    write_trace(out, [process(text, "app")], tree_id="app")
    events = json.loads(out.getvalue())["traceEvents"]
    names = [(e["ph"], e["name"], e.get("tid"), e["args"].get("name")) for e in events]
    assert names == [
        ("M", "process_name", None, "app"),
        ("M", "thread_name", 1, "MainThread"),
        ("M", "thread_name", 2, "worker-1"),
        ("X", "main", 1, None),
        ("X", "work", 1, None),
        ("X", "work", 2, None),
    ]
    # each thread's events nest on their own
    for tid in (1, 2):
        check_trace({"traceEvents": [e for e in events if e["ph"] == "X" and e["tid"] == tid]})
    out = io.BytesIO()
    write_speedscope(out, [process(text, "app")], name="app")
    document = json.loads(out.getvalue())
    assert [p["name"] for p in document["profiles"]] == ["MainThread", "worker-1"]
    assert [f["name"] for f in document["shared"]["frames"]] == ["main", "work"]
    assert [len(p["events"]) for p in document["profiles"]] == [4, 2]


def test_an_open_activity_whose_children_reach_past_a_closed_ancestor_is_clamped(check_trace):
    # p ends at 5; q inside it is still open and holds r, which ends at 8: q lasts to 5 and r is
    # clamped to it, even though q's end was known only once its record ended
    tree = _vorel.Tree()
    p = _vorel.Node("p", 0.0, 5.0, {})
    q = _vorel.Node("q", 1.0, 0.0, {})
    q.nodes = [_vorel.Node("r", 2.0, 8.0, {}), _vorel.Node("s", 9.0, 9.5, {})]
    p.nodes = [q]
    tree.add_node(p)
    events = trace_events(tree)
    # (an open activity inside a closed one is not surveyed: its event comes when it ends)
    assert sorted((e["name"], e["ts"], e["dur"]) for e in events) == [
        ("p", 0, 5000000),
        ("q", 1000000, 4000000),
        ("r", 2000000, 3000000),
        ("s", 5000000, 0),
    ]
    check_trace({"traceEvents": events})
    out = io.BytesIO()
    write_speedscope(out, [process(tree)], name="t")
    s = 1_000_000_000
    (profile,) = json.loads(out.getvalue())["profiles"]
    assert [(e["type"], e["at"]) for e in profile["events"]] == [
        ("O", 0),
        ("O", 1 * s),
        ("O", 2 * s),
        ("C", 5 * s),
        ("O", 5 * s),
        ("C", 5 * s),
        ("C", 5 * s),
        ("C", 5 * s),
    ]


NAMES = ["f", 'say "hi"', "back\\slash", "tab\there", "é→𝄞", "mod:Class.method", "ctrl\x01"]


def varied_text(seed: int, activities: int, threads: int = 0) -> str:
    """A seeded tree of every kind of activity that the exports treat apart: nested, open (end
    before start), overlapping and outlying siblings, virtual nodes, extra dictionaries, names
    that need escaping, times in milliseconds of any fraction
    of a nanosecond; by thread when `threads`."""
    rng = random.Random(seed)
    tree = _vorel.Tree("varied")
    left = activities

    def add(parent: _vorel.Node, begin: float, end: float, depth: int) -> None:
        nonlocal left
        left -= 1
        # still open: it lasts until the latest end below it
        finish = begin - 1.0 if rng.random() < 0.05 else end
        if rng.random() < 0.03:
            node = _vorel.create_virtual_node_()
        else:
            node = _vorel.Node(rng.choice(NAMES), begin, finish, {})
            if rng.random() < 0.1:
                node.extra.update({"n": left, "s": 'q"\\é', "f": rng.random(), 5: None})
        parent.append(node)
        at = begin
        for _ in range(int(rng.random() * 4) if depth < 7 else 0):
            if left <= 0 or at >= end:
                break
            start = at + rng.random() * (end - at) * 0.5 - (rng.random() < 0.1) * (end - begin)
            stop = start + rng.random() * (end - start) * (1.3 if rng.random() < 0.1 else 1.0)
            add(node, start, stop, depth + 1)
            at = stop if rng.random() < 0.9 else start  # else the next one overlaps

    tracks = max(threads, 1)
    for number in range(tracks):
        parent, at = tree.root, 1000.0 + number * 1e-9
        if threads:
            parent = _vorel.Node(f"thread:{'Main' if number == 0 else f'w {number}'}", at, 0.0, {})
            tree.root.append(parent)
        while left > activities * (tracks - number - 1) / tracks:
            width = rng.random() * 5.0  # milliseconds
            add(parent, at, at + width, 0)
            at += width + rng.random() * 0.5
    return _vorel.serialize_tree_(tree)


@pytest.mark.parametrize(
    ("form", "size", "digest"),
    [
        ("chrome", 2985152, "5dddd081a1c47384ce9b779c8901d492a6cd938510b3baad303c717d2d204269"),
        ("speedscope", 2198047, "ad047b414a8a0df6841a9105d954a152d163db8f57ebb37ba18e25c40e6ae35a"),
    ],
)
def test_large_varied_runs_are_written_byte_for_byte_as_before(form, size, digest):
    # Of three processes, one recorded by thread and one cut short, several megabytes each way
    threaded = varied_text(1, 12_000, threads=3)
    plain = varied_text(2, 12_000)
    cut = varied_text(3, 3_000)
    processes = [
        process(threaded, "one", 7),
        process(plain, "two", 8),
        process(cut[: len(cut) * 2 // 3], "three", 9),
    ]
    out = io.BytesIO()
    if form == "chrome":
        write_trace(out, processes, tree_id="varied", unit="ms")
    else:
        write_speedscope(out, processes, name="varied", unit="ms")
    data = out.getvalue()
    assert (len(data), hashlib.sha256(data).hexdigest()) == (size, digest)
