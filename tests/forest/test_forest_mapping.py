"""Forest as a mapping of mappings: forest[id][key] = tree."""

from __future__ import annotations

import pytest
from forest_helpers import make_tree

import _vorel
from vorel import Forest


def test_forest_is_a_mapping_of_mappings() -> None:
    forest = Forest()
    a, b, c = make_tree("a", []), make_tree("b", []), make_tree("c", [])
    forest["w1"]["k1"] = a
    forest["w1"]["k2"] = b
    forest["w2"]["k1"] = c
    assert len(forest) == 2 and list(forest) == ["w1", "w2"]
    assert len(forest["w1"]) == 2 and list(forest["w1"]) == ["k1", "k2"]
    assert forest["w1"]["k2"] is b
    assert [(i, dict(t)) for i, t in forest.items()] == [
        ("w1", {"k1": a, "k2": b}),
        ("w2", {"k1": c}),
    ]
    assert list(forest.trees()) == [("w1", "k1", a), ("w1", "k2", b), ("w2", "k1", c)]
    assert forest == Forest({"w1": {"k1": a, "k2": b}, "w2": {"k1": c}})
    assert forest != Forest({"w1": {"k1": a}})


def test_ids_exist_while_they_hold_trees() -> None:
    forest = Forest()
    trees = forest["w"]
    assert "w" not in forest and len(trees) == 0 and forest.get("w") is None
    with pytest.raises(KeyError):
        trees["k"]
    trees["k"] = make_tree("t", [])
    assert "w" in forest and len(forest) == 1
    del forest["w"]["k"]
    assert "w" not in forest and len(forest) == 0
    forest["w"] = {"k": make_tree("t", [])}
    forest["w"] = {}
    assert "w" not in forest


@pytest.mark.parametrize(
    ("action", "message"),
    [
        (lambda f: f.__setitem__(1, {}), "id must be a str"),
        (lambda f: f["w"].__setitem__(("k",), make_tree("t", [])), "key must be a str"),
        (lambda f: f["w"].__setitem__("k", "tree"), "Tree objects, not str"),
        (lambda f: setattr(f, "stats", {}), "stats must be a ForestStats"),
    ],
)
def test_forest_refuses_what_it_cannot_save(action, message: str) -> None:
    forest = Forest()
    with pytest.raises(TypeError, match=message):
        action(forest)
    assert len(forest) == 0


def test_stats_is_one_record() -> None:
    forest = Forest()
    assert isinstance(forest.stats, _vorel.ForestStats)
    forest.stats.dio_bytes_r += 5
    assert forest.stats.dio_bytes_r == 5
