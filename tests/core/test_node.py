import math

import pytest

from _vorel import Node


@pytest.mark.parametrize("name", [",a", "a,", "a,b", ","])
def test_comma_in_name_is_refused(name):
    with pytest.raises(RuntimeError, match="^name cannot contain comma$"):
        Node(name, 0.0, 1.0)


def test_constructor_defaults_and_keywords():
    node = Node(start=0, end=1)
    assert (node.nid, node.name, node.start, node.end, node.nodes) == (0, "", 0.0, 1.0, [])
    extra = {"k": 1}
    assert Node("n", 1, 2, extra).extra is extra  # the very dictionary, no copy
    with pytest.raises(TypeError):
        Node("n", 1.0)  # end has no default
    with pytest.raises(TypeError):
        Node("n", "1", 2.0)


@pytest.mark.parametrize(
    "start, end, span",
    [(1.0, 3.5, 2.5), (3.0, 1.0, -2.0), (math.inf, math.inf, math.nan), (0, -math.inf, -math.inf)],
)
def test_span(start, end, span):
    got = Node("n", start, end).span()
    assert got == span or (math.isnan(span) and math.isnan(got))


def test_append_links_the_same_object():
    parent, child = Node("p", 0, 10), Node("c", 1, 2)
    parent.append(child)
    child.start = 5.0
    assert parent.nodes[-1] is child and parent.nodes[-1].start == 5.0


def test_add_child_makes_a_shallow_copy():
    grandchild = Node("g", 2, 3)
    source = Node("c", 1, 4, {"k": 1})
    source.nid = 7
    source.append(grandchild)
    parent = Node("p", 0, 10)
    parent.add_child(source)
    copy = parent.nodes[-1]
    assert copy is not source
    assert (copy.nid, copy.name, copy.start, copy.end) == (0, "c", 1.0, 4.0)
    assert copy.extra is source.extra and copy.nodes[0] is grandchild
    source.start, source.name = 9.0, "renamed"
    source.append(Node("late", 0, 1))
    assert (copy.start, copy.name, len(copy.nodes)) == (1.0, "c", 1)
    source.extra["new"] = 2
    assert copy.extra["new"] == 2


def test_add_child_rechecks_the_name():
    parent, child = Node("p", 0, 1), Node("c", 0, 1)
    parent.append(Node("first", 0, 1))
    child.name = "has,comma"  # the property stores names as given
    with pytest.raises(RuntimeError, match="^name cannot contain comma$"):
        parent.add_child(child)
    assert [n.name for n in parent.nodes] == ["first"]


def test_nodes_property_reads_a_copy_and_assigns_whole():
    parent, a, b = Node("p", 0, 1), Node("a", 0, 1), Node("b", 0, 1)
    parent.nodes.append(a)
    assert parent.nodes == []
    parent.nodes = (a, b)
    assert parent.nodes[0] is a and parent.nodes[1] is b
    parent.nodes = [b]
    assert parent.nodes[0] is b and len(parent.nodes) == 1


@pytest.mark.parametrize(
    "link",
    [
        lambda p: p.append(None),
        lambda p: setattr(p, "nodes", [Node("a", 0, 1), None]),
        lambda p: p.add_child(None),
    ],
    ids=["append", "nodes", "add_child"],
)
def test_none_children_are_refused(link):
    parent = Node("p", 0, 1)
    with pytest.raises(TypeError):
        link(parent)
    assert parent.nodes == []


@pytest.mark.parametrize(
    "value, ok", [(0, True), (4294967295, True), (-1, False), (2**32, False), (1.0, False)]
)
def test_nid_range(value, ok):
    node = Node("n", 0, 1)
    node.nid = 5
    if ok:
        node.nid = value
        assert node.nid == value
    else:
        with pytest.raises(TypeError):
            node.nid = value
        assert node.nid == 5


def test_extra_accepts_dictionaries_only():
    node = Node("n", 0, 1)

    class D(dict):
        pass

    d = D(a=1)
    node.extra = d
    assert node.extra is d
    with pytest.raises(TypeError):
        node.extra = [("a", 1)]
    assert node.extra is d


@pytest.mark.slow
def test_a_million_deep_chain_is_released_without_recursion():
    top = node = Node("n", 0, 1)
    for _ in range(1_000_000):
        child = Node("n", 0, 1)
        node.append(child)
        node = child
    del node, child
    del top  # must not overflow the C stack


def test_a_shared_subtree_survives_its_first_parent():
    shared = Node("s", 0, 1)
    shared.append(Node("leaf", 0, 1))
    a, b = Node("a", 0, 1), Node("b", 0, 1)
    a.append(shared)
    b.append(shared)
    del a
    assert b.nodes[0].nodes[0].name == "leaf"


def test_cycles_can_be_made_without_harm():
    node = Node("loop", 0, 1)
    node.append(node)
    assert node.nodes[0] is node
    other = Node("other", 0, 1)
    other.nodes = [node]
    node.add_child(other)  # the copy shares `other`'s children, so the cycle grows
    assert len(node.nodes) == 2
