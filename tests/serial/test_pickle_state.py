import copy
import math
import multiprocessing
import pickle

import pytest

import _vorel
from _vorel import ForestStats, Node, Tree

FOREST_FIELDS = [
    "init_time_us",
    "dio_bytes_r",
    "dio_bytes_w",
    "sio_bytes_r",
    "sio_bytes_w",
    "nio_bytes_r",
    "nio_bytes_w",
    "overhead_us",
    "enabled",
    "attach_timestamp",
    "vorel_tpl",
    "fast_fail",
]


def forest_fields(stats):
    return [getattr(stats, name) for name in FOREST_FIELDS]


def make_forest():
    stats = ForestStats()
    for number, name in enumerate(FOREST_FIELDS[1:8], start=1):
        setattr(stats, name, -number if number % 2 else 2**62 + number)
    stats.init_time_us = 1_600_000_000_000_000
    stats.enabled, stats.attach_timestamp, stats.fast_fail = True, False, True
    stats.vorel_tpl = "template ^, with\nlines é 🙂"
    return stats


def make_node():
    root = Node("root", 0.0, math.inf, {"k": [1, 2], "s": "a,b]#%"})
    root.nid = 4
    for index in range(3):
        child = Node(f"c{index}", index, -0.0 if index == 1 else index + 0.5, {"i": index})
        child.nid = index + 10
        child.append(Node(f"g{index}", 1e-07, 1e16))
        root.append(child)
    return root


def make_tree():
    tree = Tree("tid-1", {"host": "h", "n": 1.5}, capacity=8, zin_threshold=0.25)
    tree.mode = 2
    tree.discover("a", 1.0, {"x": 1})
    tree.discover("b", 2.0, {})
    tree.finish("b", 3.0, {"y": "é"})
    tree.finish("a", 4.0, {})
    tree.discover("open", 5.0, {})
    tree.non_mono()
    return tree


def test_forest_stats_copy_keeps_every_field(copy_fn):
    stats = make_forest()
    copied = copy_fn(stats)
    assert type(copied) is ForestStats and copied is not stats
    assert forest_fields(copied) == forest_fields(stats)  # the creation time included
    assert copied.__getstate__() == stats.__getstate__()
    copied.dio_bytes_r += 1
    assert stats.dio_bytes_r == make_forest().dio_bytes_r


def test_node_copy_is_rebuilt_not_shared(copy_fn):
    node = make_node()
    copied = copy_fn(node)
    assert type(copied) is Node and copied is not node
    assert _vorel.serialize_node_(copied) == _vorel.serialize_node_(node)
    originals = node.nodes  # held, so that their ids stay theirs
    assert not any(child is original for child in copied.nodes for original in originals)
    assert copied.extra == node.extra and copied.extra is not node.extra
    copied.append(Node("new", 0, 1))
    copied.nodes[0].nodes[0].name = "renamed"
    assert _vorel.serialize_node_(node) == _vorel.serialize_node_(make_node())


def test_tree_copy_is_equal_and_independent(copy_fn):
    tree = make_tree()
    copied = copy_fn(tree)
    assert type(copied) is Tree and copied is not tree
    assert copied == tree
    assert copied.root is not tree.root and copied.extra is not tree.extra
    copied.root.nodes[0].append(Node("new", 0, 1))
    assert tree == make_tree()


@pytest.mark.parametrize(
    "make, serialize",
    [
        (make_forest, _vorel.serialize_forest_),
        (make_node, _vorel.serialize_node_),
        (make_tree, _vorel.serialize_tree_),
    ],
    ids=["ForestStats", "Node", "Tree"],
)
def test_state_is_the_text_form(make, serialize):
    obj = make()
    state = obj.__getstate__()
    assert type(state) is str and state == serialize(obj)
    assert obj.__getstate__() == state  # reading the state changes nothing


@pytest.mark.parametrize(
    "make, other",
    [
        (make_forest, ForestStats),
        (make_node, lambda: Node("z", 7, 8)),
        (make_tree, lambda: Tree("other")),
    ],
    ids=["ForestStats", "Node", "Tree"],
)
def test_second_setstate_changes_nothing(make, other):
    obj = make()
    children = list(obj.nodes) if isinstance(obj, Node) else None
    before = obj.__getstate__()
    assert obj.__setstate__(other().__getstate__()) is None
    assert obj.__getstate__() == before
    if children is not None:
        assert all(a is b for a, b in zip(obj.nodes, children, strict=True))


@pytest.mark.parametrize("cls", [ForestStats, Node, Tree])
@pytest.mark.parametrize("state", [1, b"f1^", ("n1*",), None])
def test_state_must_be_a_str(cls, state):
    with pytest.raises(TypeError):
        cls.__new__(cls).__setstate__(state)


@pytest.mark.parametrize(
    "make, header, broken, message",
    [
        (make_forest, b"f1^", b"f1_", "^forest text has "),  # the template's own "^" is the first
        (make_node, b"n1*", b"n1_", r"^n1_\[root,"),  # the node reader names the whole text
        (make_tree, b"t1^", b"x1^", r"^x1\^tid-1,"),
    ],
    ids=["ForestStats", "Node", "Tree"],
)
def test_rejected_state_fails_unpickling_with_the_readers_error(make, header, broken, message):
    data = pickle.dumps(make(), 4)
    assert data.count(header) == 1
    with pytest.raises(ValueError, match=message):
        pickle.loads(data.replace(header, broken))


@pytest.mark.parametrize("dump", [pickle.dumps, copy.copy, copy.deepcopy])
def test_forest_stats_that_would_not_read_back_is_not_pickled(dump):
    # (A template that is not UTF-8, the other such case, can no longer be loaded.)
    stats = make_forest()
    stats.vorel_tpl = "cut here \U0001f183 1"
    with pytest.raises(ValueError, match="^vorel_tpl cannot contain \U0001f183$"):
        dump(stats)


def test_objects_cross_a_process_boundary():
    # The spawned interpreter imports _vorel afresh, rebuilds each object from its state and
    # sends it back pickled again (copy.copy is a picklable function that needs nothing of ours).
    objects = [make_tree(), make_node(), make_forest()]
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        tree, node, stats = pool.map(copy.copy, objects)
    assert tree == objects[0]
    assert _vorel.serialize_node_(node) == _vorel.serialize_node_(objects[1])
    assert forest_fields(stats) == forest_fields(objects[2])
