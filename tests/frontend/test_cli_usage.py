"""The command line: help on every sub-command, and user errors as one line with status 2."""

from __future__ import annotations

import subprocess
import sys

import pytest

import _vorel
from vorel.cli import COMMANDS


def test_help_lists_every_sub_command(run_vorel):
    done = run_vorel("--help")
    assert done.returncode == 0
    assert all(command in done.stdout for command in COMMANDS)


@pytest.mark.parametrize("command", COMMANDS)
def test_every_sub_command_has_help(run_vorel, command):
    done = run_vorel(command, "--help")
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(f"usage: vorel {command}")


@pytest.mark.parametrize(
    ("content", "args", "message"),
    [
        (None, ("show", "missing.vtree"), "vorel: error: missing.vtree: no such file"),
        (None, ("export", "missing.vtree"), "vorel: error: missing.vtree: no such file"),
        (None, ("show", "."), "vorel: error: .: is a directory, not a tree text file"),
        ("", ("show", "f.vtree"), "vorel: error: f.vtree is empty, not a tree text"),
        ("\n", ("dot", "f.vtree"), "vorel: error: f.vtree is empty, not a tree text"),
        (
            "hello\n",
            ("show", "f.vtree"),
            "vorel: error: f.vtree is not a tree text (a tree text starts with 't1^')",
        ),
        (
            b"t1^\xff\xfe",
            ("export", "f.vtree"),
            "vorel: error: f.vtree is not a tree text (it is not UTF-8 text)",
        ),
    ],
)
def test_user_errors_print_one_line_and_exit_2(run_vorel, tmp_path, content, args, message):
    if isinstance(content, bytes):
        (tmp_path / "f.vtree").write_bytes(content)
    elif content is not None:
        (tmp_path / "f.vtree").write_text(content)
    done = run_vorel(*args)
    assert (done.returncode, done.stderr, done.stdout) == (2, message + "\n", "")


def test_svg_without_graphviz_names_the_missing_program(run_vorel, tmp_path):
    done = run_vorel("dot", "any.vtree", "--svg", "out.svg", env={"PATH": str(tmp_path)})
    assert done.returncode == 2
    assert done.stderr.count("\n") == 1
    assert "the Graphviz program 'dot' was not found" in done.stderr
    assert not (tmp_path / "out.svg").exists()


@pytest.mark.parametrize(
    "args",
    [
        (),
        ("show",),
        ("show", "f", "--depth", "-1"),
        ("show", "f", "--min-share", "x%"),
        ("export", "f", "--unit", "h"),
        ("nosuch",),
    ],
)
def test_usage_errors_exit_2_without_traceback(run_vorel, args):
    done = run_vorel(*args)
    assert done.returncode == 2
    assert "Traceback" not in done.stderr and done.stderr.startswith("usage: vorel")


def test_a_reader_that_goes_away_ends_the_output_quietly(tmp_path, vorel_env):
    tree = _vorel.Tree()
    for index in range(5000):  # an outline far larger than a pipe's buffer
        tree.add_node(_vorel.Node("activity", index, index + 1.0, {}))
    (tmp_path / "deep.vtree").write_text(_vorel.serialize_tree_(tree) + "\n", encoding="utf-8")
    process = subprocess.Popen(
        [sys.executable, "-m", "vorel", "show", "deep.vtree", "--all"],
        cwd=tmp_path,
        env=vorel_env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    with process:
        assert process.stdout is not None and process.stderr is not None
        assert process.stdout.readline().startswith("(🌳".encode())
        process.stdout.close()
        error = process.stderr.read()
        assert (process.wait(timeout=120), error) == (1, b"")
