"""`vorel top FILE`: the functions that take the time, like pstats but with recursion counted once.

A function is a name. Its total time adds up the activities of that name that are not inside
another activity of the same name, so a recursive function's total is the time it was on the
stack, not a multiple of it; its self time leaves out the activities directly below each call.
A recorded tree also counts the calls too short to keep as activities (see `vorel.analysis`),
and tells where each function is defined. A run with child processes is read as one run.
"""

from __future__ import annotations

import argparse
import fnmatch
import os
import sys

from vorel._analysis import printable
from vorel.analysis import (
    Edge,
    FunctionRow,
    add_children_option,
    add_tree_choice,
    add_unit_option,
    csv_number,
    edge_rows,
    fixed,
    format_seconds,
    function_rows,
    merge_trees,
    seconds_per,
    share,
)
from vorel.errors import UserError
from vorel.tables import CsvWriter

SORT_KEYS = {
    "self": lambda row: (-row.self, -row.total, row.name),
    "total": lambda row: (-row.total, -row.self, row.name),
    "calls": lambda row: (-row.calls, -row.self, row.name),
}
DEFAULT_LIMIT = 25
CSV_HEADER = ("name", "calls", "total_s", "self_s", "max_s", "file", "line")


def _limit(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"a limit is 0 or more, not {text}")
    return value


