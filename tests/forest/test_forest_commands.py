"""show, top, flame and export on forest files, and the Parquet export read back by DuckDB."""

from __future__ import annotations

import array
import csv
import io
import os
import re
from pathlib import Path

import pytest

import _vorel
from vorel import Forest
from vorel._analysis import Reader
from vorel.cli import main

# pyarrow and DuckDB are large native libraries of their own: the sanitized run leaves them to the
# Release run, and tests the native rows through test_activity_columns instead.
needs_arrow = pytest.mark.skipif(
    "asan" in os.environ.get("LD_PRELOAD", ""),
    reason="pyarrow and DuckDB left to the Release run",
)


def task_tree(tid: str, shape: list[tuple[str, float, float, list]]) -> _vorel.Tree:
    """A tree of (name, start, end, children) activities."""
    tree = _vorel.Tree(tid)

    def add(items: list[tuple[str, float, float, list]]) -> None:
        for name, start, end, children in items:
            tree.discover(name, start, {})
            add(children)
            tree.finish(name, end, {"end": end} if name == "load" else {})

    add(shape)
    return tree


@pytest.fixture
def forest_file(tmp_path: Path) -> Path:
    """Three trees of two ids; no function calls itself, so totals add up plainly."""
    forest = Forest()
    forest["w1"]["t1"] = task_tree(
        "a", [("main", 0.0, 4.0, [("load", 0.0, 1.0, []), ("run", 1.0, 4.0, [])])]
    )
    forest["w1"]["t2"] = task_tree(
        "b", [("main", 0.0, 2.0, [("run", 0.5, 1.5, [("step", 0.5, 1.0, [])])])]
    )
    forest["w2"]["t1"] = task_tree("c", [("main", 0.0, 1.0, [("load", 0.25, 0.5, [])])])
    forest["w2"]["t1"].root.nodes[0].nodes[0].name = "load, [raw]"  # stored escaped
    path = tmp_path / "f.vforest"
    forest.save(str(path))
    return path


def top_totals(capsys: pytest.CaptureFixture[str], *args: str) -> dict[str, tuple[int, float]]:
    assert main(["top", *args, "--csv"]) == 0
    rows = csv.DictReader(io.StringIO(capsys.readouterr().out))
    return {row["name"]: (int(row["calls"]), float(row["total_s"])) for row in rows}


def test_top_merges_the_trees_a_forest_file_chooses(
    forest_file: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    assert top_totals(capsys, str(forest_file)) == {
        "main": (3, 7.0),
        "load": (1, 1.0),
        "load, [raw]": (1, 0.25),
        "run": (2, 4.0),
        "step": (1, 0.5),
    }
    assert top_totals(capsys, str(forest_file), "--id", "w1", "--key", "t2") == {
        "main": (1, 2.0),
        "run": (1, 1.0),
        "step": (1, 0.5),
    }


def test_show_and_export_take_one_tree(
    forest_file: Path, tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    assert main(["show", str(forest_file), "--id", "w1", "--key", "t2"]) == 0
    out = capsys.readouterr().out
    assert out.startswith("(🌳 id=b,") and "step" in out and "load" not in out
    assert main(["show", str(forest_file), "--key", "t2"]) == 0  # one tree matches
    capsys.readouterr()
    assert main(["show", str(forest_file), "--id", "w2"]) == 0  # an escaped record
    assert "  load, [raw]\n" in capsys.readouterr().out
    assert main(["export", str(forest_file), "--id", "w2", "-o", str(tmp_path / "t.json")]) == 0
    assert capsys.readouterr().out == f"wrote {tmp_path / 't.json'} (2 events)\n"


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["show", "{forest}"], r"holds 3 trees \(ids 'w1', 'w2'\); choose one with --id and --key"),
        (["show", "{forest}", "--id", "w3"], "holds no tree with id 'w3'"),
        (
            ["top", "{forest}", "--id", "w1", "--key", "t9"],
            "holds no tree with id 'w1' and key 't9'",
        ),
        (["show", "{tree}", "--id", "w1"], "is a tree file: --id and --key choose in forest files"),
        (["export", "{forest}", "--format", "parquet"], "name it with -o OUT.parquet"),
    ],
)
def test_choosing_trees_that_are_not_there(
    forest_file: Path,
    tmp_path: Path,
    capsys: pytest.CaptureFixture[str],
    args: list[str],
    message: str,
) -> None:
    tree_file = tmp_path / "t.vtree"
    tree_file.write_text(_vorel.serialize_tree_(task_tree("x", [])) + "\n")
    args = [arg.format(forest=forest_file, tree=tree_file) for arg in args]
    assert main(args) == 2
    assert re.match(rf"vorel: error: .*{message}\n$", capsys.readouterr().err)


