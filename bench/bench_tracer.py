"""Recording a call-heavy workload (recursive Fibonacci) with vorel's native recorder.

Side by side in one run: the plain workload, the same under vorel's recorder and under cProfile
(what a user would reach for to see where a program spends its time), in process and as the
commands `vorel trace fib.py` and `python -m cProfile fib.py`. Memory per recorded call is put
beside a pure-Python call-tree recorder on sys.setprofile (what a user would write to keep the
tree without vorel).

Times are CPU seconds of this process (or of the child commands), best of several rounds, so
that other load on the machine disturbs them less than wall time would.
"""

from __future__ import annotations

import cProfile
import gc
import os
import resource
import subprocess
import sys
import tempfile
import time
import tracemalloc
from pathlib import Path

import _vorel
from common import Row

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
import ctypes, sys
import _vorel
from vorel._tracer import Recorder

class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd",
        "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]

libc = ctypes.CDLL(None)
libc.mallinfo2.restype = MallInfo2

def in_use():
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd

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


def child_cpu(command: list[str], cwd: str, env: dict[str, str]) -> float:
    best = float("inf")
    for _ in range(3):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        subprocess.run(command, cwd=cwd, env=env, check=True, stdout=subprocess.DEVNULL)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        best = min(best, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime))
    return best


def child_env() -> dict[str, str]:
    env = dict(os.environ)
    paths = [str(ROOT / "python"), os.path.dirname(os.path.abspath(_vorel.__file__))]
    env["PYTHONPATH"] = os.pathsep.join([*paths, env.get("PYTHONPATH", "")])
    return env


def command_rows(env: dict[str, str]) -> list[Row]:
    with tempfile.TemporaryDirectory() as folder:
        Path(folder, "fib.py").write_text(FIB_SCRIPT)
        python = sys.executable
        plain_run = child_cpu([python, "fib.py"], folder, env)
        ours = child_cpu([python, "-m", "vorel", "trace", "-q", "fib.py"], folder, env)
        theirs = child_cpu([python, "-m", "cProfile", "fib.py"], folder, env)
    return [
        Row(
            f"vorel trace fib.py, fib({N}) (CPU s; plain {plain_run:.3f})",
            ours,
            "python -m cProfile fib.py",
            theirs,
            "s",
        )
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
