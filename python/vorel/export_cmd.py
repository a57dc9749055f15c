"""`vorel export FILE -o OUT.json`: write a tree as Chrome Trace Event JSON."""

from __future__ import annotations

import argparse
import sys

from vorel.chrome_trace import UNITS, dumps_trace, trace_document
from vorel.treefile import read_tree, write_text


def add_parser(subparsers: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser(
        "export",
        help="write a tree file as Chrome Trace Event JSON (Perfetto, speedscope)",
        description=(
            "Write the tree stored in FILE as Chrome Trace Event JSON, which Perfetto "
            "(ui.perfetto.dev), chrome://tracing and speedscope open. Each activity becomes a "
            "complete event with its extra dictionary as args; times are microseconds after the "
            "earliest start."
        ),
    )
    parser.add_argument("file", metavar="FILE", help="tree text file ('-' reads standard input)")
    parser.add_argument(
        "-o", "--output", metavar="OUT.json", help="file to write (default: standard output)"
    )
    parser.add_argument(
        "--unit",
        choices=sorted(UNITS),
        default="s",
        help="unit of the tree's start and end values (default: %(default)s)",
    )
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    document = trace_document(read_tree(args.file), args.unit)
    text = dumps_trace(document)
    if args.output is None or args.output == "-":
        sys.stdout.write(text + "\n")
    else:
        write_text(args.output, text)
        print(f"wrote {args.output} ({len(document['traceEvents'])} events)")
    return 0
