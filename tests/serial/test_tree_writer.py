"""The tree text as Python formats its fields ("{}"), byte for byte, from every writer."""

from __future__ import annotations

from typing import Any

from hypothesis import given, settings
from hypothesis import strategies as st

import _vorel
from vorel import _forest


def extra_record(extra: dict[Any, Any]) -> str:
    if not extra:
        return "0#"
    body = str(extra)
    return f"{len(body)}#{body}"


def node_record(node: tuple[str, float, float, int, dict[Any, Any], list[Any]]) -> str:
    name, start, end, nid, extra, children = node
    head = f"{name},{start},{end},{nid}${extra_record(extra)}"
    return "[{}{}]".format(head, "".join(map(node_record, children)))


def tree_text(fields: tuple[Any, ...], extra: dict[Any, Any], root: Any) -> str:
    tid, tag, mode, count, depth, monotonic, zin = fields
    head = f"t1^{tid},{tag},{mode},{count},{depth},{int(monotonic)},{zin},{extra_record(extra)}"
    return f"{head}%n1*{node_record(root)}"


def text_without(chars: str) -> st.SearchStrategy[str]:
    return st.text(st.characters(blacklist_categories=["Cs"], blacklist_characters=chars))


floats = st.floats(allow_nan=True, allow_infinity=True) | st.sampled_from([-0.0, 1e-07, 1e16])
extras = st.dictionaries(
    text_without(""), st.integers() | floats.filter(lambda x: x == x) | text_without(""), max_size=3
)
int32 = st.integers(-(2**31), 2**31 - 1)
nodes = st.recursive(
    st.tuples(text_without(",[]$"), floats, floats, st.integers(0, 2**31 - 1), extras, st.just([])),
    lambda children: st.tuples(
        text_without(",[]$"),
        floats,
        floats,
        st.integers(0, 2**31 - 1),
        extras,
        st.lists(children, max_size=4),
    ),
    max_leaves=12,
)
headers = st.tuples(
    text_without(",^"),
    text_without(","),
    int32,
    int32,
    st.integers(0, 2**31 - 1),
    st.booleans(),
    floats,
)


@settings(max_examples=150, deadline=None)
@given(headers, extras, nodes)
def test_every_writer_writes_what_str_format_gives(fields: Any, extra: Any, root: Any) -> None:
    text = tree_text(fields, extra, root)
    tree = _vorel.deserialize_tree_(text)
    assert _vorel.serialize_tree_(tree) == text
    assert _vorel.serialize_node_(tree.root) == "n1*" + node_record(root)
    # The forest's writer escapes the text fields and is otherwise the same writer.
    if not set("%,[]$^") & set(fields[0] + fields[1] + "".join(names(root))):
        assert _forest.escaped_tree_text(tree) == text


def names(node: Any) -> list[str]:
    return [node[0], *(name for child in node[5] for name in names(child))]
