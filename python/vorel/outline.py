"""Indented outline of a tree: one line per activity with its start, span and share of its parent.

Starts are shown relative to the start of the root, so that clock offsets (a `perf_counter`
origin, an epoch) do not drown the figures. The virtual root, which stands for no activity, is
shown as "+" and spans all its children.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import _vorel
from vorel.ancestry import AncestorPath

__all__ = ["OutlineRow", "format_outline", "node_bounds", "outline_rows"]

_NAME_WIDTH_LIMIT = 60
# Deeper levels keep this indentation, so that a deep chain does not make huge lines.
INDENT_LIMIT = 40


@dataclass(frozen=True)
class OutlineRow:
    level: int
    name: str
    start: float
    span: float
    share: float | None  # percent of the parent's span; None for the root or when unknown
    hidden: int = 0  # > 0: a summary line for that many pruned siblings, not an activity


def node_bounds(node: _vorel.Node) -> tuple[float, float]:
    """(start, end) of a node; a virtual node gets the extent of its children's finite bounds."""
    if not _vorel.is_virtual_node_(node):
        return node.start, node.end
    starts = [child.start for child in node.nodes if math.isfinite(child.start)]
    ends = [child.end for child in node.nodes if math.isfinite(child.end)]
    return (min(starts) if starts else math.nan, max(ends) if ends else math.nan)


def _share(span: float, parent_span: float) -> float | None:
    if not (math.isfinite(span) and math.isfinite(parent_span)) or parent_span <= 0.0:
        return None
    return 100.0 * span / parent_span


def outline_rows(
    tree: _vorel.Tree, max_depth: int | None = None, min_share: float | None = None
) -> list[OutlineRow]:
    """Rows of the outline in pre-order.

    `max_depth` limits the levels shown below the root (0 shows the root alone); `min_share`
    hides activities, with everything below them, whose share of their parent's span is below
    that many percent (activities whose share is unknown stay), and leaves one summary row per
    parent that lost children that way.
    """
    root = tree.root
    if root is None:
        return []
    root_start, root_end = node_bounds(root)
    origin = root_start if math.isfinite(root_start) else 0.0
    name = "+" if _vorel.is_virtual_node_(root) else root.name
    rows = [OutlineRow(0, name, root_start - origin, root_end - root_start, None)]
    # Pending entries: (node, level, parent's span), or (None, level, hidden count) for summaries.
    stack: list[tuple[_vorel.Node | None, int, float]] = []
    # Nodes on the path from the root to the current row: a node met again below itself (a
    # cycle made through `append`) is shown once more but not entered.
    path = AncestorPath()
    path.push(root)
    _push_children(stack, root, 1, root_end - root_start, max_depth, min_share)
    while stack:
        node, level, value = stack.pop()
        if node is None:
            rows.append(OutlineRow(level, "", math.nan, math.nan, None, hidden=int(value)))
            continue
        path.cut(level)
        start, end = node_bounds(node)
        span = end - start
        virtual = _vorel.is_virtual_node_(node)
        rows.append(
            OutlineRow(
                level, "+" if virtual else node.name, start - origin, span, _share(span, value)
            )
        )
        if node in path:
            continue
        path.push(node)
        _push_children(stack, node, level + 1, span, max_depth, min_share)
    return rows


def _push_children(
    stack: list[tuple[_vorel.Node | None, int, float]],
    node: _vorel.Node,
    level: int,
    span: float,
    max_depth: int | None,
    min_share: float | None,
) -> None:
    if max_depth is not None and level > max_depth:
        return
    children = node.nodes
    if min_share is not None:
        kept = []
        for child in children:
            child_start, child_end = node_bounds(child)
            share = _share(child_end - child_start, span)
            if share is None or share >= min_share:
                kept.append(child)
        hidden = len(children) - len(kept)
        if hidden:
            stack.append((None, level, float(hidden)))
        children = kept
    stack.extend((child, level, span) for child in reversed(children))


def _number(value: float) -> str:
    return f"{value:.6f}" if math.isfinite(value) else "-"


def _indent(level: int) -> str:
    """Two spaces per level; past INDENT_LIMIT levels the level number is shown instead."""
    if level <= INDENT_LIMIT:
        return "  " * level
    return "  " * INDENT_LIMIT + f"[{level}] "


def format_outline(
    tree: _vorel.Tree, rows: list[OutlineRow], min_share: float | None = None
) -> list[str]:
    """The lines that `vorel show` prints: the tree's own text form, a heading and the rows."""
    labels = [_indent(row.level) + row.name for row in rows if not row.hidden]
    width = min(max([len("activity"), *map(len, labels)]), _NAME_WIDTH_LIMIT)
    lines = [str(tree), f"{'activity':<{width}}  {'start':>14}  {'span':>14}  {'share':>7}"]
    for row in rows:
        indent = _indent(row.level)
        if row.hidden:
            what = "activity" if row.hidden == 1 else "activities"
            limit = f" under {min_share:g}%" if min_share is not None else ""
            lines.append(f"{indent}… {row.hidden} more {what}{limit}")
            continue
        share = "" if row.share is None else f"{row.share:6.1f}%"
        label = indent + row.name
        lines.append(
            f"{label:<{width}}  {_number(row.start):>14}  {_number(row.span):>14}  {share:>7}"
        )
    return [line.rstrip() for line in lines]
