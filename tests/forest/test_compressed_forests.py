"""Forest files compressed by their name: appended, scanned, loaded and merged like plain ones."""

from __future__ import annotations

from pathlib import Path

import pytest
from forest_helpers import make_tree

import vorel.forest as vf
from vorel import compression

SUFFIXES = {".gz": compression.GZIP, ".zst": compression.ZSTD}


@pytest.mark.parametrize("suffix", SUFFIXES)
def test_appends_and_extends_write_compressed_pieces(tmp_path: Path, suffix: str) -> None:
    path = str(tmp_path / f"run.vforest{suffix}")
    trees = [make_tree(f"t{n}", ["outer", f"inner{n}"]) for n in range(5)]
    vf.append(path, "w", "k0", trees[0])
    with vf.Writer(path) as writer:
        writer.append("w", "k1", trees[1])
        writer.extend(("w", f"k{n}", trees[n]) for n in range(2, 5))
    assert compression.kind_of_data(Path(path).read_bytes()[:4]) == SUFFIXES[suffix]
    assert vf.is_forest_file(path)
    assert [(key, tree) for _, key, tree in vf.scan(path)] == [
        (f"k{n}", trees[n]) for n in range(5)
    ]
    assert vf.loads(Path(path).read_bytes())["w"]["k4"] == trees[4]


def test_an_existing_file_is_appended_to_in_its_own_form(tmp_path: Path) -> None:
    path = tmp_path / "plain.vforest.gz"
    vf.append(str(tmp_path / "plain.vforest"), "w", "a", make_tree("a", ["x"]))
    (tmp_path / "plain.vforest").rename(path)
    vf.append(str(path), "w", "b", make_tree("b", ["y"]))
    assert path.read_bytes().startswith(vf.MAGIC)  # still plain: no member in the middle
    assert [key for _, key, _ in vf.scan(str(path))] == ["a", "b"]


@pytest.mark.parametrize("suffix", SUFFIXES)
def test_a_file_cut_in_its_last_piece_reads_the_pieces_before(
    tmp_path: Path, suffix: str, damages: list
) -> None:
    path = tmp_path / f"cut.vforest{suffix}"
    for n in range(3):
        before = path.stat().st_size if n else 0
        vf.append(str(path), "w", f"k{n}", make_tree(f"t{n}", ["a", "b"]))
    whole = path.read_bytes()
    # A writer killed while writing its last record.
    path.write_bytes(whole[: (before + len(whole)) // 2])
    assert [key for _, key, _ in vf.scan(str(path), on_damage=damages.append)] == ["k0", "k1"]
    assert any("ends inside a compressed piece" in damage.reason for damage in damages)
    merged = tmp_path / "merged.vforest"
    assert vf.merge(str(merged), [str(path)], on_damage=damages.append) == 2


@pytest.mark.parametrize("suffix", SUFFIXES)
def test_saved_and_merged_files_are_compressed_by_their_name(tmp_path: Path, suffix: str) -> None:
    forest = vf.Forest({"w": {"a": make_tree("a", ["x"]), "b": make_tree("b", ["y", "z"])}})
    saved = tmp_path / f"saved.vforest{suffix}"
    forest.save(str(saved))
    assert compression.kind_of_data(saved.read_bytes()[:4]) == SUFFIXES[suffix]
    assert vf.Forest.load(str(saved)) == forest
    merged = tmp_path / "merged.vforest.zst"
    assert vf.merge(str(merged), [str(saved), str(saved)]) == 4
    assert compression.kind_of_data(merged.read_bytes()[:4]) == compression.ZSTD
    assert [key for _, key, _ in vf.scan(str(merged))] == ["a", "b", "a", "b"]
