import math

import pytest

from _vorel import Node, Tree, create_tmp_node, create_virtual_node_


def node_with(name, start, end, children=0, extra=0):
    node = Node(name, start, end, {f"k{i}": i for i in range(extra)})
    for i in range(children):
        node.append(Node(f"c{i}", 0.0, 1.0))
    return node


@pytest.mark.parametrize(
    "node, text",
    [
        (create_tmp_node(), "[🔵 n=]"),
        (node_with("a", 1.0, 2.5), "[🍁 n=a,s=1.00,e=2.50,x=0,c=0]"),
        (node_with("a", 1.0, 2.5, children=2, extra=2), "[🟢 n=a,s=1.00,e=2.50,x=2,c=2]"),
        # a zero span hides everything else
        (node_with("b", 3.0, 3.0, children=2, extra=3), "[🔵 n=b]"),
        # infinite bounds give a NaN span, which is not zero
        (create_virtual_node_(), "[🍁 n=None,s=inf,e=inf,x=0,c=0]"),
        (node_with("v", math.inf, math.inf, children=1), "[🟢 n=v,s=inf,e=inf,x=0,c=1]"),
        (node_with("neg", -1.005, -math.inf), "[🍁 n=neg,s=-1.00,e=-inf,x=0,c=0]"),
        (node_with("nan", math.nan, 1.0), "[🍁 n=nan,s=nan,e=1.00,x=0,c=0]"),
        (node_with("big", 0.0, 1e20), "[🍁 n=big,s=0.00,e=100000000000000000000.00,x=0,c=0]"),
        (node_with("ünï 漢字 🐟", 0.125, 0.375), "[🍁 n=ünï 漢字 🐟,s=0.12,e=0.38,x=0,c=0]"),
    ],
)
def test_node_text_form(node, text):
    assert str(node) == text
    assert repr(node) == text


def test_node_text_form_shows_long_names_whole():
    name = "n" * 100_000
    assert str(Node(name, 0.0, 0.0)) == f"[🔵 n={name}]"


def test_node_text_form_counts_beyond_small_numbers():
    node = node_with("wide", 0.0, 1.0, children=1000, extra=70_000)
    assert str(node) == "[🟢 n=wide,s=0.00,e=1.00,x=70000,c=1000]"


def test_tree_text_form():
    tree = Tree()
    assert str(tree) == repr(tree) == "(🌳 id=,c=0,x=0,d=1,m=0,o=1)"
    tree.non_mono()
    assert str(tree) == "(🌳 id=,c=0,x=0,d=1,m=0,o=0)"


def test_tree_text_form_reads_every_counter():
    tree = Tree("run-7 ü", {"a": 1, "b": 2}, True)
    tree.mode = 2
    tree.discover("x", 0.0, {})
    tree.discover("y", 1.0, {})
    tree.finish("y", 2.0, {})
    assert repr(tree) == "(🌳 id=run-7 ü,c=2,x=2,d=3,m=2,o=1)"
    tree.count, tree.mode = -5, -1
    assert str(tree) == "(🌳 id=run-7 ü,c=-5,x=2,d=3,m=-1,o=1)"
