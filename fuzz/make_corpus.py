"""Writes the seed corpus of the fuzz targets: texts made by the writers, one per file.

Usage: python fuzz/make_corpus.py   (rewrites fuzz/corpus/; the files are kept in the repo)
"""

from __future__ import annotations

import math
import pathlib

import _vorel
from vorel import _forest, forest

HERE = pathlib.Path(__file__).resolve().parent


def trees() -> list[_vorel.Tree]:
    worked = _vorel.Tree("t1")
    child = _vorel.Node("a", 1.0, 2.5, {"k": 1})
    child.nid = 1
    worked.add_node(child)
    worked.depth = 2

    rich = _vorel.Tree("job-é", {"sep": ",^#%[]$*", "n": [1, (2.5, None)], "s": {1, 2}})
    rich.mode = 1
    rich.discover("load", 1.0, {"file": "a.csv", "ü": "🐟"})
    rich.discover("parse", 1.5, {})
    rich.finish("parse", 2.0, {"rows": 120, "inf": math.inf, "b": b"\x00\xff"})
    rich.discover("zero", 2.0, {})
    rich.finish("zero", 2.0, {})
    rich.finish("load", 3.0, {"nested": {"a": [{"b": ()}]}})
    rich.discover("open", 4.0, {"q": 'it\'s "quoted" \\'})
    rich.non_mono()

    odd = _vorel.Tree("odd", zin_threshold=-0.0)
    node = _vorel.Node("n", -math.inf, math.nan, {})
    node.nid = 4294967295
    node.append(_vorel.Node("", 1e-300, 1e300, {"": ""}))
    odd.add_node(node)
    odd.add_node(_vorel.create_virtual_node_())
    return [_vorel.Tree(), worked, rich, odd]


def main() -> None:
    texts = {
        "tree": [_vorel.serialize_tree_(tree) for tree in trees()],
        "node": [_vorel.serialize_node_(tree.root) for tree in trees()] + ["n1*"],
    }
    texts["tree_into"] = texts["tree"]
    texts["extra"] = [
        str(extra)
        for tree in trees()
        for extra in (tree.extra, *(node.extra for node in tree.root.nodes))
        if extra
    ] + [str({"s": "\x00\\'\"\u20ac\U0001f41f", 1.5e300: -7, (1, "t"): {2, 3}, None: [True]})]
    stats = _vorel.ForestStats()
    stats.init_time_us, stats.dio_bytes_r, stats.nio_bytes_w = 1_600_000_000_000_000, -7, 2**62
    stats.enabled, stats.fast_fail = True, True
    stats.vorel_tpl = "tpl ^ with\nlines é"
    texts["forest"] = [
        _vorel.serialize_forest_(stats),
        _vorel.serialize_forest_(_vorel.ForestStats()),
    ]
    # The scanner of the commands reads tree texts, also those of forest files with escaped names.
    awkward = _vorel.Tree("id,[1]")
    awkward.discover("mod:f", 1.0, {"k": 1})
    awkward.finish("mod:f", 2.0, {})
    awkward.root.nodes[0].name = "mod:f[0],$^%"  # Node.name takes what discover refuses
    texts["profile"] = [*texts["tree"], _forest.escaped_tree_text(awkward)]
    # Forest files: a tree record of each form and a statistics record, whole or cut short.
    whole = b"".join(
        (
            b"vorel forest 1\n",
            forest.tree_record("w1", "task-0", trees()[2]),
            forest.tree_record("w\udcff", "k,ey", awkward),
            forest.stats_record(stats),
        )
    )
    records = [whole, whole[: len(whole) - 40]]
    plain = ["", "a", "ab", "abc", "abcd", "é🐟\0", "f1^x,y]#%" * 3]
    texts["nemo"] = [_vorel.nemo_transform(text) for text in plain]
    seeds = {target: [text.encode("utf-8") for text in made] for target, made in texts.items()}
    seeds["records"] = records
    for target, made in seeds.items():
        folder = HERE / "corpus" / target
        folder.mkdir(parents=True, exist_ok=True)
        for old in folder.iterdir():
            old.unlink()
        for number, data in enumerate(made):
            (folder / f"seed-{number}").write_bytes(data)


if __name__ == "__main__":
    main()
