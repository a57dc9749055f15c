"""`vorel trace` keeps the recording and the program's behaviour however the program ends, and
refuses what it could not write before the program runs."""

from __future__ import annotations

import os
import stat
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import _vorel

WORK = """
    import os, signal, sys

    def work():
        return sum(range(10))

    work()
    print("ran", flush=True)
"""

# How the program ends, after `work()` ran.
ENDINGS = {
    "SIGTERM": "os.kill(os.getpid(), signal.SIGTERM)\nsignal.pause()\n",
    "SIGHUP": "os.kill(os.getpid(), signal.SIGHUP)\nsignal.pause()\n",
    "SIGINT": "os.kill(os.getpid(), signal.SIGINT)\nsignal.pause()\n",
    "os._exit": "os._exit(4)\n",
    "os.execv": "os.execv(sys.executable, [sys.executable, '-c', 'print(\"new program\")'])\n",
    "os.execlp": "os.execlp('sh', 'sh', '-c', 'echo shell')\n",
}


@pytest.fixture
def temporary_folder(tmp_path: Path) -> Path:
    """TMPDIR of the runs: the tool's own temporary files go there."""
    folder = tmp_path / "tmp"
    folder.mkdir()
    return folder


@pytest.mark.parametrize("ending", list(ENDINGS))
def test_the_tree_is_written_however_the_program_ends(
    ending, run_in_tmp, tmp_path, temporary_folder
):
    (tmp_path / "prog.py").write_text(textwrap.dedent(WORK) + ENDINGS[ending])
    env = {"TMPDIR": str(temporary_folder)}
    plain = run_in_tmp("prog.py", env=env)
    traced = run_in_tmp("-m", "vorel", "trace", "prog.py", env=env)
    assert (traced.returncode, traced.stdout) == (plain.returncode, plain.stdout)
    assert plain.stdout.startswith("ran\n")
    # The program's own last words (a KeyboardInterrupt's traceback), then the summary.
    assert traced.stderr.startswith(plain.stderr)
    assert traced.stderr[len(plain.stderr) :].startswith("vorel trace: ")
    tree = _vorel.deserialize_tree_((tmp_path / "prog.vtree").read_text())
    assert "__main__:work" in _vorel.serialize_tree_(tree)
    assert "trace_cmd" not in _vorel.serialize_tree_(tree)  # the tool's handler is not shown
    assert [path.name for path in tmp_path.iterdir() if path.name.endswith(".tmp")] == []
    assert list(temporary_folder.iterdir()) == []


@pytest.mark.parametrize(
    ("output", "message"),
    [
        ("sub", "cannot write sub: it is a directory"),
        ("prog.py", "cannot write prog.py: it is the program to run"),
        ("link.py", "cannot write link.py: it is the program to run"),
        ("missing/t.vtree", "cannot write missing/t.vtree: no such directory"),
        ("/proc/version", "cannot write /proc/version: No such file or directory"),
    ],
)
def test_an_output_that_cannot_be_written_is_refused_before_the_program_runs(
    output, message, run_in_tmp, tmp_path
):
    (tmp_path / "prog.py").write_text(textwrap.dedent(WORK))
    (tmp_path / "link.py").symlink_to("prog.py")
    (tmp_path / "sub").mkdir()
    for option in ("-o", "--export", "--dot"):
        done = run_in_tmp("-m", "vorel", "trace", option, output, "prog.py")
        assert (done.returncode, done.stdout) == (2, "")
        assert done.stderr == f"vorel: error: {message}\n"
    assert (tmp_path / "prog.py").read_text() == textwrap.dedent(WORK)


@pytest.mark.skipif(os.geteuid() == 0, reason="root may write in any directory")
def test_a_directory_that_may_not_be_written_is_refused(run_in_tmp, tmp_path):
    (tmp_path / "prog.py").write_text(textwrap.dedent(WORK))
    locked = tmp_path / "locked"
    locked.mkdir()
    locked.chmod(stat.S_IRUSR | stat.S_IXUSR)
    done = run_in_tmp("-m", "vorel", "trace", "-o", "locked/t.vtree", "prog.py")
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == "vorel: error: cannot write locked/t.vtree: permission denied\n"


