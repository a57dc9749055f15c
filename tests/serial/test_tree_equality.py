"""Whole-node insertion, validity and equality of trees."""

import math

import pytest

from _vorel import Node, Tree, deserialize_tree_, serialize_tree_


def build(extra=None):
    tree = Tree("t", {"b": 1, "a": 2} if extra is None else extra)
    tree.discover("a", 1.0, {"k": 1})
    tree.discover("b", 2.0, {})
    tree.finish("b", 3.0, {"x": [1, 2]})
    tree.finish("a", 4.0, {})
    tree.discover("c", 5.0, {})
    tree.finish("c", 6.0, {})
    return tree


# ---- add_node --------------------------------------------------------------------------------


def test_add_nothing():
    tree = Tree()
    assert tree.add_node() is False and tree.add_node(None) is False
    assert tree.count == 0


@pytest.mark.parametrize(
    "start, end, threshold, added",
    [
        (1.0, 1.0, 1e-7, False),
        (1.0, 2.0, 1e-7, True),
        (2.0, 1.0, 1e-7, False),  # the signed span is tested
        (2.0, 1.0, -5.0, True),
        (1.0, 1.0 + 1e-7, 1e-7, True),  # a span equal to the threshold is kept
        (math.nan, 1.0, 1e-7, True),
        (math.inf, math.inf, 1e-7, True),  # a NaN span
        (1.0, 1.0, math.nan, True),
    ],
)
def test_add_node_threshold(start, end, threshold, added):
    tree = Tree(zin_threshold=threshold)
    node = Node("n", start, end)
    assert tree.add_node(node) is added
    assert tree.count == int(added) and tree.depth == 1
    assert (tree.root.nodes == [node]) is added
    if added:
        assert tree.root.nodes[0] is node  # the caller's node, not a copy


def test_add_node_links_under_the_open_activity_with_its_children():
    tree = Tree()
    tree.discover("open", 1.0, {})
    node = Node("n", 1.0, 2.0)
    node.append(Node("grandchild", 1.0, 1.5))
    assert tree.add_node(node=node)
    assert tree.stk[-1].nodes[0] is node and tree.root.nodes[0].nodes == [node]
    assert tree.count == 2 and len(tree.stk) == 2  # counted once, not pushed


def test_add_node_after_the_root_was_finished_replaces_the_root():
    tree = Tree()
    tree.finish("None", 1.0, {})
    node = Node("n", 1.0, 2.0)
    assert tree.add_node(node)
    assert tree.root is node and tree.get_root() is node and not tree.is_valid()


def test_add_node_refuses_other_types():
    with pytest.raises(TypeError):
        Tree().add_node("node")


# ---- validity, root, non_mono ------------------------------------------------------------------


def test_validity():
    tree = Tree()
    assert tree.is_valid()
    tree.discover("a", 1.0, {})
    assert tree.is_valid()
    tree.root = None
    assert not tree.is_valid() and tree.get_root() is None


def test_non_mono_is_for_good_and_makes_trees_unequal():
    a, b = build(), build()
    a.non_mono()
    a.non_mono()
    assert not a == b
    assert ",0,1e-07," in serialize_tree_(a)
    b.non_mono()
    assert a == b


# ---- equality --------------------------------------------------------------------------------


def test_same_calls_give_equal_trees():
    a, b = build(), build()
    assert a == b and b == a and a == a
    assert a.root is not b.root


@pytest.mark.parametrize(
    "change",
    [
        lambda t: setattr(t, "tid", "u"),
        lambda t: setattr(t, "mode", 1),
        lambda t: setattr(t, "count", 9),
        lambda t: setattr(t, "depth", 9),
        lambda t: t.deserialize(serialize_tree_(t).replace("t1^t,,", "t1^t,g,")),  # tag
        lambda t: t.deserialize(serialize_tree_(t).replace(",1e-07,", ",2e-07,")),
        lambda t: setattr(t, "extra", {"a": 2, "b": 1}),  # same items, other order
        lambda t: setattr(t, "extra", {"b": 1.0, "a": 2}),  # prints differently
        lambda t: t.root.nodes[0].extra.update(k=2),
        lambda t: setattr(t.root.nodes[0].nodes[0], "nid", 1),
        lambda t: setattr(t.root.nodes[1], "end", 6.5),
        lambda t: setattr(t.root.nodes[1], "name", "C"),
        lambda t: setattr(t.root, "nodes", list(reversed(t.root.nodes))),
        lambda t: t.root.nodes[1].append(Node("x", 0, 1)),
        lambda t: setattr(t, "root", None),
    ],
)
def test_any_difference_makes_trees_unequal(change):
    a, b = build(), build()
    change(b)
    assert not a == b and not b == a


def test_stacks_are_not_compared():
    a, b = build(), build()
    b.stk = []
    assert a == b


def test_count_includes_dropped_nodes():
    a, b = build(), build()
    b.discover("zero", 7.0, {})
    b.finish("zero", 7.0, {})
    assert b.count == a.count + 1 and not a == b


def test_thresholds_compare_as_numbers():
    assert Tree(zin_threshold=0.0) == Tree(zin_threshold=-0.0)
    assert not Tree(zin_threshold=math.nan) == Tree(zin_threshold=math.nan)


def test_comparing_with_none_or_other_types():
    tree = Tree()
    assert (tree == None) is False  # noqa: E711
    assert (tree != None) is True  # noqa: E711
    with pytest.raises(TypeError):
        tree == 1
    with pytest.raises(TypeError):
        hash(tree)


def test_trees_with_unwritable_names_still_compare():
    a, b = build(), build()
    for tree in (a, b):
        tree.root.nodes[0].name = "a,[x]$"
        tree.tid = "t,^"
    assert a == b
    b.root.nodes[0].name = "a,[x]$y"
    assert not a == b


def test_equality_passes_python_errors_through():
    class Bad:
        def __repr__(self):
            raise ZeroDivisionError("no text")

    a, b = build(), build()
    b.root.nodes[0].extra["bad"] = Bad()
    a.root.nodes[0].extra["bad"] = Bad()
    with pytest.raises(ZeroDivisionError):
        a == b
    with pytest.raises(ZeroDivisionError):
        Tree(extra={"b": Bad()}) == Tree()


def test_a_read_tree_equals_its_source():
    tree = build()
    assert deserialize_tree_(serialize_tree_(tree)) == tree


@pytest.mark.parametrize("where", ["first", "last"])
def test_a_difference_anywhere_in_a_large_tree_is_found(where):
    # The texts run to several slices of the streaming comparison.
    a, b = Tree(), Tree()
    for tree in (a, b):
        for i in range(20_000):
            tree.discover("n", float(i), {})
            tree.finish("n", i + 0.5, {})
    assert a == b
    node = b.root.nodes[0 if where == "first" else -1]
    node.end += 1.0
    assert not a == b and not b == a
    b.root.nodes[-1].append(Node("extra", 0.0, 1.0))
    assert not a == b and not b == a
