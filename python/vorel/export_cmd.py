"""`vorel export FILE -o OUT.json`: write a tree for trace viewers (Chrome Trace Event JSON or
speedscope), or trees as a table of activities (Parquet)."""

from __future__ import annotations

import argparse
import itertools
import os
import sys
from collections.abc import Iterator

import _vorel
from vorel import children
from vorel._analysis import Profile
from vorel.analysis import (
    add_tree_choice,
    add_unit_option,
    iter_trees,
    load_one,
    no_tree_error,
)
from vorel.chrome_trace import PID, process_tracks, speedscope_tracks, write_speedscope, write_trace
from vorel.errors import UserError, printable
from vorel.output import Output
from vorel.parquet import write_parquet
from vorel.treefile import label_of, reading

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
            "recording of several threads (`vorel trace`) gives a track per thread, and the "
            "child processes it recorded (listed in the main tree, their files beside it) a "
            "process each, with their own ids and names. --format "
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
    processes = [(loaded.profile, process_name(loaded.tree), process_id(loaded.tree))]
    if args.file != "-":
        folder = os.path.dirname(os.path.abspath(args.file))
        for child_name, pid, path in children.recorded_processes(loaded.tree, folder):
            if not os.path.exists(path):
                print(
                    f"vorel: warning: {printable(path)}: no such file (a child process's tree)",
                    file=sys.stderr,
                )
                continue
            processes.append((load_one(path).profile, child_name, pid))
    with Output(args.output) as out:
        if args.format == "speedscope":
            tracks = [
                (profile, track if len(processes) == 1 else f"{process} {track}", node)
                for profile, process, _ in processes
                for profile, track, node in speedscope_tracks(profile, name or "main")
            ]
            write_speedscope(out, tracks, name=name, unit=args.unit)
            what = f"{len(tracks)} profile{'s' if len(tracks) != 1 else ''}"
        else:
            chrome_tracks, leading = process_tracks(processes)
            with reading(loaded.label):  # names the file in the warnings of extra records
                events = write_trace(
                    out, chrome_tracks, tree_id=name, unit=args.unit, leading=leading
                )
            what = f"{events} events"
    if out.to_file:
        print(f"wrote {args.output} ({what})")
    return 0


def process_name(tree: _vorel.Tree) -> str:
    name = tree.extra.get(children.PROCESS_KEY)
    return name if isinstance(name, str) else tree.tid


def process_id(tree: _vorel.Tree) -> int:
    pid = tree.extra.get(children.PID_KEY)
    return pid if isinstance(pid, int) else PID


def run_parquet(args: argparse.Namespace) -> int:
    if args.output in (None, "-"):
        raise UserError("--format parquet writes a file: name it with -o OUT.parquet")
    count = 0

    def trees() -> Iterator[tuple[str, str, Profile]]:
        nonlocal count
        for tree in iter_trees(args.file, args.id, args.key):  # one profile in memory at a time
            count += 1
            yield tree.id, tree.key, tree.profile

    # The selection is checked before the output is touched: a typo in --id leaves it alone.
    selected = trees()
    first = next(selected, None)
    if first is None:
        raise no_tree_error(args.file, args.id, args.key)
    with reading(label_of(args.file)):  # names the file in the warnings of extra records
        rows = write_parquet(args.output, itertools.chain([first], selected))
    print(f"wrote {args.output} ({rows} activities of {count} tree{'s' if count != 1 else ''})")
    return 0
