import math

import pytest

from _vorel import Node, Tree, serialize_tree_

DEBUG = "\U0001f480 debug info: {}, {}, {}\n"


def shape(node):
    """(name, start, end, [children...]) of a subtree, for compact structural asserts."""
    return (node.name, node.start, node.end, [shape(c) for c in node.nodes])


def test_new_tree():
    tree = Tree()
    assert (tree.tid, tree.count, tree.depth, tree.mode) == ("", 0, 1, 0)
    assert tree.stk == [tree.root]
    root = tree.root
    assert (root.name, root.start, root.end, root.nid, root.nodes) == (
        "None",
        math.inf,
        math.inf,
        0,
        [],
    )
    assert root.extra == {} and root.extra is not Tree().root.extra
    assert tree.is_valid()


def test_nested_activities():
    tree = Tree("t")
    tree.discover("a", 1.0, {})
    tree.discover("b", 2.0, {})
    assert tree.stk[1:] == [tree.root.nodes[0], tree.root.nodes[0].nodes[0]]
    assert tree.root.nodes[0].end == 0.0  # open
    tree.finish("b", 3.0, {})
    tree.finish("a", 4.0, {})
    assert shape(tree.root) == (
        "None",
        math.inf,
        math.inf,
        [("a", 1.0, 4.0, [("b", 2.0, 3.0, [])])],
    )
    assert (tree.count, tree.depth, tree.stk) == (2, 3, [tree.root])


@pytest.mark.parametrize("mode, kept", [(0, False), (1, True), (2, True), (7, True)])
def test_zero_span_leaf_is_dropped_in_concise_mode_only(mode, kept):
    tree = Tree()
    tree.mode = mode
    tree.discover("a", 1.0, {})
    node = tree.stk[-1]
    tree.finish("a", 1.0, {"merged": 1})
    assert tree.count == 1
    if kept:
        assert shape(tree.root)[3] == [("a", 1.0, 1.0, [])] and tree.depth == 2
        assert node.extra == {"merged": 1}
    else:
        assert tree.root.nodes == [] and tree.depth == 1
        assert node.name == "\t" and node.end == 0.0 and node.extra == {}


@pytest.mark.parametrize(
    "threshold, span, kept",
    [
        (1e-7, 1e-7, True),
        (1e-7, 0.5e-7, False),
        (1e-7, -0.5e-7, False),
        (0.0, 0.0, True),
        (-1.0, 0.0, True),
        (math.nan, 0.0, True),
        (1e-7, math.nan, True),
        (0.5, -0.6, True),
    ],
)
def test_drop_threshold(threshold, span, kept):
    tree = Tree(zin_threshold=threshold)
    tree.discover("a", 1.0, {})
    tree.finish("a", 1.0 + span, {})
    assert len(tree.root.nodes) == (1 if kept else 0)


def test_zero_span_node_with_a_kept_child_is_kept():
    tree = Tree()
    tree.discover("outer", 1.0, {})
    tree.discover("inner", 1.0, {})
    tree.finish("inner", 2.0, {})
    tree.finish("outer", 1.0, {})
    assert shape(tree.root)[3] == [("outer", 1.0, 1.0, [("inner", 1.0, 2.0, [])])]


def test_drop_unlinks_only_the_dropped_node():
    # A real activity named like the marker stays, whatever its name.
    tree = Tree()
    tree.mode = 1
    tree.discover("\t", 1.0, {})
    tree.finish("\t", 1.0, {})
    tree.discover("keep", 1.0, {})
    tree.finish("keep", 2.0, {})
    tree.mode = 0
    tree.discover("z", 3.0, {})
    dropped = tree.stk[-1]
    tree.finish("z", 3.0, {})
    assert [n.name for n in tree.root.nodes] == ["\t", "keep"]
    assert dropped.name == "\t"


def test_drop_of_a_node_that_is_not_the_newest_child_unlinks_its_every_occurrence():
    tree = Tree()
    tree.discover("z", 3.0, {})
    dropped, later = tree.stk[-1], Node("later", 0.0, 1.0)
    tree.root.nodes = [dropped, later, dropped]
    tree.root.append(Node("last", 0.0, 1.0))
    tree.finish("z", 3.0, {})
    assert [n.name for n in tree.root.nodes] == ["later", "last"]


def test_extra_dictionaries_are_shared_and_merged():
    tree = Tree()
    given = {"a": 1, "b": 2}
    tree.discover("x", 1.0, given)
    node = tree.stk[-1]
    assert node.extra is given
    tree.finish("x", 2.0, {"b": 20, "c": 3})
    assert node.extra is given and given == {"a": 1, "b": 20, "c": 3}
    assert list(given) == ["a", "b", "c"]
    tree.discover("y", 3.0, {"k": 1})
    tree.finish("y", 4.0, {})
    assert tree.root.nodes[1].extra == {"k": 1}


def test_merge_error_passes_through():
    class Picky(dict):
        def __setitem__(self, key, value):
            raise KeyError("no writes")

    tree = Tree()
    tree.discover("x", 1.0, Picky())
    with pytest.raises(KeyError, match="no writes"):
        tree.finish("x", 2.0, {"k": 1})
    assert tree.stk[-1].end == 2.0 and len(tree.stk) == 2 and tree.depth == 1


def test_name_mismatch_prints_and_leaves_the_tree_alone(capfd):
    tree = Tree()
    tree.discover("a", 1.0, {})
    with pytest.raises(RuntimeError, match="^stk should be non-empty and name should match!$"):
        tree.finish("x", 2.0, {})
    assert capfd.readouterr().out == DEBUG.format(2, "a", "x")
    assert [n.name for n in tree.stk] == ["None", "a"] and tree.stk[-1].end == 0.0


