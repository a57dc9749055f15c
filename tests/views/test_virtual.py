import math

import pytest

from _vorel import (
    Node,
    Tree,
    consolidate,
    create_tmp_node,
    create_tmp_tree,
    create_virtual_node_,
    is_virtual_node_,
)

INF = math.inf


def virtual(*children):
    node = create_virtual_node_()
    for child in children:
        node.append(child)
    return node


def bounds(node):
    return (node.start, node.end)


def test_factories_make_fresh_objects():
    v = create_virtual_node_()
    assert (v.nid, v.name, v.start, v.end, v.extra, v.nodes) == (0, "None", INF, INF, {}, [])
    t = create_tmp_node()
    assert (t.nid, t.name, t.start, t.end, t.extra, t.nodes) == (0, "", 0.0, 0.0, {}, [])
    for factory in (create_virtual_node_, create_tmp_node):
        a, b = factory(), factory()
        assert a is not b and a.extra is not b.extra


def test_tmp_tree_matches_a_default_tree():
    tree, default = create_tmp_tree(), Tree()
    assert str(tree) == str(default)
    assert tree.extra == {} and tree.extra is not default.extra
    assert create_tmp_tree().extra is not tree.extra
    assert (tree.tid, tree.count, tree.depth, tree.mode) == ("", 0, 1, 0)
    assert is_virtual_node_(tree.root) and tree.stk == [tree.root]


@pytest.mark.parametrize(
    "start, end, expected",
    [
        (INF, INF, True),
        (-INF, INF, True),
        (INF, -INF, True),
        (-INF, -INF, False),
        (0.0, INF, False),
        (INF, 0.0, False),
        (math.nan, INF, False),
        (INF, math.nan, False),
        (0.0, 0.0, False),
    ],
)
def test_virtual_is_decided_by_the_bounds_alone(start, end, expected):
    assert is_virtual_node_(Node("None", start, end)) is expected
    assert is_virtual_node_(Node("x", start, end)) is expected


@pytest.mark.parametrize("function", [is_virtual_node_, consolidate])
@pytest.mark.parametrize("argument", [None, "None", Tree()])
def test_node_functions_refuse_what_is_not_a_node(function, argument):
    with pytest.raises(TypeError):
        function(argument)


def test_node_argument_is_positional_only():
    with pytest.raises(TypeError):
        is_virtual_node_(node=create_virtual_node_())


def test_docstrings():
    assert is_virtual_node_.__doc__.endswith("check if the node is virtual or not\n")
    assert consolidate.__doc__.endswith("\nmerge virtual nodes into one\n\n")


def test_consolidate_widens_a_virtual_node_to_its_children():
    v = virtual(Node("a", 5.0, 9.0), Node("b", 3.0, 7.0))
    assert consolidate(v) is v
    assert bounds(v) == (3.0, 9.0)
    assert not is_virtual_node_(v) and v.name == "None"


def test_consolidate_descends_a_chain_of_single_virtual_children():
    b = virtual(Node("x", 2.0, 4.0), Node("y", 1.0, 3.0))
    a = virtual(b)
    top = virtual(a)
    assert consolidate(top) is b
    assert bounds(b) == (1.0, 4.0)
    assert bounds(top) == bounds(a) == (INF, INF)  # the skipped ancestors stay as they were
    assert a.nodes == [b] and top.nodes == [a]


def test_consolidate_stops_above_a_virtual_node_with_siblings():
    v = virtual(virtual(Node("x", 1.0, 2.0)), Node("y", 0.5, 0.75))
    assert consolidate(v) is v
    assert bounds(v) == (0.5, 0.75)


@pytest.mark.parametrize(
    "children, expected",
    [
        ([(1.0, 2.0)], (1.0, 2.0)),
        # a running bound that is still infinite takes the next child's value as it is
        ([(1.0, 2.0), (INF, INF)], (1.0, INF)),
        ([(INF, INF), (1.0, 2.0)], (1.0, 2.0)),
        ([(-INF, INF), (3.0, 4.0), (2.0, 5.0)], (2.0, 5.0)),
        # NaN never replaces a finite bound, and is itself not replaced once there
        ([(1.0, 2.0), (math.nan, math.nan), (0.5, 3.0)], (0.5, 3.0)),
        ([(math.nan, math.nan), (0.5, 3.0)], (math.nan, math.nan)),
    ],
)
def test_consolidate_bounds(children, expected):
    v = virtual(*(Node("c", s, e) for s, e in children))
    consolidate(v)
    assert bounds(v) == pytest.approx(expected, nan_ok=True)


def plain_with_child():
    node = Node("plain", 1.0, 2.0)
    node.append(Node("c", -5.0, 50.0))
    return node


@pytest.mark.parametrize(
    "make",
    [lambda: Node("plain", 1.0, 2.0), plain_with_child, create_virtual_node_],
    ids=["plain", "plain-with-child", "virtual-without-children"],
)
def test_consolidate_leaves_other_nodes_unchanged(make):
    node = make()
    before = bounds(node)
    assert consolidate(node) is node
    assert bounds(node) == before


def test_consolidate_writes_into_the_tree_that_holds_the_node():
    tree = Tree()
    tree.discover("a", 10.0, {})
    tree.finish("a", 12.0, {})
    tree.discover("b", 11.0, {})
    tree.finish("b", 15.0, {})
    assert consolidate(tree.root) is tree.root
    assert bounds(tree.root) == (10.0, 15.0)


@pytest.mark.slow
def test_consolidate_descends_a_million_deep_virtual_chain():
    bottom = virtual(Node("leaf", 1.0, 2.0))
    top = bottom
    for _ in range(1_000_000):
        top = virtual(top)
    assert consolidate(top) is bottom
    assert bounds(bottom) == (1.0, 2.0)


@pytest.mark.parametrize("length", [1, 2, 3])
def test_consolidate_stops_on_a_cycle_of_virtual_nodes(length):
    chain = [create_virtual_node_() for _ in range(length)]
    for parent, child in zip(chain, chain[1:] + chain[:1], strict=True):
        parent.append(child)
    # the descent stops at the last node before the chain would come back on itself
    for _ in range(2):
        assert consolidate(chain[0]) is chain[-1]
        assert all(bounds(node) == (INF, INF) for node in chain)
