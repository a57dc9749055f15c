"""A long run recorded in bounded memory: 20,000,000 calls (a loop calling a small function that
calls a tiny one four times), `vorel trace -o run.vtree.gz` beside `python -m cProfile -o` and
plain `python`, one after the other in one run.

Figures: the peak memory of the whole command (its maximum resident set, from wait4) above
plain python's; the file's bytes per call; the command's time against cProfile's; and the call
counts that `top` gets from the file (kept activities plus the short calls counted in the tree's
extra), which must be exactly 16,000,000 and 4,000,000. `VOREL_BENCH_CALLS` makes it smaller
(calls of the small function, 4,000,000 by default).

Beside them, the same program recorded in process by `vorel.record()`, whose memory grows with
the tree it keeps rather than with the calls it sees: its peak with a pattern that keeps nothing
(`include="nothing*"`, bytes per call above the same run unrecorded, against the 24 bytes per
call of a log that holds every call until the stop) and with the default options.
"""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_tracer import child_env
from common import Row

ROUNDS = int(os.environ.get("VOREL_BENCH_CALLS", "4000000"))
CALLS = ROUNDS * 5

PROGRAM = """
import sys


def tiny(x):
    return x


def small(i):
    tiny(i)
    tiny(i)
    tiny(i)
    tiny(i)


def main(n):
    for i in range(n):
        small(i)


main(int(sys.argv[1]))
"""

# The program in process, recorded with the options given as JSON (none: not recorded, vorel
# imported all the same); prints its peak resident set (the kernel's high-water mark of this
# process, which wait4's figure is not: that one keeps the forking parent's across exec).
RECORDED = (
    PROGRAM.replace("main(int(sys.argv[1]))", "")
    + """
import json

import vorel

options = json.loads(sys.argv[2])
if options is None:
    main(int(sys.argv[1]))
else:
    with vorel.record(**options):
        main(int(sys.argv[1]))
with open("/proc/self/status") as status:
    print(next(int(line.split()[1]) for line in status if line.startswith("VmHWM:")) / 1024)
"""
)


def recorded_peak(options: str, cwd: Path, env: dict[str, str]) -> float:
    """Peak resident megabytes of the program recorded in process with `options` (JSON)."""
    done = subprocess.run(
        [sys.executable, "recorded.py", str(ROUNDS), options],
        cwd=cwd,
        env=env,
        capture_output=True,
        text=True,
        check=True,
    )
    return float(done.stdout.split()[-1])


COUNTS = """
import sys
from collections import Counter

import _vorel
from vorel.compression import open_input

with open_input(sys.argv[1]) as stream:
    tree = _vorel.deserialize_tree_(stream.read().decode().strip())
counts = Counter()
pending = [tree.root]
while pending:
    node = pending.pop()
    counts[node.name] += 1
    pending.extend(node.nodes)
for _, callee, _, calls, *_ in tree.extra.get("vorel.short", []):
    counts[callee] += calls
print(counts["__main__:tiny"], counts["__main__:small"])
"""


def measured(command: list[str], cwd: Path, env: dict[str, str]) -> tuple[float, float]:
    """(seconds, peak resident megabytes) of one run of `command`."""
    start = time.perf_counter()
    process = subprocess.Popen(command, cwd=cwd, env=env, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.perf_counter() - start
    if status != 0:
        raise RuntimeError(f"{command} failed with status {status}")
    return elapsed, usage.ru_maxrss / 1024


def rows() -> list[Row]:
    env = child_env()
    with tempfile.TemporaryDirectory() as folder:
        cwd = Path(folder)
        (cwd / "prog.py").write_text(PROGRAM)
        python = sys.executable
        plain_time, plain_peak = measured([python, "prog.py", str(ROUNDS)], cwd, env)
        profile_time, _ = measured(
            [python, "-m", "cProfile", "-o", "run.prof", "prog.py", str(ROUNDS)], cwd, env
        )
        (cwd / "recorded.py").write_text(RECORDED)
        unrecorded_peak = recorded_peak("null", cwd, env)
        nothing_peak = recorded_peak('{"include": "nothing*"}', cwd, env)
        default_peak = recorded_peak("{}", cwd, env)
        trace = [python, "-m", "vorel", "trace", "-q", "-o", "run.vtree.gz", "prog.py"]
        trace_time, trace_peak = measured([*trace, str(ROUNDS)], cwd, env)
        size = (cwd / "run.vtree.gz").stat().st_size
        counted = subprocess.run(
            [python, "-c", COUNTS, "run.vtree.gz"],
            cwd=cwd,
            env=env,
            capture_output=True,
            text=True,
            check=True,
        ).stdout.split()
    tiny, small = (int(value) for value in counted)
    return [
        Row(
            f"trace {CALLS:,} calls: peak above plain python (MB)",
            trace_peak - plain_peak,
            "64 MB",
            64.0,
            "MB",
            "<= 1.0x",
        ),
        Row(
            f"trace {CALLS:,} calls: file bytes per call",
            size / CALLS,
            "10 B",
            10.0,
            "B",
            "<= 1.0x",
        ),
        Row(
            f"trace -o run.vtree.gz, {CALLS:,} calls",
            trace_time,
            "python -m cProfile -o",
            profile_time,
            "s",
            "<= 1.0x",
        ),
        Row("counted calls of tiny (of 4 per small)", tiny, "exact", 4 * ROUNDS, "calls", "= 1.0x"),
        Row("counted calls of small", small, "exact", ROUNDS, "calls", "= 1.0x"),
        Row(
            f"record(include='nothing*'), {CALLS:,} calls: bytes per call above no recording",
            (nothing_peak - unrecorded_peak) * (1 << 20) / CALLS,
            "a log of every call",
            24.0,
            "B",
        ),
        Row(
            f"record(include='nothing*'), {CALLS:,} calls: peak (MB)",
            nothing_peak,
            "not recorded",
            unrecorded_peak,
            "MB",
        ),
        Row(
            f"record() with default options, {CALLS:,} calls: peak (MB)",
            default_peak,
            "not recorded",
            unrecorded_peak,
            "MB",
        ),
        Row("plain python, for reference", plain_time, "-", plain_time, "s"),
    ]
