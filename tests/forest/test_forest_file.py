"""Forest files: round trips of any id, key and name, streaming, and damaged records."""

from __future__ import annotations

from pathlib import Path

import pytest
from forest_helpers import make_tree
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _vorel
import vorel.forest as vf
from vorel.forest import Forest, ForestFileError, ForestFileWarning

# Characters that end a field of the tree text, the escape character itself, text that looks
# like an escape or like the file's own framing, line ends, NUL, emoji and the forest text's
# separator.
HOSTILE = [
    "a,b",
    "[x]",
    "]",
    "$1",
    "a^b",
    "50%",
    "%2C",
    "%",
    "line\nbreak",
    "cr\r\nlf",
    "",
    "nul\x00byte",
    "🆃🌳",
    "@t 1 2 3 p 00000000 00000000",
    "vorel forest 1",
    "é" * 300,
]


def assert_same_tree(got: _vorel.Tree, want: _vorel.Tree) -> None:
    assert got.tid == want.tid
    got_nodes, want_nodes = [got.root], [want.root]
    while want_nodes:
        a, b = got_nodes.pop(), want_nodes.pop()
        assert (a.name, a.start, a.end, a.nid, a.extra) == (b.name, b.start, b.end, b.nid, b.extra)
        assert len(a.nodes) == len(b.nodes)
        got_nodes.extend(a.nodes)
        want_nodes.extend(b.nodes)


@pytest.mark.parametrize("text", HOSTILE)
def test_any_id_key_tid_and_name_round_trips(tmp_path: Path, text: str) -> None:
    tree = make_tree(text.replace(",", ";"), ["outer", text.replace(",", ";")])
    tree.root.nodes[0].name = text  # Node.name takes commas, which discover refuses
    tree.tid = text
    path = str(tmp_path / "f.vforest")
    vf.append(path, text, text, tree)
    vf.append(path, text + "2", "", make_tree("plain", ["a"]))
    (got_id, got_key, got), (_, _, plain) = list(vf.scan(path))
    assert (got_id, got_key) == (text, text)
    assert_same_tree(got, tree)
    assert_same_tree(plain, make_tree("plain", ["a"]))


def test_ids_and_keys_may_hold_lone_surrogates(tmp_path: Path) -> None:
    path = str(tmp_path / "f.vforest")
    vf.append(path, "\ud800", "\udfff", make_tree("t", ["a"]))
    assert [(i, k) for i, k, _ in vf.scan(path)] == [("\ud800", "\udfff")]


def test_plain_trees_are_stored_as_their_tree_text(tmp_path: Path) -> None:
    tree = make_tree("job-1", ["load", "parse"])
    stats = _vorel.ForestStats()
    stats.dio_bytes_r = 42
    forest = Forest({"w": {"k": tree}}, stats)
    path = tmp_path / "f.vforest"
    forest.save(str(path))
    data = path.read_bytes()
    assert data.startswith(b"vorel forest 1\n@s ")
    assert (_vorel.serialize_forest_(stats) + "\n").encode() in data
    assert b"\nw\nk\n" + (_vorel.serialize_tree_(tree) + "\n").encode() in data


def test_save_and_load_keep_trees_and_stats(tmp_path: Path) -> None:
    forest = Forest()
    for worker in range(3):
        for task in range(4):
            forest[f"worker-{worker}"][f"task-{task}"] = make_tree(f"{worker}.{task}", ["a"] * task)
    forest.stats.nio_bytes_w = -7
    forest.stats.vorel_tpl = "template\nwith lines"
    path = str(tmp_path / "f.vforest")
    forest.save(path)
    loaded = Forest.load(path)
    assert loaded == forest
    assert vf.loads(forest.dumps()) == forest
    assert _vorel.serialize_forest_(loaded.stats) == _vorel.serialize_forest_(forest.stats)
    assert [(i, k) for i, k, _ in vf.scan(path)] == [(i, k) for i, k, _ in forest.trees()]


