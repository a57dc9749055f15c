"""The extra record of node and tree texts: run_len, "#", str() of the dictionary."""

import math
import tracemalloc

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from _vorel import (
    Node,
    Tree,
    deserialize_node_,
    deserialize_tree_,
    serialize_node_,
    serialize_tree_,
)


def node_record(extra):
    """The extra record that serialize_node_ writes for a leaf with this dictionary."""
    text = serialize_node_(Node("x", 0.0, 1.0, extra))
    return text[len("n1*[x,0.0,1.0,0$") : -1]


def read_body(body):
    """The dictionary a node record with this extra body reads back as."""
    return deserialize_node_(f"n1*[x,0,1,0${len(body)}#{body}]").extra


@pytest.mark.parametrize(
    "extra, record",
    [
        ({}, "0#"),
        ({"k": 1}, "8#{'k': 1}"),
        ({"a": "é"}, "10#{'a': 'é'}"),  # characters, not bytes
        ({"s": "x,y]#%"}, "15#{'s': 'x,y]#%'}"),  # no escaping
        ({"x": math.inf}, "10#{'x': inf}"),
    ],
)
def test_record(extra, record):
    assert node_record(extra) == record


@pytest.mark.parametrize(
    "extra",
    [
        {"b": 1, "a": 2},  # insertion order kept
        {"n": [1, (2, 3.5), {"d": None}], "q": 'it\'s "quoted" \\ back\nslash', b"k": {1, 2}},
        {"sep": ",[]$#%^*", "é🆃": "ü" * 50, 1.5: True, None: -0.0},
        {"deep": [[[[["x"]]]]]},
    ],
)
def test_round_trip(extra, capfd):
    back = deserialize_node_(serialize_node_(Node("x", 0.0, 1.0, extra))).extra
    assert back == extra and list(back) == list(extra)
    tree = Tree("t", extra)
    back = deserialize_tree_(serialize_tree_(tree)).extra
    assert back == extra and list(back) == list(extra)
    assert capfd.readouterr().out == ""


def test_each_read_gives_a_new_dictionary():
    tree = deserialize_tree_(serialize_tree_(Tree()))
    assert tree.extra == {} and tree.extra is not tree.root.extra
    node = deserialize_node_("n1*[a,0,1,0$0#][b,0,1,0$0#]")
    assert node.extra == {}


@pytest.mark.parametrize(
    "body, extra",
    [
        ("[('a', 1)]", {"a": 1}),  # converted with dict()
        # Values that Python prints as names or calls: read as the values they stand for.
        ("{'x': inf, 'y': -inf}", {"x": math.inf, "y": -math.inf}),
        ("{inf: [1, (2, -inf)]}", {math.inf: [1, (2, -math.inf)]}),
        ("{'s': set(), 'f': frozenset()}", None),  # frozenset() stays refused
        ("{'c': (inf+1j)}", {"c": complex(math.inf, 1)}),
        ("{'s': set()}", {"s": set()}),
        ("{'t': 'inf', 'u': 'nan'}", {"t": "inf", "u": "nan"}),  # strings stay strings
    ],
)
def test_bodies_that_read(body, extra, capfd):
    got = read_body(body)
    out = capfd.readouterr().out
    if extra is None:
        assert got == {} and out.startswith(f"warning: {body}, error: ")
    else:
        assert got == extra and out == ""


def test_nan_reads_back():
    extra = read_body("{'n': nan, 'm': [-nan]}")
    assert math.isnan(extra["n"]) and math.isnan(extra["m"][0])
    node = Node("x", 0.0, 1.0, {"v": math.nan, "e": set()})
    back = deserialize_node_(serialize_node_(node)).extra
    assert math.isnan(back["v"]) and back["e"] == set()


