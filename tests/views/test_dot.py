import math
import os
import shutil
import subprocess
import xml.etree.ElementTree as ET

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from _vorel import Node, Tree

# The pieces of the text, written as the printf formats they are.
HEAD = "digraph tree{\n"
DEFAULTS = (
    "\tnode [shape=%s margin=0 fontcolor=blue fontsize=9 width=0.5 style=filled]\n"
    "\tedge [fontsize=8]\n\trankdir=LR\n\n"
)
PLUS = '\t"+" [shape="doublecircle" color="orange" style="filled" fillcolor="green"]'
DECLARATION = '\t"%s"'
LABEL = '[shape=record color=green style=filled fillcolor=yellow label="%s | %.6f "]'
PLUS_EDGE = '\t"+" -> "%s";\n'
EDGE = '\t"%s" -> "%s";\n'


def quoted(name):
    """A name as it stands between double quotes: cut at NUL like a C string, quotes escaped."""
    return name.split("\0")[0].replace("\\", "\\\\").replace('"', '\\"')


def record_label(name):
    """A name inside the record label: also braces, bars and angle brackets escaped."""
    for special in "{}<>|":
        name = name.replace(special, "\\" + special)
    return name


def reference_dot(root, shape="circle"):
    """The rendering, step by step as described, with first-met order for names and groups."""
    names, edges = {}, {}
    longest = [root.name, -2147483648.0]

    def walk(node):
        names[node.name] = None
        if not node.nodes and node.end - node.start > longest[1]:
            longest[:] = [node.name, node.end - node.start]
        for child in node.nodes:
            edges.setdefault(node.name, []).append(child.name)
            walk(child)

    walk(root)
    text = HEAD + DEFAULTS % shape
    for name in names:
        if name[:4] == "None":
            text += PLUS
        else:
            text += DECLARATION % quoted(name)
            if name == longest[0]:
                text += LABEL % (record_label(quoted(longest[0])), longest[1])
        text += ";\n"
    for parent, children in edges.items():
        for child in children:
            if parent[:4] == "None":
                text += PLUS_EDGE % quoted(child)
            else:
                text += EDGE % (quoted(parent), quoted(child))
    return text + "}"


def tree_of(*children, root=None):
    """A tree whose root holds the given nodes; a child is a Node or (name, start, end, [kids])."""
    tree = Tree()
    if root is not None:
        tree.root = root

    def build(layout):
        if isinstance(layout, Node):
            return layout
        name, start, end, *kids = layout
        node = Node(name, start, end)
        for kid in kids[0] if kids else []:
            node.append(build(kid))
        return node

    for child in children:
        tree.root.append(build(child))
    return tree


def test_virtual_root_only():
    assert Tree().to_dot_string() == HEAD + DEFAULTS % "circle" + PLUS + ";\n}"


@pytest.mark.parametrize("shape", ["box", "", "Mrecord style=dashed", "ü"])
def test_node_shape_goes_into_the_defaults_unchanged(shape):
    assert Tree().to_dot_string(shape) == HEAD + DEFAULTS % shape + PLUS + ";\n}"
    assert Tree().to_dot_string(node_shape=shape) == Tree().to_dot_string(shape)


def test_node_shape_must_be_a_str():
    with pytest.raises(TypeError):
        Tree().to_dot_string(b"box")


def test_longest_leaf_gets_the_record_label():
    text = tree_of(("a", 0.0, 2.0), ("b", 5.0, 6.0)).to_dot_string()
    assert text == (
        HEAD
        + DEFAULTS % "circle"
        + PLUS
        + ";\n"
        + DECLARATION % "a"
        + LABEL % ("a", 2.0)
        + ";\n"
        + DECLARATION % "b"
        + ";\n"
        + PLUS_EDGE % "a"
        + PLUS_EDGE % "b"
        + "}"
    )
    assert (
        '"a"[shape=record color=green style=filled fillcolor=yellow label="a | 2.000000 "];' in text
    )


@pytest.mark.parametrize(
    "children, labelled",
    [
        # equal spans: the first met in pre-order keeps the place
        ([("a", 0.0, 1.0), ("b", 1.0, 2.0)], "a"),
        ([("p", 0.0, 9.0, [("deep", 0.0, 3.0)]), ("late", 0.0, 3.0)], "deep"),
        # inner nodes never compete, however long
        ([("inner", 0.0, 100.0, [("x", 0.0, 0.5)]), ("y", 0.0, 0.25)], "x"),
        # NaN never wins; an infinite span does
        ([("nan", math.nan, 1.0), ("one", 0.0, 1.0)], "one"),
        ([("one", 0.0, 1.0), ("far", 0.0, math.inf)], "far"),
    ],
)
def test_which_leaf_is_labelled(children, labelled):
    text = tree_of(*children).to_dot_string()
    assert text == reference_dot(tree_of(*children).root)
    assert text.count("shape=record") == 1
    assert f'\t"{labelled}"[shape=record' in text


