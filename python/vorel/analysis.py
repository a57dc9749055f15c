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
from collections.abc import Iterator
from dataclasses import dataclass, replace
from typing import BinaryIO, NamedTuple

import _vorel
from vorel import forest
from vorel._analysis import CallTree, Profile
from vorel.errors import UserError, for_user
from vorel.treefile import label_of, parse_tree, read_text

__all__ = [
    "UNITS",
    "FunctionRow",
    "LoadedTree",
    "MergedTrees",
    "add_tree_choice",
    "add_unit_option",
    "binary_stdout",
    "format_seconds",
    "function_rows",
    "iter_trees",
    "load",
    "load_one",
    "load_trees",
    "merge_trees",
    "no_tree_error",
    "profile_of",
    "seconds_per",
]

# Nanoseconds per unit of the tree's values.
UNITS: dict[str, float] = {"s": 1e9, "ms": 1e6, "us": 1e3, "ns": 1.0}

# Keeps warnings short: a reason longer than this is left out.
_MAX_REASON = 80

# The root's node text that stands in for the nodes when only the tree's own fields are read.
_EMPTY_ROOT = "n1*[]"


@dataclass(frozen=True)
class LoadedTree:
    """A tree file, or one tree of a forest file, read for analysis."""

    label: str  # the file as messages name it
    profile: Profile
    tree: _vorel.Tree  # the tree's own fields (tid, counters, extra); its nodes are not read
    id: str = ""  # the tree's id and key in a forest file; a tree file gives its tid and ""
    key: str = ""


def load(path: str) -> LoadedTree:
    """The tree file `path` ("-" reads standard input); UserError when it holds no tree text."""
    label = label_of(path)
    text = read_text(path)
    try:
        profile = Profile(text)
    except ValueError as error:
        raise UserError(f"{label} is not a valid tree text: {error}") from None
    return LoadedTree(label, profile, parse_tree(profile.header + _EMPTY_ROOT, label))


def add_tree_choice(parser: argparse.ArgumentParser) -> None:
    """--id and --key, which choose trees of a forest file."""
    parser.add_argument("--id", help="in a forest file: the trees with this id")
    parser.add_argument("--key", help="in a forest file: the trees with this key")


def _damage_to_stderr(damage: forest.Damage) -> None:
    print(f"vorel: warning: {for_user(str(damage))}", file=sys.stderr)


def iter_trees(path: str, id: str | None = None, key: str | None = None) -> Iterator[LoadedTree]:
    """The trees of `path`, read one at a time: the one tree of a tree file, or the trees of a
    forest file whose id and key match `id` and `key` (any when None)."""
    if path == "-" or not forest.is_forest_file(path):
        if id is not None or key is not None:
            raise UserError(
                f"{label_of(path)} is a tree file: --id and --key choose in forest files"
            )
        loaded = load(path)
        yield replace(loaded, id=loaded.tree.tid)
        return
    try:
        records = forest._tree_texts(path, _damage_to_stderr)
        for offset, size, tree_id, tree_key, text, escaped in records:
            if (id is None or tree_id == id) and (key is None or tree_key == key):
                try:
                    loaded = _forest_tree(path, tree_id, tree_key, text, escaped)
                except _Unreadable as error:
                    # Intact as a record, so not cut short: skipped and reported like damage.
                    _damage_to_stderr(forest.Damage(path, offset, size, str(error)))
                    continue
                yield loaded
    except forest.ForestFileError as error:
        raise UserError(str(error)) from None


def no_tree_error(path: str, id: str | None, key: str | None) -> UserError:
    wanted = " and ".join(
        f"{what} {value!r}" for what, value in (("id", id), ("key", key)) if value is not None
    )
    return UserError(f"{path} holds no tree" + (f" with {wanted}" if wanted else ""))


def load_trees(path: str, id: str | None = None, key: str | None = None) -> list[LoadedTree]:
    """Every tree of `iter_trees`; UserError when there is none."""
    found = list(iter_trees(path, id, key))
    if not found:
        raise no_tree_error(path, id, key)
    return found


class _Unreadable(Exception):
    """A tree text of a forest file that does not read back; the message says why."""


def _forest_tree(path: str, id: str, key: str, text: str, escaped: bool) -> LoadedTree:
    label = f"{path}[{id!r}][{key!r}]"
    try:
        profile = Profile(text, escaped_names=escaped)
        tree = parse_tree(profile.header + _EMPTY_ROOT, label)
    except (ValueError, UserError) as error:
        reason = str(error) if isinstance(error, ValueError) else ""
        detail = f" ({reason})" if reason and len(reason) <= _MAX_REASON else ""
        raise _Unreadable(f"a tree text that does not read back{detail}") from None
    if escaped:
        tree.tid = forest.unescape(tree.tid)
    return LoadedTree(label, profile, tree, id, key)


@dataclass(frozen=True)
class MergedTrees:
    """The trees of a file merged into one call tree (see `merge_trees`)."""

    calls: CallTree
    trees: int  # how many were merged
    activities: int  # theirs, added up
    label: str  # the first tree's label and own fields (tid, counters, extra)
    tree: _vorel.Tree

    def name(self, path: str, merged: str = "trees merged") -> str:
        """The one tree's label, or the file's with the number of trees."""
        return self.label if self.trees == 1 else f"{path} ({self.trees} {merged})"


def merge_trees(path: str, id: str | None = None, key: str | None = None) -> MergedTrees:
    """The trees of `iter_trees` merged into one call tree. They are read one at a time and
    dropped once merged, so a forest file of any size takes the memory of one tree and of the
    merged call tree. UserError when there is no tree."""
    calls = CallTree([])
    trees = activities = 0
    label, tree = "", _vorel.Tree("")
    for loaded in iter_trees(path, id, key):
        calls.add(loaded.profile)
        activities += loaded.profile.activities
        if trees == 0:
            label, tree = loaded.label, loaded.tree
        trees += 1
    if trees == 0:
        raise no_tree_error(path, id, key)
    return MergedTrees(calls, trees, activities, label, tree)


def load_one(path: str, id: str | None = None, key: str | None = None) -> LoadedTree:
    """The one tree of `path` that `id` and `key` choose; UserError unless exactly one does."""
    trees = load_trees(path, id, key)
    if len(trees) > 1:
        ids = sorted({tree.id for tree in trees})
        shown = ", ".join(map(repr, ids[:5])) + (", ..." if len(ids) > 5 else "")
        raise UserError(
            f"{path} holds {len(trees)} trees (ids {shown}); choose one with --id and --key"
        )
    return trees[0]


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
