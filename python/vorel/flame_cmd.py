"""`vorel flame FILE -o OUT.svg`: a flame graph of the merged call tree, or collapsed stacks."""

from __future__ import annotations

import argparse
import math

from vorel.analysis import (
    UNITS,
    MergedTrees,
    add_children_option,
    add_tree_choice,
    add_unit_option,
    format_seconds,
    merge_trees,
    seconds_per,
)
from vorel.errors import UserError
from vorel.flamegraph import min_frame_width, render_svg
from vorel.output import Output


def add_parser(subparsers: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser(
        "flame",
        help="draw a flame graph (SVG) or print collapsed stacks",
        usage="vorel flame [options] FILE | --diff BASE FILE",
        description=(
            "Draw the merged call tree of the tree stored in FILE as a flame graph: one frame "
            "per call path, as wide as the time spent on it, callers below their callees "
            "(--icicle puts them above). The SVG is self-contained: hover a frame for its "
            "figures, click it to zoom. --folded prints collapsed stacks instead "
            "('frame;frame;frame VALUE', VALUE the self time in whole microseconds), which "
            "flamegraph.pl, inferno and speedscope read. --diff BASE FILE draws FILE with "
            "each frame coloured by how its self time changed against BASE. The child "
            "processes of a recorded run (listed in its main tree, their files beside it) are "
            "part of the run."
        ),
    )
    parser.add_argument(
        "files",
        nargs="+",
        metavar="FILE",
        help="tree text or forest file ('-' reads a tree text from standard input)",
    )
    parser.add_argument("-o", "--output", metavar="OUT", help="file to write (default: stdout)")
    parser.add_argument("--folded", action="store_true", help="print collapsed stacks")
    parser.add_argument("--icicle", action="store_true", help="draw callers on top")
    parser.add_argument(
        "--diff", action="store_true", help="compare two files: BASE FILE (the baseline first)"
    )
    parser.add_argument("--title", help="title of the picture (default: from the tree)")
    add_unit_option(parser)
    add_tree_choice(parser)
    add_children_option(parser)
    parser.set_defaults(run=run)


def _label(merged: MergedTrees, path: str) -> str:
    """What names a picture's file: the one tree, or the file for trees merged."""
    return merged.name(path, "trees")


def run(args: argparse.Namespace) -> int:
    expected = 2 if args.diff else 1
    if len(args.files) != expected:
        raise UserError(
            "flame --diff takes two files, the baseline first"
            if args.diff
            else f"flame takes one file, not {len(args.files)} (compare two with --diff)"
        )
    if args.diff and args.folded:
        raise UserError("--folded prints one tree's stacks; it does not go with --diff")
    # A forest file stands for the trees that --id and --key choose, merged one at a time.
    loaded = [
        merge_trees(path, args.id, args.key, children=not args.no_children) for path in args.files
    ]
    current = loaded[-1]
    calls = current.calls
    if args.folded:
        with Output(args.output) as out:
            calls.folded(out, UNITS[args.unit] / 1e3)
        return 0
    baseline = loaded[0].calls if args.diff else None
    for merged, path in zip(loaded, args.files, strict=True):
        if not math.isfinite(merged.calls.total):
            # Spans like -1e308 to 1e308: no width to scale the frames by.
            raise UserError(
                f"{_label(merged, path)}: its activities' times add up beyond the range of "
                "numbers, so a flame graph cannot scale them"
            )
    frames = calls.frames(min_frame_width(calls.total), baseline)
    label = _label(current, args.files[-1])
    seconds = seconds_per(args.unit)
    name = (current.tree.tid if current.trees == 1 else "") or label
    if args.diff:
        title = args.title or f"Differential flame graph: {name}"
        subtitle = (
            f"{label} ({format_seconds(calls.total * seconds)}) against "
            f"{_label(loaded[0], args.files[0])} ({format_seconds(baseline.total * seconds) if baseline else ''})"
            "; red: more self time, blue: less; click to zoom"
        )
    else:
        title = args.title or f"Flame graph: {name}"
        subtitle = (
            f"{current.activities} activities, "
            f"{format_seconds(calls.total * seconds)}"
            "; hover for figures, click to zoom"
        )
    if not frames:
        subtitle = f"{label} holds no activities with a duration to draw"
    svg = render_svg(
        frames,
        title=title,
        subtitle=subtitle,
        seconds=seconds,
        icicle=args.icicle,
        diff=args.diff,
        places=current.functions,
    )
    with Output(args.output) as out:
        out.write(svg.encode("utf-8"))
    if out.to_file:
        print(f"wrote {args.output} ({len(frames)} frames)")
    return 0
