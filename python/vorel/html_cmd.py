"""`vorel html FILE -o report.html`: one self-contained page to look at a run in a browser."""

from __future__ import annotations

import argparse
import itertools
import os

from vorel import forest
from vorel._analysis import CallTree
from vorel.analysis import add_children_option, add_tree_choice, add_unit_option, no_tree_error
from vorel.errors import printable
from vorel.output import Output
from vorel.report import Names, page_title, render_page, report_trees
from vorel.streams import print_error


def add_parser(subparsers: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser(
        "html",
        help="write a self-contained HTML report (timeline, flame graph, functions)",
        description=(
            "Write one HTML file that shows the run stored in FILE in any browser, offline: a "
            "timeline per process and thread (wheel or W/S to zoom, drag or A/D to pan, hover "
            "for an activity's figures, click to select), the flame graph and icicle of the "
            "merged call tree (click to zoom, search to highlight), the functions of `vorel "
            "top` (click a heading to sort, a row to select the function everywhere) and the "
            "run's facts. A forest file's trees are chosen on the page, all merged or one at a "
            "time; --id and --key choose which go in. Child processes recorded beside a tree "
            "file join its timeline and call tree (--no-children leaves them out)."
        ),
    )
    parser.add_argument(
        "file",
        metavar="FILE",
        help="tree text or forest file ('-' reads a tree text from standard input)",
    )
    parser.add_argument(
        "-o", "--output", metavar="OUT.html", required=True, help="file to write ('-': stdout)"
    )
    parser.add_argument(
        "--open", action="store_true", help="open the page in the web browser once written"
    )
    add_unit_option(parser)
    add_tree_choice(parser)
    add_children_option(parser)
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    names = Names()
    forest_file = args.file != "-" and forest.is_forest_file(args.file)
    # All trees' calls merged, for the page's view of all of a forest's trees at once; a tree
    # file has one tree.
    merged = CallTree() if forest_file else None
    trees = report_trees(
        args.file, names, args.id, args.key, args.unit, merged, children=not args.no_children
    )
    first = next(trees, None)
    if first is None:
        raise no_tree_error(args.file, args.id, args.key)
    title = page_title(first, args.file, forest_file)
    with Output(args.output) as out:
        for piece in render_page(
            itertools.chain([first], trees), names, title=title, unit=args.unit, merged=merged
        ):
            out.write(piece.encode("utf-8", "replace"))
    if out.to_file:
        print(f"wrote {args.output}")
        if args.open:
            import webbrowser

            if not webbrowser.open("file://" + os.path.abspath(args.output)):
                print_error(
                    f"vorel: warning: no web browser found to open {printable(args.output)}"
                )
    return 0
