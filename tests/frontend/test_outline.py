"""The outline behind `vorel show`: shares of the parent's span, pruning by depth and share."""

from __future__ import annotations

import math

import pytest

import _vorel
from vorel.outline import format_outline, outline_rows


@pytest.fixture
def tree() -> _vorel.Tree:
    """+ -> a [10, 20] -> (b [10, 11], c [11, 19] -> d [12, 13]); e [20, 30]."""
    tree = _vorel.Tree("sample", {})
    for kind, name, value in [
        ("+", "a", 10.0),
        ("+", "b", 10.0),
        ("-", "b", 11.0),
        ("+", "c", 11.0),
        ("+", "d", 12.0),
        ("-", "d", 13.0),
        ("-", "c", 19.0),
        ("-", "a", 20.0),
        ("+", "e", 20.0),
        ("-", "e", 30.0),
    ]:
        (tree.discover if kind == "+" else tree.finish)(name, value, {})
    return tree


def summary(rows):
    return [
        (
            row.level,
            row.name or f"<{row.hidden} hidden>",
            row.start,
            row.span,
            None if row.share is None else round(row.share, 6),
        )
        for row in rows
    ]


def test_rows_show_start_from_the_root_span_and_share_of_the_parent(tree):
    assert summary(outline_rows(tree)) == [
        (0, "+", 0.0, 20.0, None),
        (1, "a", 0.0, 10.0, 50.0),
        (2, "b", 0.0, 1.0, 10.0),
        (2, "c", 1.0, 8.0, 80.0),
        (3, "d", 2.0, 1.0, 12.5),
        (1, "e", 10.0, 10.0, 50.0),
    ]


@pytest.mark.parametrize(
    ("max_depth", "min_share", "names"),
    [
        (0, None, ["+"]),
        (1, None, ["+", "a", "e"]),
        (2, None, ["+", "a", "b", "c", "e"]),
        (None, 50.0, ["+", "a", "c", "<1 hidden>", "<1 hidden>", "e"]),
        (None, 80.0, ["+", "<2 hidden>"]),
        (2, 15.0, ["+", "a", "c", "<1 hidden>", "e"]),
    ],
)
def test_depth_and_share_prune_whole_subtrees(tree, max_depth, min_share, names):
    rows = outline_rows(tree, max_depth, min_share)
    assert [name for _, name, *_ in summary(rows)] == names


def test_unknown_shares_are_never_pruned():
    tree = _vorel.Tree()
    instant = _vorel.Node("instant", 5.0, 5.0, {})
    instant.nodes = [_vorel.Node("inside", 5.0, 5.0, {}), _vorel.Node("nan", math.nan, 1.0, {})]
    tree.root.append(instant)
    rows = outline_rows(tree, min_share=50.0)
    assert [(row.name, row.share) for row in rows] == [
        ("+", None),
        ("instant", None),
        ("inside", None),
        ("nan", None),
    ]


def test_format_lines_align_and_mark_hidden_rows(tree):
    lines = format_outline(tree, outline_rows(tree, min_share=12.5), 12.5)
    assert lines[0] == str(tree)
    assert lines[1].split() == ["activity", "start", "span", "share"]
    assert lines[2].split() == ["+", "0.000000", "20.000000"]
    assert lines[5].split() == ["d", "2.000000", "1.000000", "12.5%"]
    assert lines[6] == "    … 1 more activity under 12.5%"
    assert lines[7].split() == ["e", "10.000000", "10.000000", "50.0%"]
    assert len({len(line) for line in lines[3:6]}) == 1


def test_a_cycle_made_through_append_is_shown_without_descending():
    tree = _vorel.Tree()
    a = _vorel.Node("a", 1.0, 2.0, {})
    tree.add_node(a)
    a.append(a)
    assert [(row.level, row.name) for row in outline_rows(tree)] == [(0, "+"), (1, "a"), (2, "a")]


def test_a_deep_chain_keeps_lines_short(deep_chain):
    tree, depth = deep_chain
    rows = outline_rows(tree)
    assert [row.level for row in rows[-2:]] == [depth - 1, depth]
    lines = format_outline(tree, rows)
    assert lines[-1].split()[:2] == [f"[{depth}]", "n"]
    assert max(map(len, lines)) < 200
