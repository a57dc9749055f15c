"""`vorel show FILE`: print a tree text as an indented outline."""

from __future__ import annotations

import argparse

from vorel.errors import UserError
from vorel.outline import format_outline, outline_rows
from vorel.treefile import read_tree


def _share(text: str) -> float:
    try:
        value = float(text.rstrip("%"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a percentage: {text!r}") from None
    if not 0.0 <= value <= 100.0:
        raise argparse.ArgumentTypeError(f"a share lies between 0 and 100, not {text}")
    return value


def _depth(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"a depth is 0 or more, not {text}")
    return value


def add_parser(subparsers: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser(
        "show",
        help="print a tree file as an indented outline",
        description=(
            "Print the tree stored in FILE (a tree text, as `vorel demo` writes it) as an "
            "indented outline: each activity with its start (relative to the root's start), its "
            "span and its share of its parent's span. The virtual root is shown as '+'."
        ),
    )
    parser.add_argument("file", metavar="FILE", help="tree text file ('-' reads standard input)")
    parser.add_argument(
        "--depth", type=_depth, metavar="N", help="show at most N levels below the root"
    )
    parser.add_argument(
        "--min-share",
        type=_share,
        metavar="P",
        help="hide activities that take less than P percent of their parent's span",
    )
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    tree = read_tree(args.file)
    if tree.root is None:
        raise UserError(f"{args.file} holds a tree without a root")
    rows = outline_rows(tree, args.depth, args.min_share)
    print("\n".join(format_outline(tree, rows, args.min_share)))
    return 0
