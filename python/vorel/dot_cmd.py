"""`vorel dot FILE`: render a tree as Graphviz DOT, and as SVG through Graphviz's `dot`."""

from __future__ import annotations

import argparse
import shutil
import subprocess

import _vorel
from vorel.analysis import add_unit_option, merge_trees, warn_if_cut_text
from vorel.callgraph import merged_dot
from vorel.errors import UserError
from vorel.output import Output
from vorel.treefile import label_of, parse_tree, read_text, write_text

DEFAULT_MIN_SHARE = 0.5

GRAPHVIZ = "dot"


def require_graphviz(out_path: str) -> str:
    """Path of Graphviz's `dot`; UserError naming the missing program when it is not installed."""
    program = shutil.which(GRAPHVIZ)
    if program is None:
        raise UserError(
            f"cannot write {out_path}: the Graphviz program '{GRAPHVIZ}' was not found on PATH "
            "(install Graphviz, e.g. apt-get install graphviz)"
        )
    return program


def render_svg(dot_text: str, out_path: str) -> None:
    """Run Graphviz's `dot` on `dot_text`, writing SVG to `out_path` (by the rule of
    `vorel.output`: the file is replaced only by a whole picture); UserError when it cannot."""
    program = require_graphviz(out_path)
    try:
        done = subprocess.run(
            [program, "-Tsvg"],
            input=dot_text.encode("utf-8"),
            capture_output=True,
            check=False,
        )
    except OSError as error:
        raise UserError(f"cannot run {program}: {error.strerror or error}") from None
    if done.returncode != 0:
        message = done.stderr.decode("utf-8", "replace").strip().splitlines()
        reason = message[0] if message else f"exit status {done.returncode}"
        raise UserError(f"{GRAPHVIZ} could not write {out_path}: {reason}")
    with Output(out_path) as out:
        out.write(done.stdout)


def dot_text(tree: _vorel.Tree, shape: str) -> str:
    if tree.root is None:
        raise UserError("the tree has no root, so there is nothing to draw")
    return tree.to_dot_string(shape)


def add_parser(subparsers: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser(
        "dot",
        help="render a tree file as Graphviz DOT (and SVG)",
        description=(
            "Render the tree stored in FILE as a Graphviz digraph. Activities that share a name "
            "are drawn as one node; the virtual root is '+', the longest leaf is highlighted. "
            "--merged draws the call graph instead: one node per function with its total and "
            "self time, one edge per caller and callee with the calls and their time, "
            "functions under --min-share percent of the run left out. Without -o or --svg the "
            "DOT text goes to standard output."
        ),
    )
    parser.add_argument("file", metavar="FILE", help="tree text file ('-' reads standard input)")
    parser.add_argument("-o", "--output", metavar="OUT.dot", help="write the DOT text to this file")
    parser.add_argument(
        "--svg", metavar="OUT.svg", help="also draw the graph as SVG (needs Graphviz's 'dot')"
    )
    parser.add_argument(
        "--shape", default="circle", help="Graphviz node shape (default: %(default)s)"
    )
    parser.add_argument(
        "--merged", action="store_true", help="draw the call graph of functions instead"
    )
    parser.add_argument(
        "--min-share",
        type=float,
        metavar="P",
        help=f"with --merged: leave out functions under P percent of the run "
        f"(default: {DEFAULT_MIN_SHARE})",
    )
    add_unit_option(parser)
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    if args.svg is not None:
        require_graphviz(args.svg)  # before any work, so that nothing is half written
    if args.merged:
        min_share = DEFAULT_MIN_SHARE if args.min_share is None else args.min_share
        text = merged_dot(merge_trees(args.file), min_share=min_share, unit=args.unit)
    elif args.min_share is not None:
        raise UserError("--min-share goes with --merged")
    else:
        tree_text = read_text(args.file)
        label = label_of(args.file)
        tree = parse_tree(tree_text, label)
        warn_if_cut_text(tree_text, label)
        text = dot_text(tree, args.shape)
    if args.output is not None:
        write_text(args.output, text)
    if args.svg is not None:
        render_svg(text, args.svg)
    if args.output is None and args.svg is None:
        print(text)
    return 0
