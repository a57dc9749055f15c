"""The call graph of `vorel dot --merged`: one node per function, one edge per caller/callee.

Unlike the tree's own DOT rendering (`Tree.to_dot_string`, one edge per activity), this graph
stays readable for a trace of millions of calls: every function appears once with its total and
self time, every pair of caller and callee once with its call count and time, and functions
under a share of the run are left out. Nodes are coloured by their share of self time, from
pale blue (little) to red (most).
"""

from __future__ import annotations

import colorsys

from vorel._analysis import printable
from vorel.analysis import (
    MergedTrees,
    edge_rows,
    format_seconds,
    function_rows,
    seconds_per,
    share,
)
from vorel.errors import UserError

__all__ = ["merged_dot"]


def _quoted(text: str) -> str:
    """A DOT string literal; control characters were escaped already."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def _label(*lines: str) -> str:
    """A DOT label of centred lines (each line quoted as a whole)."""
    return _quoted("\n".join(lines)).replace("\n", "\\n")


def _heat(value: float, hottest: float) -> str:
    strength = min((share(value, hottest) or 0.0) / 100.0, 1.0) ** 0.5
    red, green, blue = colorsys.hls_to_rgb(0.6 * (1.0 - strength), 0.85 - 0.25 * strength, 0.75)
    return f"#{round(red * 255):02x}{round(green * 255):02x}{round(blue * 255):02x}"


def _percent(value: float, whole: float) -> str:
    percent = share(value, whole)
    return f"{percent:.1f}%" if percent is not None else "-"


def merged_dot(merged: MergedTrees, *, min_share: float, unit: str = "s") -> str:
    """DOT text of the function call graph of trees in `unit`.

    Functions whose total time is under `min_share` percent of the run are left out, with their
    edges. An edge's time is that of the callee's calls by the caller with recursion counted
    once, so it never exceeds the callee's total. When the run takes no time, every function
    is drawn. UserError when functions are all left out (a tree without any gives an empty
    graph, which is its graph).
    """
    functions = function_rows(merged, unit)
    whole = merged.calls.total * seconds_per(unit)

    def drawn(total: float) -> bool:
        percent = share(total, whole)
        return percent is None or percent >= min_share

    kept = {row.name: index for index, row in enumerate(functions) if drawn(row.total)}
    if functions and not kept:
        raise UserError(
            f"{merged.label}: no function takes {min_share:g}% of the run or more "
            "(--min-share 0 draws them all)"
        )
    hottest = max((functions[index].self for index in kept.values()), default=0.0)
    lines = [
        "digraph calls {",
        '\tgraph [rankdir=TB ranksep=0.3 nodesep=0.25 fontname="Helvetica"];',
        '\tnode [shape=box style="filled,rounded" fontname="Helvetica" fontsize=10 '
        'margin="0.12,0.04" color="#666666"];',
        '\tedge [fontname="Helvetica" fontsize=9 color="#555555" arrowsize=0.6];',
    ]
    for name, index in kept.items():
        row = functions[index]
        label = _label(
            printable(name),
            f"total {_percent(row.total, whole)} ({format_seconds(row.total)})",
            f"self {_percent(row.self, whole)} ({format_seconds(row.self)})",
            f"{row.calls} call{'s' if row.calls != 1 else ''}",
        )
        lines.append(f"\tf{index} [label={label} fillcolor={_quoted(_heat(row.self, hottest))}];")
    for edge in edge_rows(merged, unit):
        caller, callee, count, total = edge.caller, edge.callee, edge.calls, edge.total
        if caller in kept and callee in kept:
            width = 1.0 + 3.0 * min((share(total, whole) or 0.0) / 100.0, 1.0)
            label = _label(f"{count}×", format_seconds(total))
            lines.append(
                f"\tf{kept[caller]} -> f{kept[callee]} [label={label} penwidth={width:.2f}];"
            )
    lines.append("}")
    return "\n".join(lines)
