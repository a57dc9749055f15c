"""`vorel export FILE -o OUT.json`: write a tree for trace viewers (Chrome Trace Event JSON or
speedscope)."""

from __future__ import annotations

import argparse

from vorel.analysis import add_unit_option, load
from vorel.chrome_trace import speedscope_tracks, trace_tracks, write_speedscope, write_trace
from vorel.output import Output

FORMATS = ("chrome", "speedscope")


def add_parser(subparsers: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser(
        "export",
        help="write a tree file for trace viewers (Chrome Trace Event JSON, speedscope)",
        description=(
            "Write the tree stored in FILE for trace viewers. The default format, Chrome Trace "
            "Event JSON, opens in Perfetto (ui.perfetto.dev), chrome://tracing and speedscope: "
            "each activity becomes a complete event with its extra dictionary as args; times "
            "are microseconds after the earliest start. --format speedscope writes speedscope's "
            "own file format (www.speedscope.app): an evented profile in nanoseconds. A "
            "recording of several threads (`vorel trace`) gives a track per thread."
        ),
    )
    parser.add_argument("file", metavar="FILE", help="tree text file ('-' reads standard input)")
    parser.add_argument(
        "-o", "--output", metavar="OUT.json", help="file to write (default: standard output)"
    )
    parser.add_argument(
        "--format", choices=FORMATS, default="chrome", help="file format (default: %(default)s)"
    )
    add_unit_option(parser)
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    loaded = load(args.file)
    name = loaded.tree.tid
    with Output(args.output) as out:
        if args.format == "speedscope":
            tracks = speedscope_tracks(loaded.profile, name or "main")
            write_speedscope(out, tracks, name=name, unit=args.unit)
            what = f"{len(tracks)} profile{'s' if len(tracks) != 1 else ''}"
        else:
            chrome_tracks, leading = trace_tracks(loaded.profile, name)
            events = write_trace(out, chrome_tracks, tree_id=name, unit=args.unit, leading=leading)
            what = f"{events} events"
    if out.to_file:
        print(f"wrote {args.output} ({what})")
    return 0
