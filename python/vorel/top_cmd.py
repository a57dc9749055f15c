"""`vorel top FILE`: the functions that take the time, like pstats but with recursion counted once.

A function is a name. Its total time adds up the activities of that name that are not inside
another activity of the same name, so a recursive function's total is the time it was on the
stack, not a multiple of it; its self time leaves out the activities directly below each call.
"""

from __future__ import annotations

import argparse
import sys

from vorel._analysis import printable
from vorel.analysis import (
    FunctionRow,
    add_tree_choice,
    add_unit_option,
    format_seconds,
    function_rows,
    merge_trees,
    seconds_per,
)
from vorel.errors import UserError
from vorel.tables import CsvWriter

SORT_KEYS = {
    "self": lambda row: (-row.self, -row.total, row.name),
    "total": lambda row: (-row.total, -row.self, row.name),
    "calls": lambda row: (-row.calls, -row.self, row.name),
}
DEFAULT_LIMIT = 25
CSV_HEADER = ("name", "calls", "total_s", "self_s", "max_s")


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
            "longest call, sorted by self time. Shares are of the whole run."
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
    add_unit_option(parser)
    add_tree_choice(parser)
    parser.set_defaults(run=run)


def sorted_rows(rows: list[FunctionRow], key: str, limit: int | None) -> list[FunctionRow]:
    ordered = sorted(rows, key=SORT_KEYS[key])
    return ordered[:limit] if limit else ordered


def write_csv(rows: list[FunctionRow]) -> None:
    writer = CsvWriter(sys.stdout)
    writer.writerow(CSV_HEADER)
    for row in rows:
        writer.writerow(
            (row.name, row.calls, f"{row.total:.9f}", f"{row.self:.9f}", f"{row.max:.9f}")
        )


def _share(value: float, whole: float) -> str:
    return f"{100.0 * value / whole:5.1f}%" if whole > 0 else ""


def table_lines(rows: list[FunctionRow], shown: int, run_total: float) -> list[str]:
    """The table of `vorel top`: the first `shown` rows with their shares of `run_total` (s)."""
    lines = [
        f"{'calls':>10}  {'total s':>12} {'total':>6}  {'self s':>12} {'self':>6}  {'max s':>12}"
        "  function"
    ]
    for row in rows[:shown]:
        lines.append(
            f"{row.calls:>10}  {row.total:>12.6f} {_share(row.total, run_total):>6}  "
            f"{row.self:>12.6f} {_share(row.self, run_total):>6}  {row.max:>12.6f}  "
            f"{printable(row.name)}"
        )
    if len(rows) > shown:
        more = len(rows) - shown
        lines.append(f"… {more} more function{'s' if more != 1 else ''} (--limit 0 shows all)")
    return lines


def run(args: argparse.Namespace) -> int:
    merged = merge_trees(args.file, args.id, args.key)  # one tree in memory at a time
    calls = merged.calls
    rows = function_rows(calls, args.unit)
    if args.csv:
        write_csv(sorted_rows(rows, args.sort, args.limit))
        return 0
    label = merged.name(args.file)
    if not rows:
        raise UserError(f"{label} holds no activities")
    run_total = calls.total * seconds_per(args.unit)
    ordered = sorted_rows(rows, args.sort, None)
    shown = len(ordered) if args.limit == 0 else args.limit or DEFAULT_LIMIT
    print(
        f"{label}: {merged.activities} activities, {len(rows)} functions, "
        f"{format_seconds(run_total)} in all"
    )
    print("\n".join(table_lines(ordered, shown, run_total)))
    return 0
