"""A failing operation leaves nothing half-built where Python can see it.

Readers return a whole object or raise one of their documented errors; `Tree.deserialize`
changes the tree only when the whole text was read; `finish` and `add_node` leave the tree
usable; an instance whose initialisation failed refuses every use with an exception instead
of reading memory that was never set up.
"""

import pickle

import pytest

import _vorel
from _vorel import ForestStats, Node, Tree

READ_ERRORS = (ValueError, IndexError)


def rich_tree():
    tree = Tree("t-é", {"sep": ",^#%[]$*", "n": [1, (2.5, None)]}, zin_threshold=0.25)
    tree.mode = 1
    tree.discover("a", 1.0, {"é": "ü 🐟"})
    tree.discover("b", 2.0, {})
    tree.finish("b", 3.0, {"k": {"x": b"\x00"}})
    tree.finish("a", 4.0, {})
    tree.non_mono()
    return tree


TREE_TEXT = _vorel.serialize_tree_(rich_tree())
NODE_TEXT = _vorel.serialize_node_(rich_tree().root)
FOREST_TEXT = _vorel.serialize_forest_(ForestStats())


def snapshot(tree):
    return _vorel.serialize_tree_(tree), tree.root, tree.extra, tree.stk


def assert_unchanged(tree, before):
    text, root, extra, stack = before
    assert _vorel.serialize_tree_(tree) == text
    assert tree.root is root and tree.extra is extra
    assert len(tree.stk) == len(stack) and all(a is b for a, b in zip(tree.stk, stack, strict=True))


@pytest.mark.parametrize("cut", range(len(TREE_TEXT)))
def test_every_cut_tree_text_reads_whole_or_changes_nothing(cut, capfd):
    text = TREE_TEXT[:cut]
    tree = rich_tree()
    tree.discover("open", 5.0, {})
    before = snapshot(tree)
    try:
        tree.deserialize(text)
    except READ_ERRORS:
        assert_unchanged(tree, before)
        with pytest.raises(READ_ERRORS):
            _vorel.deserialize_tree_(text)
    else:
        if text:
            assert _vorel.deserialize_tree_(text) == tree
        else:
            assert_unchanged(tree, before)  # an empty text reads as nothing at all
    capfd.readouterr()  # extra bodies cut short print their warning


@pytest.mark.parametrize("cut", range(len(NODE_TEXT)))
def test_every_cut_node_text_reads_whole_or_raises(cut, capfd):
    try:
        node = _vorel.deserialize_node_(NODE_TEXT[:cut])
    except READ_ERRORS:
        pass
    else:
        # What was read is a complete node: it writes and reads back as itself.
        text = _vorel.serialize_node_(node)
        assert _vorel.serialize_node_(_vorel.deserialize_node_(text)) == text
    capfd.readouterr()


@pytest.mark.parametrize("cut", range(len(FOREST_TEXT.encode())))
def test_every_cut_forest_text_reads_whole_or_raises(cut):
    text = FOREST_TEXT.encode()[:cut].decode(errors="ignore")
    try:
        stats = _vorel.deserialize_forest_(text)
    except READ_ERRORS:
        return
    assert _vorel.deserialize_forest_(_vorel.serialize_forest_(stats)).vorel_tpl == stats.vorel_tpl


