"""`vorel export FILE -o OUT.json`: write a tree for trace viewers (Chrome Trace Event JSON or
speedscope), or trees as a table of activities (Parquet)."""

from __future__ import annotations

import argparse
import os
from collections.abc import Iterator

from vorel._analysis import Profile
from vorel.analysis import (
    add_tree_choice,
    add_unit_option,
    iter_trees,
    load_one,
    no_tree_error,
)
from vorel.chrome_trace import speedscope_tracks, trace_tracks, write_speedscope, write_trace
from vorel.errors import UserError
from vorel.output import Output
from vorel.parquet import write_parquet

FORMATS = ("chrome", "speedscope", "parquet")


def add_parser(subparsers: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser(
        "export",
        help="write a tree for trace viewers (Chrome JSON, speedscope) or trees as Parquet",
        description=(
            "Write the tree stored in FILE for trace viewers. The default format, Chrome Trace "
            "Event JSON, opens in Perfetto (ui.perfetto.dev), chrome://tracing and speedscope: "
            "each activity becomes a complete event with its extra dictionary as args; times "
            "are microseconds after the earliest start. --format speedscope writes speedscope's "
            "own file format (www.speedscope.app): an evented profile in nanoseconds. A "
            "recording of several threads (`vorel trace`) gives a track per thread. --format "
            "parquet writes one row per activity (tree_id, key, node, parent, depth, name, start, "
            "end, extra as JSON) of every tree of a forest file, or of those --id and --key "
            "choose, for DuckDB, Spark, Dask or Polars; it needs pyarrow (vorel[parquet])."
        ),
    )
    parser.add_argument(
        "file",
        metavar="FILE",
        help="tree text or forest file ('-' reads a tree text from standard input)",
    )
    parser.add_argument(
        "-o", "--output", metavar="OUT.json", help="file to write (default: standard output)"
    )
    parser.add_argument(
        "--format", choices=FORMATS, default="chrome", help="file format (default: %(default)s)"
    )
    add_unit_option(parser)
    add_tree_choice(parser)
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    if args.format == "parquet":
        return run_parquet(args)
    loaded = load_one(args.file, args.id, args.key)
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


def run_parquet(args: argparse.Namespace) -> int:
    if args.output in (None, "-"):
        raise UserError("--format parquet writes a file: name it with -o OUT.parquet")
    count = 0

    def trees() -> Iterator[tuple[str, str, Profile]]:
        nonlocal count
        for tree in iter_trees(args.file, args.id, args.key):  # one profile in memory at a time
            count += 1
            yield tree.id, tree.key, tree.profile

    rows = write_parquet(args.output, trees())
    if count == 0:
        os.unlink(args.output)
        raise no_tree_error(args.file, args.id, args.key)
    print(f"wrote {args.output} ({rows} activities of {count} tree{'s' if count != 1 else ''})")
    return 0