@pytest.mark.parametrize(
    "body",
    [
        "'ab'",  # a literal that dict() refuses
        "{'a': x}",
        "{'a': infinity}",
        "{'a': int('5')}",
        "{'a': set([1])}",
        "__import__('os').system('echo pwned')",
        "{'a': 1",
        "{'a': inf, 'b': oops}",
    ],
)
def test_bodies_that_do_not_read_warn_and_give_an_empty_dictionary(body, capfd):
    assert read_body(body) == {}
    out = capfd.readouterr().out
    assert out.startswith(f"warning: {body}, error: ") and out.endswith("\n")
    assert out.count("\n") == 1 and "pwned" not in out.splitlines()[0][len(body) + 9 :]


def test_warning_names_the_error(capfd):
    read_body("{'a': x}")
    assert capfd.readouterr().out.startswith("warning: {'a': x}, error: ValueError: malformed node")


def test_an_extra_whose_str_raises_passes_the_error_through():
    class Bad:
        def __repr__(self):
            raise ZeroDivisionError("no text")

    for write in (
        lambda: serialize_node_(Node("x", 0, 1, {"b": Bad()})),
        lambda: serialize_tree_(Tree(extra={"b": Bad()})),
    ):
        with pytest.raises(ZeroDivisionError, match="no text"):
            write()


class Surrogate:
    def __repr__(self):
        return "\ud800"


def test_an_extra_printed_with_a_lone_surrogate_cannot_be_written():
    # It has no UTF-8 form, so no reader could take it; trees holding it still compare.
    node = Node("x", 0.0, 1.0, {"s": Surrogate()})
    with pytest.raises(UnicodeEncodeError):
        serialize_node_(node)
    a, b = Tree(), Tree()
    a.root.append(node)
    b.root.append(Node("x", 0.0, 1.0, {"s": Surrogate()}))
    assert a == b
    b.root.nodes[0].extra = {"s": "\ud800"}
    assert not a == b


def literal_reference(body):
    """What reading a body must give: literal_eval, then once more with inf, nan and set() read
    as the values they print for; None when both refuse (a warning line is due then)."""
    import ast

    class Literals(ast.NodeTransformer):
        def visit_Name(self, node):
            return ast.Constant(float(node.id)) if node.id in ("inf", "nan") else node

        def visit_Call(self, node):
            self.generic_visit(node)
            if isinstance(node.func, ast.Name) and node.func.id == "set" and not node.args:
                return ast.Set(elts=[])
            return node

    for convert in (
        ast.literal_eval,
        lambda b: ast.literal_eval(Literals().visit(ast.parse(b.lstrip(" \t"), mode="eval"))),
    ):
        try:
            value = convert(body)
        except Exception:
            continue
        try:
            return value if isinstance(value, dict) else dict(value)
        except Exception:
            return None
    return None


