"""Compressed files: written by the name, read by the first bytes, in pieces that concatenate."""

from __future__ import annotations

import gzip
import io
import itertools
import os
import subprocess
import sys
from pathlib import Path

import pytest

import _vorel
from vorel import _forest, compression
from vorel.compression import GZIP, ZSTD, CompressedInputWarning, open_input, open_stream

KINDS = [GZIP, ZSTD]
SUFFIX = {GZIP: ".gz", ZSTD: ".zst"}
TEXT = b"".join(b"[f%d,%d.5,%d.75,0$0#]" % (i, i, i) for i in range(20000))


def pieces(data: bytes, kind: str, cuts: list[int]) -> bytes:
    """`data` compressed as one piece per stretch between `cuts`."""
    bounds = [0, *cuts, len(data)]
    return b"".join(compression.compress(data[a:b], kind) for a, b in itertools.pairwise(bounds))


@pytest.mark.parametrize("kind", KINDS)
def test_pieces_read_as_their_concatenation_whatever_the_name(tmp_path: Path, kind: str) -> None:
    path = tmp_path / "no-suffix.txt"  # the first bytes tell, not the name
    path.write_bytes(pieces(TEXT, kind, [1, 5000, 5001, 200000]))
    with open_input(str(path)) as stream:
        assert stream.read() == TEXT


def test_plain_and_tiny_inputs_pass_unchanged(tmp_path: Path) -> None:
    for data in (b"", b"t", b"\x1f", b"\x28\xb5\x2f", TEXT):
        path = tmp_path / "plain"
        path.write_bytes(data)
        with open_input(str(path)) as stream:
            assert stream.read() == data


@pytest.mark.parametrize("kind", [None, *KINDS])
def test_standard_input_is_recognised_too(vorel_env: dict[str, str], kind: str | None) -> None:
    data = TEXT if kind is None else compression.compress(TEXT, kind)
    code = (
        "import sys\n"
        "from vorel.compression import open_input\n"
        "sys.stdout.write(str(len(open_input('-').read())))\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", code], input=data, capture_output=True, env=vorel_env, check=True
    )
    assert done.stdout == str(len(TEXT)).encode()


@pytest.mark.parametrize("kind", KINDS)
def test_data_cut_or_damaged_reads_up_to_there_with_one_report(tmp_path: Path, kind: str) -> None:
    whole = pieces(TEXT, kind, [len(TEXT) // 2])
    first = len(compression.compress(TEXT[: len(TEXT) // 2], kind))
    path = tmp_path / "cut"
    for cut in (first + 20, len(whole) - 3):  # inside the second piece
        path.write_bytes(whole[:cut])
        messages: list[str] = []
        with open_input(str(path), on_cut=messages.append) as stream:
            got = stream.read()
        assert TEXT.startswith(got) and len(got) >= len(TEXT) // 2
        assert len(messages) == 1 and "ends inside a compressed piece" in messages[0]
    damaged = bytearray(whole)
    damaged[first + 40 : first + 48] = b"\xff" * 8
    path.write_bytes(bytes(damaged))
    with pytest.warns(CompressedInputWarning, match="cut: the .* data"):
        with open_input(str(path)) as stream:
            got = stream.read()
    assert got[: len(TEXT) // 2] == TEXT[: len(TEXT) // 2]


def test_a_stream_that_cannot_seek_keeps_its_first_bytes() -> None:
    class Pipe(io.RawIOBase):
        def __init__(self, data: bytes) -> None:
            self.data = data

        def readable(self) -> bool:
            return True

        def readinto(self, buffer) -> int:  # one byte at a time, like a slow pipe
            if not self.data:
                return 0
            buffer[0] = self.data[0]
            self.data = self.data[1:]
            return 1

    for data in (TEXT[:1000], gzip.compress(TEXT[:1000])):
        assert open_stream(Pipe(data)).read() == TEXT[:1000]  # type: ignore[arg-type]


# -------------------------------------------------------------------------------------------
# The native encoders (through the forest writer)


@pytest.mark.parametrize("kind", KINDS)
def test_native_encoders_write_what_the_modules_read(tmp_path: Path, kind: str) -> None:
    assert _forest.codec_is_native(kind)
    tree = _vorel.Tree("t")
    tree.discover("a", 1.0, {})
    tree.finish("a", 2.0, {"k": "v" * 70000})  # a record larger than the encoders' buffers
    path = tmp_path / "records"
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND)
    try:
        _forest.write_tree_record(fd, "i", "k", tree, kind)
        _forest.write_tree_records(fd, [("i", str(n), tree) for n in range(40)], kind)
    finally:
        os.close(fd)
    with open_input(str(path)) as stream:
        assert stream.read() == _forest.tree_record("i", "k", tree) + b"".join(
            _forest.tree_record("i", str(n), tree) for n in range(40)
        )
    with pytest.raises(ValueError, match="codec must be"):
        _forest.write_tree_record(1, "i", "k", tree, "lz4")


FALLBACK = """
import sys, types, zlib
from vorel.compression import zstd_module
zstd_module()  # imported whole before its shared object is hidden
# Stand-ins without a shared object: the encoders must go through the Python API.
fake = types.ModuleType("zlib")
fake.compressobj = zlib.compressobj
sys.modules["zlib"] = fake
for name in ("_zstd", "backports.zstd._zstd"):
    sys.modules[name] = types.ModuleType(name)
import os, _vorel
from vorel import _forest
tree = _vorel.Tree("t")
tree.discover("a", 1.0, {})
tree.finish("a", 2.0, {})
kind = sys.argv[1]
assert not _forest.codec_is_native(kind)
fd = os.open(sys.argv[2], os.O_WRONLY | os.O_CREAT)
_forest.write_tree_records(fd, [("i", str(n), tree) for n in range(3)], kind)
os.close(fd)
sys.stdout.buffer.write(b"".join(_forest.tree_record("i", str(n), tree) for n in range(3)))
"""


@pytest.mark.parametrize("kind", KINDS)
def test_encoders_fall_back_to_the_python_modules(
    tmp_path: Path, vorel_env: dict[str, str], kind: str
) -> None:
    path = tmp_path / "records"
    done = subprocess.run(
        [sys.executable, "-c", FALLBACK, kind, str(path)],
        capture_output=True,
        env=vorel_env,
        check=False,
    )
    assert done.returncode == 0, done.stderr.decode()
    assert compression.kind_of_data(path.read_bytes()) == kind
    with open_input(str(path)) as stream:
        assert stream.read() == done.stdout
