"""vorel._analysis: tree texts read natively as streams, the merged call tree and its figures."""

from __future__ import annotations

import io
import math

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _vorel
from vorel._analysis import CallTree, Reader, outline, printable


class Trickle(io.RawIOBase):
    """A stream that gives a few bytes per read, so that every piece of a text crosses the
    ends of what the reader has at hand."""

    def __init__(self, data: bytes, sizes: tuple[int, ...] = (1, 2, 3, 5, 8)) -> None:
        super().__init__()
        self.data = data
        self.at = 0
        self.sizes = sizes
        self.calls = 0

    def readable(self) -> bool:
        return True

    def readinto(self, buffer) -> int:
        size = min(len(buffer), self.sizes[self.calls % len(self.sizes)])
        self.calls += 1
        chunk = self.data[self.at : self.at + size]
        buffer[: len(chunk)] = chunk
        self.at += len(chunk)
        return len(chunk)


def calls_of(*texts: str) -> CallTree:
    calls = CallTree()
    for text in texts:
        calls.add(Reader(text))
    return calls


def folded(calls: CallTree, scale: float = 1e6) -> str:
    out = io.BytesIO()
    calls.folded(out, scale)
    return out.getvalue().decode()


def test_functions_count_recursion_once(known_text):
    calls = calls_of(known_text)
    # (name, calls, total, self, max, primitive): fib's total is the outer call's 2 s, not
    # 2 + 1 + 0.5, and one of its three calls is not recursive
    assert calls.functions() == [
        ("main", 1, 10.0, 2.0, 10.0, 1),
        ("parse", 2, 6.0, 2.0, 3.0, 2),
        ("read", 3, 4.0, 4.0, 2.0, 3),
        ("fib", 3, 2.0, 2.0, 2.0, 1),
    ]
    assert (calls.total, calls.size) == (10.0, 6)
    # (caller, callee, calls, total, primitive, self): fib calling fib inside fib calling fib
    # counts its time once
    assert calls.edges() == [
        ("main", "parse", 2, 6.0, 2, 2.0),
        ("parse", "read", 3, 4.0, 3, 4.0),
        ("main", "fib", 1, 2.0, 1, 1.0),
        ("fib", "fib", 2, 1.0, 1, 1.0),
    ]


def test_no_edge_exceeds_its_callees_total_or_the_run(make_text):
    # a > b > a > b > a: b calls a twice on one path; the pair's time counts the outer call
    chain = ("a", 4.0, 5.0, [])
    for name, start in (("b", 3.0), ("a", 2.0), ("b", 1.0)):
        chain = (name, start, 6.0 + (4.0 - start), [chain])
    calls = calls_of(make_text([("main", 0.0, 12.0, [("a", 0.5, 11.0, [chain])])]))
    totals = {name: total for name, _, total, *_ in calls.functions()}
    edges = {(caller, callee): (count, total) for caller, callee, count, total, *_ in calls.edges()}
    # the calls of a at 2 and at 4 by b: the first holds the second, so only its 6 s count
    assert edges[("b", "a")] == (2, 6.0)
    assert edges[("a", "b")] == (2, 8.0)  # not 8 + 4 s, more than b's total
    for (_, callee), (_, total) in edges.items():
        assert total <= totals[callee] <= calls.total


def test_collapsed_stacks_hold_self_time_per_call_path(known_text):
    assert folded(calls_of(known_text)) == (
        "main 2000000\n"
        "main;parse 2000000\n"
        "main;parse;read 4000000\n"
        "main;fib 1000000\n"
        "main;fib;fib 500000\n"
        "main;fib;fib;fib 500000\n"
    )
    # paths whose self time rounds to nothing are left out
    assert folded(calls_of(known_text), 1.0) == (
        "main 2\nmain;parse 2\nmain;parse;read 4\nmain;fib 1\n"
    )


def test_collapsed_stacks_saturate_self_times_past_int64(make_text):
    calls = calls_of(make_text([("huge", 0.0, 1e300, [("small", 0.0, 2.0, [])])]))
    assert folded(calls, 1.0) == f"huge {2**63 - 1}\nhuge;small 2\n"


