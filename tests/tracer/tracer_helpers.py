"""Helpers shared by the tracer tests: tree shapes and node lists."""

from __future__ import annotations

from collections.abc import Callable

import _vorel


def shape(node: _vorel.Node, keep: Callable[[str], bool] = lambda name: True) -> list:
    """The names below `node` as nested [name, [children...]] lists, skipping unkept names
    (their children move up to take their place)."""
    result: list = []
    for child in node.nodes:
        inner = shape(child, keep)
        if keep(child.name):
            result.append([child.name, inner] if inner else child.name)
        else:
            result.extend(inner)
    return result


def all_nodes(node: _vorel.Node) -> list[_vorel.Node]:
    found, pending = [], list(node.nodes)
    while pending:
        current = pending.pop()
        found.append(current)
        pending.extend(current.nodes)
    return found
