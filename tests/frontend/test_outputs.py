"""The files the commands write, and their standard streams.

A regular output is replaced whole or not at all (the old file stays as it was when writing
fails, and no temporary file is left), a symbolic link stays a link and its target gets the
output, a FIFO or device is written in place and stays what it is. A full disk, an I/O error, or
a closed standard stream is one line on stderr and exit status 2, never a traceback.
"""

from __future__ import annotations

import os
import resource
import signal
import stat
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import _vorel
from vorel.forest import Forest

PROGRAM = "def work():\n    return sum(range(100))\n\nwork()\n"

# Each command that writes a file, as its arguments for the output OUT.
WRITERS = {
    "flame": ["flame", "run.vtree", "-o", "OUT"],
    "flame --folded": ["flame", "run.vtree", "--folded", "-o", "OUT"],
    "export chrome": ["export", "run.vtree", "-o", "OUT"],
    "export speedscope": ["export", "run.vtree", "--format", "speedscope", "-o", "OUT"],
    "export parquet": ["export", "run.vforest", "--format", "parquet", "-o", "OUT"],
    "html": ["html", "run.vforest", "-o", "OUT"],
    "dot": ["dot", "run.vtree", "-o", "OUT"],
    "dot --svg": ["dot", "run.vtree", "--svg", "OUT"],
    "merge": ["merge", "OUT", "run.vforest"],
    "trace": ["trace", "-q", "-o", "OUT", "prog.py"],
    "trace --export": ["trace", "-q", "-o", "/dev/null", "--export", "OUT", "prog.py"],
    "trace --dot": ["trace", "-q", "-o", "/dev/null", "--dot", "OUT", "prog.py"],
}
# Below the size of every output of the larger inputs of the test that sets it as a limit.
FSIZE_LIMIT = 4096


@pytest.fixture
def inputs(tmp_path: Path, known_text: str) -> Path:
    """A tree file, a forest file of a few trees and a program to trace, in tmp_path."""
    (tmp_path / "run.vtree").write_text(known_text + "\n", encoding="utf-8")
    tree = _vorel.deserialize_tree_(known_text)
    Forest({f"worker-{n}": {"task": tree} for n in range(8)}).save(str(tmp_path / "run.vforest"))
    (tmp_path / "prog.py").write_text(PROGRAM, encoding="utf-8")
    return tmp_path


def vorel_command(args: list[str], out: str) -> list[str]:
    return [sys.executable, "-m", "vorel", *(out if arg == "OUT" else arg for arg in args)]


def run(
    command: list[str], cwd: Path, env: dict[str, str], **kwargs
) -> subprocess.CompletedProcess:
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    return subprocess.run(command, cwd=cwd, env=env, text=True, timeout=120, **kwargs)


def leftovers(folder: Path) -> list[str]:
    return sorted(path.name for path in folder.iterdir() if path.name.endswith(".tmp"))


@pytest.mark.parametrize("writer", list(WRITERS))
def test_a_link_stays_a_link_and_its_target_keeps_its_permissions(writer, inputs, vorel_env):
    real = inputs / "real.out"
    real.write_bytes(b"old")
    real.chmod(0o640)
    (inputs / "link.out").symlink_to("real.out")
    done = run(vorel_command(WRITERS[writer], "link.out"), inputs, vorel_env)
    assert done.returncode == 0, done.stderr
    assert (inputs / "link.out").is_symlink()
    assert real.read_bytes() not in (b"", b"old")
    assert stat.S_IMODE(real.stat().st_mode) == 0o640
    assert leftovers(inputs) == []


def limit_file_size() -> None:
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails with EFBIG
    resource.setrlimit(resource.RLIMIT_FSIZE, (FSIZE_LIMIT, FSIZE_LIMIT))


