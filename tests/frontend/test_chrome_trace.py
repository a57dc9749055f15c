"""Trace Event JSON: complete events that nest in a viewer exactly as the activities do."""

from __future__ import annotations

import json
import math

import pytest

import _vorel
from vorel.chrome_trace import dumps_trace, json_args, trace_document, trace_events


def record(events: list[tuple[str, str, float]], **kwargs: object) -> _vorel.Tree:
    """A tree from ("+", name, value) / ("-", name, value) events."""
    tree = _vorel.Tree("t", {}, **kwargs)
    for kind, name, value in events:
        (tree.discover if kind == "+" else tree.finish)(name, value, {})
    return tree


def test_activities_become_complete_events_in_microseconds_after_the_first_start(check_trace):
    tree = record([("+", "a", 10.0), ("+", "b", 10.5), ("-", "b", 11.25), ("-", "a", 13.0)])
    tree.root.nodes[0].extra["rows"] = 3
    document = trace_document(tree)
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
    assert json.loads(dumps_trace(document)) == document


@pytest.mark.parametrize(("unit", "scale"), [("s", 1.0), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)])
def test_unit_of_the_values_sets_the_scale(unit, scale):
    tree = record([("+", "a", 2.0 / scale), ("-", "a", 2.5 / scale)])
    (event,) = trace_events(tree, unit)[0]
    assert (event["ts"], event["dur"]) == (0, 500000)


def test_sub_microsecond_times_keep_nanoseconds():
    tree = record(
        [("+", "a", 1.0), ("+", "b", 1.000001234), ("-", "b", 1.000002), ("-", "a", 1.000003)]
    )
    a, b = trace_events(tree)[0]
    assert (a["ts"], a["dur"], b["ts"], b["dur"]) == (0, 3, 1.234, 0.766)


def test_open_activities_last_until_the_latest_end_below_them(check_trace):
    tree = record([("+", "a", 1.0), ("+", "b", 2.0), ("+", "c", 2.5), ("-", "c", 4.0)])
    events = trace_events(tree)[0]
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
    events = trace_events(tree)[0]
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
    assert [e["name"] for e in trace_events(tree)[0]] == ["x", "y", "z"]


def test_a_cycle_made_through_append_is_exported_once():
    tree = record([("+", "a", 1.0), ("-", "a", 2.0)])
    a = tree.root.nodes[0]
    a.append(a)
    assert [e["name"] for e in trace_events(tree)[0]] == ["a"]


def test_trees_without_activities_give_no_events():
    assert trace_events(_vorel.Tree())[0] == []
    assert json.loads(dumps_trace(trace_document(_vorel.Tree())))["traceEvents"] == []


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


def test_a_deep_chain_is_exported_in_linear_time(deep_chain):
    tree, depth = deep_chain
    events = trace_events(tree)[0]
    assert len(events) == depth
    assert (events[-1]["ts"], events[-1]["dur"]) == (depth - 1, 2)
