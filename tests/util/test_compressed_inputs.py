"""Every command reads a compressed tree file as it reads the plain one, whatever its name."""

from __future__ import annotations

import base64
import os
import re
import shutil
import zlib
from pathlib import Path

import pytest

import _vorel
import vorel
from vorel import compression
from vorel.cli import main

# (command line, output file or None for standard output); {i} is the input, {o} the output.
COMMANDS = {
    "top": (["top", "{i}"], None),
    "top --csv --callers": (["top", "{i}", "--csv", "--callers", "*:work"], None),
    "show": (["show", "{i}", "--all"], None),
    "show --hot": (["show", "{i}", "--hot"], None),
    "diff": (["diff", "{i}", "{i}"], None),
    "flame --folded": (["flame", "{i}", "--folded"], None),
    "flame": (["flame", "{i}", "-o", "{o}"], "out.svg"),
    "dot --merged": (["dot", "{i}", "--merged"], None),
    "export": (["export", "{i}", "-o", "{o}"], "out.json"),
    "export speedscope": (["export", "{i}", "--format", "speedscope", "-o", "{o}"], "out.json"),
    "export pstats": (["export", "{i}", "--format", "pstats", "-o", "{o}"], "out.prof"),
    "html": (["html", "{i}", "-o", "{o}"], "out.html"),
}


def work(n: int) -> int:
    return sum(leaf(k) for k in range(n))


def leaf(k: int) -> int:
    return k * k


@pytest.fixture(scope="module")
def inputs(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Path]:
    """One recorded tree as a plain file, as gzip and zstd by their names, and as zstd under a
    plain name."""
    folder = tmp_path_factory.mktemp("compressed")
    tree = _vorel.Tree("run.1")
    tree.mode = 1
    with vorel.record(tree, all_threads=False):
        for n in range(30):
            work(n)
    plain = folder / "run.vtree"
    vorel.save(tree, str(plain))
    files = {"plain": plain}
    for name, kind in (("gz", compression.GZIP), ("zst", compression.ZSTD)):
        files[name] = folder / f"run.vtree.{name}"
        files[name].write_bytes(compression.compress(plain.read_bytes(), kind))
    files["zst named plain"] = folder / "other.vtree"
    shutil.copy(files["zst"], files["zst named plain"])
    return files


def output_of(
    command: str, source: Path, folder: Path, capsys: pytest.CaptureFixture[str]
) -> bytes:
    args, output = COMMANDS[command]
    out = folder / output if output else None
    argv = [arg.format(i=source, o=out) for arg in args]
    assert main(argv) == 0
    printed = capsys.readouterr()
    assert printed.err == ""
    data = out.read_bytes() if out else printed.out.encode()
    # The page keeps its facts (the input's name among them) deflated: read them out.
    data = META.sub(lambda found: b">" + zlib.decompress(base64.b64decode(found[1])) + b"<", data)
    # The commands may name their input: the same name for every form.
    return data.replace(os.fsencode(source), b"INPUT").replace(os.fsencode(source.name), b"INPUT")


META = re.compile(rb'(?<=id="vorel-meta")>([A-Za-z0-9+/=]+)<')


@pytest.mark.parametrize("command", list(COMMANDS))
def test_compressed_inputs_read_as_the_plain_one(command, inputs, tmp_path, capsys):
    expected = output_of(command, inputs["plain"], tmp_path, capsys)
    assert expected
    for form in ("gz", "zst", "zst named plain"):
        assert output_of(command, inputs[form], tmp_path, capsys) == expected, form
