"""`vorel export FILE -o OUT.json`: write a tree for trace viewers (Chrome Trace Event JSON or
speedscope), its profile for pstats (snakeviz, gprof2dot, tuna), or trees as a table of
activities (Parquet)."""

from __future__ import annotations

import argparse
import itertools
import marshal
from collections.abc import Iterator
from typing import Any

from vorel.analysis import (
    LoadedTree,
    MergedTrees,
    add_children_option,
    add_tree_choice,
    add_unit_option,
    edge_rows,
    function_rows,
    iter_trees,
    load_one,
    merge_trees,
    no_tree_error,
    run_sources,
)
from vorel.chrome_trace import PID, TraceProcess, survey, write_speedscope, write_trace
from vorel.errors import UserError
from vorel.output import Output
from vorel.parquet import write_parquet
from vorel.treefile import label_of, reading

FORMATS = ("chrome", "speedscope", "pstats", "parquet")


def add_parser(subparsers: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser(
        "export",
        help="write a tree for trace viewers (Chrome JSON, speedscope), pstats or as Parquet",
        description=(
            "Write the tree stored in FILE for trace viewers. The default format, Chrome Trace "
            "Event JSON, opens in Perfetto (ui.perfetto.dev), chrome://tracing and speedscope: "
            "each activity becomes a complete event with its extra dictionary as args; times "
            "are microseconds after the earliest start. --format speedscope writes speedscope's "
            "own file format (www.speedscope.app): an evented profile in nanoseconds. A "
            "recording of several threads (`vorel trace`) gives a track per thread, and the "
            "child processes it recorded (listed in the main tree, their files beside it) a "
            "process each, with their own ids and names (--no-children leaves them out). "
            "--format pstats writes the profile that Python's pstats module loads (and "
            "snakeviz, gprof2dot and tuna read): calls, primitive calls, self and cumulative "
            "time and the callers of each function, the run's processes merged. --format "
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
    add_children_option(parser)
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    if args.format == "parquet":
        return run_parquet(args)
    if args.format == "pstats":
        return run_pstats(args)
    # Each tree is read twice: its bounds first, then its events.
    loaded = load_one(args.file, args.id, args.key, passes=2)
    name = loaded.tree.tid
    processes = [
        TraceProcess(
            process.loaded.source, process.name, _pid(process.pid), survey(process.loaded.source)
        )
        for process in run_sources(loaded, args.file, children=not args.no_children)
    ]
    with Output(args.output) as out:
        if args.format == "speedscope":
            profiles = write_speedscope(out, processes, name=name, unit=args.unit)
            what = f"{profiles} profile{'s' if profiles != 1 else ''}"
        else:
            with reading(loaded.label):  # names the file in the warnings of extra records
                events = write_trace(out, processes, tree_id=name, unit=args.unit)
            what = f"{events} events"
    if out.to_file:
        print(f"wrote {args.output} ({what})")
    return 0


def _pid(pid: int | None) -> int:
    return PID if pid is None else pid


def function_key(name: str, places: dict[str, tuple[str, int]]) -> tuple[str, int, str]:
    """The (file, line, function) that pstats names a function by: where it is defined and its
    qualified name (without the "@LINE" that tells apart functions of one name, since the line
    says it), or ("~", 0, name) when the tree does not say (as pstats names built-ins)."""
    if name in places:
        file, line = places[name]
        qualname = name.split(":", 1)[-1]
        base, at, suffix = qualname.rpartition("@")
        if at and base and suffix.split("#", 1)[0].isdigit():
            qualname = base
        return file, line, qualname
    return "~", 0, name


def pstats_data(merged: MergedTrees, unit: str = "s") -> dict[tuple[str, int, str], Any]:
    """The profile as pstats keeps it: per function (primitive calls, calls, self time,
    cumulative time, callers), per caller (calls, primitive calls, self time, cumulative
    time), times in seconds."""
    rows = function_rows(merged, unit)
    keys: dict[str, tuple[str, int, str]] = {}
    taken: set[tuple[str, int, str]] = set()
    for row in rows:
        key = function_key(row.name, merged.functions)
        if key in taken:  # two functions in one place: told apart by their whole names
            key = ("~", 0, row.name)
        keys[row.name] = key
        taken.add(key)
    stats: dict[tuple[str, int, str], Any] = {
        keys[row.name]: (row.primitive, row.calls, row.self, row.total, {}) for row in rows
    }
    for edge in edge_rows(merged, unit):
        for name in (edge.caller, edge.callee):
            if name not in keys:  # a caller known only from the short calls' table
                keys[name] = ("~", 0, name)
                stats[keys[name]] = (0, 0, 0.0, 0.0, {})
        callers = stats[keys[edge.callee]][4]
        callers[keys[edge.caller]] = (edge.calls, edge.primitive, edge.self, edge.total)
    return stats


def run_pstats(args: argparse.Namespace) -> int:
    if args.output in (None, "-"):
        raise UserError("--format pstats writes a file: name it with -o OUT.prof")
    merged = merge_trees(args.file, args.id, args.key, children=not args.no_children)
    data = marshal.dumps(pstats_data(merged, args.unit))
    with Output(args.output) as out:
        out.write(data)
    count = merged.trees
    print(
        f"wrote {args.output} (the profile of {count} tree{'s' if count != 1 else ''}, for pstats)"
    )
    return 0


def run_parquet(args: argparse.Namespace) -> int:
    if args.output in (None, "-"):
        raise UserError("--format parquet writes a file: name it with -o OUT.parquet")
    count = 0

    def trees() -> Iterator[LoadedTree]:
        nonlocal count
        # One tree at a time, streamed; each is read twice (standard input is kept for that).
        for tree in iter_trees(args.file, args.id, args.key, passes=2):
            count += 1
            yield tree

    # The selection is checked before the output is touched: a typo in --id leaves it alone.
    selected = trees()
    first = next(selected, None)
    if first is None:
        raise no_tree_error(args.file, args.id, args.key)
    with reading(label_of(args.file)):  # names the file in the warnings of extra records
        rows = write_parquet(args.output, itertools.chain([first], selected))
    print(f"wrote {args.output} ({rows} activities of {count} tree{'s' if count != 1 else ''})")
    return 0