@pytest.mark.parametrize("writer", list(WRITERS))
def test_a_failed_write_leaves_the_old_file_whole(writer, inputs, vorel_env, make_text):
    """The file size limit stands for a full disk: the write fails part way."""
    shapes = [
        (f"function_{n:04}", n, n + 1.0, []) for n in range(300)
    ]  # outputs larger than the limit
    text = make_text(shapes)
    tree = _vorel.deserialize_tree_(text)
    Forest({f"w{n}": {"t": tree} for n in range(8)}).save(str(inputs / "run.vforest"))
    (inputs / "run.vtree").write_text(text + "\n")
    (inputs / "prog.py").write_text("".join(f"def f{n}(): pass\nf{n}()\n" for n in range(300)))
    old = inputs / "old.out"
    old.write_bytes(b"old")
    done = run(
        vorel_command(WRITERS[writer], "old.out"), inputs, vorel_env, preexec_fn=limit_file_size
    )
    assert done.returncode == 2
    assert done.stderr.startswith("vorel: error: cannot write ")  # trace names it in full
    assert done.stderr.endswith("old.out: File too large\n") and done.stderr.count("\n") == 1
    assert old.read_bytes() == b"old"
    assert leftovers(inputs) == []


def read_fifo(path: Path, into: list[bytes]) -> threading.Thread:
    def read() -> None:
        with open(path, "rb") as fifo:
            into.append(fifo.read())

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    return reader


@pytest.mark.parametrize("writer", list(WRITERS))
def test_a_fifo_is_written_in_place(writer, inputs, vorel_env):
    fifo = inputs / "pipe.out"
    os.mkfifo(fifo)
    got: list[bytes] = []
    reader = read_fifo(fifo, got)
    done = run(vorel_command(WRITERS[writer], "pipe.out"), inputs, vorel_env)
    reader.join(timeout=60)
    assert done.returncode == 0, done.stderr
    assert stat.S_ISFIFO(fifo.lstat().st_mode)
    assert got and got[0]


@pytest.mark.parametrize("writer", list(WRITERS))
def test_standard_output_named_as_the_output_is_written_where_it_stands(writer, inputs, vorel_env):
    """`-o /dev/stdout >> log`: the output follows what the log held; the file that the shell
    opened is neither truncated nor replaced."""
    log = inputs / "log"
    log.write_bytes(b"kept\n")
    inode = log.stat().st_ino
    with open(log, "ab") as stdout:
        done = run(vorel_command(WRITERS[writer], "/dev/stdout"), inputs, vorel_env, stdout=stdout)
    assert done.returncode == 0, done.stderr
    data = log.read_bytes()
    assert data.startswith(b"kept\n") and len(data) > len(b"kept\n")
    assert log.stat().st_ino == inode
    assert leftovers(inputs) == []


@pytest.mark.parametrize("writer", ["trace", "export chrome"])  # the native writer, and Python's
@pytest.mark.parametrize("name", ["/dev/fd/{}", "/proc/self/fd/{}", "/proc/thread-self/fd/{}"])
def test_any_name_of_an_open_descriptor_is_written_through_it(writer, name, inputs, vorel_env):
    log = inputs / "log"
    with open(log, "wb") as held:
        held.write(b"kept\n")
        held.flush()
        out = name.format(held.fileno())
        done = run(
            vorel_command(WRITERS[writer], out), inputs, vorel_env, pass_fds=(held.fileno(),)
        )
    assert done.returncode == 0, done.stderr
    assert log.read_bytes().startswith(b"kept\n")
    assert leftovers(inputs) == []


def test_a_traced_program_s_output_comes_before_the_tree_on_standard_output(inputs, vorel_env):
    (inputs / "says.py").write_text('print("said")\n' + PROGRAM)
    log = inputs / "log"
    log.write_bytes(b"kept\n")
    with open(log, "ab") as stdout:
        done = run(
            vorel_command(["trace", "-q", "-o", "/dev/stdout", "says.py"], ""),
            inputs,
            vorel_env,
            stdout=stdout,
        )
    assert done.returncode == 0, done.stderr
    kept, said, text = log.read_text().split("\n", 2)
    assert (kept, said) == ("kept", "said")
    assert _vorel.deserialize_tree_(text.rstrip("\n")).count >= 1


