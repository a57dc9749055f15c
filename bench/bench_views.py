"""DOT rendering and the text scrambler, beside what a user would otherwise run."""

from __future__ import annotations

import binascii

import _vorel
from common import Row, best_time

NODES = 100_000
NAMES = [f"module.function_{i}" for i in range(200)]
MEGABYTE = 1 << 20


def recorded_tree(nodes: int = NODES) -> _vorel.Tree:
    """A tree as a monitoring layer records it: nested calls, recurring names, mixed depth."""
    tree = _vorel.Tree("bench")
    clock = 0.0
    made = 0
    depth = 0
    while made < nodes:
        name = NAMES[made % len(NAMES)]
        tree.discover(name, clock, {})
        made += 1
        depth += 1
        clock += 1.0
        # go deeper on most steps, come back up every few, never below the root
        while depth > 0 and (made % 3 == 0 or depth > 12):
            tree.finish(tree.stk[-1].name, clock + (made % 7), {})
            depth -= 1
            clock += 0.5
    while depth > 0:
        tree.finish(tree.stk[-1].name, clock, {})
        depth -= 1
    return tree


def python_dot(tree: _vorel.Tree) -> str:
    """The same rendering written in Python, as a user without to_dot_string would."""
    names: dict[str, None] = {}
    edges: dict[str, list[str]] = {}
    best = [tree.root.name, -2147483648.0]
    stack = [tree.root]
    while stack:
        node = stack.pop()
        names[node.name] = None
        children = node.nodes
        if not children and node.end - node.start > best[1]:
            best = [node.name, node.end - node.start]
        for child in children:
            edges.setdefault(node.name, []).append(child.name)
        stack.extend(reversed(children))
    parts = ["digraph tree{\n\tnode [shape=circle]\n"]
    for name in names:
        parts.append(f'\t"{name}";\n')
    for parent, children in edges.items():
        parts.extend(f'\t"{parent}" -> "{child}";\n' for child in children)
    parts.append("}")
    return "".join(parts)


def serialize_available(tree: _vorel.Tree) -> bool:
    try:
        _vorel.serialize_tree_(tree)
    except (AttributeError, RuntimeError):
        return False  # serialization not built yet
    return True


def rows() -> list[Row]:
    tree = recorded_tree()
    count = sum(1 for _ in iter_nodes(tree.root))
    per_node = 1e9 / count
    dot = best_time(tree.to_dot_string) * per_node
    out = [
        Row(
            f"to_dot_string, {count:,}-node tree",
            dot,
            "the same rendering in Python",
            best_time(lambda: python_dot(tree), repeat=3) * per_node,
            "ns/node",
        )
    ]
    if serialize_available(tree):
        out.append(
            Row(
                f"to_dot_string, {count:,}-node tree",
                dot,
                "serialize_tree_ on the same tree",
                best_time(lambda: _vorel.serialize_tree_(tree)) * per_node,
                "ns/node",
                "<= 2x",
            )
        )

    text = ("Zürich, 12:00 - request /api/v1/items?id=42 took 3.5 ms\n" * 20_000)[:MEGABYTE]
    data = text.encode()
    scrambled = _vorel.nemo_transform(text)
    encoded = binascii.b2a_base64(data, newline=False)
    assert _vorel.nemo_recover(scrambled) == text
    ms = 1e3
    out.append(
        Row(
            "nemo_transform, 1 MB text",
            best_time(lambda: _vorel.nemo_transform(text), repeat=20) * ms,
            "binascii.b2a_base64",
            best_time(lambda: binascii.b2a_base64(data, newline=False), repeat=20) * ms,
            "ms",
            "<= 3x",
        )
    )
    out.append(
        Row(
            "nemo_recover, 1 MB text",
            best_time(lambda: _vorel.nemo_recover(scrambled), repeat=20) * ms,
            "binascii.a2b_base64",
            best_time(lambda: binascii.a2b_base64(encoded), repeat=20) * ms,
            "ms",
            "<= 3x",
        )
    )
    return out


def iter_nodes(root: _vorel.Node):
    stack = [root]
    while stack:
        node = stack.pop()
        yield node
        stack.extend(node.nodes)
