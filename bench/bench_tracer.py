"""Recording a call-heavy workload (recursive Fibonacci) with vorel's native recorder.

Side by side in one run: the plain workload, the same under vorel's recorder and under cProfile
(what a user would reach for to see where a program spends its time), in process and as whole
commands: `vorel trace -q -o out.vtree fib24.py` beside `python -m cProfile -o out.prof
fib24.py`, and the same for `-m json.tool` on a generated JSON file of about 370 KB (about
570,000 calls). Memory per recorded call is put beside a pure-Python call-tree recorder on
sys.setprofile (what a user would write to keep the tree without vorel).

In-process times are CPU seconds of this process, best of several rounds, so that other load on
the machine disturbs them less than wall time would. Whole commands are timed as a user waits
for them: wall time, median of 5 runs, the contenders taking turns.
"""

from __future__ import annotations

import cProfile
import gc
import json
import os
import random
import resource
import statistics
import subprocess
import sys
import tempfile
import time
import tracemalloc
from pathlib import Path

import _vorel
from common import MALLINFO, Row

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

from vorel._tracer import Recorder  # noqa: E402

N = 25
ROUNDS = 7
FIB_DEF = """
def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)
"""
FIB_SCRIPT = f"{FIB_DEF}\nfib({N})\n"


def fib(n: int) -> int:
    return n if n < 2 else fib(n - 1) + fib(n - 2)


def calls_of_fib(n: int) -> int:
    a, b = 1, 1  # calls of fib(0), fib(1)
    for _ in range(n - 1):
        a, b = b, a + b + 1
    return b if n else a


def best_cpu(run, rounds: int = ROUNDS) -> float:
    """Best CPU time of run(), which may return something to free after the clock stopped."""
    best = float("inf")
    for _ in range(rounds):
        gc.collect()
        start = time.process_time()
        keep = run()
        best = min(best, time.process_time() - start)
        del keep
    return best


def plain() -> None:
    fib(N)


def traced() -> _vorel.Tree:
    tree = _vorel.Tree()
    with Recorder(tree):
        fib(N)
    return tree


def profiled() -> cProfile.Profile:
    profile = cProfile.Profile()
    profile.enable()
    fib(N)
    profile.disable()
    return profile


# Memory is measured in a fresh interpreter: nodes come from pools that keep freed blocks for the
# next tree, so in this process the trees recorded above would lend theirs.
MEMORY_SCRIPT = f"""
import _vorel
from vorel._tracer import Recorder
{MALLINFO}
{FIB_DEF}
tree = _vorel.Tree()
tree.mode = 1  # keep every call, so that nodes = calls
fib(3)
before = in_use()
with Recorder(tree):
    fib({N})
print((in_use() - before) / tree.count)
"""


def bytes_per_recorded_call(env: dict[str, str]) -> float:
    """Native heap growth per recorded call (names up to 15 bytes, like "__main__:fib")."""
    done = subprocess.run(
        [sys.executable, "-c", MEMORY_SCRIPT], env=env, check=True, capture_output=True, text=True
    )
    return float(done.stdout)


def python_call_tree(workload) -> list:
    """The call tree as nested [name, start, end, children] lists, recorded by sys.setprofile."""
    root: list = ["root", 0.0, 0.0, []]
    stack = [root]
    clock = time.monotonic

    def profile(frame, event, arg):
        if event == "call":
            node = [frame.f_code.co_qualname, clock(), 0.0, []]
            stack[-1][3].append(node)
            stack.append(node)
        elif event == "return" and len(stack) > 1:
            stack.pop()[2] = clock()

    sys.setprofile(profile)
    try:
        workload()
    finally:
        sys.setprofile(None)
    return root


def python_bytes_per_recorded_call() -> float:
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        root = python_call_tree(plain)
        used = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    return used / _count_lists(root)


def _count_lists(root: list) -> int:
    count, pending = 0, list(root[3])
    while pending:
        node = pending.pop()
        count += 1
        pending.extend(node[3])
    return count


COMMAND_RUNS = 5
FIB_COMMAND_N = 24
JSON_RECORDS = 3000  # about 373 KB of JSON; json.tool makes about 557,000 calls on it