def test_load_keeps_the_last_tree_of_a_key_and_the_last_stats(tmp_path: Path) -> None:
    path = str(tmp_path / "f.vforest")
    first, second = _vorel.ForestStats(), _vorel.ForestStats()
    first.overhead_us, second.overhead_us = 1, 2
    with vf.Writer(path) as writer:
        writer.append_stats(first)
        writer.append("w", "k", make_tree("old", []))
        writer.append("w", "k", make_tree("new", []))
        writer.append_stats(second)
    assert [tree.tid for _, _, tree in vf.scan(path)] == ["old", "new"]
    loaded = Forest.load(path)
    assert loaded["w"]["k"].tid == "new"
    assert loaded.stats.overhead_us == 2


@pytest.mark.parametrize("one_writer", [False, True])
def test_a_tree_that_cannot_be_written_leaves_the_file_alone(
    tmp_path: Path, one_writer: bool
) -> None:
    path = tmp_path / "f.vforest"
    # A Writer writes its later records straight from the tree, not through bytes.
    writer = vf.Writer(str(path))
    writer.append("w", "k", make_tree("t", ["a"]))
    add = writer.append if one_writer else lambda *args: vf.append(str(path), *args)
    before = path.read_bytes()
    rootless = _vorel.Tree("t")
    rootless.root = None
    with pytest.raises(ValueError, match="root is None"):
        add("w", "bad", rootless)
    with pytest.raises(TypeError, match="Tree objects, not str"):
        add("w", "bad", "t1^...")
    with pytest.raises(TypeError, match="id must be a str, not int"):
        add(1, "bad", make_tree("t", []))
    with pytest.raises(TypeError, match="key must be a str, not bytes"):
        add("w", b"bad", make_tree("t", []))
    with pytest.raises(TypeError, match="not initialised"):
        add("w", "bad", _vorel.Tree.__new__(_vorel.Tree))
    assert path.read_bytes() == before
    writer.close()
    with pytest.raises(ValueError, match="closed"):
        writer.append("w", "k", make_tree("t", ["a"]))


@pytest.mark.parametrize(
    ("content", "message"),
    [
        (None, "no such file"),
        (b"t1^demo,,0,0,1,1,1e-07,0#%n1*[None,inf,inf,0$0#]\n", "is not a forest file"),
        (b"vorel forest 2\n", "is not a forest file"),
    ],
)
def test_files_that_are_not_forest_files(
    tmp_path: Path, content: bytes | None, message: str
) -> None:
    path = tmp_path / "f.vforest"
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(ForestFileError, match=message):
        list(vf.scan(str(path)))
    if content is not None:
        with pytest.raises(ForestFileError, match="not a forest file; not appending"):
            vf.append(str(path), "w", "k", make_tree("t", []))
        assert path.read_bytes() == content


def test_an_empty_file_is_an_empty_forest(tmp_path: Path) -> None:
    path = tmp_path / "f.vforest"
    path.touch()
    assert list(vf.scan(str(path))) == []
    vf.append(str(path), "w", "k", make_tree("t", []))
    assert [tree.tid for _, _, tree in vf.scan(str(path))] == ["t"]


def test_concatenated_files_read_as_one(tmp_path: Path) -> None:
    a, b = tmp_path / "a.vforest", tmp_path / "b.vforest"
    vf.append(str(a), "a", "k", make_tree("ta", []))
    vf.append(str(b), "b", "k", make_tree("tb", []))
    joined = tmp_path / "ab.vforest"
    joined.write_bytes(a.read_bytes() + b.read_bytes())
    assert [tree.tid for _, _, tree in vf.scan(str(joined))] == ["ta", "tb"]


# -------------------------------------------------------------------------------------------
# Damage


@pytest.fixture
def three_trees(tmp_path: Path) -> tuple[Path, list[int]]:
    """A forest file of stats and three trees; returns it and where each tree record starts."""
    path = tmp_path / "f.vforest"
    forest = Forest()
    for n in range(3):
        forest["w"][f"k{n}"] = make_tree(f"t{n}", ["a", "b"])
    forest["w"]["k2"].root.nodes[0].name = "a,[b]"  # the last record is an escaped one
    forest.save(str(path))
    data = path.read_bytes()
    starts = [data.index(b"@t "), data.index(b"\n@t ", data.index(b"@t ")) + 1]
    starts.append(data.index(b"\n@t ", starts[1]) + 1)
    return path, starts


