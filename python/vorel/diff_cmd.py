"""`vorel diff A B`: how each function's time changed between two trees."""

from __future__ import annotations

import argparse
import math
import sys
from typing import NamedTuple

from vorel._analysis import printable
from vorel.analysis import (
    MergedTrees,
    add_children_option,
    add_unit_option,
    csv_number,
    fixed,
    format_seconds,
    function_rows,
    merge_trees,
    seconds_per,
    share,
)
from vorel.tables import CsvWriter
from vorel.top_cmd import DEFAULT_LIMIT, _limit

CSV_HEADER = ("name", "calls_a", "calls_b", "total_a_s", "total_b_s", "self_a_s", "self_b_s")


class Change(NamedTuple):
    """One function in both trees (zeros where a tree lacks it), in seconds."""

    name: str
    calls_a: int
    calls_b: int
    total_a: float
    total_b: float
    self_a: float
    self_b: float

    @property
    def self_change(self) -> float:
        return self.self_b - self.self_a

    @property
    def total_change(self) -> float:
        return self.total_b - self.total_a


SORT_KEYS = {
    "self": lambda c: (-abs(c.self_change), -abs(c.total_change), c.name),
    "total": lambda c: (-abs(c.total_change), -abs(c.self_change), c.name),
}


def changes(a: MergedTrees, b: MergedTrees, unit: str = "s") -> list[Change]:
    """Every function of either tree, in the order met (A's first)."""
    rows_a = {row.name: row for row in function_rows(a, unit)}
    rows_b = {row.name: row for row in function_rows(b, unit)}
    result = []
    for name in [*rows_a, *(name for name in rows_b if name not in rows_a)]:
        ra, rb = rows_a.get(name), rows_b.get(name)
        result.append(
            Change(
                name,
                ra.calls if ra else 0,
                rb.calls if rb else 0,
                ra.total if ra else 0.0,
                rb.total if rb else 0.0,
                ra.self if ra else 0.0,
                rb.self if rb else 0.0,
            )
        )
    return result


def add_parser(subparsers: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser(
        "diff",
        help="compare the functions' times in two tree files",
        description=(
            "Compare the per-function figures of two trees (as `vorel top` computes them): the "
            "change of self and total time from A to B, largest change first. A function only "
            "in one tree counts zero in the other. The child processes of a recorded run "
            "(listed in its main tree, their files beside it) are part of the run."
        ),
    )
    parser.add_argument("a", metavar="A", help="the baseline tree text file")
    parser.add_argument("b", metavar="B", help="the tree text file to compare with it")
    parser.add_argument(
        "--sort",
        choices=list(SORT_KEYS),
        default="self",
        help="largest change of self or total time first (default: %(default)s)",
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
    add_children_option(parser)
    parser.set_defaults(run=run)


def _signed(value: float) -> str:
    text = fixed(value)
    return text if text.startswith(("-", "+")) else "+" + text


def run(args: argparse.Namespace) -> int:
    children = not args.no_children
    a, b = (merge_trees(path, children=children) for path in (args.a, args.b))
    ordered = sorted(changes(a, b, args.unit), key=SORT_KEYS[args.sort])
    if args.csv:
        writer = CsvWriter(sys.stdout)
        writer.writerow(CSV_HEADER)
        for c in ordered[: args.limit] if args.limit else ordered:
            writer.writerow(
                (
                    c.name,
                    c.calls_a,
                    c.calls_b,
                    *(csv_number(v) for v in (c.total_a, c.total_b, c.self_a, c.self_b)),
                )
            )
        return 0
    seconds = seconds_per(args.unit)
    total_a, total_b = a.calls.total * seconds, b.calls.total * seconds
    change = total_b - total_a
    percent = share(change, total_a) if math.isfinite(total_a) else None
    relative = f", {percent:+.1f}%" if percent is not None else ""
    difference = (
        f" ({'+' if change >= 0 else '-'}{format_seconds(abs(change))}{relative})"
        if math.isfinite(change)
        else ""
    )
    print(
        f"A: {a.name(args.a)}, {format_seconds(total_a)}; B: {b.name(args.b)}, "
        f"{format_seconds(total_b)}{difference}"
    )
    print(
        f"{'Δ self s':>12}  {'self A':>11}  {'self B':>11}  {'Δ total s':>12}  {'total A':>11}  "
        f"{'total B':>11}  {'calls A':>9}  {'calls B':>9}  function"
    )
    shown = len(ordered) if args.limit == 0 else args.limit or DEFAULT_LIMIT
    for c in ordered[:shown]:
        print(
            f"{_signed(c.self_change):>12}  {fixed(c.self_a):>11}  {fixed(c.self_b):>11}  "
            f"{_signed(c.total_change):>12}  {fixed(c.total_a):>11}  {fixed(c.total_b):>11}  "
            f"{c.calls_a:>9}  {c.calls_b:>9}  {printable(c.name)}"
        )
    if len(ordered) > shown:
        more = len(ordered) - shown
        print(f"… {more} more function{'s' if more != 1 else ''} (--limit 0 shows all)")
    return 0
