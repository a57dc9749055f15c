import types

import _vorel

# Attributes every extension module gets from Python itself.
PYTHON_OWN = set(vars(types.ModuleType("plain"))) | {"__file__"}

# What the module adds, in the order it adds it: attributes, classes, then functions.
EXPECTED = [
    "__version__", "__author__", "__date__", "__credits__",
    "ForestStats", "Tree", "Node",
    "nemo_transform", "nemo_recover",
    "create_virtual_node_", "create_tmp_node", "create_tmp_tree", "is_virtual_node_", "consolidate",
    "time_s", "time_ms", "time_us",
    "serialize_node_", "serialize_tree_", "serialize_forest_",
    "deserialize_node_", "deserialize_tree_", "deserialize_forest_",
    "mod", "_exe",
    "uuid",
]  # fmt: skip


def test_module_holds_exactly_its_names_in_registration_order():
    added = [name for name in vars(_vorel) if name not in PYTHON_OWN]
    assert added == EXPECTED
    assert set(dir(_vorel)) == PYTHON_OWN | set(EXPECTED)
