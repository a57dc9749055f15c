"""Every walk over nodes on the shapes Python can build.

A million-deep chain and a million children under one node must go through like small trees
(no recursion per level, no quadratic step); nodes shared by many parents are visited once per
parent; cycles made with `append`, `nodes`, `add_child` or `add_node` are refused with
ValueError by every walk that would follow them, and never hang.
"""

import copy
import pickle

import pytest

import _vorel

MILLION = 1_000_000


def serialized_round_trip(tree):
    node_text = _vorel.serialize_node_(tree.root)
    assert _vorel.serialize_node_(_vorel.deserialize_node_(node_text)) == node_text
    text = _vorel.serialize_tree_(tree)
    assert _vorel.deserialize_tree_(text) == tree
    into = _vorel.Tree("old")
    into.deserialize(text)
    assert into == tree


def pickled(tree):
    for protocol in (2, pickle.HIGHEST_PROTOCOL):
        assert pickle.loads(pickle.dumps(tree, protocol)) == tree
    node_text = _vorel.serialize_node_(tree.root)
    assert _vorel.serialize_node_(pickle.loads(pickle.dumps(tree.root))) == node_text


def copied(tree):
    assert copy.copy(tree) == tree
    assert copy.deepcopy(tree) == tree
    node_text = _vorel.serialize_node_(tree.root)
    assert _vorel.serialize_node_(copy.deepcopy(tree.root)) == node_text


# Each walk, and whether it follows children (and so must refuse a cycle).
WALKS = {
    "text forms": (lambda tree: (str(tree), repr(tree.root)), False),
    "consolidate": (lambda tree: _vorel.consolidate(tree.root), False),
    "dot": (lambda tree: tree.to_dot_string(), True),
    "equality": (lambda tree: tree == tree, True),
    "node and tree texts": (serialized_round_trip, True),
    "pickle": (pickled, True),
    "copy": (copied, True),
}


def chain_tree(depth):
    """A tree holding one chain of `depth` open activities."""
    tree = _vorel.Tree("chain")
    extra = {}
    for i in range(depth):
        tree.discover("c", float(i), extra)
    return tree


def wide_tree(width):
    """A tree whose root has `width` children (debug mode keeps their zero spans)."""
    tree = _vorel.Tree("wide")
    tree.mode = 2
    extra = {}
    for i in range(width):
        tree.discover("w", float(i), extra)
        tree.finish("w", float(i), extra)
    return tree


def dag_tree():
    """One node under a thousand parents, and a ladder of 16 diamonds (65536 paths)."""
    tree = _vorel.Tree("dag")
    shared = _vorel.Node("shared", 0.0, 1.0, {"k": [1, 2]})
    shared.append(_vorel.Node("below", 0.0, 0.5, {}))
    for _ in range(1000):
        parent = _vorel.Node("p", 0.0, 1.0, {})
        parent.append(shared)
        tree.add_node(parent)
    rung = _vorel.Node("rung", 0.0, 1.0, {})
    tree.add_node(rung)
    for _ in range(16):
        below = _vorel.Node("rung", 0.0, 1.0, {})
        rung.nodes = [below, below]
        rung = below
    return tree


@pytest.fixture(scope="module")
def big_trees():
    trees = {"million-deep chain": chain_tree(MILLION), "million children": wide_tree(MILLION)}
    yield trees
    trees.clear()  # the release itself is walked without recursion as well


@pytest.mark.slow
@pytest.mark.parametrize("shape", ["million-deep chain", "million children"])
@pytest.mark.parametrize("walk", WALKS)
def test_big_shapes_go_through_every_walk(big_trees, shape, walk):
    WALKS[walk][0](big_trees[shape])


@pytest.mark.parametrize("walk", WALKS)
def test_shared_nodes_are_walked_once_per_parent(walk):
    WALKS[walk][0](dag_tree())


def test_shared_nodes_are_written_once_per_parent():
    text = _vorel.serialize_tree_(dag_tree())
    assert text.count("[shared,") == 1000
    assert text.count("[rung,") == 2**17 - 1
    back = _vorel.deserialize_tree_(text)
    # Read back, the shared node has become a thousand separate copies.
    first, second = back.root.nodes[0].nodes[0], back.root.nodes[1].nodes[0]
    assert first is not second and first.extra == second.extra == {"k": [1, 2]}


@pytest.mark.slow
def test_deep_text_without_closing_brackets_reads():
    # The reader closes records that are left open at the end of the text.
    text = "n1*" + "[c,0.0,1.0,0$0#" * MILLION
    closed = text + "]" * MILLION
    assert _vorel.serialize_node_(_vorel.deserialize_node_(text)) == closed


