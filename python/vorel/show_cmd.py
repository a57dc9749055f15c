"""`vorel show FILE`: print a tree text as an indented outline."""

from __future__ import annotations

import argparse

from vorel import _analysis
from vorel.analysis import (
    LoadedTree,
    add_children_option,
    add_tree_choice,
    binary_stdout,
    load_one,
    run_sources,
)

# Without --depth, --min-share, --hot or --all, a larger tree is shown in about this many lines.
BOUNDED_LINES = 50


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
            "span and its share of its parent's span. The virtual root is shown as '+'. "
            "Control characters in names are shown as escapes. A tree of more than "
            f"{BOUNDED_LINES} activities is shown in about {BOUNDED_LINES} lines unless "
            "--depth, --min-share, --hot or --all say otherwise; the last line tells what was "
            "left out. With --hot, the child processes of a recorded run (listed in its main "
            "tree, their files beside it) follow the main process, each with its hot path."
        ),
    )
    parser.add_argument(
        "file",
        metavar="FILE",
        help="tree text or forest file ('-' reads a tree text from standard input)",
    )
    parser.add_argument(
        "--depth", type=_depth, metavar="N", help="show at most N levels below the root"
    )
    parser.add_argument(
        "--min-share",
        type=_share,
        metavar="P",
        help="hide activities that take less than P percent of their parent's span",
    )
    parser.add_argument(
        "--of-root",
        action="store_true",
        help="shares (and --min-share) of the whole run, the root's span, not of the parent's",
    )
    parser.add_argument(
        "--hot",
        action="store_true",
        help=(
            "follow the hottest path: expand only the longest activity of each level, down to "
            "a leaf; its siblings are counted in one line (or listed, unexpanded, when they "
            "pass --min-share)"
        ),
    )
    parser.add_argument(
        "--all", action="store_true", help="show every activity, however large the tree"
    )
    add_tree_choice(parser)
    add_children_option(parser)
    parser.set_defaults(run=run)


def outline(loaded: LoadedTree, args: argparse.Namespace) -> None:
    print(loaded.tree)
    bounded = not (args.all or args.hot or args.depth is not None or args.min_share is not None)
    source = loaded.source
    with source.failures():
        _analysis.outline(
            binary_stdout(),
            source.reader,
            max_depth=args.depth,
            min_share=args.min_share,
            of_root=args.of_root,
            hot=args.hot,
            bounded_lines=BOUNDED_LINES if bounded else 0,
        )
    source.finish_pass()
    source.close()


def run(args: argparse.Namespace) -> int:
    # The outline reads the tree two or three times (standard input is kept for that).
    loaded = load_one(args.file, args.id, args.key, passes=3)
    processes = [loaded]
    if args.hot and not args.no_children:
        processes = [process.loaded for process in run_sources(loaded, args.file)]
    for number, process in enumerate(processes):
        if number:
            print()
        outline(process, args)
    return 0
