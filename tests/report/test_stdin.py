"""The commands that read a tree more than once take it from standard input too, plain or
compressed, and write what they write from the file."""

from __future__ import annotations

import base64
import gzip
import json
import re
import subprocess
import sys
import zlib
from pathlib import Path

import pytest

import _vorel


def _tree() -> _vorel.Tree:
    """main > parse > (read, read), and a thread's activity beside it."""
    tree = _vorel.Tree("run", {"service": "stdin"})
    main = _vorel.Node("main", 0.0, 10.0, {})
    parse = _vorel.Node("parse", 1.0, 4.0, {})
    parse.append(_vorel.Node("read", 1.0, 2.0, {}))
    parse.append(_vorel.Node("read", 2.5, 3.5, {}))
    main.append(parse)
    tree.root.append(main)
    tree.root.append(_vorel.Node("thread:worker", 2.0, 9.0, {}))
    return tree


# Each command, with OUT for its output file ("-": its standard output).
COMMANDS = {
    "show": ["show", "FILE"],
    "show --hot": ["show", "FILE", "--hot"],
    "export chrome": ["export", "FILE", "-o", "OUT"],
    "export speedscope": ["export", "FILE", "--format", "speedscope", "-o", "OUT"],
    "export parquet": ["export", "FILE", "--format", "parquet", "-o", "OUT"],
    "html": ["html", "FILE", "-o", "OUT"],
}


def _run(args: list[str], cwd: Path, env: dict[str, str], stdin: bytes | None) -> bytes:
    result = subprocess.run(
        [sys.executable, "-m", "vorel", *args],
        cwd=cwd,
        env=env,
        input=stdin,
        capture_output=True,
        timeout=120,
        check=False,
    )
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    assert not result.stderr, result.stderr.decode(errors="replace")
    return result.stdout


def _page_data(page: bytes, label: str) -> bytes:
    """The page with its data inflated and the tree's label (the file's name, or standard
    input) put as LABEL."""

    def inflate(match: re.Match[bytes]) -> bytes:
        text = zlib.decompress(base64.b64decode(match.group(2))).decode()
        return match.group(1) + json.dumps(json.loads(text)).replace(label, "LABEL").encode()

    return re.sub(rb'(id="vorel-meta">)([^<]*)', inflate, page)


@pytest.mark.parametrize("packed", [False, True], ids=["plain", "gzip"])
@pytest.mark.parametrize("command", COMMANDS)
def test_commands_read_standard_input_as_a_file(
    tmp_path: Path, vorel_env: dict[str, str], command: str, packed: bool
) -> None:
    if command == "export parquet":
        pytest.importorskip("pyarrow")
    text = (_vorel.serialize_tree_(_tree()) + "\n").encode()
    path = tmp_path / "run.vtree"
    path.write_bytes(text)
    stdin = gzip.compress(text) if packed else text
    made = []
    for name, source, given in (("file", path.name, None), ("stdin", "-", stdin)):
        out = f"{name}.out"
        args = [
            source if arg == "FILE" else out if arg == "OUT" else arg for arg in COMMANDS[command]
        ]
        printed = _run(args, tmp_path, vorel_env, given)
        made.append((tmp_path / out).read_bytes() if "OUT" in COMMANDS[command] else printed)
    from_file, from_stdin = made
    assert from_stdin
    if command == "html":
        from_file = _page_data(from_file, path.name)
        from_stdin = _page_data(from_stdin, "standard input")
    assert from_stdin == from_file
