"""The outline of `vorel show`: shares, pruning by depth and share, the hot path, and names
shown safely whatever they hold."""

from __future__ import annotations

import io
import math
import re

import pytest

from vorel._analysis import Reader
from vorel._analysis import outline as write_outline

# The rows' columns: start, span, share, then the indented name.
ROW = re.compile(r"^(?P<start>.{12})  (?P<span>.{12})  (?P<share>.{7})  (?P<label>.*)$")


def outline(text: str, **options: object) -> list[str]:
    out = io.BytesIO()
    write_outline(out, lambda: Reader(text), **options)
    return out.getvalue().decode().splitlines()


def rows(lines: list[str]) -> list[tuple[int, str, float, float, float | None]]:
    """(level, name, start, span, share) per row; hidden rows give (level, "<N hidden>", ...)."""
    result = []
    for line in lines[1:]:
        match = ROW.match(line)
        assert match, line
        label = match["label"]
        level = (len(label) - len(label.lstrip(" "))) // 2
        name = label.strip()
        if name.startswith("…"):
            result.append((level, f"<{name.split()[1]} hidden>", math.nan, math.nan, None))
            continue
        share = match["share"].strip().rstrip("%")
        start, span = (float(match[key].replace("-", "nan")) for key in ("start", "span"))
        result.append((level, name, start, span, float(share) if share else None))
    return result


@pytest.fixture(scope="module")
def text(make_text) -> str:
    """+ -> a [10, 20] -> (b [10, 11], c [11, 19] -> d [12, 13]); e [20, 30]."""
    return make_text(
        [
            ("a", 10.0, 20.0, [("b", 10.0, 11.0, []), ("c", 11.0, 19.0, [("d", 12.0, 13.0, [])])]),
            ("e", 20.0, 30.0, []),
        ],
        tid="sample",
    )


def names(lines: list[str]) -> list[str]:
    return [row[1] for row in rows(lines)]


def test_rows_show_start_from_the_root_span_and_share_of_the_parent(text):
    lines = outline(text)
    assert lines[0].split() == ["start", "span", "share", "activity"]
    assert rows(lines) == [
        (0, "+", 0.0, 20.0, None),
        (1, "a", 0.0, 10.0, 50.0),
        (2, "b", 0.0, 1.0, 10.0),
        (2, "c", 1.0, 8.0, 80.0),
        (3, "d", 2.0, 1.0, 12.5),
        (1, "e", 10.0, 10.0, 50.0),
    ]


@pytest.mark.parametrize(
    ("options", "shown"),
    [
        ({"max_depth": 0}, ["+"]),
        ({"max_depth": 1}, ["+", "a", "e"]),
        ({"max_depth": 2}, ["+", "a", "b", "c", "e"]),
        ({"min_share": 50.0}, ["+", "a", "c", "<1 hidden>", "<1 hidden>", "e"]),
        ({"min_share": 80.0}, ["+", "<2 hidden>"]),
        ({"max_depth": 2, "min_share": 15.0}, ["+", "a", "c", "<1 hidden>", "e"]),
        # shares of the whole run: d is 12.5% of c but 5% of the run
        ({"min_share": 10.0, "of_root": True}, ["+", "a", "c", "<1 hidden>", "<1 hidden>", "e"]),
        # the hottest path only: a (the first of two equals), c, d; the others counted first
        ({"hot": True}, ["+", "<1 hidden>", "a", "<1 hidden>", "c", "d"]),
        # ... and its siblings that pass the share listed, not expanded
        ({"hot": True, "min_share": 50.0}, ["+", "a", "<1 hidden>", "c", "d", "e"]),
        ({"hot": True, "max_depth": 2}, ["+", "<1 hidden>", "a", "<1 hidden>", "c"]),
    ],
)
def test_depth_share_and_hot_path_prune_whole_subtrees(text, options, shown):
    assert names(outline(text, **options)) == shown


def test_shares_of_the_run_are_shown_as_such(text):
    lines = outline(text, of_root=True, min_share=10.0)
    assert lines[0].split() == ["start", "span", "of", "run", "activity"]
    assert [row[4] for row in rows(lines) if row[1] in ("c", "e")] == [40.0, 50.0]
    assert lines[-2].endswith("… 1 more activity under 10% of the run")


