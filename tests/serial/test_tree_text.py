"""Tree texts: "t1^tid,tag,mode,count,depth,monotonic,zin_threshold,extra%" and the root's node text."""

import copy
import math
import pickle

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from _vorel import (
    Node,
    Tree,
    create_tmp_tree,
    deserialize_tree_,
    is_virtual_node_,
    serialize_node_,
    serialize_tree_,
)

WORKED = "t1^t1,,0,1,2,1,1e-07,0#%n1*[None,inf,inf,0$0#[a,1.0,2.5,1$8#{'k': 1}]]"


def header(tree):
    """tid, tag, mode, count, depth, monotonic and zin_threshold, as the tree text shows them
    (tag, monotonic and zin_threshold have no Python property)."""
    fields = serialize_tree_(tree).split(",", 7)
    return (fields[0][len("t1^") :], fields[1], *fields[2:7])


def worked_tree():
    tree = Tree("t1")
    tree.discover("a", 1.0, {})
    tree.finish("a", 2.5, {"k": 1})
    tree.root.nodes[0].nid = 1
    return tree


def test_worked_example_round_trips(copy_fn):
    tree = worked_tree()
    assert serialize_tree_(tree) == WORKED
    back = copy_fn(tree)
    assert back == tree and serialize_tree_(back) == WORKED
    assert back.root.nodes[0].extra == {"k": 1}


def test_header_fields_round_trip(copy_fn):
    tree = deserialize_tree_(
        "t1^id é*%#,tag^*%#$[],-7,-2147483648,4294967295,0,-0.0,16#{'s': ',[]$#%^'}%n1*[r,0,0,0$0#]"
    )
    assert header(tree) == ("id é*%#", "tag^*%#$[]", "-7", "-2147483648", "4294967295", "0", "-0.0")
    back = copy_fn(tree)
    assert header(back) == header(tree) and back.extra == {"s": ",[]$#%^"}
    assert back == tree
    assert (back.tid, back.mode, back.count, back.depth) == ("id é*%#", -7, -2147483648, 4294967295)


@pytest.mark.parametrize("threshold", [math.inf, -math.inf, math.nan, 5e-324, 1e16])
def test_thresholds_round_trip(threshold):
    tree = Tree(zin_threshold=threshold)
    assert header(deserialize_tree_(serialize_tree_(tree))) == header(tree)


def test_after_a_read_the_stack_holds_exactly_the_new_root(copy_fn):
    tree = worked_tree()
    tree.discover("open", 3.0, {})
    back = copy_fn(tree)
    assert len(back.stk) == 1 and back.stk[0] is back.root
    back.discover("later", 4.0, {})
    back.finish("later", 5.0, {})
    assert back.root.nodes[-1].name == "later"
    node = Node("added", 6.0, 7.0)
    assert back.add_node(node) and back.root.nodes[-1] is node


def test_deserialize_replaces_every_field_and_the_stack():
    tree = Tree("old", {"o": 1}, monotonic=False, zin_threshold=0.5)
    tree.discover("open", 1.0, {})
    tree.deserialize(WORKED)
    assert header(tree) == ("t1", "", "0", "1", "2", "1", "1e-07")
    assert tree.extra == {} and tree.stk == [tree.root]
    assert serialize_tree_(tree) == WORKED


def test_counts_come_from_the_text():
    tree = deserialize_tree_("t1^x,,0,42,9,5,0.0,0#%n1*[a,1,2,3$0#]")
    assert (tree.count, tree.depth, header(tree)[5]) == (42, 9, "1")


