"""vorel in IPython and Jupyter: `%load_ext vorel`.

- `%%vorel` at the top of a cell runs the cell in the notebook's namespace, records the calls it
  makes on the main thread and shows the flame graph with the functions that took the most
  time; `%vorel STATEMENT` does the same for one statement (an expression's value is returned).
  Options: `-o FILE` also writes the tree text to FILE, `--limit N` lists N functions (10). The
  last tree recorded is kept as `_vorel_tree`.
- `_vorel.Tree` objects display as a summary with their flame graph and top functions (a summary
  alone for large trees); `vorel.Forest` objects as a table of their trees.

The Tree class is native and its Python surface stays as it is: its rich display is a formatter
registered with IPython when the extension loads, not a method of the class. IPython is needed
only here (`pip install "vorel[notebook]"`).
"""

from __future__ import annotations

import html
import re
from dataclasses import dataclass
from typing import Any

import _vorel
from vorel.analysis import FunctionRow, format_seconds, function_rows
from vorel.flamegraph import FlameStyle, min_frame_width, render_svg

__all__ = ["load_ipython_extension", "tree_html"]

# Trees with more activities than this show a summary alone.
LARGE_TREE = 1_000_000
TREE_NAME = "_vorel_tree"
_STYLE = FlameStyle(width=960)


def _escape(value: object) -> str:
    return html.escape(str(value), quote=True)


def _flame_svg(calls: Any, title: str, subtitle: str) -> str:
    """The flame graph as inline SVG: without its XML declaration and without its script, which
    addresses a document of its own (the frames' tooltips stay)."""
    frames = calls.frames(min_frame_width(calls.total, _STYLE))
    if not frames:
        return ""
    svg = render_svg(frames, title=title, subtitle=subtitle, seconds=1.0, style=_STYLE)
    svg = svg.split("\n", 1)[1]
    start, end = svg.find("<script>"), svg.find("</script>")
    if start >= 0 and end > start:
        svg = svg[:start] + svg[end + len("</script>") :]
    return svg.replace("; hover for figures, click to zoom", "; hover for figures")


def _top_table(rows: list[FunctionRow], whole: float, limit: int) -> str:
    ordered = sorted(rows, key=lambda row: (-row.self, -row.total, row.name))[:limit]
    cells = "".join(
        "<tr>"
        f"<td style='text-align:right'>{row.calls}</td>"
        f"<td style='text-align:right'>{_escape(format_seconds(row.total))}</td>"
        f"<td style='text-align:right'>{_escape(format_seconds(row.self))}</td>"
        f"<td style='text-align:right'>{100 * row.self / whole if whole > 0 else 0:.1f}%</td>"
        f"<td style='text-align:left;font-family:monospace'>{_escape(row.name)}</td>"
        "</tr>"
        for row in ordered
    )
    return (
        "<table><thead><tr><th>calls</th><th>total</th><th>self</th><th>self share</th>"
        f"<th style='text-align:left'>function (most self time)</th></tr></thead>"
        f"<tbody>{cells}</tbody></table>"
    )


def tree_html(tree: _vorel.Tree, *, limit: int = 10, title: str | None = None) -> str:
    """The tree as HTML: its fields, and for a tree of at most LARGE_TREE activities its flame
    graph and the `limit` functions with the most self time (times in seconds)."""
    from vorel._analysis import CallTree
    from vorel.analysis import profile_source

    fields = f"id={tree.tid!r}, {tree.count} activities, depth {tree.depth}"
    if tree.extra:
        fields += f", extra keys: {', '.join(map(str, list(tree.extra)[:8]))}"
        if len(tree.extra) > 8:
            fields += ", …"
    head = f"<p><b>vorel tree</b> {_escape(fields)}</p>"
    if tree.count > LARGE_TREE:
        return (
            f"<div>{head}<p>A large tree: <code>vorel html</code> on its file shows it whole.</p>"
            "</div>"
        )
    calls = CallTree()
    calls.add(profile_source(tree).reader())
    rows = function_rows(calls)
    if not rows:
        return f"<div>{head}</div>"
    svg = _flame_svg(
        calls,
        title or f"Flame graph: {tree.tid or 'tree'}",
        f"{tree.count} activities, {format_seconds(calls.total)}",
    )
    return f"<div>{head}{svg}{_top_table(rows, calls.total, limit)}</div>"


