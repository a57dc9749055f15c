"""Cycle checks for walks over nodes: children lists can be made to loop through `append`."""

from __future__ import annotations

import _vorel


class AncestorPath:
    """The nodes from the root down to the node being visited.

    A node that is already on the path is its own ancestor: entering it again would loop.
    Membership is checked by identity in constant time, so a chain a million levels deep costs
    no more than a wide tree.
    """

    __slots__ = ("_ids", "_nodes")

    def __init__(self) -> None:
        self._nodes: list[_vorel.Node] = []
        self._ids: set[int] = set()

    def cut(self, depth: int) -> None:
        """Keep the first `depth` nodes: the ancestors of a node at that depth."""
        while len(self._nodes) > depth:
            self._ids.discard(id(self._nodes.pop()))

    def push(self, node: _vorel.Node) -> None:
        self._nodes.append(node)
        self._ids.add(id(node))

    def __contains__(self, node: _vorel.Node) -> bool:
        return id(node) in self._ids
