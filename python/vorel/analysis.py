"""Trees read for analysis: the native profile of a tree text, and the figures the commands show.

Every analysis command reads a tree file into a `vorel._analysis.Profile`, which scans the text
once, natively, without building nodes: a file of millions of activities is read in about the
time `deserialize_tree_` takes, and everything after that is native too. The tree's own fields
(id, counters, extra) come from `deserialize_tree_` of the text's header alone.
"""

from __future__ import annotations

import argparse
import math
import sys
from dataclasses import dataclass
from typing import BinaryIO, NamedTuple

import _vorel
from vorel._analysis import CallTree, Profile
from vorel.errors import UserError
from vorel.treefile import label_of, parse_tree, read_text

__all__ = [
    "UNITS",
    "FunctionRow",
    "LoadedTree",
    "add_unit_option",
    "binary_stdout",
    "format_seconds",
    "function_rows",
    "load",
    "profile_of",
    "seconds_per",
]

# Nanoseconds per unit of the tree's values.
UNITS: dict[str, float] = {"s": 1e9, "ms": 1e6, "us": 1e3, "ns": 1.0}

# The root's node text that stands in for the nodes when only the tree's own fields are read.
_EMPTY_ROOT = "n1*[]"


@dataclass(frozen=True)
class LoadedTree:
    """A tree file read for analysis."""

    label: str  # the file as messages name it
    profile: Profile
    tree: _vorel.Tree  # the tree's own fields (tid, counters, extra); its nodes are not read


def load(path: str) -> LoadedTree:
    """The tree file `path` ("-" reads standard input); UserError when it holds no tree text."""
    label = label_of(path)
    text = read_text(path)
    try:
        profile = Profile(text)
    except ValueError as error:
        raise UserError(f"{label} is not a valid tree text: {error}") from None
    return LoadedTree(label, profile, parse_tree(profile.header + _EMPTY_ROOT, label))


def profile_of(tree: _vorel.Tree) -> Profile:
    """The profile of a tree in memory (through its tree text)."""
    return Profile(_vorel.serialize_tree_(tree))


class FunctionRow(NamedTuple):
    """One function's figures, in seconds; `total` counts recursive calls once."""

    name: str
    calls: int
    total: float
    self: float
    max: float


def seconds_per(unit: str) -> float:
    """Seconds per `unit` of the tree's values."""
    return UNITS[unit] / 1e9


def function_rows(calls: CallTree, unit: str = "s") -> list[FunctionRow]:
    """Per-function figures of a call tree, converted from the tree's `unit` to seconds."""
    seconds = seconds_per(unit)
    return [
        FunctionRow(name, count, total * seconds, self * seconds, longest * seconds)
        for name, count, total, self, longest in calls.functions()
    ]


def format_seconds(value: float) -> str:
    """A duration for people: "1.234 s", "12.345 ms", "5.000 us"."""
    if not math.isfinite(value):
        return "-"
    for unit, scale in (("s", 1.0), ("ms", 1e-3)):
        if abs(value) >= scale:
            return f"{value / scale:.3f} {unit}"
    return f"{value / 1e-6:.3f} us"


def add_unit_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--unit",
        choices=sorted(UNITS),
        default="s",
        help="unit of the tree's start and end values (default: %(default)s)",
    )


def binary_stdout() -> BinaryIO:
    """Standard output for bytes, after what was printed to it as text."""
    sys.stdout.flush()
    return sys.stdout.buffer