def test_shared_names_make_one_declaration_and_repeated_edges():
    tree = tree_of(("x", 0.0, 1.0), ("x", 2.0, 3.0), ("y", 0.0, 0.5, [("x", 0.0, 0.1)]))
    text = tree.to_dot_string()
    assert text == reference_dot(tree.root)
    assert text.count('\t"x"') == 1
    assert text.count(PLUS_EDGE % "x") == 2
    assert EDGE % ("y", "x") in text


def test_edge_groups_follow_the_first_edge_of_each_parent_name():
    # "a" is met before "b" but gets its first child only later
    tree = tree_of(
        ("a", 0.0, 1.0), ("b", 0.0, 1.0, [("c", 0.0, 1.0)]), ("a", 0.0, 1.0, [("d", 0, 1)])
    )
    edges = [line for line in tree.to_dot_string().splitlines() if "->" in line]
    assert edges == [
        '\t"+" -> "a";',
        '\t"+" -> "b";',
        '\t"+" -> "a";',
        '\t"b" -> "c";',
        '\t"a" -> "d";',
    ]


def test_names_beginning_with_none_are_drawn_as_plus_on_the_parent_side_only():
    tree = tree_of(("Nonesuch", 0.0, 5.0, [("leaf", 0.0, 1.0)]), ("Non", 0.0, 0.5))
    text = tree.to_dot_string()
    assert text == reference_dot(tree.root)
    assert text.count(PLUS) == 2
    assert PLUS_EDGE % "Nonesuch" in text  # a child keeps its own name
    assert PLUS_EDGE % "leaf" in text  # its own edges start at "+"
    assert '\t"Non";' in text  # shorter than four characters: an ordinary name


def test_a_longest_leaf_named_none_carries_no_label():
    text = tree_of(("None-leaf", 0.0, 5.0), ("b", 0.0, 1.0)).to_dot_string()
    assert "shape=record" not in text


def test_ordinary_root_keeps_the_place_when_no_leaf_beats_it():
    root = Node("r", 0.0, 1.0)
    root.append(Node("n", math.nan, 0.0))
    text = tree_of(root=root).to_dot_string()
    assert text == (
        HEAD
        + DEFAULTS % "circle"
        + DECLARATION % "r"
        + LABEL % ("r", -2147483648.0)
        + ";\n"
        + DECLARATION % "n"
        + ";\n"
        + EDGE % ("r", "n")
        + "}"
    )
    assert 'label="r | -2147483648.000000 "' in text


@pytest.mark.parametrize(
    "name, written, labelled",
    [
        ('say "hi"', r"say \"hi\"", r"say \"hi\""),
        ("ends in \\", r"ends in \\", r"ends in \\"),
        ('\\"', r"\\\"", r"\\\""),
        ("record fields: {|} <> é", "record fields: {|} <> é", r"record fields: \{\|\} \<\> é"),
        ("cut\0here", "cut", "cut"),
    ],
)
def test_names_are_escaped_inside_quotes(name, written, labelled):
    tree = tree_of((name, 0.0, 1.0, [("kid", 0.0, 0.5)]), ("leaf " + name, 0.0, 2.0))
    text = tree.to_dot_string()
    assert text == reference_dot(tree.root)
    assert f'\t"{written}";\n' in text
    assert f'\t"+" -> "{written}";\n' in text
    assert f'\t"{written}" -> "kid";\n' in text
    assert f'label="leaf {labelled} | 2.000000 "' in text


def test_none_root_is_refused():
    tree = Tree()
    tree.root = None
    with pytest.raises(ValueError, match="root is None"):
        tree.to_dot_string()


def test_cycle_is_refused():
    tree = Tree()
    a, b = Node("a", 0.0, 1.0), Node("b", 0.0, 1.0)
    tree.root.append(a)
    a.append(b)
    b.append(a)
    with pytest.raises(ValueError, match="cycle"):
        tree.to_dot_string()
    b.nodes = []  # once broken, the same nodes render again
    assert tree.to_dot_string() == reference_dot(tree.root)


def test_shared_subtree_is_drawn_once_per_parent():
    shared = Node("s", 0.0, 1.0)
    shared.append(Node("leaf", 0.0, 3.0))
    tree = tree_of(("p", 0.0, 1.0, [shared]), ("q", 0.0, 1.0, [shared]))
    text = tree.to_dot_string()
    assert text == reference_dot(tree.root)
    assert text.count(EDGE % ("s", "leaf")) == 2


