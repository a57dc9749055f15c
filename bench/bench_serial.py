"""Tree texts: writing, reading and comparing a 100,000-node tree of realistic shape.

The alternative a user would pick is the same data held as nested tuples
(name, start, end, nid, extra, children), pickled with protocol 5.
"""

import gc
import pickle
import random

import _vorel
from common import Row, best_time

N = 100_000
NAMES = [
    "read",
    "write",
    "parse",
    "query",
    "render",
    "fetch",
    "encode",
    "decode",
    "lock",
    "flush",
    "sort",
    "hash",
    "connect",
    "send",
    "recv",
    "compress",
    "log",
    "validate",
]


def realistic_tree(seed: int = 7) -> _vorel.Tree:
    """Activities nested a few levels deep, wall-clock times, about one in twenty with extras."""
    rng = random.Random(seed)
    tree = _vorel.Tree("bench-tree", {"host": "node-17", "pid": 4242})
    now = 1_700_000_000.0
    open_names = []
    made = 0
    while made < N:
        now += rng.random() * 1e-3
        if open_names and (len(open_names) >= 8 or rng.random() < 0.45):
            extra = {"bytes": rng.randrange(1 << 20), "ok": True} if rng.random() < 0.05 else {}
            tree.finish(open_names.pop(), now, extra)
        else:
            name = rng.choice(NAMES)
            tree.discover(name, now, {})
            open_names.append(name)
            made += 1
    while open_names:
        now += 1e-4
        tree.finish(open_names.pop(), now, {})
    nid = 0
    stack = [tree.root]
    while stack:
        node = stack.pop()
        node.nid = nid
        nid += 1
        stack.extend(node.nodes)
    return tree


def as_tuples(node):
    return (
        node.name,
        node.start,
        node.end,
        node.nid,
        node.extra,
        tuple(as_tuples(child) for child in node.nodes),
    )


def rows():
    tree = realistic_tree()
    twin = realistic_tree()
    tuples = as_tuples(tree.root)
    text = _vorel.serialize_tree_(tree)
    blob = pickle.dumps(tuples, protocol=5)
    tree_blob = pickle.dumps(tree, protocol=5)
    assert _vorel.deserialize_tree_(text) == tree and tree == twin
    assert pickle.loads(blob) == tuples

    # Timed with the cyclic garbage collector off, as timeit does: pickle.loads of 100k nested
    # tuples otherwise spends most of its time in collections that say nothing about pickle.
    gc.collect()
    gc.disable()
    try:
        return measure(tree, twin, tuples, text, blob, tree_blob)
    finally:
        gc.enable()


def steady(fn):
    """Best time once the allocators have settled: the first few rounds of making and freeing
    megabytes of small objects run slower for every contender, whichever comes first."""
    for _ in range(3):
        fn()
    return best_time(fn, repeat=7)


def measure(tree, twin, tuples, text, blob, tree_blob):
    write = steady(lambda: _vorel.serialize_tree_(tree))
    dumps = steady(lambda: pickle.dumps(tuples, protocol=5))
    read = steady(lambda: _vorel.deserialize_tree_(text))
    loads = steady(lambda: pickle.loads(blob))
    equal = steady(lambda: tree == twin)
    tree_dumps = steady(lambda: pickle.dumps(tree, protocol=5))
    tree_loads = steady(lambda: pickle.loads(tree_blob))
    ms = 1e3
    return [
        Row(
            "serialize_tree_, 100k nodes",
            write * ms,
            "pickle.dumps(tuples, 5)",
            dumps * ms,
            "ms",
            "<= 1.0x",
        ),
        Row(
            "deserialize_tree_, 100k nodes",
            read * ms,
            "pickle.loads(tuples)",
            loads * ms,
            "ms",
            "<= 1.0x",
        ),
        Row("tree == twin, 100k nodes", equal * ms, "serialize_tree_", write * ms, "ms", "<= 2.0x"),
        Row(
            "pickle.dumps(Tree, 5), 100k nodes",
            tree_dumps * ms,
            "pickle.dumps(tuples, 5)",
            dumps * ms,
            "ms",
        ),
        Row(
            "pickle.loads(Tree), 100k nodes",
            tree_loads * ms,
            "pickle.loads(tuples)",
            loads * ms,
            "ms",
        ),
        Row(
            "tree text size, 100k nodes",
            len(text.encode()) / 1e6,
            "pickle of tuples",
            len(blob) / 1e6,
            "MB",
        ),
    ]