@pytest.mark.parametrize(
    "text, fields",
    [
        ("t1^a^b,,0,0,1,1,0.0,0#%n1*[r,0,0,0$0#]", {"tid": "a"}),
        ("t01^a,,0,0,1,0,0.0,0#%n1*[r,0,0,0$0#]", {"tid": "a", "monotonic": "0"}),
        ("t1^,,0,0,1,1,0.0,0#%n1*[r,0,0,0$0#]", {"tid": ""}),
        ("t1^a,b,c,0,0,1,1,0.0,0#%n1*[r,0,0,0$0#]", ValueError),  # eighth field is "0.0,0#..."
        ("t1^a,,0,0,1,1,0.0,10#{'k': '%'}%n1*[r,0,0,0$0#]", {"extra": {"k": "%"}}),
        ("t1^a,,0,0,1,1,0.0, 0#%n1*[r,0,0,0$0#]", {"tid": "a"}),
    ],
)
def test_reading(text, fields):
    if isinstance(fields, dict):
        tree = deserialize_tree_(text)
        for name, value in fields.items():
            assert (header(tree)[5] if name == "monotonic" else getattr(tree, name)) == value
        assert tree.root.name == "r"
    else:
        with pytest.raises(fields):
            deserialize_tree_(text)


def test_empty_text():
    tree = deserialize_tree_("")
    assert header(tree) == header(create_tmp_tree()) and tree.extra == {}
    assert len(tree.stk) == 1 and tree.stk[0] is tree.root and is_virtual_node_(tree.root)
    existing = worked_tree()
    existing.deserialize("")
    assert serialize_tree_(existing) == WORKED


# Texts that every reader refuses; each is a small change of a valid text.
MALFORMED = [
    ("x1^a,,0,0,1,1,0.0,0#%n1*[r,0,0,0$0#]", ValueError, "^x1\\^a,,"),  # the text itself
    ("t2^a,,0,0,1,1,0.0,0#%n1*[r,0,0,0$0#]", ValueError, "version"),
    ("t^a,,0,0,1,1,0.0,0#%n1*[r,0,0,0$0#]", ValueError, "^invalid stoi argument$"),
    ("t", ValueError, "^invalid stoi argument$"),
    ("t1a,,0,0,1,1,0.0,0#%n1*[r,0,0,0$0#]", ValueError, "'\\^'"),
    ("t1^a,,0,0,1,1,0.0", ValueError, "seven"),
    ("t1^a,,0,0,1,1,0.0,", ValueError, "'#'"),
    ("t1^a,,0,0,1,1,0.0,0%n1*", ValueError, "'#'"),
    ("t1^a,,0,0,1,1,0.0,-1#%n1*[r,0,0,0$0#]", ValueError, "negative"),
    ("t1^a,,0,0,1,1,0.0,#%n1*[r,0,0,0$0#]", ValueError, "^invalid stoi argument$"),
    ("t1^a,,0,0,1,1,0.0,0#xn1*[r,0,0,0$0#]", ValueError, "'%'"),
    ("t1^a,,0,0,1,1,0.0,0#", IndexError, "^invalid string position$"),
    ("t1^a,,0,0,1,1,0.0,8#{'k': 1}", IndexError, "^invalid string position$"),
    ("t1^a,,0,0,1,1,0.0,9#{'k': 1}%", IndexError, "^invalid string position$"),
    ("t1^a,,0,0,1,1,0.0,0#%", ValueError, "^$"),
    ("t1^a,,0,0,1,1,0.0,0#%n1*", ValueError, "no node record"),
    ("t1^a,,0,0,1,1,0.0,0#%n2*[r,0,0,0$0#]", ValueError, "version"),
    ("t1^a,,0,0,1,1,0.0,0#%n1*[r,0,0$0#]", ValueError, "four fields"),
    ("t1^a,,0,0,1,1,0.0,0#%n1*[r,0,0,0$0]", ValueError, "'#'"),
    ("t1^a,,0,0,1,1,0.0,0#%n1*[r,0,0,0$-5#]", ValueError, "negative"),
    ("t1^a,,zz,0,1,1,0.0,0#%n1*[r,0,0,0$0#]", ValueError, "^invalid stoi argument$"),
    ("t1^a,,0,2147483648,1,1,0.0,0#%n1*[r,0,0,0$0#]", IndexError, "^stoi argument out of range$"),
    ("t1^a,,0,0,4294967296,1,0.0,0#%n1*[r,0,0,0$0#]", IndexError, "^stoi argument out of range$"),
    ("t1^a,,0,0,1,,0.0,0#%n1*[r,0,0,0$0#]", ValueError, "^invalid stoi argument$"),
    ("t1^a,,0,0,1,1,x,0#%n1*[r,0,0,0$0#]", ValueError, "^invalid stod argument$"),
    ("t1^a,,0,0,1,1,1e999,0#%n1*[r,0,0,0$0#]", IndexError, "^stod argument out of range$"),
    ("t1^a,,0,0,1,1,0.0,0#%n1*[r,0,0,x$0#]", ValueError, "^invalid stoi argument$"),
]