def test_finishing_the_virtual_root_empties_the_stack(capfd):
    tree = Tree()
    old_root = tree.root
    tree.finish("None", 5.0, {})
    assert (tree.stk, tree.root.end, tree.is_valid()) == ([], 5.0, False)
    with pytest.raises(RuntimeError, match="stk should be non-empty"):
        tree.finish("x", 6.0, {})
    assert capfd.readouterr().out == DEBUG.format(0, "", "x")
    tree.discover("fresh", 7.0, {})  # a new root and first stack entry
    assert tree.root.name == "fresh" and tree.stk == [tree.root] and tree.root is not old_root
    tree.finish("fresh", 7.0, {})  # zero span, and no stack entry is left to unlink it from
    assert tree.stk == [] and tree.root.name == "\t"


@pytest.mark.parametrize("name", ["a,b", ","])
def test_discover_refuses_a_comma_and_changes_nothing(name):
    tree = Tree()
    with pytest.raises(RuntimeError, match="^name cannot contain comma$"):
        tree.discover(name, 1.0, {})
    assert (tree.count, tree.stk, tree.root.nodes) == (0, [tree.root], [])


@pytest.mark.parametrize(
    "capacity, error", [(-1, ValueError), (2**31, TypeError), ("8", TypeError)]
)
def test_bad_capacity(capacity, error):
    with pytest.raises(error, match="vector too long" if error is ValueError else None):
        Tree(capacity=capacity)


def test_capacity_zero_grows_as_needed():
    tree = Tree(capacity=0)
    for i in range(100):
        tree.discover(f"n{i}", float(i), {})
    for i in reversed(range(100)):
        tree.finish(f"n{i}", 1000.0, {})
    assert (tree.count, tree.depth) == (100, 101)


@pytest.mark.parametrize(
    "field, good, bad",
    [
        ("mode", [-(2**31), 2**31 - 1], [2**31]),
        ("count", [-(2**31), 2**31 - 1], [2**31]),
        ("depth", [0, 2**32 - 1], [-1, 2**32]),
    ],
)
def test_integer_properties(field, good, bad):
    tree = Tree()
    for value in good:
        setattr(tree, field, value)
        assert getattr(tree, field) == value
    for value in bad:
        with pytest.raises(TypeError):
            setattr(tree, field, value)


def test_stack_and_root_properties():
    tree = Tree()
    tree.stk.append(Node("x", 0, 1))
    assert len(tree.stk) == 1
    a = Node("a", 0, 1)
    tree.stk = [tree.root, a]
    tree.discover("b", 1.0, {})
    assert a.nodes[0].name == "b"
    with pytest.raises(TypeError):
        tree.stk = [tree.root, None]
    assert len(tree.stk) == 3
    tree.root = None
    assert tree.get_root() is None and not tree.is_valid()


def test_property_docstrings():
    assert (
        Tree.count.__doc__ == "the total number of the childen not including the virtual root node"
    )
    assert Tree.depth.__doc__ == "the max depth of the nary tree, where virtual root has depth 1"
    assert Tree.mode.__doc__.startswith(
        "\n        0 - concise mode. do not record zero-span node [default]\n"
    )


@pytest.mark.slow
def test_a_million_deep_tree_is_released_without_recursion():
    tree = Tree()
    for i in range(1_000_000):
        tree.discover("n", float(i), {})
    assert tree.count == 1_000_000
    del tree


@pytest.mark.parametrize(
    "args",
    [
        ("a", 1.0),
        ("a", 1.0, {}, 1),
        (1, 1.0, {}),
        ("a", "1", {}),
        ("a", 1.0, []),
        ("a", None, {}),
        ("\ud800", 1.0, {}),
    ],
)
@pytest.mark.parametrize("method", ["discover", "finish"])
def test_event_arguments_are_checked(method, args):
    tree = Tree()
    with pytest.raises(TypeError):
        getattr(tree, method)(*args)
    assert tree.stk == [tree.root] and tree.count == 0


def test_event_arguments_convert_like_other_calls():
    class Sub(Tree):
        pass

    tree = Sub("sub")
    tree.discover(b"bytes-name", 1, {})  # bytes names and integer values are accepted
    tree.finish("bytes-name", 3, {})
    assert (tree.root.nodes[0].name, tree.root.nodes[0].end) == ("bytes-name", 3.0)
    with pytest.raises(TypeError):
        tree.discover(name="a", value=1.0, extra={})
    with pytest.raises(TypeError):
        Tree.__new__(Tree).discover("a", 1.0, {})  # never initialised
    assert Tree.discover.__doc__ is None and Tree.finish.__doc__ is None


NOT_UTF8 = b"\xff\xfe"


@pytest.mark.parametrize(
    "use, error",
    [
        (lambda tree, node: Node(NOT_UTF8, 0.0, 1.0), UnicodeDecodeError),
        (lambda tree, node: setattr(node, "name", NOT_UTF8), UnicodeDecodeError),
        (lambda tree, node: tree.discover(NOT_UTF8, 2.0, {}), TypeError),
        (lambda tree, node: tree.finish(NOT_UTF8, 2.0, {}), TypeError),
    ],
    ids=["Node", "name", "discover", "finish"],
)
def test_names_that_are_not_utf8_are_refused_at_the_door(use, error, capfd):
    tree = Tree("t")
    tree.discover("a", 1.0, {})
    node = tree.stk[-1]
    text = serialize_tree_(tree)
    with pytest.raises(error):
        use(tree, node)
    # Nothing changed, so everything that shows or writes names still works.
    assert node.name == "a" and serialize_tree_(tree) == text
    assert "a" in tree.to_dot_string() and str(node) == "[🍁 n=a,s=1.00,e=0.00,x=0,c=0]"
    assert capfd.readouterr().out == ""  # finish refused the name before comparing it