def json_document(records: int) -> str:
    """A JSON text of `records` small records, the same on every run."""
    rng = random.Random(17)
    words = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"]
    rows = [
        {
            "id": i,
            "name": f"{rng.choice(words)}-{rng.randrange(1000)}",
            "score": round(rng.random() * 100, 3),
            "tags": [rng.choice(words) for _ in range(rng.randrange(1, 5))],
            "active": rng.random() < 0.5,
            "owner": {"id": rng.randrange(10**6), "team": rng.choice(words)},
        }
        for i in range(records)
    ]
    return json.dumps({"records": rows}, separators=(",", ":"))


def timed_commands(
    commands: list[list[str]], cwd: str, env: dict[str, str]
) -> list[tuple[float, float]]:
    """(median wall seconds, median CPU seconds) of each command over COMMAND_RUNS runs, the
    commands taking turns."""
    walls: list[list[float]] = [[] for _ in commands]
    cpus: list[list[float]] = [[] for _ in commands]
    for _ in range(COMMAND_RUNS):
        for index, command in enumerate(commands):
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            start = time.perf_counter()
            subprocess.run(command, cwd=cwd, env=env, check=True, stdout=subprocess.DEVNULL)
            walls[index].append(time.perf_counter() - start)
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            cpus[index].append(
                (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
            )
    return [(statistics.median(w), statistics.median(c)) for w, c in zip(walls, cpus, strict=True)]


def child_env() -> dict[str, str]:
    env = dict(os.environ)
    paths = [str(ROOT / "python"), os.path.dirname(os.path.abspath(_vorel.__file__))]
    env["PYTHONPATH"] = os.pathsep.join([*paths, env.get("PYTHONPATH", "")])
    # Commands run as a user runs them, from compiled modules: without this, vorel's sources
    # here would be compiled again by every run (the standard library has its .pyc files).
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    return env


def command_rows(env: dict[str, str]) -> list[Row]:
    python = sys.executable
    vorel = [python, "-m", "vorel", "trace", "-q", "-o", "out.vtree"]
    cprofile = [python, "-m", "cProfile", "-o", "out.prof"]
    with tempfile.TemporaryDirectory() as folder:
        Path(folder, "fib24.py").write_text(f"{FIB_DEF}\nfib({FIB_COMMAND_N})\n")
        Path(folder, "data.json").write_text(json_document(JSON_RECORDS))
        json_tool = ["-m", "json.tool", "data.json"]
        # A first run of each writes the .pyc files and warms the file cache.
        for command in ([*vorel, "fib24.py"], [*cprofile, "fib24.py"]):
            subprocess.run(command, cwd=folder, env=env, check=True, stdout=subprocess.DEVNULL)
        (fib_plain, fib_ours, fib_theirs, json_plain, json_ours, json_theirs) = timed_commands(
            [
                [python, "fib24.py"],
                [*vorel, "fib24.py"],
                [*cprofile, "fib24.py"],
                [python, *json_tool],
                [*vorel, *json_tool],
                [*cprofile, *json_tool],
            ],
            folder,
            env,
        )
    return [
        Row(
            f"vorel trace -q -o fib({FIB_COMMAND_N}) (wall s; plain {fib_plain[0]:.3f}; "
            f"CPU {fib_ours[1]:.3f} vs {fib_theirs[1]:.3f})",
            fib_ours[0],
            "python -m cProfile -o",
            fib_theirs[0],
            "s",
            "<= 1.0x",
        ),
        Row(
            f"vorel trace -q -o -m json.tool 373 KB (wall s; plain {json_plain[0]:.3f}; "
            f"CPU {json_ours[1]:.3f} vs {json_theirs[1]:.3f})",
            json_ours[0],
            "python -m cProfile -o",
            json_theirs[0],
            "s",
            "<= 2.0x",
        ),
    ]


def rows() -> list[Row]:
    events = 2 * calls_of_fib(N)
    base = best_cpu(plain)
    ours = best_cpu(traced)
    theirs = best_cpu(profiled)
    env = child_env()
    return [
        Row(
            f"record fib({N}): overhead per call event",
            (ours - base) / events * 1e9,
            "cProfile",
            (theirs - base) / events * 1e9,
            "ns/event",
            "<= 1.0x",
        ),
        Row(
            f"record fib({N}) in process (CPU ms; plain {base * 1e3:.1f})",
            ours * 1e3,
            "cProfile",
            theirs * 1e3,
            "ms",
            "<= 1.0x",
        ),
        Row(
            f"memory per recorded call (fib({N}))",
            bytes_per_recorded_call(env),
            "setprofile call tree (lists)",
            python_bytes_per_recorded_call(),
            "bytes",
        ),
        *command_rows(env),
    ]