@pytest.mark.parametrize("text, error, message", MALFORMED)
def test_malformed_texts_are_refused_and_deserialize_changes_nothing(text, error, message, capfd):
    with pytest.raises(error, match=message):
        deserialize_tree_(text)
    tree = deserialize_tree_("t1^keep,tag,2,5,3,0,0.25,8#{'x': 1}%n1*[r,0,0,0$0#]")
    tree.discover("open", 1.0, {})
    root, stack, extra = tree.root, tree.stk, tree.extra
    before = (header(tree), serialize_node_(root))
    with pytest.raises(error, match=message):
        tree.deserialize(text)
    assert (header(tree), serialize_node_(tree.root)) == before
    assert tree.root is root and tree.extra is extra
    assert len(tree.stk) == 2 and all(a is b for a, b in zip(tree.stk, stack, strict=True))
    capfd.readouterr()


def test_a_bad_extra_body_is_no_error(capfd):
    tree = deserialize_tree_("t1^a,,0,0,1,1,0.0,3#abc%n1*[r,0,0,0$0#]")
    assert tree.extra == {} and tree.root.name == "r"
    assert capfd.readouterr().out.startswith("warning: abc, error: ")


# (tag has no Python property, and no text can give it a ",", so only tid is tested here.)
@pytest.mark.parametrize("char", [",", "^"])
def test_tids_that_would_not_read_back_are_refused(char):
    tree = Tree(f"a{char}b")
    for write in (serialize_tree_, pickle.dumps, copy.copy, copy.deepcopy):
        with pytest.raises(ValueError, match=f"^tid cannot contain '\\{char}'"):
            write(tree)


def test_tids_that_are_not_utf8_are_refused():
    tree = Tree()
    tree.tid = b"\xc3\x28"
    with pytest.raises(UnicodeDecodeError):
        serialize_tree_(tree)


def test_node_names_inside_a_tree_are_checked_too():
    tree = Tree()
    tree.discover("a", 1.0, {})
    tree.stk[-1].name = "a]b"
    with pytest.raises(ValueError, match="name cannot contain"):
        serialize_tree_(tree)


def test_a_tree_without_a_root_is_refused():
    tree = Tree()
    tree.root = None
    for write in (serialize_tree_, pickle.dumps, copy.copy):
        with pytest.raises(ValueError, match="root"):
            write(tree)
    with pytest.raises(TypeError):
        serialize_tree_(None)


def test_reader_arguments_must_be_str():
    for bad in (None, 1, b"t1^"):
        with pytest.raises(TypeError):
            deserialize_tree_(bad)
        with pytest.raises(TypeError):
            Tree().deserialize(bad)
    with pytest.raises(TypeError):
        Tree.__new__(Tree).__setstate__(1)


@settings(max_examples=300, deadline=None)
@given(st.integers(0, len(WORKED)), st.text(alphabet="t1^,#%n*[]$0-x{}'é ", max_size=12))
def test_cut_or_spliced_texts_never_crash(cut, splice):
    # Whatever a text holds, reading it returns a tree or raises one of the documented errors.
    for text in (WORKED[:cut], WORKED[:cut] + splice + WORKED[cut:], splice):
        try:
            deserialize_tree_(text)
        except (ValueError, IndexError):
            pass


@pytest.mark.slow
def test_a_million_deep_tree_round_trips():
    tree = Tree("deep")
    for _ in range(1_000_000):
        tree.discover("n", 1.0, {})
    for _ in range(1_000_000):
        tree.finish("n", 2.0, {})
    text = serialize_tree_(tree)
    back = deserialize_tree_(text)
    assert back == tree
    del tree
    assert serialize_tree_(back) == text