@pytest.mark.parametrize("writer", ["trace", "export chrome"])
def test_a_descriptor_open_for_reading_only_is_refused(writer, inputs, vorel_env):
    """The trace is refused before its program runs (which would print)."""
    (inputs / "prog.py").write_text('print("ran")\n')
    with open(inputs / "run.vtree", "rb") as stdin:
        done = run(vorel_command(WRITERS[writer], "/dev/stdin"), inputs, vorel_env, stdin=stdin)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == "vorel: error: cannot write /dev/stdin: Bad file descriptor\n"


# Writing to a full device, and to a file of the system that cannot be replaced. A writer that
# would replace the device on a system where it still did (merge, parquet export) is tested
# against a full disk by the file size limit above instead.
@pytest.mark.parametrize(
    ("writer", "target", "reason"),
    [
        *(
            (name, "/dev/full", "No space left on device")
            for name in WRITERS
            if name not in ("merge", "export parquet")
        ),
        *((name, "/proc/version", "") for name in WRITERS),
    ],
)
def test_a_device_or_system_file_that_fails_is_one_line_and_status_2(
    writer, target, reason, inputs, vorel_env
):
    before = os.stat(target)
    done = run(vorel_command(WRITERS[writer], target), inputs, vorel_env)
    assert done.returncode == 2
    assert done.stderr.startswith(f"vorel: error: cannot write {target}: ")
    assert done.stderr.endswith(f"{reason}\n") and done.stderr.count("\n") == 1
    after = os.stat(target)
    assert (after.st_mode, after.st_ino) == (before.st_mode, before.st_ino)


def test_an_empty_selection_leaves_the_parquet_file_alone(inputs, vorel_env):
    keep = inputs / "keep.parquet"
    keep.write_bytes(b"precious")
    done = run(
        vorel_command(
            ["export", "run.vforest", "--format", "parquet", "--id", "typo", "-o", "OUT"],
            "keep.parquet",
        ),
        inputs,
        vorel_env,
    )
    assert done.returncode == 2 and done.stderr.count("\n") == 1, done.stderr
    assert keep.read_bytes() == b"precious"


# Commands that print to standard output, as arguments.
PRINTERS = {
    "show": ["show", "run.vtree"],
    "top": ["top", "run.vtree"],
    "top --csv": ["top", "run.vtree", "--csv"],
    "flame --folded": ["flame", "run.vtree", "--folded"],
    "export": ["export", "run.vtree"],
    "dot": ["dot", "run.vtree"],
    "diff": ["diff", "run.vtree", "run.vtree"],
    "merge": ["merge", "merged.vforest", "run.vforest"],
    "demo": ["demo", "--dir", "demo"],
}


@pytest.mark.parametrize("command", list(PRINTERS))
def test_a_full_stdout_is_one_line_and_status_2(command, inputs, vorel_env):
    with open("/dev/full", "w") as full:
        done = run(vorel_command(PRINTERS[command], ""), inputs, vorel_env, stdout=full)
    assert done.returncode == 2
    assert done.stderr == "vorel: error: cannot write standard output: No space left on device\n"


@pytest.mark.parametrize("command", list(PRINTERS))
def test_a_closed_stdout_is_one_line_and_status_2(command, inputs, vorel_env):
    done = run(
        vorel_command(PRINTERS[command], ""),
        inputs,
        vorel_env,
        stdout=None,
        preexec_fn=lambda: os.close(1),
    )
    assert done.returncode == 2
    assert done.stderr == "vorel: error: cannot write standard output: it is closed\n"


@pytest.mark.parametrize(
    ("args", "status"),
    [(["top", "run.vtree"], 0), (["top", "missing.vtree"], 2), (["export", "run.vtree"], 0)],
)
def test_a_closed_stderr_changes_nothing_else(args, status, inputs, vorel_env):
    done = subprocess.run(
        vorel_command(args, ""),
        cwd=inputs,
        env=vorel_env,
        stdout=subprocess.PIPE,
        preexec_fn=lambda: os.close(2),
        timeout=120,
    )
    assert done.returncode == status
    assert b"error" not in done.stdout and b"Traceback" not in done.stdout
    assert bool(done.stdout) == (status == 0)