@pytest.mark.slow
def test_million_deep_chain_is_released():
    tree = chain_tree(MILLION)
    for _ in range(MILLION):
        tree.finish("c", 0.0, {})
    assert tree.stk == [tree.root]
    del tree  # the chain now hangs from the root alone


def cycle_by_append(tree):
    a, b = _vorel.Node("a", 0.0, 1.0, {}), _vorel.Node("b", 0.0, 1.0, {})
    tree.add_node(a)
    a.append(b)
    b.append(a)
    return lambda: setattr(b, "nodes", [])


def cycle_by_nodes(tree):
    a = _vorel.Node("a", 0.0, 1.0, {})
    tree.add_node(a)
    a.nodes = [_vorel.Node("x", 0.0, 1.0, {}), a]
    return lambda: setattr(a, "nodes", [])


def cycle_by_add_child(tree):
    a, b = _vorel.Node("a", 0.0, 1.0, {}), _vorel.Node("b", 0.0, 1.0, {})
    tree.add_node(a)
    b.append(a)
    a.add_child(b)  # the copy of b shares its children: a -> copy of b -> a
    return lambda: setattr(a, "nodes", [])


def cycle_through_root(tree):
    tree.root.append(tree.root)
    return lambda: setattr(tree.root, "nodes", [])


def cycle_at_depth(tree):
    # The open chain's deepest node takes the chain's first node as a child.
    for i in range(MILLION):
        tree.discover("c", float(i), {})
    first = tree.root.nodes[0]
    first.end = 1.0
    assert tree.add_node(first)
    return lambda: setattr(first, "nodes", [])


CYCLES = [
    cycle_by_append,
    cycle_by_nodes,
    cycle_by_add_child,
    cycle_through_root,
    pytest.param(cycle_at_depth, marks=pytest.mark.slow, id="cycle_at_depth"),
]


@pytest.fixture(params=CYCLES, ids=lambda make: make.__name__)
def cyclic_tree(request):
    tree = _vorel.Tree("cycle")
    unlink = request.param(tree)
    yield tree
    unlink()  # shared references in a cycle would never be released


@pytest.mark.parametrize("walk", WALKS)
def test_cycles_are_refused_by_every_walk_that_follows_children(cyclic_tree, walk):
    run, follows_children = WALKS[walk]
    if follows_children:
        with pytest.raises(ValueError, match="cycle"):
            run(cyclic_tree)
    else:
        run(cyclic_tree)


def test_a_cycle_leaves_the_tree_usable(cyclic_tree):
    with pytest.raises(ValueError, match="cycle"):
        _vorel.serialize_tree_(cyclic_tree)
    # A failed walk leaves no marks behind: the acyclic part still walks, and a new activity
    # still links in.
    cyclic_tree.root.nodes = cyclic_tree.root.nodes[:0]
    cyclic_tree.stk = [cyclic_tree.root]
    cyclic_tree.discover("after", 1.0, {})
    cyclic_tree.finish("after", 2.0, {})
    assert _vorel.deserialize_tree_(_vorel.serialize_tree_(cyclic_tree)) == cyclic_tree


class Recording:
    """A value whose text form records an activity into a tree, as every Python call does
    inside `vorel.record()`: walks print such values with str()."""

    def __init__(self, tree):
        self.tree = tree

    def __repr__(self):
        self.tree.discover("repr", 0.0, {})
        self.tree.finish("repr", 1.0, {})
        return "1"


@pytest.mark.parametrize("walk", WALKS)
def test_walks_are_not_disturbed_by_changes_to_other_trees(walk):
    other = _vorel.Tree("other")
    tree = _vorel.Tree("t", {"r": Recording(other)})
    tree.discover("a", 1.0, {"r": Recording(other)})
    tree.finish("a", 2.0, {})
    WALKS[walk][0](tree)


def test_walks_write_the_tree_they_found_while_it_changes():
    # Here printing the dictionary records into the walked tree itself.
    tree = _vorel.Tree("t")
    tree.discover("a", 1.0, {"r": Recording(tree)})
    tree.finish("a", 2.0, {})
    text = _vorel.serialize_tree_(tree)
    assert text == "t1^t,,0,1,2,1,1e-07,0#%n1*[None,inf,inf,0$0#[a,1.0,2.0,0$8#{'r': 1}]]"
    assert [node.name for node in tree.root.nodes] == ["a", "repr"]
    assert tree == tree
    assert pickle.loads(pickle.dumps(tree)).count == tree.count - 1