@pytest.mark.slow
def test_million_deep_chain_renders():
    root = Node("r", 0.0, 1.0)
    node = root
    for _ in range(1_000_000):
        child = Node("n", 0.0, 1.0)
        node.append(child)
        node = child
    node.append(Node("end", 0.0, 2.0))
    text = tree_of(root=root).to_dot_string()
    assert text.count(EDGE % ("n", "n")) == 999_999
    assert text.endswith(EDGE % ("n", "end") + "}")
    assert LABEL % ("end", 2.0) in text


names = st.sampled_from(["a", "b", "None", "Nonesuch", 'q"', "b\\", "é", "{<a>|b}"])
spans = st.sampled_from([0.0, 1.0, 2.0, math.inf, math.nan])


@st.composite
def trees(draw, depth=3):
    tree = Tree()
    stack = [(tree.root, 0)]
    for _ in range(draw(st.integers(0, 12))):
        parent, level = draw(st.sampled_from(stack))
        node = Node(draw(names), 0.0, draw(spans))
        parent.append(node)
        if level + 1 < depth:
            stack.append((node, level + 1))
    return tree


@settings(max_examples=300, deadline=None)
@given(trees())
def test_matches_the_step_by_step_rendering(tree):
    assert tree.to_dot_string() == reference_dot(tree.root)


# Real Graphviz must accept every text. Outside CI a machine without it skips these.
DOT = shutil.which("dot")
needs_graphviz = pytest.mark.skipif(
    DOT is None and not os.environ.get("CI"),
    reason="Graphviz 'dot' is not installed (CI installs the Debian package graphviz)",
)


def render_svg(text):
    done = subprocess.run(
        [DOT or "dot", "-Tsvg"], input=text.encode(), capture_output=True, timeout=60
    )
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    # font set-up notes of a bare machine are not about our text
    complaints = [
        line
        for line in done.stderr.decode(errors="replace").splitlines()
        if not line.startswith("Fontconfig")
    ]
    assert not complaints, complaints
    svg = ET.fromstring(done.stdout)
    return [t.text for t in svg.iter("{http://www.w3.org/2000/svg}text")]


@needs_graphviz
@pytest.mark.parametrize(
    "tree, shown",
    [
        (Tree(), ["+"]),
        (
            tree_of(("x", 0, 1), ("x", 0, 1), ("y", 0, 2, [("x", 0, 1)])),
            ["+", "x", "1.000000", "y"],
        ),
        # children named None... are drawn under their own names, as nodes of their own
        (
            tree_of(("Nonesuch", 0, 2, [("a", 0, 1)]), ("None", 0, 1)),
            ["+", "a", "1.000000", "Nonesuch", "None"],
        ),
        (tree_of(('say "hi"', 0, 1), ("b", 0, 0.5)), ["+", 'say "hi" ', " 1.000000 ", "b"]),
        (tree_of(("ends in \\", 0, 1), ("\\", 0, 0.5)), ["+", "ends in \\ ", " 1.000000 ", "\\"]),
        (tree_of(("ünï 漢字 🐟", 0, 1), ("é", 0, 0.5)), ["+", "ünï 漢字 🐟 ", " 1.000000 ", "é"]),
        (tree_of(("with spaces", 0, 3), ("s p", 0, 1)), ["+", "with spaces ", " 3.000000 ", "s p"]),
        # record fields and ports are not made of a name's braces, bars and angle brackets
        (tree_of(("<listcomp>", 0, 1)), ["+", "<listcomp> ", " 1.000000 "]),
        (tree_of(("f.<locals>.g", 0, 1)), ["+", "f.<locals>.g ", " 1.000000 "]),
        (tree_of(("{a|b}", 0, 1)), ["+", "{a|b} ", " 1.000000 "]),
    ],
    ids=[
        "virtual-root",
        "shared-names",
        "none-names",
        "quotes",
        "backslashes",
        "non-ascii",
        "spaces",
        "listcomp",
        "locals",
        "braces-and-bar",
    ],
)
def test_graphviz_renders_the_text(tree, shown):
    texts = render_svg(tree.to_dot_string())
    assert sorted(t.strip() for t in texts) == sorted(s.strip() for s in shown)


@needs_graphviz
def test_graphviz_renders_a_box_shaped_root_with_a_record_leaf():
    root = Node("r", 0, 1)
    root.append(Node("leaf", 0, 1.5))
    texts = render_svg(tree_of(root=root).to_dot_string("box"))
    assert sorted(t.strip() for t in texts) == ["1.500000", "leaf", "r"]