@pytest.mark.parametrize(
    ("ending", "status"),
    [("sys.exit(3)", 3), ("raise ValueError('boom')", 1), ("pass", 2)],
)
def test_a_tree_that_cannot_be_written_keeps_the_programs_status_and_traceback(
    ending, status, run_in_tmp, tmp_path
):
    """The program removes the folder of its output (with the journal the recording streams to
    beside it): the tree cannot be written at the end."""
    (tmp_path / "sub").mkdir()
    source = textwrap.dedent(WORK) + "import shutil\nshutil.rmtree('sub')\n" + ending + "\n"
    (tmp_path / "prog.py").write_text(source)
    plain = run_in_tmp("prog.py")
    (tmp_path / "sub").mkdir()
    traced = run_in_tmp("-m", "vorel", "trace", "-o", "sub/t.vtree", "prog.py")
    assert (traced.returncode, traced.stdout) == (status, plain.stdout)
    assert plain.returncode == (0 if status == 2 else status)
    assert traced.stderr.startswith(plain.stderr)
    extra = traced.stderr[len(plain.stderr) :]
    assert extra.startswith("vorel: error: cannot write ") and extra.count("\n") == 1
    assert extra.endswith("sub/t.vtree: No such file or directory\n")


def test_a_signal_while_the_outputs_are_written_leaves_the_old_ones(run_in_tmp, tmp_path):
    """Graphviz's `dot` here sends SIGTERM to the tool, which is writing its outputs then."""
    bin_folder = tmp_path / "bin"
    bin_folder.mkdir()
    (bin_folder / "dot").write_text(
        "#!/bin/sh\nkill -TERM $PPID\nwhile kill -0 $PPID 2>/dev/null; do sleep 0.1; done\n"
    )
    (bin_folder / "dot").chmod(0o755)
    (tmp_path / "prog.py").write_text(textwrap.dedent(WORK))
    (tmp_path / "old.svg").write_text("old")
    env = {"PATH": f"{bin_folder}{os.pathsep}{os.environ['PATH']}"}
    done = run_in_tmp("-m", "vorel", "trace", "-q", "--svg", "old.svg", "prog.py", env=env)
    assert done.returncode == -15
    assert (tmp_path / "old.svg").read_text() == "old"
    assert (tmp_path / "prog.vtree").is_file()  # written before the picture
    assert [path.name for path in tmp_path.iterdir() if path.name.endswith(".tmp")] == []


@pytest.mark.parametrize("closed", [1, 2])
def test_a_closed_standard_stream_is_the_programs_business(closed, tmp_path, vorel_env):
    (tmp_path / "prog.py").write_text(textwrap.dedent(WORK))

    def run(*args: str) -> subprocess.CompletedProcess[str]:
        return subprocess.run(
            [sys.executable, *args],
            cwd=tmp_path,
            env=vorel_env,
            capture_output=True,
            text=True,
            timeout=120,
            preexec_fn=lambda: os.close(closed),
        )

    plain = run("prog.py")
    traced = run("-m", "vorel", "trace", "prog.py")
    assert (traced.returncode, traced.stdout) == (plain.returncode, plain.stdout)
    if closed == 1:
        assert traced.stderr.startswith("vorel trace: ") and "Traceback" not in traced.stderr
    assert (tmp_path / "prog.vtree").is_file()


def test_standard_output_as_the_output_is_written_in_place(run_in_tmp, tmp_path):
    """`-o /dev/stdout` into a pipe: the link leads to no path (pipe:[N]), yet the tree follows
    the program's own output there."""
    (tmp_path / "prog.py").write_text(textwrap.dedent(WORK))
    done = run_in_tmp("-m", "vorel", "trace", "-q", "-o", "/dev/stdout", "prog.py")
    assert done.returncode == 0, done.stderr
    ran, text = done.stdout.split("\n", 1)
    assert ran == "ran"
    assert _vorel.deserialize_tree_(text.rstrip("\n")).count >= 1
