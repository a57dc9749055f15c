"""Memory and file size per recorded call: 1,000,000 calls of functions whose "module:qualname"
is 30 to 60 characters long, recorded in one thread, in the workers of a ThreadPoolExecutor, and
(by `vorel trace`) in child processes made by multiprocessing.

Memory is the allocator's bytes in use (glibc's mallinfo2, every arena), measured in a fresh
interpreter so that nothing recorded before lends its memory: while recording (the per-thread
logs, read inside the recorded block), once stopped with the calls left aside (what `vorel
trace` holds while it writes the tree text), and in the tree that build() makes of them. The
recordings keep every call (verbose mode), so that activities = calls. File size is that of the
tree text written, per activity.

There is no peer that keeps every call of a program in a tree of its own (cProfile keeps one
entry per function), so the rows stand beside the target.
"""

from __future__ import annotations

import json
import subprocess
import sys
import tempfile
from pathlib import Path

from bench_tracer import child_env
from common import MALLINFO, Row

CALLS = 1_000_000
CHAIN = 10  # calls per run of the chain below
TARGET_BYTES = 72.0
MODULE_NAME = "vorel_bench_long_names"


FILLERS = [0, 6, 12, 18, 22]  # "module:qualname" from 30 to 60 characters


def long_names_module() -> str:
    """A module whose chain of CHAIN calls goes through names of 30 to 60 characters, each
    `MODULE_NAME:qualname`: methods of a class and plain functions, in turn."""
    names = []
    for i in range(CHAIN):
        filler = "x" * FILLERS[(i // 2) % len(FILLERS)]
        names.append(f"method_{i}_{filler}" if i % 2 == 0 else f"step_{i}_{filler}")
    lines = ["class Stage:"]
    for i in range(0, CHAIN, 2):
        following = f"{names[i + 1]}(n)" if i + 1 < CHAIN else "n"
        lines += [f"    def {names[i]}(self, n):", f"        return {following}", ""]
    for i in range(1, CHAIN, 2):
        following = f"Stage().{names[i + 1]}(n)" if i + 1 < CHAIN else "n"
        lines += [f"def {names[i]}(n):", f"    return {following}", ""]
    lines += [
        "def run(rounds):",
        "    stage = Stage()",
        "    for _ in range(rounds):",
        f"        stage.{names[0]}(1)",
        "",
    ]
    return "\n".join(lines)


IN_PROCESS = f"""
import json, os, sys
from concurrent.futures import ThreadPoolExecutor
import _vorel
from vorel._tracer import Recorder
{MALLINFO}
import {MODULE_NAME} as work

threads = int(sys.argv[1])
rounds = {CALLS // CHAIN}
with Recorder(_vorel.Tree(), build=False):
    work.run(1)  # names are made once per function: not part of the per-call figure
pool = ThreadPoolExecutor(threads) if threads else None
if pool is not None:
    list(pool.map(work.run, [1] * threads))  # the workers exist before the recording starts
tree = _vorel.Tree()
tree.mode = 1
recorder = Recorder(tree, build=False)
before = in_use()
with recorder:
    if pool is None:
        work.run(rounds)
    else:
        list(pool.map(work.run, [rounds // threads] * threads))
    recording = in_use()
stopped = in_use()
recorder.write_tree_text("tree.vtree")
size = os.path.getsize("tree.vtree")
recorder.build()
built = in_use()
print(json.dumps(dict(calls=recorder.calls, activities=recorder.activities,
                      recording=recording - before, stopped=stopped - before,
                      built=built - before, file=size)))
"""

CHILDREN = f"""
import json, multiprocessing, sys
{MALLINFO}
import {MODULE_NAME} as work

def child(rounds):
    before = in_use()
    work.run(rounds)
    # One write per line: the two children share the pipe.
    line = json.dumps(dict(calls=rounds * {CHAIN}, recording=in_use() - before)) + "\\n"
    sys.stdout.write(line)
    sys.stdout.flush()

if __name__ == "__main__":
    context = multiprocessing.get_context("fork")
    processes = [context.Process(target=child, args=({CALLS // CHAIN // 2},)) for _ in range(2)]
    for process in processes:
        process.start()
    for process in processes:
        process.join()
"""


def measure(folder: Path, threads: int, env: dict[str, str]) -> dict[str, float]:
    done = subprocess.run(
        [sys.executable, "-c", IN_PROCESS, str(threads)],
        cwd=folder,
        env=env,
        check=True,
        capture_output=True,
        text=True,
    )
    return json.loads(done.stdout)


def measure_children(folder: Path, env: dict[str, str]) -> dict[str, float]:
    (folder / "children.py").write_text(CHILDREN)
    trace = [sys.executable, "-m", "vorel", "trace", "-q", "--mode", "verbose", "-o", "out.vtree"]
    done = subprocess.run(
        [*trace, "children.py"],
        cwd=folder,
        env=env,
        check=True,
        capture_output=True,
        text=True,
    )
    reports = [json.loads(line) for line in done.stdout.splitlines()]
    files = list(folder.glob("out.*.vtree"))
    return {
        "calls": sum(report["calls"] for report in reports),
        "recording": sum(report["recording"] for report in reports),
        "file": sum(path.stat().st_size for path in files),
    }


def rows() -> list[Row]:
    env = child_env()
    with tempfile.TemporaryDirectory() as name:
        folder = Path(name)
        (folder / f"{MODULE_NAME}.py").write_text(long_names_module())
        env["PYTHONPATH"] = f"{folder}:{env['PYTHONPATH']}"
        single = measure(folder, 0, env)
        threaded = measure(folder, 4, env)
        forked = measure_children(folder, env)
    result = []
    for label, figures in (("1 thread", single), ("4 pool threads", threaded)):
        calls = figures["calls"]
        result += [
            Row(
                f"memory/call while recording, {label}",
                figures["recording"] / calls,
                "target",
                TARGET_BYTES,
                "bytes",
                "<= 1.0x",
            ),
            Row(
                f"memory/call stopped, calls aside, {label}",
                figures["stopped"] / calls,
                "target",
                TARGET_BYTES,
                "bytes",
            ),
            Row(
                f"memory/call of the built tree, {label}",
                figures["built"] / figures["activities"],
                "target",
                TARGET_BYTES,
                "bytes",
            ),
            Row(
                f"tree text/activity, {label}",
                figures["file"] / figures["activities"],
                "target (memory)",
                TARGET_BYTES,
                "bytes",
            ),
        ]
    result += [
        Row(
            "memory/call while recording, 2 fork children",
            forked["recording"] / forked["calls"],
            "target",
            TARGET_BYTES,
            "bytes",
            "<= 1.0x",
        ),
        Row(
            "tree text/call, 2 fork children",
            forked["file"] / forked["calls"],
            "target (memory)",
            TARGET_BYTES,
            "bytes",
        ),
    ]
    return result
