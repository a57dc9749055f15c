"""The garbage collector sees through trees and nodes.

A cycle that runs through the `extra` dictionaries of nodes and trees is collected when the
tree (or Node object) is the only holder of the nodes on it. Nodes shared with other holders
are reported by none of them: such cycles stay, but nothing that is still in use is freed.
"""

import gc
import weakref

import pytest

from _vorel import Node, Tree


class Owner:
    """An object that keeps a tree and puts itself into one of the tree's dictionaries."""


def tree_extra(owner):
    owner.tree = Tree("t", {})  # not the shared default dictionary, which the module keeps
    owner.tree.extra["owner"] = owner


def open_activity(owner):
    owner.tree = Tree("t")
    owner.tree.discover("outer", 1.0, {})
    owner.tree.discover("open", 2.0, {"owner": owner})


def finished_activity(owner):
    owner.tree = Tree("t")
    owner.tree.discover("a", 1.0, {})
    owner.tree.discover("b", 2.0, {"owner": owner})
    owner.tree.finish("b", 3.0, {})
    owner.tree.finish("a", 4.0, {})


def added_node(owner):
    owner.tree = Tree("t")
    node = Node("n", 1.0, 2.0)
    node.append(Node("child", 1.0, 1.5, {"owner": owner}))
    owner.tree.add_node(node)


def node_object(owner):
    owner.node = Node("n", 1.0, 2.0, {"owner": owner})
    owner.node.append(Node("child", 1.0, 1.5, {"owner": owner}))


def read_tree(owner):
    from _vorel import deserialize_tree_, serialize_tree_

    tree = Tree("t")
    tree.discover("a", 1.0, {"k": 1})
    tree.finish("a", 2.0, {})
    owner.tree = deserialize_tree_(serialize_tree_(tree))
    owner.tree.root.nodes[0].extra["owner"] = owner


@pytest.mark.parametrize(
    "make_cycle",
    [tree_extra, open_activity, finished_activity, added_node, node_object, read_tree],
)
def test_cycles_through_extra_dictionaries_are_collected(make_cycle):
    owners = []
    for _ in range(100):
        owner = Owner()
        make_cycle(owner)
        owners.append(weakref.ref(owner))
    del owner
    gc.collect()
    assert [ref for ref in owners if ref() is not None] == []


def test_a_node_shared_by_two_trees_keeps_its_dictionary_while_either_lives():
    shared = Node("shared", 1.0, 2.0, {"kept": [1, 2, 3]})
    first, second = Tree("first", {}), Tree("second", {})
    first.add_node(shared)
    second.add_node(shared)
    first.extra["self"] = first
    shared.extra["tree"] = first  # a cycle through the shared node
    extra = shared.extra
    del shared, extra  # the node now lives in the two trees only
    first_ref = weakref.ref(first)
    del first
    gc.collect()
    # The second tree still reaches the node, so nothing on the cycle may be freed or cleared.
    node = second.root.nodes[0]
    assert node.extra["kept"] == [1, 2, 3] and node.extra["tree"] is first_ref()
    assert first_ref().extra["self"] is first_ref()
    # Once the second tree lets go, the first tree owns the node alone and the cycle goes.
    second.root.nodes = []
    del node
    gc.collect()
    assert first_ref() is None


def test_a_node_held_by_python_and_a_tree_is_reported_by_neither():
    tree = Tree("t")
    node = Node("n", 1.0, 2.0, {"payload": list(range(10))})
    tree.add_node(node)
    node.extra["tree"] = tree
    tree_ref = weakref.ref(tree)
    del tree
    gc.collect()
    # The Node object holds the node too: the tree must stay, and the dictionary stay whole.
    assert tree_ref() is not None and node.extra["payload"] == list(range(10))
    del node
    gc.collect()
    assert tree_ref() is None
