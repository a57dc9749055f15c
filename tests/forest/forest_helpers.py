"""Helpers of the forest tests."""

from __future__ import annotations

import _vorel


def make_tree(tid: str, names: list[str], start: float = 0.0) -> _vorel.Tree:
    """A tree of one activity per name, each nested in the one before it, with a leaf sibling."""
    tree = _vorel.Tree(tid)
    clock = start
    for name in names:
        tree.discover(name, clock, {})
        clock += 1.0
    tree.discover("leaf", clock, {})
    tree.finish("leaf", clock + 0.5, {"size": 3})
    for name in reversed(names):
        clock += 1.0
        tree.finish(name, clock, {})
    return tree