def test_activity_rows_come_in_batches() -> None:
    tree = task_tree(
        "t", [("a", 0.0, 4.0, [("b", 1.0, 2.0, [("c", 1.0, 1.5, [])])]), ("d", 5.0, 6.0, [])]
    )
    reader = Reader(_vorel.serialize_tree_(tree))
    assert reader.rows(1)[0] == 1
    rows, node, parent, valid, depth, name, start, end, extras = reader.rows(10)
    assert rows == 3 and extras == []
    assert list(array.array("q", node)) == [1, 2, 3]
    assert list(array.array("q", parent)) == [0, 1, 0] and valid == bytes([0b011])
    assert list(array.array("i", depth)) == [1, 2, 0]
    assert [reader.names[i] for i in array.array("i", name)] == ["b", "c", "d"]
    assert list(array.array("d", start)) == [1.0, 1.0, 5.0]
    assert list(array.array("d", end)) == [2.0, 1.5, 6.0]
    assert reader.rows(10)[0] == 0 and reader.done
    with_extra = task_tree("t", [("load", 0.0, 1.0, [])])
    assert Reader(_vorel.serialize_tree_(with_extra)).rows(1)[-1] == [(0, "{'end': 1.0}")]


@needs_arrow
def test_parquet_rows_match_top(
    forest_file: Path, tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    import duckdb  # only where pyarrow and DuckDB are tested

    out = tmp_path / "f.parquet"
    assert main(["export", str(forest_file), "--format", "parquet", "-o", str(out)]) == 0
    assert capsys.readouterr().out == f"wrote {out} (8 activities of 3 trees)\n"
    totals = top_totals(capsys, str(forest_file))
    query = f"select name, count(*), sum(\"end\" - start) from '{out}' group by name"
    assert {name: (calls, total) for name, calls, total in duckdb.sql(query).fetchall()} == totals
    rows = duckdb.sql(
        f"select tree_id, key, node, parent, depth, name, start, \"end\", extra from '{out}' "
        "where tree_id = 'w1' and key = 't1' order by node"
    ).fetchall()
    assert rows == [
        ("w1", "t1", 0, None, 0, "main", 0.0, 4.0, None),
        ("w1", "t1", 1, 0, 1, "load", 0.0, 1.0, '{"end": 1.0}'),
        ("w1", "t1", 2, 0, 1, "run", 1.0, 4.0, None),
    ]


@needs_arrow
def test_parquet_of_a_tree_file_and_of_many_batches(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    import duckdb  # only where pyarrow and DuckDB are tested

    import vorel.parquet

    monkeypatch.setattr(vorel.parquet, "BATCH_ROWS", 7)
    monkeypatch.setattr(vorel.parquet, "ROW_GROUP_ROWS", 10)
    tree = task_tree(
        "solo",
        [(f"f{n % 3}", float(n), n + 0.5, [("g", float(n), n + 0.25, [])]) for n in range(20)],
    )
    path = tmp_path / "t.vtree"
    path.write_text(_vorel.serialize_tree_(tree) + "\n")
    out = tmp_path / "t.parquet"
    assert main(["export", str(path), "--format", "parquet", "-o", str(out)]) == 0
    rows = duckdb.sql(
        f"select tree_id, key, node, parent, name from '{out}' order by node"
    ).fetchall()
    assert len(rows) == 40
    assert rows[:3] == [
        ("solo", "", 0, None, "f0"),
        ("solo", "", 1, 0, "g"),
        ("solo", "", 2, None, "f1"),
    ]
    assert rows[-1] == ("solo", "", 39, 38, "g")


def test_parquet_without_pyarrow_names_the_extra(
    forest_file: Path,
    tmp_path: Path,
    capsys: pytest.CaptureFixture[str],
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    import sys

    monkeypatch.setitem(sys.modules, "pyarrow", None)
    out = tmp_path / "f.parquet"
    assert main(["export", str(forest_file), "--format", "parquet", "-o", str(out)]) == 2
    assert (
        capsys.readouterr().err
        == 'vorel: error: Parquet export needs pyarrow: pip install "vorel[parquet]"\n'
    )
    assert not out.exists()


BAD_TEXTS = {
    "a start that is not a number": b"t1^x,,0,1,1,1,1e-07,0#%n1*[None,inf,inf,0$0#[a,zz,1.0,1$0#]]",
    "a header without its fields": b"t1^x,,0,1%n1*[]",
}


@pytest.mark.parametrize("bad", BAD_TEXTS.values(), ids=BAD_TEXTS.keys())
@pytest.mark.parametrize(
    "command",
    [
        ["show"],
        ["top", "--csv"],
        ["flame", "--folded"],
        ["export", "-o", "{out}.json"],
        pytest.param(["export", "--format", "parquet", "-o", "{out}.parquet"], marks=needs_arrow),
        # The input after the output; the record is left out of the merged file.
        pytest.param(["merge", "{out}.vforest", "{path}"], id="merge"),
    ],
    ids=lambda command: "-".join(command[:3:2]),
)
def test_an_intact_record_whose_tree_text_does_not_read_back_is_skipped(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], command: list[str], bad: bytes
) -> None:
    import vorel.forest as vf

    payload = b"w\nk1\n" + bad + b"\n"
    record = vf._framed(b"t", b"1 2 %d p" % len(bad), payload)
    path = tmp_path / "f.vforest"
    good = vf.tree_record("w", "k0", task_tree("a", [("main", 0.0, 1.0, [])]))
    path.write_bytes(vf.MAGIC + record + good)
    args = [arg.format(out=tmp_path / "out", path=path) for arg in command]
    if "{path}" not in command:
        args.insert(1, str(path))
    assert main(args) == 0
    out, err = capsys.readouterr()
    assert "main" in out or "wrote" in out
    assert err.startswith(
        f"vorel: warning: {path}: skipped {len(record)} bytes at byte {len(vf.MAGIC)}: "
        "a tree text that does not read back"
    )
    assert err.count("\n") == 1
    if command[0] == "merge":
        assert [key for _, key, _ in vf.scan(args[1])] == ["k0"]


PEAK_MEMORY = """
import resource, sys
from vorel.cli import main
status = main(["export", sys.argv[1], "--format", "parquet", "-o", sys.argv[2]])
print(status, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


@needs_arrow
def test_parquet_export_memory_does_not_grow_with_the_number_of_trees(tmp_path, run_python):
    """Ten times the trees of one activity each: the export's peak memory stays where it was
    (each tree cost some 16 kB of Arrow objects that waited for the row group)."""
    import vorel.forest as vf

    peaks = []
    for count in (2_000, 20_000):
        path = tmp_path / f"{count}.vforest"
        with vf.Writer(str(path)) as writer:
            writer.extend(
                (f"w{n % 7}", f"k{n}", task_tree(f"t{n}", [("main", 0.0, 1.0, [])]))
                for n in range(count)
            )
        done = run_python("-c", PEAK_MEMORY, str(path), str(tmp_path / f"{count}.parquet"))
        status, peak_kb = done.stdout.splitlines()[-1].split()
        assert status == "0", done.stderr
        peaks.append(int(peak_kb))
    assert peaks[1] - peaks[0] < 64 * 1024, peaks
