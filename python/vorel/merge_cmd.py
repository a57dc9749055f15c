"""`vorel merge OUT IN...`: join forest files and tree files into one forest file."""

from __future__ import annotations

import argparse
import sys

from vorel.errors import UserError, for_user
from vorel.forest import Damage, ForestFileError, merge


def add_parser(subparsers: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser(
        "merge",
        help="join forest files and tree files into one forest file",
        description=(
            "Write the forest file OUT holding every tree of the forest files IN, in the order "
            "given, and one statistics record that adds up theirs (byte counters and overhead "
            "summed, the earliest creation time). Trees are copied as they are, not built again. "
            "Damaged records (a record cut short by a crash, a tree text that does not read "
            "back) are reported and left out, as every command leaves them out. An IN "
            "that is a tree file joins with the child processes it lists (a run of `vorel "
            "trace`, their files beside it): each tree under the id of the main tree, keyed by "
            "its own id. OUT is replaced only once everything was read, so it may be one of "
            "the inputs."
        ),
    )
    parser.add_argument("output", metavar="OUT", help="forest file to write")
    parser.add_argument("inputs", metavar="IN", nargs="+", help="forest or tree files to read")
    parser.set_defaults(run=run)


def _report(damage: Damage) -> None:
    _warn(str(damage))


def _warn(message: str) -> None:
    print(f"vorel: warning: {for_user(message)}", file=sys.stderr)


def run(args: argparse.Namespace) -> int:
    try:
        count = merge(args.output, args.inputs, on_damage=_report, on_warning=_warn)
    except ForestFileError as error:
        raise UserError(str(error)) from None
    files = len(args.inputs)
    print(f"wrote {args.output} ({count} trees from {files} file{'s' if files != 1 else ''})")
    return 0
