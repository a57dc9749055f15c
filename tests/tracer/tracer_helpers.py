"""Helpers shared by the tracer tests: tree shapes and node lists."""

from __future__ import annotations

from collections.abc import Callable

import _vorel
import vorel._tracer

# Whether recordings take the thread's profile hook (Python 3.11), which a program's own
# sys.setprofile can take from them, or get their events from sys.monitoring (3.12 on), where
# nothing takes a thread from a recording.
PROFILE_HOOK = vorel._tracer.events == "profile"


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