def test_a_file_cut_anywhere_in_its_last_record_reads_everything_before(
    three_trees: tuple[Path, list[int]], damages: list
) -> None:
    path, starts = three_trees
    data = path.read_bytes()
    for cut in range(starts[2], len(data)):
        path.write_bytes(data[:cut])
        damages.clear()
        got = [(key, tree.tid) for _, key, tree in vf.scan(str(path), on_damage=damages.append)]
        assert got == [("k0", "t0"), ("k1", "t1")], cut
        if cut == starts[2]:
            assert damages == []
        else:
            assert [(d.offset, d.size) for d in damages] == [(starts[2], cut - starts[2])], cut
            assert "cut short" in damages[0].reason


def test_a_cut_record_is_reported_as_a_warning(three_trees: tuple[Path, list[int]]) -> None:
    path, starts = three_trees
    path.write_bytes(path.read_bytes()[:-5])
    with pytest.warns(
        ForestFileWarning,
        match=rf"f.vforest: skipped \d+ bytes at byte {starts[2]}: a record cut short",
    ):
        forest = Forest.load(str(path))
    assert sorted(forest["w"]) == ["k0", "k1"]


@pytest.mark.parametrize(
    ("where", "reason"),
    [
        (lambda s: s[1] + 1, "not a record"),  # the header's kind letter
        (lambda s: s[1] + 6, "not a record"),  # a length in the header
        (lambda s: s[2] - 30, "checksum does not match"),  # inside the tree text
        (lambda s: s[2] - 1, "checksum does not match"),  # the payload's line end
    ],
)
def test_a_damaged_record_in_the_middle_is_skipped(
    three_trees: tuple[Path, list[int]], damages: list, where, reason: str
) -> None:
    path, starts = three_trees
    data = bytearray(path.read_bytes())
    data[where(starts)] ^= 0x01
    path.write_bytes(bytes(data))
    got = [key for _, key, _ in vf.scan(str(path), on_damage=damages.append)]
    assert got == ["k0", "k2"]
    assert [(d.offset, d.size) for d in damages] == [(starts[1], starts[2] - starts[1])]
    assert reason in damages[0].reason


def test_appends_after_a_crash_read_back(tmp_path: Path, damages: list) -> None:
    path = tmp_path / "f.vforest"
    vf.append(str(path), "w", "before", make_tree("t", ["a"]))
    record = vf.tree_record("w", "torn", make_tree("t", ["a", "b"]))
    with path.open("ab") as stream:
        stream.write(record[: len(record) // 2])  # the writer died here
    vf.append(str(path), "w", "after", make_tree("t", ["a"]))
    assert [key for _, key, _ in vf.scan(str(path), on_damage=damages.append)] == [
        "before",
        "after",
    ]
    assert len(damages) == 1 and damages[0].size == len(record) // 2


def test_zeros_after_a_power_loss_are_skipped(tmp_path: Path, damages: list) -> None:
    path = tmp_path / "f.vforest"
    vf.append(str(path), "w", "k", make_tree("t", ["a"]))
    with path.open("ab") as stream:
        stream.write(b"\0" * 200_000)
    assert [key for _, key, _ in vf.scan(str(path), on_damage=damages.append)] == ["k"]
    assert [d.size for d in damages] == [200_000]


@given(
    cuts=st.lists(st.integers(min_value=0), max_size=3),
    flips=st.lists(st.tuples(st.integers(min_value=0), st.integers(1, 255)), max_size=4),
)
@settings(
    max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)
def test_damaged_files_read_what_is_intact(tmp_path: Path, cuts: list[int], flips: list) -> None:
    path = tmp_path / "f.vforest"
    forest = Forest()
    for n in range(4):
        forest["w"][f"k{n}"] = make_tree(f"t{n}", ["a"] * n)
    forest.save(str(path))
    data = bytearray(path.read_bytes())
    for at, mask in flips:
        data[at % len(data)] ^= mask
    for cut in cuts:
        del data[cut % len(data) : cut % len(data) + 1 + cut % 97]
    path.write_bytes(bytes(data))
    try:
        got = list(vf.scan(str(path), on_damage=lambda damage: None))
    except ForestFileError:
        return  # the first line was hit
    for _, key, tree in got:
        assert_same_tree(tree, forest["w"][key])