def add_parser(subparsers: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser(
        "top",
        help="list the functions that take the most time",
        description=(
            "List the functions of the tree stored in FILE with their calls, total time "
            "(recursive calls counted once), self time (without the calls they made) and "
            "longest call, sorted by self time, each with the file and line where it is defined "
            "when the tree tells. Shares are of the whole run. The child processes of a "
            "recorded run (listed in its main tree, their files beside it) are part of the run. "
            "--callers NAME and --callees NAME list who calls a function and whom it calls "
            "(--csv: " + ",".join(PAIR_CSV_HEADER) + " rows). NAME and GLOB name a function by "
            "its whole name ('module:Class.method') or its qualified name alone ('method'), "
            "as written or as a glob ('*parse*')."
        ),
    )
    parser.add_argument(
        "file",
        metavar="FILE",
        help="tree text or forest file ('-' reads a tree text from standard input)",
    )
    parser.add_argument(
        "--sort", choices=list(SORT_KEYS), default="self", help="order (default: %(default)s)"
    )
    parser.add_argument(
        "--limit",
        type=_limit,
        metavar="N",
        help=f"show the first N functions, 0 for all (default: {DEFAULT_LIMIT}, all with --csv)",
    )
    parser.add_argument(
        "--csv",
        action="store_true",
        help="print " + ",".join(CSV_HEADER) + " rows (times in seconds) for scripts",
    )
    parser.add_argument(
        "--match",
        metavar="GLOB",
        help="only the functions that GLOB names (with --callers or --callees: only those "
        "callers or callees)",
    )
    parser.add_argument(
        "--callers",
        metavar="NAME",
        help="list who calls the function NAME instead, with the calls and times of each pair",
    )
    parser.add_argument(
        "--callees",
        metavar="NAME",
        help="list whom the function NAME calls instead, with the calls and times of each pair",
    )
    add_unit_option(parser)
    add_tree_choice(parser)
    add_children_option(parser)
    parser.set_defaults(run=run)


def sorted_rows(rows: list[FunctionRow], key: str, limit: int | None) -> list[FunctionRow]:
    ordered = sorted(rows, key=SORT_KEYS[key])
    return ordered[:limit] if limit else ordered


def write_csv(rows: list[FunctionRow]) -> None:
    writer = CsvWriter(sys.stdout)
    writer.writerow(CSV_HEADER)
    for row in rows:
        writer.writerow(
            (
                row.name,
                row.calls,
                csv_number(row.total),
                csv_number(row.self),
                csv_number(row.max),
                row.file,
                row.line if row.file else "",
            )
        )


def _share(value: float, whole: float) -> str:
    percent = share(value, whole)
    return f"{percent:5.1f}%" if percent is not None else ""


def place(row: FunctionRow) -> str:
    """Where a function is defined, shortly: "file.py:12", or "" when the tree does not say."""
    if not row.file:
        return ""
    return f"{os.path.basename(row.file)}:{row.line}" if row.line else os.path.basename(row.file)


def function_label(row: FunctionRow) -> str:
    """The function as the tables show it: its name, then where it is defined."""
    where = place(row)
    return printable(row.name) + (f" ({printable(where)})" if where else "")


def table_lines(rows: list[FunctionRow], shown: int, run_total: float) -> list[str]:
    """The table of `vorel top`: the first `shown` rows with their shares of `run_total` (s)."""
    lines = [
        f"{'calls':>10}  {'total s':>12} {'total':>6}  {'self s':>12} {'self':>6}  {'max s':>12}"
        "  function"
    ]
    for row in rows[:shown]:
        lines.append(
            f"{row.calls:>10}  {fixed(row.total):>12} {_share(row.total, run_total):>6}  "
            f"{fixed(row.self):>12} {_share(row.self, run_total):>6}  {fixed(row.max):>12}  "
            f"{function_label(row)}"
        )
    if len(rows) > shown:
        more = len(rows) - shown
        lines.append(f"… {more} more function{'s' if more != 1 else ''} (--limit 0 shows all)")
    return lines


def names_function(name: str, pattern: str) -> bool:
    """Whether `pattern` (a name or a glob) names the function `name`: its whole name
    ("module:Class.method") or its qualified name alone ("Class.method", "method")."""
    qualname = name.partition(":")[2]
    return fnmatch.fnmatchcase(name, pattern) or bool(
        qualname and fnmatch.fnmatchcase(qualname, pattern)
    )


def matching(names: list[str], pattern: str) -> list[str]:
    """The names that `pattern` names: itself when it is one of them, else those it matches
    (see `names_function`)."""
    if pattern in names:
        return [pattern]
    return [name for name in names if names_function(name, pattern)]


PAIR_SORT_KEYS = {
    "self": lambda edge: (-edge.self, -edge.total, edge.caller, edge.callee),
    "total": lambda edge: (-edge.total, -edge.self, edge.caller, edge.callee),
    "calls": lambda edge: (-edge.calls, -edge.total, edge.caller, edge.callee),
}
PAIR_CSV_HEADER = ("caller", "callee", "calls", "total_s", "self_s")


def related_pairs(
    chosen: list[str], edges: list[Edge], callers: bool, args: argparse.Namespace
) -> list[tuple[str, list[Edge]]]:
    """For each chosen function, its pairs with its callers (or callees), in the order of
    --sort; --match keeps the callers (or callees) it names."""
    found = []
    for name in chosen:
        related = [
            edge
            for edge in edges
            if (edge.callee if callers else edge.caller) == name
            and (
                args.match is None
                or names_function(edge.caller if callers else edge.callee, args.match)
            )
        ]
        found.append((name, sorted(related, key=PAIR_SORT_KEYS[args.sort])))
    return found


def relation_lines(
    rows: dict[str, FunctionRow],
    related: list[tuple[str, list[Edge]]],
    callers: bool,
    run_total: float,
    shown: int,
) -> list[str]:
    """The callers (or callees) of each chosen function, like pstats: at most `shown` each."""
    what = "caller" if callers else "callee"
    lines: list[str] = []
    for name, pairs in related:
        row = rows[name]
        if lines:
            lines.append("")
        lines.append(
            f"{what}s of {function_label(row)}: {row.calls} call{'s' if row.calls != 1 else ''}, "
            f"{format_seconds(row.total)} in all"
        )
        lines.append(f"{'calls':>10}  {'total s':>12} {'total':>6}  {'self s':>12}  {what}")
        for edge in pairs[:shown]:
            other = edge.caller if callers else edge.callee
            other_row = rows.get(other)
            label = function_label(other_row) if other_row else printable(other)
            lines.append(
                f"{edge.calls:>10}  {fixed(edge.total):>12} {_share(edge.total, run_total):>6}  "
                f"{fixed(edge.self):>12}  {label}"
            )
        if len(pairs) > shown:
            more = len(pairs) - shown
            lines.append(f"… {more} more {what}{'s' if more != 1 else ''} (--limit 0 shows all)")
        if not pairs:
            lines.append(
                f"{'':>10}  (none: {'it is called at the top' if callers else 'no calls'})"
            )
    return lines


def write_pairs_csv(related: list[tuple[str, list[Edge]]], limit: int | None) -> None:
    writer = CsvWriter(sys.stdout)
    writer.writerow(PAIR_CSV_HEADER)
    for _, pairs in related:
        for edge in pairs[:limit] if limit else pairs:
            writer.writerow(
                (
                    edge.caller,
                    edge.callee,
                    edge.calls,
                    csv_number(edge.total),
                    csv_number(edge.self),
                )
            )


def run_relations(
    args: argparse.Namespace, rows: list[FunctionRow], edges: list[Edge], run_total: float
) -> int:
    """--callers NAME or --callees NAME."""
    callers = args.callers is not None
    pattern = args.callers if callers else args.callees
    by_name = {row.name: row for row in rows}
    chosen = matching(list(by_name), pattern)
    if not chosen:
        raise UserError(f"no function is named {pattern!r} or matches it")
    related = related_pairs(chosen, edges, callers, args)
    if args.csv:
        write_pairs_csv(related, args.limit)
        return 0
    shown = sys.maxsize if args.limit == 0 else args.limit or DEFAULT_LIMIT
    print("\n".join(relation_lines(by_name, related, callers, run_total, shown)))
    return 0


def run(args: argparse.Namespace) -> int:
    if args.callers is not None and args.callees is not None:
        raise UserError("--callers and --callees go one at a time")
    # One tree in memory at a time; the child processes of a recorded run are part of it.
    merged = merge_trees(args.file, args.id, args.key, children=not args.no_children)
    rows = function_rows(merged, args.unit)
    run_total = merged.calls.total * seconds_per(args.unit)
    if args.callers is not None or args.callees is not None:
        return run_relations(args, rows, edge_rows(merged, args.unit), run_total)
    if args.match is not None:
        rows = [row for row in rows if names_function(row.name, args.match)]
    if args.csv:
        write_csv(sorted_rows(rows, args.sort, args.limit))
        return 0
    label = merged.name(args.file)
    ordered = sorted_rows(rows, args.sort, None)
    shown = len(ordered) if args.limit == 0 else args.limit or DEFAULT_LIMIT
    functions = "function" if len(rows) == 1 else "functions"
    if args.match is not None:
        functions += f" matching {args.match!r}"
    print(
        f"{label}: {merged.activities} activities, {len(rows)} {functions}, "
        f"{format_seconds(run_total)} in all"
    )
    print("\n".join(table_lines(ordered, shown, run_total)))
    return 0
