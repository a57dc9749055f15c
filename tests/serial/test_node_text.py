"""Node texts: "n1*" and nested records "[name,start,end,nid$extra children]"."""

import copy
import math
import pickle

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from _vorel import Node, create_virtual_node_, deserialize_node_, serialize_node_


def shape(node):
    return (node.name, node.start, node.end, node.nid, node.extra, [shape(c) for c in node.nodes])


def sample():
    root = create_virtual_node_()
    a = Node("a", 1.0, 2.5, {"k": 1})
    a.nid = 1
    for i, name in enumerate(["b", "c", "d"]):
        child = Node(name, 1.0 + i, 1.5 + i)
        child.nid = 2 + i
        a.append(child)
    a.nodes[1].append(Node("é*#%^", -0.0, math.inf, {"s": "[x,y]$"}))
    root.append(a)
    root.append(Node("z", -math.inf, 3.0))
    return root


def test_leaf_text():
    assert serialize_node_(Node("x", 0.0, 1.0)) == "n1*[x,0.0,1.0,0$0#]"
    assert serialize_node_(None) == "n1*"


def test_worked_example():
    root = create_virtual_node_()
    child = Node("a", 1.0, 2.5, {"k": 1})
    child.nid = 1
    root.append(child)
    text = "n1*[None,inf,inf,0$0#[a,1.0,2.5,1$8#{'k': 1}]]"
    assert serialize_node_(root) == text
    assert serialize_node_(deserialize_node_(text)) == text


def test_round_trip_keeps_structure_order_and_makes_new_objects(copy_fn):
    node = sample()
    back = copy_fn(node)
    assert shape(back) == shape(node)
    assert serialize_node_(back) == serialize_node_(node)
    assert back is not node and back.nodes[0] is not node.nodes[0]
    assert back.nodes[0].extra is not node.nodes[0].extra
    back.nodes[0].append(Node("new", 0, 1))
    assert len(node.nodes[0].nodes) == 3


def test_special_bounds_survive(copy_fn):
    node = Node("x", math.nan, -0.0)
    node.append(Node("y", math.inf, -math.inf))
    node.append(Node("z", 5e-324, -2.2250738585072009e-308))
    back = copy_fn(node)
    assert math.isnan(back.start) and math.copysign(1, back.end) == -1
    assert (back.nodes[0].start, back.nodes[0].end) == (math.inf, -math.inf)
    assert (back.nodes[1].start, back.nodes[1].end) == (5e-324, -2.2250738585072009e-308)


@pytest.mark.parametrize(
    "text, expected",
    [
        ("x1*[a,1,2,3$0#]", ("a", 1.0, 2.0, 3, {}, [])),  # the kind letter is not examined
        ("n01*[a,1,2,3$0#]", ("a", 1.0, 2.0, 3, {}, [])),
        ("n1*[a,1,2,3$0#", ("a", 1.0, 2.0, 3, {}, [])),  # records left open are complete
        ("n1*[a,1,2,3$0#][b,4,5,6$0#]", ("a", 1.0, 2.0, 3, {}, [])),
        ("n1*[]", ("", 0.0, 0.0, 0, {}, [])),
        ("n1*[a,1,2,3,4,5$0#]", ("a", 1.0, 2.0, 3, {}, [])),  # further fields ignored
        ("n1*]][a,1,2,3$0#]]]", ("a", 1.0, 2.0, 3, {}, [])),  # a "]" at the top is ignored
        ("n1*zz[a,1,2,3$0#]", ("zza", 1.0, 2.0, 3, {}, [])),  # stray bytes join the next name
        (
            "n1*[a,1,2,3$0#[b,4,5,6$8#{'k': 1}][c]]",
            ("a", 1.0, 2.0, 3, {}, [("b", 4.0, 5.0, 6, {"k": 1}, []), ("", 0.0, 0.0, 0, {}, [])]),
        ),
        ("n1*[a,1,2,3$2#{}x]", ("a", 1.0, 2.0, 3, {}, [])),
        ("n1*[a,1,2,3$99#{'k': 1}", ("a", 1.0, 2.0, 3, {"k": 1}, [])),  # body cut at the end
        (
            "n1*[é,1,2,3$10#{'a': 'é'}[b,0,0,0$0#]]",
            ("é", 1.0, 2.0, 3, {"a": "é"}, [("b", 0.0, 0.0, 0, {}, [])]),
        ),  # ten characters, eleven bytes
    ],
)
def test_reading(text, expected):
    assert shape(deserialize_node_(text)) == expected


def test_a_tree_text_reads_as_its_root():
    assert shape(deserialize_node_("t1^t,g,0,1,2,1,1e-07,0#%n1*[a,1,2,3$0#]")) == (
        "a",
        1.0,
        2.0,
        3,
        {},
        [],
    )


