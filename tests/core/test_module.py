import pytest

import _vorel


def test_module_attributes():
    assert _vorel.__version__ == "0.0.4"
    assert _vorel.__date__ == "2021-06-01"
    assert _vorel.__doc__ == (
        "\n    Vorel (A Interval Tree Library for structural time series data)\n\n"
        "    Vorel is a high performance nary Interval Tree library designed for structural "
        "time series data.\n\n    "
    )
    assert isinstance(_vorel.__author__, str) and _vorel.__author__
    assert isinstance(_vorel.__credits__, str) and _vorel.__credits__


@pytest.mark.parametrize(
    "make", [lambda: _vorel.Node(start=0, end=1), lambda: _vorel.Tree()], ids=["Node", "Tree"]
)
def test_instances_have_no_instance_dict(make):
    obj = make()
    with pytest.raises(AttributeError):
        obj.not_a_field = 1


def test_default_dictionaries_are_shared_but_explicit_ones_are_not():
    assert _vorel.Tree().extra is _vorel.Tree().extra
    assert _vorel.Tree(extra={}).extra is not _vorel.Tree().extra
    a, b = _vorel.Node("a", 0, 1), _vorel.Node("b", 0, 1)
    a.extra["shared"] = True
    try:
        assert b.extra == {"shared": True}
    finally:
        a.extra.clear()


def test_objects_come_back_as_the_same_python_object():
    tree = _vorel.Tree()
    assert tree.get_root() is tree.root
    child = _vorel.Node("c", 1, 2)
    tree.root.append(child)
    assert tree.root.nodes[0] is child
    tree.discover("d", 3.0, {})
    assert tree.stk[-1] is tree.root.nodes[1]


def test_trees_are_unhashable():
    assert _vorel.Tree.__hash__ is None
    with pytest.raises(TypeError):
        hash(_vorel.Tree())
    node = _vorel.Node(start=0, end=1)
    assert hash(node) == hash(node)