@pytest.mark.parametrize(
    "body",
    [
        "{'a': 1.e5, 'b': 00.5, 'c': 0e3, 'd': 1E-3, 'e': 5e-324, 'f': 1.7976931348623157e+308}",
        "{'a': 1e999, 'b': -1e-999}",
        "{'a': 01}",
        "{'a': 00, 'b': -0, 'c': -0.0}",
        "{'a': 1_0, 'b': 0x10, 'c': 1j, 'd': 1if}",
        "{'a': 123456789012345678901234567890, 'b': -9223372036854775808}",
        "{'a': 999999999999999999, 'b': -999999999999999999, 'c': 1000000000000000000}",
        "{'a': 'x' 'y', 'b': b'z', 'c': r'\\n', 'd': u'w'}",
        "{'a': '\\N{BULLET}', 'b': '\\101'}",
        "{'a': 'é\\u00e9\\U0001F600\\x00\\x7f\\t\\n\\r\\\\\\'\"', 'b': \"it's\"}",
        "{'a': '\\ud800'}",
        "{'a': '\\U00110000'}",
        "{'a': (1), 'b': (), 'c': (1,), 'd': (1, 2,), 'e': [], 'f': [1,], 'g': {1, 2,}}",
        "{'a': [1, [2, [3, {'b': (4, {5})}]]], }",
        "{1, 2}",
        "{}",
        "{'a':1,'b' :2 ,  'c'  :  3}",
        " {'a': 1}",
        "{'a': 1}\n",
        "{'a': 1} x",
        "{'a': 1}}",
        "{'a': True, 'b': False, 'c': None}",
        "{'a': Truex}",
        "{'a': Nonee}",
        "{'a': -inf, 'b': - 1, 'c': -nan, 'd': --1, 'e': +1, 'f': -True}",
        "{inf: 1, nan: 2, 'x': infinity}",
        "{[1]: 2}",
        "{{}: 2}",
        "{'a': {1: [2]}, 'a': 3}",
        "{1: 'a', True: 'b', 1.0: 'c'}",
        "{'a': [" * 70 + "]}" * 70,
        "{'a': 'unterminated}",
        "{'a': 'x\ty'}",
        "{'a': 1, 'b': set(), 'c': frozenset()}",
        "{'a': 1.5.2}",
        "{'a': 1e}",
        "{'a': 1.}",
        "{'a': .5}",
        "{'a': (1+2j), 'b': -1j, 'c': (-0-1j), 'd': 1e300j, 'e': (1.5-0j), 'f': 2J}",
        "{'a': (True+1j), 'b': (1j+1), 'c': (1+2), 'd': (1+infj), 'e': 1jx}",
        "{'a': b'\\x00\\xff\\t\\\\', 'b': b\"it's\", 'c': b'', 'd': b'\\q', 'e': B'x'}",
        "{'a': set(), 'b': set( ), 'c': set(1)}",
    ],
)
def test_bodies_read_as_literal_eval_reads_them(body, capfd):
    expected = literal_reference(body)
    got = read_body(body)
    out = capfd.readouterr().out
    if expected is None:
        assert got == {} and out.startswith(f"warning: {body}, error: ")
    else:
        assert repr(got) == repr(expected) and out == ""
        assert [type(v) for v in got.values()] == [type(v) for v in expected.values()]


scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.floats(),
    st.text(),
    st.integers(-(2**70), 2**70),
    st.sampled_from(["", "'", '"', "\\", "\x00", "\ud7ff", "é🆃"]),
    st.binary(max_size=6),
)
hashables = st.recursive(scalars, lambda inner: st.tuples(inner, inner), max_leaves=4)
values = st.recursive(
    scalars,
    lambda inner: st.one_of(
        st.lists(inner, max_size=4),
        st.lists(inner, max_size=4).map(tuple),
        st.dictionaries(hashables, inner, max_size=4),
    ),
    max_leaves=12,
)


@settings(max_examples=200, deadline=None)
@given(st.dictionaries(hashables, values, min_size=1, max_size=5))
def test_printed_dictionaries_read_back_as_printed(extra):
    back = deserialize_node_(serialize_node_(Node("x", 0.0, 1.0, extra))).extra
    assert repr(back) == repr(extra)


LONG = 100_000


@pytest.mark.parametrize(
    "body",
    [
        "{'a': [" + "1, " * LONG + "oops]}",  # a name that no literal holds, at the very end
        "{'a': [" + "1, " * LONG + "1]]}",  # malformed at the very end
        "{'a': " + "[" * LONG + "]" * LONG + "}",  # nested deeper than any parser goes
    ],
    ids=["name", "malformed", "deep"],
)
def test_reading_a_record_costs_memory_in_proportion_to_its_text(body, capfd):
    text = f"t1^t,,0,0,1,1,1e-07,{len(body)}#{body}%n1*[None,inf,inf,0$0#]"
    tracemalloc.start()
    try:
        tree = deserialize_tree_(text)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert tree.extra == {} and capfd.readouterr().out.startswith(f"warning: {body}, error: ")
    assert peak < 20 * len(text)