def test_unknown_shares_are_never_pruned(make_text):
    text = make_text(
        [("instant", 5.0, 5.0, [("inside", 5.0, 5.0, []), ("nan", math.nan, 1.0, [])])]
    )
    assert [(row[1], row[4]) for row in rows(outline(text, min_share=50.0))] == [
        ("+", None),
        ("instant", None),
        ("inside", None),
        ("nan", None),
    ]


def test_names_cannot_fake_rows_or_move_the_columns(make_text):
    long = "pkg.module:" + "VeryLongClassName." * 6 + "method"
    sneaky = "x\n  0.000000      1.000000   100.0%  fake\x1bM\x85"
    lines = outline(
        make_text([(long, 0.0, 2.0, [(sneaky, 0.0, 1.0, [])]), ("short", 2.0, 3.0, [])])
    )
    assert len(lines) == 5  # heading, root and three activities: one line each
    assert rows(lines)[1:] == [
        (1, long, 0.0, 2.0, pytest.approx(66.7)),
        (2, "x\\n  0.000000      1.000000   100.0%  fake\\x1bM\\x85", 0.0, 1.0, 50.0),
        (1, "short", 2.0, 1.0, pytest.approx(33.3)),
    ]


def test_a_deep_chain_keeps_lines_short(deep_chain):
    import _vorel

    tree, depth = deep_chain
    lines = outline(_vorel.serialize_tree_(tree))
    assert len(lines) == depth + 2
    assert lines[-1].split()[-2:] == [f"[{depth}]", "n"]
    assert max(map(len, lines)) < 200


def test_the_root_and_virtual_nodes_span_their_children_wherever_they_are(make_text):
    # the latest end comes last, the earliest start after a later one: both are found first
    text = make_text(
        [
            ("x", 5.0, 6.0, []),
            ("None", math.inf, math.inf, [("in", 2.0, 3.0, []), ("late", 7.0, 9.0, [])]),
            ("y", 1.0, 12.0, []),
        ]
    )
    assert rows(outline(text)) == [
        (0, "+", 0.0, 11.0, None),
        (1, "x", 4.0, 1.0, 9.1),
        (1, "+", 1.0, 7.0, 63.6),
        (2, "in", 1.0, 1.0, 14.3),
        (2, "late", 6.0, 2.0, 28.6),
        (1, "y", 0.0, 11.0, 100.0),
    ]


def test_the_hot_path_is_followed_past_a_longer_later_sibling(make_text):
    # b beats a, and the hottest child of b (not of a) is followed
    text = make_text(
        [
            ("a", 0.0, 3.0, [("a1", 0.0, 2.0, [])]),
            ("b", 3.0, 9.0, [("b1", 3.0, 4.0, []), ("b2", 4.0, 9.0, [("b21", 4.0, 5.0, [])])]),
            ("c", 9.0, 10.0, []),
        ]
    )
    assert names(outline(text, hot=True)) == [
        "+",
        "<2 hidden>",
        "b",
        "<1 hidden>",
        "b2",
        "b21",
    ]


def test_a_large_tree_is_bounded_and_says_what_it_left_out(make_text):
    children = [(f"c{i}", float(i), i + 1.0, [(f"g{i}", float(i), i + 0.5, [])]) for i in range(30)]
    text = make_text([("main", 0.0, 30.0, children)])
    lines = outline(text, bounded_lines=40)
    # the root, main and its 30 children fit; their children would make 62 lines
    assert names(lines[:-1]) == ["+", "main", *(f"c{i}" for i in range(30))]
    assert lines[-1] == (
        "… the outline shows 32 of 62 nodes, down to depth 2 "
        "(--depth N shows more levels, --all everything)"
    )
    # a tree that fits is shown whole, without the note
    assert outline(text, bounded_lines=100) == outline(text)
    # a level too wide for the bound shows its first children and counts the others
    wide = outline(
        make_text([(f"t{i}", float(i), i + 1.0, []) for i in range(12)]), bounded_lines=5
    )
    assert names(wide[:-1]) == ["+", "t0", "t1", "t2", "t3", "t4", "<7 hidden>"]