@pytest.mark.parametrize(
    "text, error, message",
    [
        ("", ValueError, "^$"),
        ("abc", ValueError, "^abc$"),
        ("ab\0c", ValueError, "^ab\0c$"),
        ("*[a,1,2,3$0#]", ValueError, "^invalid stoi argument$"),
        ("n*[a,1,2,3$0#]", ValueError, "^invalid stoi argument$"),
        ("n2*[a,1,2,3$0#]", ValueError, "version"),
        ("n99999999999*[a,1,2,3$0#]", IndexError, "^stoi argument out of range$"),
        ("n1*", ValueError, "no node record"),
        ("n1*abc", ValueError, "no node record"),
        ("n1*a,1,2,3$0#", ValueError, "no node record"),
        ("n1*[a,1,2$0#]", ValueError, "four fields"),
        ("n1*[$0#]", ValueError, "four fields"),
        ("n1*[a,1,2,3$0]", ValueError, "'#'"),
        ("n1*[a,1,2,3$", ValueError, "'#'"),
        ("n1*[a,1,2,3$-1#]", ValueError, "negative"),
        ("n1*[a,1,2,3$#]", ValueError, "^invalid stoi argument$"),
        ("n1*[a,1,2,3$99999999999#]", IndexError, "^stoi argument out of range$"),
        ("n1*[a,x,2,3$0#]", ValueError, "^invalid stod argument$"),
        ("n1*[a,1,2,x$0#]", ValueError, "^invalid stoi argument$"),
        ("n1*[a,1,2,3$0#[b,1,2,3$0#[c,1,2$0#]]]", ValueError, "four fields"),
    ],
)
def test_malformed_texts_are_refused(text, error, message):
    with pytest.raises(error, match=message):
        deserialize_node_(text)


@pytest.mark.parametrize("state", [1, b"n1*[a,1,2,3$0#]", None])
def test_readers_take_str_only(state):
    with pytest.raises(TypeError):
        deserialize_node_(state)


def test_lone_surrogate_text_is_refused_by_the_interpreter():
    with pytest.raises(UnicodeEncodeError):
        deserialize_node_("n1*[\ud800,1,2,3$0#]")


@pytest.mark.parametrize("char", [",", "[", "]", "$"])
def test_names_that_would_not_read_back_are_refused(char):
    node = Node("a", 0, 1)
    child = Node("b", 0, 1)
    child.name = f"x{char}y"
    node.append(child)
    for write in (serialize_node_, pickle.dumps, copy.copy, copy.deepcopy):
        with pytest.raises(ValueError, match=f"^name cannot contain '\\{char}'"):
            write(node)


@pytest.mark.parametrize("name", ["*#%^", "None", " ", "\t", "é🆃", ""])
def test_other_characters_are_safe_in_names(name):
    node = Node(name, 0.0, 1.0)
    assert deserialize_node_(serialize_node_(node)).name == name


def test_names_that_are_not_utf8_are_refused_before_they_are_stored():
    node = Node("a", 0, 1)
    with pytest.raises(UnicodeDecodeError):
        node.name = b"\xff\xfe"
    assert serialize_node_(node) == "n1*[a,0.0,1.0,0$0#]"


def test_a_cycle_is_refused():
    a, b = Node("a", 0, 1), Node("b", 0, 1)
    a.append(b)
    b.append(a)
    with pytest.raises(ValueError, match="cycle"):
        serialize_node_(a)


def test_shared_children_are_written_once_per_parent():
    shared = Node("s", 0, 1)
    a = Node("a", 0, 2)
    a.append(shared)
    a.append(shared)
    back = deserialize_node_(serialize_node_(a))
    assert [c.name for c in back.nodes] == ["s", "s"] and back.nodes[0] is not back.nodes[1]


def test_python_code_that_changes_the_tree_mid_write_does_not_disturb_the_writer():
    # The text is the one of the tree as the writer found it; the change shows afterwards.
    parent = Node("p", 0, 1)

    class Meddler:
        def __repr__(self):
            parent.nodes = []
            return "m"

    parent.append(Node("c", 0, 1, {"m": Meddler()}))
    parent.append(Node("d", 0, 1))
    text = serialize_node_(parent)
    assert text == "n1*[p,0.0,1.0,0$0#[c,0.0,1.0,0$8#{'m': m}][d,0.0,1.0,0$0#]]"
    assert parent.nodes == []


@pytest.mark.slow
def test_a_million_deep_chain_round_trips():
    depth = 1_000_000
    top = node = Node("n", 0.0, 1.0)
    for _ in range(depth - 1):
        child = Node("n", 0.0, 1.0)
        node.append(child)
        node = child
    text = serialize_node_(top)
    assert text == "n1*" + "[n,0.0,1.0,0$0#" * depth + "]" * depth
    del top, node, child
    back = deserialize_node_(text)
    assert serialize_node_(back) == text


@settings(max_examples=400, deadline=None)
@given(st.text(alphabet="n1*[]$#,-.0123456789ae{}': é", max_size=60))
def test_any_text_reads_or_is_refused(text):
    try:
        deserialize_node_(text)
    except (ValueError, IndexError):
        pass
