"""Nothing is kept after the objects that hold it are gone.

The library holds references to the callers' `extra` dictionaries; every path (building,
merging, writing, reading, pickling, failing half-way) must give them back. Native memory is
checked as a whole: rounds of building, writing, reading and dropping a tree keep the memory
in use flat.
"""

import array
import copy
import ctypes
import os
import pickle
import sys
import tracemalloc

import pytest

import _vorel
from _vorel import Node, Tree


def exercise(extra, merged):
    """Every operation that takes or walks a caller's dictionary, including failing ones."""
    tree = Tree("t", extra)
    tree.discover("a", 1.0, extra)
    tree.discover("b", 2.0, merged)
    tree.finish("b", 3.0, merged)
    tree.finish("a", 4.0, merged)
    tree.discover("zero", 5.0, extra)
    tree.finish("zero", 5.0, merged)  # dropped, never merged
    node = Node("n", 0.0, 1.0, extra)
    node.add_child(node)
    node.append(Node("m", 0.0, 1.0, merged))
    node.extra = merged
    node.extra = extra
    tree.add_node(node)
    tree.add_node(Node("refused", 1.0, 0.0, extra))
    with pytest.raises(RuntimeError):
        tree.discover("x,y", 1.0, extra)
    with pytest.raises(RuntimeError):
        Node("x,y", 0.0, 1.0, extra)
    with pytest.raises(RuntimeError):
        tree.finish("not open", 1.0, merged)
    text = _vorel.serialize_tree_(tree)
    assert _vorel.deserialize_tree_(text) == tree
    assert pickle.loads(pickle.dumps(tree)) == copy.deepcopy(tree) == copy.copy(tree)
    pickle.loads(pickle.dumps(node))
    tree.to_dot_string()
    str(tree), str(node)
    _vorel.consolidate(tree.root)
    other = Tree("other")
    other.deserialize(text)
    loop = Node("loop", 0.0, 1.0, extra)
    loop.append(loop)
    tree.add_node(loop)
    for walk in (_vorel.serialize_tree_, pickle.dumps, Tree.to_dot_string):
        with pytest.raises(ValueError, match="cycle"):
            walk(tree)
    loop.nodes = []
    tree.stk = [tree.root, node]
    tree.root = None


def test_dictionaries_are_given_back():
    marker = int("7" * 30)  # a literal, so that texts read back equal; not a cached object
    extra = {"k": 1}
    merged = {"m": marker}
    before = sys.getrefcount(extra), sys.getrefcount(merged), sys.getrefcount(marker)
    exercise(extra, merged)
    # The merges wrote `marker` into `extra`, the dictionary that discover was given.
    assert extra == {"k": 1, "m": marker}
    del extra["m"]
    assert (sys.getrefcount(extra), sys.getrefcount(merged), sys.getrefcount(marker)) == before


def test_shared_default_dictionaries_are_given_back():
    default_node_extra, default_tree_extra = Node(start=0, end=1).extra, Tree().extra
    before = sys.getrefcount(default_node_extra), sys.getrefcount(default_tree_extra)
    nodes = [Node(start=0, end=1) for _ in range(100)]
    trees = [Tree() for _ in range(100)]
    assert sys.getrefcount(default_node_extra) == before[0] + 100
    del nodes, trees
    assert (sys.getrefcount(default_node_extra), sys.getrefcount(default_tree_extra)) == before


BAD_TEXTS = [
    "n1*[a,0,1,0$8#{'k': 1}[b,0,1,0$6#{1: 2}[c,0,1$0#]]]",  # fails at the third record
    "n1*[a,0,1,0$8#{'k': 1}[b,0,1,0$x#]]",
    "t1^a,,0,0,1,1,0.0,8#{'k': 1}%n1*[a,0,1,0$8#{'k': 1}[b,x,1,0$0#]]",
    "t1^a,,0,0,1,1,0.0,8#{'k': 1}%n2*[a,0,1,0$0#]",
    "t1^a,,0,0,1,1,0.0,8#{'k': 1}#",
]


def test_failed_reads_release_what_they_built(capfd):
    def read_all():
        # try/except rather than pytest.raises, which keeps what it caught
        for text in BAD_TEXTS:
            try:
                if text.startswith("t"):
                    Tree().deserialize(text)
                else:
                    _vorel.deserialize_node_(text)
            except (ValueError, IndexError):
                continue
            raise AssertionError(f"{text!r} was read")

    read_all()  # first calls import and cache what they need
    tracemalloc.start()
    try:
        read_all()
        start = tracemalloc.get_traced_memory()[0]
        for _ in range(300):
            read_all()
        grown = tracemalloc.get_traced_memory()[0] - start
    finally:
        tracemalloc.stop()
    capfd.readouterr()
    # Each round makes a dozen dictionaries; keeping them would add over 100 kB.
    assert grown < 20_000


class _MallInfo2(ctypes.Structure):
    _fields_ = [
        (field, ctypes.c_size_t)
        for field in (
            "arena",
            "ordblks",
            "smblks",
            "hblks",
            "hblkhd",
            "usmblks",
            "fsmblks",
            "uordblks",
            "fordblks",
            "keepcost",
        )
    ]


_mallinfo2 = getattr(ctypes.CDLL(None), "mallinfo2", None)
if _mallinfo2 is not None:
    _mallinfo2.restype = _MallInfo2


def native_heap_in_use():
    """Bytes the C allocator has handed out and not had back (glibc), or None elsewhere.

    The process size is no measure here: Python keeps a 1 MiB arena of small objects for as
    long as one object in it lives, so the size climbs by arenas for a few rounds and then
    settles, whatever the library does. The allocator's own count moves only with the memory
    actually held.
    """
    if _mallinfo2 is None:
        return None
    info = _mallinfo2()
    return info.uordblks + info.hblkhd  # heap chunks in use + chunks mapped on their own


def build(count, extra):
    tree = Tree("mem")
    for i in range(count):
        tree.discover("job", float(i), extra)
        if i % 4 != 3:  # a mix of leaves and nested activities
            tree.finish("job", float(i) + 0.5, extra)
    return tree


@pytest.mark.skipif(
    "asan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer replaces the allocator and its counts",
)
@pytest.mark.skipif(native_heap_in_use() is None, reason="needs glibc's mallinfo2")
def test_memory_stays_flat_over_rounds():
    count = 20_000
    extra = {"host": "h1", "pid": 42}
    rounds = 12
    # Preallocated, so the bookkeeping itself allocates nothing that outlives a round.
    heap = array.array("q", bytes(8 * rounds))
    blocks = array.array("q", bytes(8 * rounds))
    base = native_heap_in_use()
    for i in range(rounds):
        tree = build(count, extra)
        back = _vorel.deserialize_tree_(_vorel.serialize_tree_(tree))
        pickle.loads(pickle.dumps(back))
        if i == 0:
            one_round = native_heap_in_use() - base  # two trees and their texts, alive
        del tree, back
        heap[i] = native_heap_in_use()
        blocks[i] = sys.getallocatedblocks()
    # Round 0 fills the node pools, which keep their memory for reuse; from then on nothing
    # may accumulate. Keeping even one node in a hundred would add a tenth of a round by the end.
    assert heap[-1] - heap[1] < one_round / 50, (one_round, list(heap))
    assert blocks[-1] - blocks[1] < count / 100, list(blocks)