def test_frames_lay_call_paths_out_left_to_right(known_text):
    frames = calls_of(known_text).frames(0.0)
    # (depth, x, width, name, total, self, calls, base_total, base_self)
    assert frames == [
        (0, 0.0, 10.0, "", 10.0, 0.0, 1, 0.0, 0.0),
        (1, 0.0, 10.0, "main", 10.0, 2.0, 1, 0.0, 0.0),
        (2, 0.0, 6.0, "parse", 6.0, 2.0, 2, 0.0, 0.0),
        (3, 0.0, 4.0, "read", 4.0, 4.0, 3, 0.0, 0.0),
        (2, 6.0, 2.0, "fib", 2.0, 1.0, 1, 0.0, 0.0),
        (3, 6.0, 1.0, "fib", 1.0, 0.5, 1, 0.0, 0.0),
        (4, 6.0, 0.5, "fib", 0.5, 0.5, 1, 0.0, 0.0),
    ]
    # narrow frames go, with everything above them
    assert [f[3] for f in calls_of(known_text).frames(1.0)] == [
        "",
        "main",
        "parse",
        "read",
        "fib",
        "fib",
    ]


def test_frames_carry_the_same_paths_figures_of_a_baseline(make_text, known_text):
    other = make_text([("main", 0.0, 4.0, [("parse", 0.0, 3.0, []), ("new", 3.0, 4.0, [])])])
    frames = calls_of(known_text).frames(0.0, calls_of(other))
    assert [(f[3], f[7], f[8]) for f in frames] == [
        ("", 4.0, 0.0),
        ("main", 4.0, 0.0),
        ("parse", 3.0, 3.0),
        ("read", 0.0, 0.0),
        ("fib", 0.0, 0.0),
        ("fib", 0.0, 0.0),
        ("fib", 0.0, 0.0),
    ]


def test_profiles_merge_at_the_root(known_text, make_text):
    other = make_text([("main", 0.0, 1.0, [("read", 0.0, 1.0, [])])])
    calls = calls_of(known_text, other)
    assert calls.total == 11.0
    assert "main;read 1000000\n" in folded(calls)
    assert calls.functions()[0] == ("main", 2, 11.0, 2.0, 10.0, 2)
    with pytest.raises(TypeError):
        calls.add(None)


def test_nodes_without_a_start_stand_for_no_activity(make_text):
    inf, nan = math.inf, math.nan
    text = make_text(
        [
            ("None", inf, inf, [("a", 1.0, 2.0, [])]),  # a virtual node left in the tree
            ("p", 0.0, 10.0, [("no start", nan, 5.0, [("b", 3.0, 4.0, [])])]),
        ]
    )
    reader = Reader(text)
    reader.read_to_end()
    assert (reader.nodes, reader.activities, reader.depth, reader.done) == (6, 3, 4, True)
    assert folded(calls_of(text), 1.0) == "a 1\np 9\np;b 1\n"


@pytest.mark.parametrize(
    ("children", "parent_self", "widths"),
    [
        # tasks that ran at the same time: the parent keeps no self time, they share its width
        ([("a", 0.0, 8.0, []), ("b", 2.0, 10.0, [])], 0.0, [5.0, 5.0]),
        # a child reaching outside its parent is clamped into it
        ([("a", -5.0, 4.0, []), ("b", 6.0, 20.0, [])], 2.0, [4.0, 4.0]),
    ],
)
def test_children_never_take_more_than_their_parent(make_text, children, parent_self, widths):
    calls = calls_of(make_text([("p", 0.0, 10.0, children)]))
    frames = calls.frames(0.0)
    assert frames[1][3:6] == ("p", 10.0, parent_self)
    assert [f[2] for f in frames[2:]] == widths


def test_an_open_activity_lasts_until_the_latest_end_below_it(make_text):
    # p has no end yet (its end lies before its start, as while it is recorded)
    text = make_text([("p", 1.0, 0.0, [("c", 2.0, 5.0, [])])])
    assert calls_of(text).functions() == [("p", 1, 4.0, 1.0, 4.0, 1), ("c", 1, 3.0, 3.0, 3.0, 1)]


def test_a_deep_chain_is_walked_without_recursion(deep_chain):
    tree, depth = deep_chain
    reader = Reader(_vorel.serialize_tree_(tree))
    calls = CallTree()
    calls.add(reader)
    assert (reader.depth, calls.size) == (depth + 1, depth)
    ((name, count, total, _, longest, _),) = calls.functions()
    assert (name, count) == ("n", depth)
    assert total == pytest.approx(2 * depth * 1e-6) and longest == total
    assert len(calls.frames(0.0)) == depth + 1


