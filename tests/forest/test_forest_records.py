"""Forest file records byte for byte: checksums and framing against a reference written here from
the file's layout, records larger than the read buffer, bytes that are not UTF-8."""

from __future__ import annotations

import csv
import io
import random
import tracemalloc
from collections import Counter
from pathlib import Path

import pytest
from forest_helpers import make_tree

import _vorel
import vorel.forest as vf
from vorel import _forest
from vorel._analysis import Reader
from vorel.cli import main
from vorel.forest import Forest


def _crc_table() -> list[int]:
    table = []
    for byte in range(256):
        crc = byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
        table.append(crc)
    return table


CRC_TABLE = _crc_table()


def crc32c(data: bytes, crc: int = 0) -> int:
    """CRC-32C, a byte at a time."""
    crc ^= 0xFFFFFFFF
    for byte in data:
        crc = CRC_TABLE[(crc ^ byte) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFF


def framed(
    kind: bytes, fields: list[bytes], payload: bytes, payload_crc: int | None = None
) -> bytes:
    """A record as the layout describes it; `payload_crc` overrides the payload's checksum."""
    crc = crc32c(payload) if payload_crc is None else payload_crc
    header = b"@" + kind + b" " + b" ".join(fields) + b" %08x" % crc
    return header + b" %08x\n" % crc32c(header) + payload


def tree_record(id: bytes, key: bytes, text: bytes, form: bytes = b"p") -> bytes:
    lengths = [b"%d" % len(part) for part in (id, key, text)]
    return framed(b"t", [*lengths, form], id + b"\n" + key + b"\n" + text + b"\n")


def stats_record(text: bytes) -> bytes:
    return framed(b"s", [b"%d" % len(text)], text + b"\n")


def text_of(tree: _vorel.Tree) -> bytes:
    return _vorel.serialize_tree_(tree).encode()


def big_tree(tid: str, size: int) -> _vorel.Tree:
    """A tree whose text takes at least `size` bytes: activities with long names, side by side."""
    tree = _vorel.Tree(tid)
    tree.discover("main", 0.0, {})
    for n in range(size // 150 + 1):
        name = f"pkg.module_{n}:" + "f" * 120
        tree.discover(name, n + 0.25, {})
        tree.finish(name, n + 0.5, {})
    tree.finish("main", size + 1.0, {})
    return tree


def test_reference_checksum() -> None:
    assert crc32c(b"123456789") == 0xE3069283  # the check value of CRC-32C


@pytest.mark.parametrize("size", [0, 1, 7, 8, 9, 1000, 3071, 3072, 3073, 6144 + 8 + 3, 20_000])
def test_crc32c_matches_the_reference(size: int) -> None:
    data = random.Random(size).randbytes(size)
    assert _forest.crc32c(data) == crc32c(data)
    for split in {0, size // 3, size - 1} - {-1}:  # continued over a second piece
        assert _forest.crc32c(data[split:], _forest.crc32c(data[:split])) == crc32c(data), split
    assert _forest.crc32c(memoryview(data)[1:]) == crc32c(data[1:])


@pytest.mark.parametrize(
    ("id", "key", "tree", "form"),
    [
        ("worker-1", "task-7", make_tree("job", ["load", "parse"]), b"p"),
        ("\ud800 lone", "ключ\n", make_tree("é", ["ünï"]), b"p"),
        ("", "", make_tree("", []), b"p"),
        ("w", "k", make_tree("a,b", ["x[1]", "50%"]), b"e"),
    ],
)
def test_tree_records_match_the_reference(
    tmp_path: Path, id: str, key: str, tree: _vorel.Tree, form: bytes
) -> None:
    text = _forest.escaped_tree_text(tree) if form == b"e" else _vorel.serialize_tree_(tree)
    want = tree_record(
        id.encode("utf-8", "surrogatepass"),
        key.encode("utf-8", "surrogatepass"),
        text.encode(),
        form,
    )
    assert vf.tree_record(id, key, tree) == want
    # A Writer's first record goes out as bytes, the later ones straight from the tree text.
    path = tmp_path / "f.vforest"
    with vf.Writer(str(path)) as writer:
        for _ in range(3):
            writer.append(id, key, tree)
    assert path.read_bytes() == vf.MAGIC + want * 3


def test_stats_records_match_the_reference() -> None:
    stats = _vorel.ForestStats()
    stats.vorel_tpl = "a template\nof two lines"
    assert vf.stats_record(stats) == stats_record(_vorel.serialize_forest_(stats).encode())


GOOD = tree_record(b"w", b"k0", text_of(make_tree("t0", ["a"])))
AFTER = tree_record(b"w", b"k2", text_of(make_tree("t2", ["c"])))
TEXT = text_of(make_tree("t1", ["b"]))
PAYLOAD = b"w\nk1\n" + TEXT + b"\n"
LENGTHS = [b"1", b"2", b"%d" % len(TEXT)]


@pytest.mark.parametrize(
    ("record", "reason"),
    [
        (framed(b"t", [*LENGTHS, b"p"], PAYLOAD, crc32c(PAYLOAD) ^ 1), "checksum does not match"),
        (tree_record(b"w", b"k1", TEXT)[:-1] + b"\r", "checksum does not match"),
        # the header's own checksum
        (tree_record(b"w", b"k1", TEXT).replace(b" p ", b" e ", 1), "not a record"),
        # intact checksums around framing that is wrong
        (framed(b"t", [b"1", b"3", b"%d" % (len(TEXT) - 1), b"p"], PAYLOAD), "not a record"),
        (framed(b"t", [b"1", b"2", b"%d" % (len(TEXT) - 1), b"p"], PAYLOAD[:-1]), "not a record"),
        (framed(b"t", [*LENGTHS, b"x"], PAYLOAD), "not a record"),
        (framed(b"x", LENGTHS, PAYLOAD), "not a record"),
        (framed(b"t", [*LENGTHS, b"p"], PAYLOAD).upper(), "not a record"),
    ],
)
def test_records_are_checked_against_their_framing(
    tmp_path: Path, damages: list, record: bytes, reason: str
) -> None:
    path = tmp_path / "f.vforest"
    path.write_bytes(vf.MAGIC + GOOD + record + AFTER)
    assert [key for _, key, _ in vf.scan(str(path), on_damage=damages.append)] == ["k0", "k2"]
    assert [(d.offset, d.size) for d in damages] == [(len(vf.MAGIC + GOOD), len(record))]
    assert reason in damages[0].reason


NOT_UTF8 = b"\xff\xc3("


@pytest.mark.parametrize(
    ("record", "reason"),
    [
        (tree_record(b"w", b"k1", TEXT.replace(b"t1", NOT_UTF8)), "not UTF-8"),
        (tree_record(b"w" + NOT_UTF8, b"k1", TEXT), "an id or key that is not UTF-8"),
        (tree_record(b"w", NOT_UTF8, TEXT), "an id or key that is not UTF-8"),
    ],
)
def test_intact_records_that_are_not_utf8_are_reported(
    tmp_path: Path, damages: list, record: bytes, reason: str
) -> None:
    path = tmp_path / "f.vforest"
    path.write_bytes(vf.MAGIC + GOOD + record + AFTER)
    start = len(vf.MAGIC + GOOD)
    assert [key for _, key, _ in vf.scan(str(path), on_damage=damages.append)] == ["k0", "k2"]
    assert sorted(Forest.load(str(path), on_damage=damages.append)["w"]) == ["k0", "k2"]
    assert [key for _, key, _, _ in vf.texts(str(path), on_damage=damages.append)] == ["k0", "k2"]
    assert [(d.offset, d.size) for d in damages] == [(start, len(record))] * 3
    assert all(reason in damage.reason for damage in damages)


@pytest.mark.parametrize(
    ("written", "names"),
    [
        ([b"mod:f%B5x", b"g"], ["mod:f%B5x", "g"]),  # a byte that is not UTF-8 on its own
        ([b"%41%2c%E2%82%AC", b"%5B%5D%24%5E"], ["%41%2c%E2%82%AC", "[]$^"]),
        ([b"%41", b"%2541"], ["%41", "%41"]),  # two spellings of one name
        ([b"50%", b"%%252C%5"], ["50%", "%%2C%5"]),
    ],
)
def test_escapes_the_writer_never_makes_read_as_they_stand(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], written: list[bytes], names: list[str]
) -> None:
    """A forged escaped record: only the six escapes of the writer read back as characters,
    so names stay text, and the trees, the commands and a second save all agree on them."""
    nodes = b"".join(
        b"[%s,%d.0,%d.5,%d$0#]" % (name, n, n, n + 1) for n, name in enumerate(written)
    )
    text = b"t1^" + written[0] + b",,0,2,2,1,1e-07,0#%n1*[None,inf,inf,0$0#" + nodes + b"]"
    path = tmp_path / "f.vforest"
    path.write_bytes(vf.MAGIC + GOOD + tree_record(b"w", b"k1", text, b"e"))
    trees = [tree for _, key, tree in vf.scan(str(path)) if key == "k1"]
    loaded = Forest.load(str(path))
    trees.append(loaded["w"]["k1"])
    loaded.save(str(path))  # the names go back as they were read
    trees.append(Forest.load(str(path))["w"]["k1"])
    for tree in trees:
        assert (tree.tid, [node.name for node in tree.root.nodes]) == (names[0], names)
    assert [vf.unescape(name.decode()) for name in written] == names
    reader = Reader(text.decode(), escaped_names=True)
    reader.read_to_end()
    assert reader.names == ["None", *dict.fromkeys(names)]  # one id per name

    assert main(["show", str(path), "--key", "k1"]) == 0
    shown = capsys.readouterr().out
    assert f"id={names[0]}," in shown and all(f"  {name}\n" in shown for name in names)
    assert main(["top", str(path), "--key", "k1", "--csv"]) == 0
    rows = csv.DictReader(io.StringIO(capsys.readouterr().out))
    assert sorted((row["name"], int(row["calls"])) for row in rows) == sorted(
        Counter(names).items()
    )


@pytest.mark.parametrize(
    ("text", "reason"),
    [(b"f1" + NOT_UTF8, "(not UTF-8)"), (b"not statistics", "statistics that do not read back")],
)
def test_statistics_that_do_not_read_back_are_reported(
    tmp_path: Path, damages: list, text: bytes, reason: str
) -> None:
    path = tmp_path / "f.vforest"
    path.write_bytes(vf.MAGIC + GOOD + stats_record(text) + AFTER)
    start, size = len(vf.MAGIC + GOOD), len(stats_record(text))
    assert sorted(Forest.load(str(path), on_damage=damages.append)["w"]) == ["k0", "k2"]
    assert vf.merge(str(tmp_path / "m.vforest"), [str(path)], on_damage=damages.append) == 2
    assert [(d.offset, d.size) for d in damages] == [(start, size)] * 2
    assert all(reason in damage.reason for damage in damages)


@pytest.fixture(params=["default", "small"])
def buffer_size(request: pytest.FixtureRequest, monkeypatch: pytest.MonkeyPatch) -> int:
    """The read buffer as it is, and one so small that every record is larger than it."""
    if request.param == "small":
        monkeypatch.setattr(vf, "_READ_BUFFER", 200)
    return vf._READ_BUFFER


def test_records_larger_than_the_read_buffer(
    tmp_path: Path, damages: list, buffer_size: int
) -> None:
    trees = {
        f"k{n}": big_tree(f"t{n}", size) if size else make_tree(f"t{n}", ["a"])
        for n, size in enumerate([0, buffer_size // 2, 0, buffer_size, 3 * buffer_size + 7, 0])
    }
    forest = Forest({"w": trees})
    path = tmp_path / "f.vforest"
    forest.save(str(path))
    assert [(key, tree.count) for _, key, tree in vf.scan(str(path))] == [
        (key, tree.count) for key, tree in trees.items()
    ]
    assert Forest.load(str(path)) == forest
    assert [text for _, _, text, _ in vf.texts(str(path))] == [
        _vorel.serialize_tree_(tree) for tree in trees.values()
    ]
    merged = tmp_path / "merged.vforest"
    assert vf.merge(str(merged), [str(path), str(path)]) == 2 * len(trees)
    assert [key for _, key, _ in vf.scan(str(merged))] == [*trees, *trees]
    assert damages == []


@pytest.mark.parametrize("where", ["header", "first bytes", "middle", "last byte"])
def test_a_large_record_cut_short_or_damaged(
    tmp_path: Path, damages: list, buffer_size: int, where: str
) -> None:
    small = tree_record(b"w", b"small", text_of(make_tree("s", ["a"])))
    large = tree_record(b"w", b"large", text_of(big_tree("l", 3 * buffer_size)))
    at = {"header": 20, "first bytes": 300, "middle": len(large) // 2, "last byte": len(large) - 1}
    cut = tmp_path / "cut.vforest"
    cut.write_bytes(vf.MAGIC + small + large[: at[where]])
    assert [key for _, key, _ in vf.scan(str(cut), on_damage=damages.append)] == ["small"]
    assert [(d.offset, d.size) for d in damages] == [(len(vf.MAGIC + small), at[where])]
    assert "cut short" in damages[0].reason

    damages.clear()
    flipped = bytearray(large)
    flipped[at[where]] ^= 0x20
    damaged = tmp_path / "damaged.vforest"
    damaged.write_bytes(vf.MAGIC + small + bytes(flipped) + small)
    assert [key for _, key, _ in vf.scan(str(damaged), on_damage=damages.append)] == [
        "small",
        "small",
    ]
    assert [(d.offset, d.size) for d in damages] == [(len(vf.MAGIC + small), len(large))]


@pytest.mark.parametrize("count", [1, 3, 400])  # 400 records take several writes
def test_extend_writes_what_append_writes(tmp_path: Path, count: int) -> None:
    items = [(f"w{n % 3}", f"k{n}", big_tree(f"t{n}", 3000 + n)) for n in range(count)]
    appended, extended = tmp_path / "a.vforest", tmp_path / "e.vforest"
    with vf.Writer(str(appended)) as writer:
        for item in items:
            writer.append(*item)
    with vf.Writer(str(extended)) as writer:
        # ids and keys made as the tuples come: nothing else holds them
        writer.extend((f"w{n % 3}", f"k{n}", item[2]) for n, item in enumerate(items))
        writer.extend([])
    assert extended.read_bytes() == appended.read_bytes()


@pytest.mark.parametrize(
    ("bad", "error"),
    [
        (("w", "k", "not a tree"), TypeError),
        (("w", "k"), TypeError),
        (["w", "k", make_tree("t", [])], TypeError),
        (("w", 7, make_tree("t", [])), TypeError),
        (("w", "k", _vorel.Tree("rootless")), ValueError),
    ],
)
def test_extend_writes_the_records_before_one_that_cannot_be_written(
    tmp_path: Path, bad: object, error: type[Exception]
) -> None:
    if isinstance(bad, tuple) and len(bad) == 3 and isinstance(bad[2], _vorel.Tree):
        bad[2].root = None
    good = [("w", f"k{n}", make_tree(f"t{n}", ["a"])) for n in range(3)]
    path = tmp_path / "f.vforest"
    with vf.Writer(str(path)) as writer:
        writer.append("w", "first", make_tree("t", []))
        with pytest.raises(error):
            writer.extend([*good, bad, ("w", "after", make_tree("t", []))])  # type: ignore[list-item]
    assert [key for _, key, _ in vf.scan(str(path))] == ["first", "k0", "k1", "k2"]


def test_extend_writes_the_records_before_its_iterator_fails(tmp_path: Path) -> None:
    def items():
        yield from [("w", f"k{n}", make_tree(f"t{n}", [])) for n in range(2)]
        raise LookupError("no more")

    path = tmp_path / "f.vforest"
    with vf.Writer(str(path)) as writer:
        with pytest.raises(LookupError, match="no more"):
            writer.extend(items())
    assert [key for _, key, _ in vf.scan(str(path))] == ["k0", "k1"]


@pytest.mark.parametrize("claim", [600_000_000, 10**14])
@pytest.mark.parametrize("size_known", [True, False], ids=["file", "stream"])
def test_a_header_claiming_more_bytes_than_the_file_holds(
    tmp_path: Path, damages: list, monkeypatch: pytest.MonkeyPatch, claim: int, size_known: bool
) -> None:
    """The claim is damage, skipped like a record cut short, and costs no memory: the reader
    takes room for the bytes that are there, not for those a header says will come."""
    if not size_known:  # read as from a stream of unknown length
        monkeypatch.setattr(vf._Blocks, "_left", lambda self: None)
    payload = b"w\nk1\n"
    liar = framed(b"t", [b"1", b"2", b"%d" % claim, b"p"], payload)
    data = vf.MAGIC + GOOD + liar + AFTER
    path = tmp_path / "f.vforest"
    path.write_bytes(data)
    tracemalloc.start()
    try:
        keys = [key for _, key, _ in vf.scan(str(path), on_damage=damages.append)]
        loaded = vf.loads(data, on_damage=damages.append)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert keys == ["k0", "k2"] and sorted(loaded["w"]) == ["k0", "k2"]
    assert peak < 4 * vf._READ_BUFFER + (1 << 20)
    start = len(vf.MAGIC + GOOD)
    assert [(d.offset, d.size) for d in damages] == [(start, len(liar))] * 2
    assert all("cut short" in d.reason for d in damages)


@pytest.mark.parametrize(
    ("text", "reason"),
    [
        (b"\x1bc", "(\\x1bc)"),  # a text without "t": the reader's message is the text
        (b"t1^x,,zz,1,2,1,1e-07,0#%n1*[None,inf,inf,0$0#]", "(not a whole number)"),
        (b"t1^x,,0,1,2,1,1e-07,50#{}%n1*[]", "(the text ends inside the tree's extra record)"),
    ],
)
def test_why_a_tree_text_does_not_read_back_is_told_plainly(
    tmp_path: Path, text: bytes, reason: str
) -> None:
    path = tmp_path / "f.vforest"
    path.write_bytes(vf.MAGIC + tree_record(b"w", b"k1", text) + AFTER)
    with pytest.warns(vf.ForestFileWarning) as caught:
        assert [key for _, key, _ in vf.scan(str(path))] == ["k2"]
    message = str(caught[0].message)
    assert message.endswith(f"a tree text that does not read back {reason}")
    assert "\x1b" not in message and "sto" not in message