def forest_html(forest: Any, *, shown: int = 20) -> str:
    """A forest as an HTML table of its first `shown` trees and a count of the others."""
    trees = sum(len(keyed) for keyed in forest.values())
    lines = []
    for number, (id, key, tree) in enumerate(forest.trees()):
        if number == shown:
            lines.append(f"<tr><td colspan='4'>… {trees - shown} more trees</td></tr>")
            break
        outcome = tree.extra.get("vorel.outcome", "")
        lines.append(
            f"<tr><td>{_escape(id)}</td><td>{_escape(key)}</td>"
            f"<td style='text-align:right'>{tree.count}</td><td>{_escape(outcome)}</td></tr>"
        )
    return (
        f"<div><p><b>vorel forest</b> {len(forest)} ids, {trees} trees</p>"
        "<table><thead><tr><th>id</th><th>key</th><th>activities</th><th>outcome</th></tr>"
        f"</thead><tbody>{''.join(lines)}</tbody></table></div>"
    )


@dataclass
class _Options:
    output: str | None = None
    limit: int = 10


# An option at the start of the magic's line, with its value (quoted when it holds spaces).
_OPTION = re.compile(r"""\s*(-o|--output|--limit)(?:\s+|=)('[^']*'|"[^"]*"|\S+)""")


def _split(line: str) -> tuple[_Options, str]:
    """The magic's options and the rest of its line (the statement of the line magic)."""
    options = _Options()
    rest = line
    while found := _OPTION.match(rest):
        value = found[2][1:-1] if found[2][:1] in "'\"" else found[2]
        if found[1] == "--limit":
            try:
                options.limit = int(value)
            except ValueError:
                from IPython.core.error import UsageError

                raise UsageError(f"%vorel --limit takes a whole number, not {value!r}") from None
        else:
            options.output = value
        rest = rest[found.end() :]
    return options, rest.strip()


def _run(shell: Any, code: str, args: _Options, single: bool) -> Any:
    from IPython.display import HTML, display

    from vorel.tracing import record

    source = shell.transform_cell(code)
    namespace = shell.user_ns
    value = None
    tree = _vorel.Tree("cell" if not single else "statement", {})
    expression = None
    if single:
        try:
            expression = compile(source, "<vorel>", "eval")
        except SyntaxError:
            expression = None
    compiled = expression or compile(source, "<vorel>", "exec")
    try:
        with record(tree, all_threads=False):
            if expression is not None:
                value = eval(compiled, namespace)
            else:
                exec(compiled, namespace)
    finally:
        namespace[TREE_NAME] = tree
        if args.output:
            from vorel.treefile import write_tree

            write_tree(args.output, tree)
        display(HTML(tree_html(tree, limit=args.limit, title="vorel")))
    return value


def load_ipython_extension(ipython: Any) -> None:
    """`%load_ext vorel`: the %vorel and %%vorel magics, and rich display of trees."""
    from IPython.core.magic import Magics, line_cell_magic, magics_class

    @magics_class
    class VorelMagics(Magics):  # type: ignore[misc]
        @line_cell_magic  # type: ignore[untyped-decorator]
        def vorel(self, line: str, cell: str | None = None) -> Any:
            """Record a cell (%%vorel) or one statement (%vorel STATEMENT) and show its flame
            graph and top functions. Options: -o FILE writes the tree text to FILE, --limit N
            lists N functions. The tree is kept as _vorel_tree."""
            args, rest = _split(line)
            if cell is None:
                if not rest:
                    from IPython.core.error import UsageError

                    raise UsageError("%vorel STATEMENT records one statement; %%vorel a cell")
                return _run(self.shell, rest, args, single=True)
            _run(self.shell, cell, args, single=False)
            return None

    ipython.register_magics(VorelMagics)
    formatter = ipython.display_formatter.formatters["text/html"]
    formatter.for_type(_vorel.Tree, lambda tree: tree_html(tree))