@pytest.mark.parametrize(
    ("text", "fault"),
    [
        ("", "is empty"),
        ("n1*[a,1,2,3$0#]", "starts with 't'"),
        ("t1^demo", "fewer than seven commas"),
        ("t9^a,,0,1,2,1,1e-07,0#%n1*[None,inf,inf,0$0#]", "version is not 1"),
        ("t1^a,,0,1,2,1,1e-07,0#%n1*", "holds no node record"),
        ("t1^a,,0,1,2,1,1e-07,5#{}%n1*[x,1,2,3$0#]", "not followed by '%'"),
        ("t1^a,,zz,1,2,1,1e-07,0#%n1*[x,1,2,3$0#]", "mode: invalid stoi argument"),
        ("t1^a,,0,1,2,1,1e-07,0#%n1*[x,1,2$0#]", "fewer than four fields"),
        ("t1^a,,0,1,2,1,1e-07,0#%n1*[x,1,oops,3$0#]", "end: invalid stod argument"),
        ("t1^a,,0,1,2,1,1e-07,0#%n1*[x,1,1e999,3$0#]", "out of range"),
        ("t1^a,,0,1,2,1,1e-07,0#%n1*[x,1,2,3$-1#]", "negative length"),
        ("t1^a,,0,1,2,1,1e-07,0#%n1*[x,1,2,3$0]", "has no '#'"),
        ("t1^a,,0,1,2,1,1e-07,0#%n1*[x,1,2,3]", "do not end with '$'"),
        ("t1^a,,0,1,2,1,1e-07,0#%n1*[x,1,2,3$0#junk]", "unexpected 'j'"),
    ],
)
def test_texts_that_are_not_tree_texts_are_refused(text, fault):
    for source in (text, Trickle(text.encode())):
        with pytest.raises(ValueError, match=r"\(at byte \d+\)$") as raised:
            Reader(source).read_to_end()
        assert fault in str(raised.value)


def test_texts_read_as_the_tree_reader_reads_them():
    # lenient number forms, the record's nid and extra skipped, missing final brackets
    text = "t1^a,,0,1,2,1,1e-07,0#%n1*[None,inf,inf,0$0#[x, +1.5 , 2.5e0 ,-1,9$11#{'k': 'é]'}"
    calls = CallTree()
    reader = Reader(text)
    calls.add(reader)
    assert (reader.nodes, reader.activities, reader.cut) == (2, 1, True)
    assert calls.functions() == [("x", 1, 1.0, 1.0, 1.0, 1)]


def summary(calls: CallTree) -> tuple:
    return calls.functions(), calls.edges(), folded(calls), calls.frames(0.0)


@pytest.mark.parametrize("sizes", [(1,), (1, 2, 3, 5, 8), (4096,)])
def test_a_stream_read_in_pieces_reads_as_the_whole_text(known_text, make_text, sizes):
    extra = {"k": "é, [x] $9#"}  # separators and a character of two bytes inside a record
    tree = _vorel.deserialize_tree_(make_text([("p", 0.0, 2.0, [("c", 0.5, 1.0, [])])]))
    tree.root.nodes[0].extra.update(extra)
    tree.extra.update(extra)
    for text in (known_text, _vorel.serialize_tree_(tree)):
        whole, streamed = CallTree(), CallTree()
        first, second = Reader(text), Reader(Trickle(text.encode(), sizes))
        whole.add(first)
        streamed.add(second)
        assert summary(streamed) == summary(whole)
        assert second.header == first.header == text[: text.index("%") + 1]
        assert (second.nodes, second.activities, second.depth) == (
            first.nodes,
            first.activities,
            first.depth,
        )


@settings(max_examples=300, deadline=None)
@given(st.data())
def test_damaged_texts_are_refused_or_read_never_crash(known_text, data):
    text = known_text
    for _ in range(data.draw(st.integers(1, 4))):
        at = data.draw(st.integers(0, len(text)))
        cut = data.draw(st.integers(0, 3))
        insert = data.draw(st.sampled_from(["", "[", "]", ",", "$", "#", "%", "9", "é", "-"]))
        text = text[:at] + insert + text[at + cut :]
    results = []
    for source in (text, Trickle(text.encode())):
        try:
            calls = CallTree()
            calls.add(Reader(source))
        except ValueError as error:
            results.append(str(error))
            continue
        results.append(summary(calls))
        outline(io.BytesIO(), lambda: Reader(text))
    # whole or in pieces, a text reads alike
    assert results[0] == results[1]


@pytest.mark.parametrize(
    ("name", "shown"),
    [
        ("plain:name é 漢", "plain:name é 漢"),
        ("two\nlines\ttab\r", "two\\nlines\\ttab\\r"),
        ("\x1b[31mred\x7f", "\\x1b[31mred\\x7f"),
        ("c1 \x85 \x9b", "c1 \\x85 \\x9b"),
        ("back\\slash", "back\\slash"),
    ],
)
def test_printable_escapes_control_characters(name, shown):
    assert printable(name) == shown
