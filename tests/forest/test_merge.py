"""Many writers, then `vorel merge`."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest
from forest_helpers import make_tree

import _vorel
import vorel
import vorel.forest as vf
from vorel import Forest
from vorel.cli import main

# Each process appends 25 trees to a file of its own and to one file shared by all four, and
# adds statistics to its own file.
WRITER = """
import sys, _vorel, vorel.forest as vf
worker, own, shared = sys.argv[1], sys.argv[2], sys.argv[3]
stats = _vorel.ForestStats()
stats.dio_bytes_w = 10
with vf.Writer(own) as writer:
    for task in range(25):
        tree = _vorel.Tree(f"{worker}/{task}")
        tree.discover("task", float(task), {})
        tree.discover("step [1]", task + 0.25, {})
        tree.finish("step [1]", task + 0.5, {})
        tree.finish("task", task + 1.0, {})
        writer.append(worker, f"task-{task}", tree)
        vf.append(shared, worker, f"task-{task}", tree)
    writer.append_stats(stats)
"""


def test_four_processes_append_then_merge(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], vorel_env: dict[str, str]
) -> None:
    shared = tmp_path / "shared.vforest"
    own = [tmp_path / f"w{n}.vforest" for n in range(4)]
    children = [
        subprocess.Popen(
            [sys.executable, "-c", WRITER, f"worker-{n}", str(own[n]), str(shared)],
            env=vorel_env,
        )
        for n in range(4)
    ]
    assert [child.wait(timeout=60) for child in children] == [0, 0, 0, 0]

    out = tmp_path / "merged.vforest"
    assert main(["merge", str(out), *map(str, own)]) == 0
    assert capsys.readouterr().out == f"wrote {out} (100 trees from 4 files)\n"
    merged = Forest.load(str(out))
    assert sorted(merged) == [f"worker-{n}" for n in range(4)]
    assert all(len(merged[f"worker-{n}"]) == 25 for n in range(4))
    tree = merged["worker-3"]["task-7"]
    assert tree.tid == "worker-3/7" and tree.root.nodes[0].nodes[0].name == "step [1]"
    assert merged.stats.dio_bytes_w == 40
    # The shared file holds the same records, interleaved as the writers came.
    assert Forest.load(str(shared)) == merged


def test_merge_leaves_out_damage_and_may_write_over_an_input(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    a, b = tmp_path / "a.vforest", tmp_path / "b.vforest"
    stats = _vorel.ForestStats()
    stats.init_time_us, stats.overhead_us = 5, 3
    Forest({"a": {"k": make_tree("ta", ["x"])}}, stats).save(str(a))
    stats.init_time_us = 2
    Forest({"b": {"k": make_tree("tb", ["y"])}}, stats).save(str(b))
    b.write_bytes(b.read_bytes() + vf.tree_record("b", "cut", make_tree("tc", []))[:-3])

    assert main(["merge", str(a), str(a), str(b)]) == 0
    captured = capsys.readouterr()
    assert captured.out == f"wrote {a} (2 trees from 2 files)\n"
    assert captured.err.startswith(f"vorel: warning: {b}: skipped ")
    assert "a record cut short" in captured.err
    merged = Forest.load(str(a))
    assert [(i, k, t.tid) for i, k, t in merged.trees()] == [("a", "k", "ta"), ("b", "k", "tb")]
    assert (merged.stats.init_time_us, merged.stats.overhead_us) == (2, 6)


def test_merge_takes_tree_files_with_the_child_processes_they_list(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    # A run of `vorel trace` whose main tree lists four children: one whole, one whose file is
    # gone, one that is no tree text, one cut short (killed while writing); a tree file without
    # an id, compressed; a forest file.
    listed = [[pid, 100, f"W-{pid}", f"prog.{pid}.vtree"] for pid in (101, 102, 103, 104)]
    run = make_tree("prog.100", ["main"])
    run.extra = {"vorel.children": listed}
    vorel.save(run, tmp_path / "prog.vtree")
    vorel.save(make_tree("prog.101", ["work"]), tmp_path / "prog.101.vtree")
    (tmp_path / "prog.103.vtree").write_text("not a tree\n")
    cut = _vorel.serialize_tree_(make_tree("prog.104", ["work"]))[:-3]
    (tmp_path / "prog.104.vtree").write_text(cut)
    vorel.save(make_tree("", ["other"]), tmp_path / "other.vtree.gz")
    Forest({"f": {"k": make_tree("tf", ["x"])}}).save(str(tmp_path / "f.vforest"))
    out = tmp_path / "out.vforest"

    inputs = ["prog.vtree", "other.vtree.gz", "f.vforest"]
    assert main(["merge", str(out), *(str(tmp_path / name) for name in inputs)]) == 0
    captured = capsys.readouterr()
    assert captured.out == f"wrote {out} (5 trees from 3 files)\n"
    assert captured.err.splitlines() == [
        f"vorel: warning: {tmp_path / 'prog.102.vtree'}: no such file (a child process's tree, "
        "left out)",
        f"vorel: warning: {tmp_path / 'prog.103.vtree'} is neither a forest file nor a tree "
        "text (a child process's tree, left out)",
        f"vorel: warning: {tmp_path / 'prog.104.vtree'}: the text ends inside 2 open activities "
        "and may be cut short; copied as it is",
    ]
    texts = {(id, key): text for id, key, text, _ in vf.texts(str(out))}
    assert list(texts) == [
        ("prog.100", "prog.100"),
        ("prog.100", "prog.101"),
        ("prog.100", "prog.104"),
        ("other", "other"),
        ("f", "k"),
    ]
    assert texts["prog.100", "prog.100"] == _vorel.serialize_tree_(run)
    assert texts["prog.100", "prog.104"] == cut
    assert Forest.load(str(out))["prog.100"]["prog.101"] == make_tree("prog.101", ["work"])


@pytest.mark.parametrize(
    ("content", "message"),
    [
        (None, ": no such file"),
        (b"vorel forest\n", " is neither a forest file nor a tree text"),
        (b"t1^a,,0,0,1,1,1e-07,0#%n1*", " is not a valid tree text: the node text holds no"),
        (b"t1^a,,0,0,1,1,1e-07,0#%n1*[a,x,2,3$0#]", " is not a valid tree text: start: "),
    ],
    ids=["missing", "other text", "no root", "bad number"],
)
def test_merge_of_a_file_it_cannot_take_is_a_user_error(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], content: bytes | None, message: str
) -> None:
    given = tmp_path / "in.vtree"
    if content is not None:
        given.write_bytes(content)
    out = tmp_path / "out.vforest"
    assert main(["merge", str(out), str(given)]) == 2
    assert capsys.readouterr().err.startswith(f"vorel: error: {given}{message}")
    assert not out.exists()


def test_merge_copies_a_forest_record_whose_text_ends_inside_its_tree_and_says_so(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    # Intact as a record, its text cut short (a writer that stopped inside an activity): it
    # reads, as for the other commands, so it is copied, with the warning they give too.
    text = b"t1^x,,0,1,1,1,1e-07,0#%n1*[None,inf,inf,0$0#[a,0.0,1.0,1$0#[b,0.2"
    path = tmp_path / "f.vforest"
    record = vf._framed(b"t", b"1 3 %d p" % len(text), b"w\ncut\n" + text + b"\n")
    path.write_bytes(vf.MAGIC + record + vf.tree_record("w", "k", make_tree("t", ["x"])))
    out = tmp_path / "out.vforest"
    assert main(["merge", str(out), str(path)]) == 0
    captured = capsys.readouterr()
    assert captured.out == f"wrote {out} (2 trees from 1 file)\n"
    assert captured.err == (
        f"vorel: warning: {path}['w']['cut']: the text ends inside 1 open activity and may be "
        "cut short; copied as it is\n"
    )
    assert [key for _, key, _ in vf.scan(str(out))] == ["cut", "k"]