def members(cls):
    """Calls of every public member with arguments it would accept on a sound instance."""
    node, tree = Node("n", 0.0, 1.0), Tree()
    calls = {
        Node: [
            lambda o: o.nid,
            lambda o: o.name,
            lambda o: o.start,
            lambda o: o.end,
            lambda o: o.extra,
            lambda o: o.nodes,
            lambda o: o.span(),
            lambda o: str(o),
            lambda o: repr(o),
            lambda o: o.append(node),
            lambda o: o.add_child(node),
            lambda o: setattr(o, "nodes", [node]),
            lambda o: setattr(o, "name", "x"),
            lambda o: o.__getstate__(),
            lambda o: pickle.dumps(o),
            lambda o: node.append(o),
            lambda o: node.add_child(o),
            lambda o: tree.add_node(o),
            lambda o: _vorel.serialize_node_(o),
            lambda o: _vorel.consolidate(o),
            lambda o: _vorel.is_virtual_node_(o),
            lambda o: setattr(tree, "root", o),
            lambda o: setattr(tree, "stk", [o]),
            lambda o: setattr(node, "nodes", [o]),
        ],
        Tree: [
            lambda o: o.count,
            lambda o: o.depth,
            lambda o: o.mode,
            lambda o: o.tid,
            lambda o: o.root,
            lambda o: o.stk,
            lambda o: o.extra,
            lambda o: o.is_valid(),
            lambda o: o.get_root(),
            lambda o: o.add_node(node),
            lambda o: o.discover("a", 1.0, {}),
            lambda o: o.finish("a", 2.0, {}),
            lambda o: str(o),
            lambda o: repr(o),
            lambda o: o == tree,
            lambda o: tree == o,
            lambda o: o.to_dot_string(),
            lambda o: o.non_mono(),
            lambda o: o.deserialize(TREE_TEXT),
            lambda o: o.__getstate__(),
            lambda o: pickle.dumps(o),
            lambda o: _vorel.serialize_tree_(o),
            lambda o: setattr(o, "count", 1),
        ],
        ForestStats: [
            lambda o: o.get_dio_bytes_r(),
            lambda o: o.dio_bytes_r,
            lambda o: o.vorel_tpl,
            lambda o: setattr(o, "enabled", True),
            lambda o: o.__getstate__(),
            lambda o: pickle.dumps(o),
            lambda o: _vorel.serialize_forest_(o),
        ],
    }
    return calls[cls]


@pytest.mark.parametrize(
    "cls, state",
    [
        (Node, "n1*"),
        (Node, "nonsense"),
        (Tree, "t1^a,,0,0,1,1,0.0,0#%n1*"),
        (Tree, "x"),
        (ForestStats, "f1^1"),
        (ForestStats, ""),
    ],
)
def test_an_instance_whose_setstate_failed_refuses_every_use(cls, state):
    instance = cls.__new__(cls)
    with pytest.raises(READ_ERRORS):
        instance.__setstate__(state)
    for use in members(cls):
        # TypeError where the instance is taken as an object, RuntimeError (pybind11's "Unable
        # to cast from non-held to held instance") where a shared reference to it is needed.
        with pytest.raises((TypeError, RuntimeError)):
            use(instance)


def test_refused_insertions_change_nothing():
    tree = rich_tree()
    tree.discover("open", 5.0, {})
    before = snapshot(tree)
    count, depth = tree.count, tree.depth
    assert not tree.add_node(None)
    assert not tree.add_node(Node("early", 2.0, 1.0))  # negative span
    with pytest.raises(TypeError):
        tree.add_node("not a node")
    with pytest.raises(RuntimeError, match="name cannot contain comma"):
        tree.discover("a,b", 6.0, {})
    with pytest.raises(RuntimeError, match="^stk should be non-empty and name should match!$"):
        tree.finish("not open", 6.0, {})
    assert_unchanged(tree, before)
    assert (tree.count, tree.depth) == (count, depth)


class RaisingDict(dict):
    def __setitem__(self, key, value):
        raise KeyError("refused")


def test_a_failed_merge_keeps_the_stack_and_the_tree_usable():
    tree = Tree()
    tree.discover("a", 1.0, RaisingDict())
    with pytest.raises(KeyError, match="refused"):
        tree.finish("a", 2.0, {"k": 1})
    assert [n.name for n in tree.stk] == ["None", "a"] and tree.depth == 1
    tree.finish("a", 3.0, {})
    assert tree.stk == [tree.root] and tree.depth == 2
    assert tree.root.nodes[0].end == 3.0


class StackDroppingDict(dict):
    """Empties the tree's stack, or replaces its root, when finish merges into it."""

    tree = None
    drop_root = False

    def __setitem__(self, key, value):
        self.tree.stk = []
        if self.drop_root:
            self.tree.root = Node("other", 0.0, 1.0)
        super().__setitem__(key, value)


@pytest.mark.parametrize("drop_root", [False, True])
def test_finish_survives_a_merge_that_changes_the_stack(drop_root):
    # The node being finished may lose its last holder while its dictionary is written into.
    tree = Tree()
    extra = StackDroppingDict()
    extra.tree, extra.drop_root = tree, drop_root
    tree.discover("a", 1.0, extra)
    with pytest.raises(RuntimeError, match="stk was changed"):
        tree.finish("a", 2.0, {"k": 1, "j": 2})
    assert tree.stk == [] and extra == {"k": 1, "j": 2}
    assert not tree.is_valid()
