"""The commands on inputs that are not what they claim: endless sources, texts cut short, spans
at the ends of the float range."""

from __future__ import annotations

import csv
import io
import os
import resource
import subprocess
import sys

import pytest

import _vorel
from vorel.cli import main
from vorel.treefile import start_fault

# ASan reserves its shadow memory as address space, which a limit on it would refuse.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "") or "asan" in os.environ.get(
    "LD_PRELOAD", ""
)


def _limit_memory() -> None:
    # A reader that tries to hold an endless source fails here instead of taking the machine.
    if not SANITIZED:
        limit = 2 << 30
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


COMMANDS = [
    ["show", "{source}"],
    ["top", "{source}"],
    ["flame", "--folded", "{source}"],
    ["dot", "{source}"],
    ["dot", "--merged", "{source}"],
    ["export", "{source}"],
]


@pytest.mark.parametrize(
    "args",
    [
        *[
            [arg.format(source=source) for arg in args]
            for source in ("/dev/zero", "-")
            for args in COMMANDS
        ],
        ["diff", "/dev/zero", "/dev/zero"],
    ],
    ids=" ".join,
)
def test_an_endless_source_is_refused_at_its_first_bytes(vorel_env, args):
    with open("/dev/zero", "rb") as zeros:
        done = subprocess.run(
            [sys.executable, "-m", "vorel", *args],
            stdin=zeros,
            env=vorel_env,
            capture_output=True,
            text=True,
            preexec_fn=_limit_memory,
            timeout=120,
            check=False,
        )
    assert done.returncode == 2, done.stderr[-2000:]
    assert done.stderr.startswith("vorel: error: ") and "is not a tree text" in done.stderr
    assert done.stderr.count("\n") == 1


VALID = "t1^x,,0,1,1,1,1e-07,0#%n1*[None,inf,inf,0$0#]"


@pytest.mark.parametrize(
    ("text", "refused"),
    [
        (VALID, False),
        (VALID.replace("t1^", "t01^"), False),
        (VALID.replace("t1^", "t \t+1junk^"), False),  # the version reads like stoi
        (VALID.replace("t1^", "x1^"), True),
        (VALID.replace("t1^", "t2^"), True),
        (VALID.replace("t1^", "t-1^"), True),
        (VALID.replace("t1^", "tv1^"), True),
        (VALID.replace("t1^x,", "t1x,^"), True),  # a ',' before the '^'
        ("\0" * 100, True),
    ],
)
def test_only_first_bytes_that_no_reader_takes_are_refused(text, refused):
    """The check of the first bytes refuses nothing that deserialize_tree_ reads."""
    assert (start_fault(text.encode()) is not None) == refused
    if refused:
        with pytest.raises((ValueError, IndexError)):
            _vorel.deserialize_tree_(text)
    else:
        _vorel.deserialize_tree_(text)
    # However few of them there are, the verdict is the same or not yet given.
    for end in range(1, len(text)):
        assert start_fault(text[:end].encode()) in (None, start_fault(text.encode()))


NAMES = ["a\rb", "c\nd", 'e"f"', "plain"]


@pytest.mark.parametrize("command", ["top", "diff"])
def test_csv_rows_keep_names_with_line_breaks_whole(
    tree_file, tmp_path, make_text, capsys, command
):
    text = make_text([(name, float(n), n + 0.5, []) for n, name in enumerate(NAMES)])
    path = str(tmp_path / tree_file(text))
    files = [path, path] if command == "diff" else [path]
    assert main([command, *files, "--csv"]) == 0
    out = capsys.readouterr().out
    assert "\r\n" not in out and out.endswith("\n")
    rows = list(csv.reader(io.StringIO(out, newline="")))
    assert sorted(row[0] for row in rows[1:]) == sorted(NAMES)