@pytest.mark.parametrize(
    ("signum", "status"),
    [(signal.SIGTERM, -signal.SIGTERM), (signal.SIGHUP, -signal.SIGHUP), (signal.SIGINT, 130)],
)
def test_a_signal_while_writing_leaves_the_old_file_and_no_temporary(
    signum, status, inputs, vorel_env
):
    """merge has its output open while it waits for an input that is a FIFO."""
    old = inputs / "merged.vforest"
    old.write_bytes(b"old")
    os.mkfifo(inputs / "later.vforest")
    merge = subprocess.Popen(
        vorel_command(["merge", "merged.vforest", "run.vforest", "later.vforest"], ""),
        cwd=inputs,
        env=vorel_env,
        stderr=subprocess.DEVNULL,
    )
    try:
        while not leftovers(inputs) and merge.poll() is None:
            threading.Event().wait(0.01)
        assert merge.poll() is None
        merge.send_signal(signum)
        assert merge.wait(timeout=60) == status
    finally:
        merge.kill()
    assert old.read_bytes() == b"old"
    assert leftovers(inputs) == []


@pytest.mark.parametrize("suffix", [".gz", ".zst"])
@pytest.mark.parametrize("writer", [name for name in WRITERS if not name.startswith("trace")])
def test_an_output_named_gz_or_zst_is_compressed(writer, suffix, inputs, vorel_env):
    from vorel import compression

    plain = run(vorel_command(WRITERS[writer], "plain.out"), inputs, vorel_env)
    packed = run(vorel_command(WRITERS[writer], f"packed.out{suffix}"), inputs, vorel_env)
    assert (plain.returncode, packed.returncode) == (0, 0), packed.stderr
    data = (inputs / f"packed.out{suffix}").read_bytes()
    assert compression.kind_of_data(data[:4]) == {".gz": "gzip", ".zst": "zstd"}[suffix]
    with compression.open_input(str(inputs / f"packed.out{suffix}")) as stream:
        assert stream.read() == (inputs / "plain.out").read_bytes()


def write_new(path: str) -> None:
    from vorel import output

    output.write_bytes(path, b"new")


def check_trace_output(path: str) -> None:
    from vorel.trace_cmd import check_output

    check_output(path, None)  # makes a file beside it to see that one can be made


@pytest.mark.parametrize("step", [write_new, check_trace_output])
def test_ctrl_c_as_a_temporary_file_is_made_leaves_none(step, tmp_path, monkeypatch):
    """The interrupt is raised as the call that made the file returns, as Python raises it for
    a signal that arrived during the call."""
    made = []
    real_open = os.open

    def interrupted(path, *args, **kwargs):
        made.append(real_open(path, *args, **kwargs))
        if str(path).endswith(".tmp"):
            raise KeyboardInterrupt
        return made[-1]

    (tmp_path / "keep").write_bytes(b"old")
    monkeypatch.setattr(os, "open", interrupted)
    with pytest.raises(KeyboardInterrupt):
        step(str(tmp_path / "keep"))
    monkeypatch.undo()
    for descriptor in made:
        os.close(descriptor)
    assert [path.name for path in tmp_path.iterdir()] == ["keep"]
    assert (tmp_path / "keep").read_bytes() == b"old"


def test_a_compressor_that_is_missing_leaves_no_temporary_file(tmp_path, monkeypatch):
    from vorel import compression, output

    def missing():
        raise ImportError("zstd files need the package backports.zstd")

    monkeypatch.setattr(compression, "zstd_module", missing)
    (tmp_path / "keep.zst").write_bytes(b"old")
    with pytest.raises(ImportError):
        output.write_bytes(str(tmp_path / "keep.zst"), b"new")
    assert [path.name for path in tmp_path.iterdir()] == ["keep.zst"]
    assert (tmp_path / "keep.zst").read_bytes() == b"old"
