"""`vorel merge OUT IN...`: join forest files into one."""

from __future__ import annotations

import argparse
import sys

from vorel.errors import UserError
from vorel.forest import Damage, ForestFileError, merge


def add_parser(subparsers: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser(
        "merge",
        help="join forest files into one",
        description=(
            "Write the forest file OUT holding every tree of the forest files IN, in the order "
            "given, and one statistics record that adds up theirs (byte counters and overhead "
            "summed, the earliest creation time). Trees are copied without being read again. "
            "Damaged records (a record cut short by a crash) are reported and left out. OUT is "
            "replaced only once everything was read, so it may be one of the inputs."
        ),
    )
    parser.add_argument("output", metavar="OUT", help="forest file to write")
    parser.add_argument("inputs", metavar="IN", nargs="+", help="forest files to read")
    parser.set_defaults(run=run)


def _report(damage: Damage) -> None:
    print(f"vorel: warning: {damage}", file=sys.stderr)


def run(args: argparse.Namespace) -> int:
    try:
        count = merge(args.output, args.inputs, on_damage=_report)
    except ForestFileError as error:
        raise UserError(str(error)) from None
    files = len(args.inputs)
    print(f"wrote {args.output} ({count} trees from {files} file{'s' if files != 1 else ''})")
    return 0
