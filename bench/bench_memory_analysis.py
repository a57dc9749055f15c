"""Peak memory of the analysis commands on files larger than memory allows to hold.

Two inputs, each read by `vorel top` and `vorel flame` in a fresh process whose peak resident
memory (its VmHWM) is the figure, beside the target it must stay under:

- a recording of 20,000,000 calls, made by `vorel trace -o run.vtree.gz` of a loop that calls a
  small function which calls a tiny one four times (the shape of the long-runs issue);
- a synthetic tree text of about VOREL_BENCH_BIG_GB gigabytes (default 10), written to disk as
  it is made, never held: a main loop of steps, each calling a few functions a few hundred
  times, ten levels deep at most.

The peak of `vorel top` on an empty tree is shown beside them for scale. The files go to a
temporary folder (VOREL_BENCH_DIR, default the system's) and are removed afterwards.
"""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from common import Row

CALLS = 20_000_000
BIG_GB = float(os.environ.get("VOREL_BENCH_BIG_GB", "10"))
RECORDING_TARGET_MB = 128.0
BIG_TARGET_MB = 256.0

PROGRAM = """
def tiny():
    pass

def small():
    tiny(); tiny(); tiny(); tiny()

def main():
    for _ in range({rounds}):
        small()

main()
"""


# Runs a vorel command and tells its peak: VmHWM, the high-water mark of the process's own
# memory since it began (ru_maxrss of a child also holds what its parent had when it forked).
_MEASURED = """
import sys
from vorel.cli import main
status = main(sys.argv[1:])
with open("/proc/self/status") as lines:
    peak = next(line.split()[1] for line in lines if line.startswith("VmHWM:"))
print("peak", peak, file=sys.stderr)
sys.exit(status)
"""


def peak_mb(*args: str, cwd: str) -> tuple[float, float]:
    """Peak resident memory in MB and wall time of a vorel command run in a fresh process."""
    started = time.perf_counter()
    done = subprocess.run(
        [sys.executable, "-c", _MEASURED, *args],
        cwd=cwd,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
        check=False,
    )
    elapsed = time.perf_counter() - started
    last = done.stderr.strip().splitlines()[-1:] or [""]
    if done.returncode != 0 or not last[0].startswith("peak "):
        raise RuntimeError(f"vorel {' '.join(args)} failed: {done.stderr}")
    return int(last[0].split()[1]) / 1024.0, elapsed


def write_big_text(path: Path, gigabytes: float) -> tuple[int, int]:
    """A tree text of about `gigabytes`, written block by block; returns (bytes, activities).

    Each block is one step of the main loop (one second of made-up time): a step calls
    `parse` 100 times, each calling `read` and `decode` (which calls `check` twice), and once a
    deeper chain. Times are the block's number and a fixed fraction, so a block is the same text
    but for one number, joined in at C speed."""
    names = {
        "step": "app.loop:Runner.step",
        "parse": "app.formats.parser:Parser.parse_record",
        "read": "app.io.reader:BufferedSource.read",
        "decode": "app.formats.codec:decode_field",
        "check": "app.formats.codec:check_bounds",
        "deep": "app.deep:level",
    }
    pieces: list[str] = []
    text = ""

    def record(name: str, start: int, end: int) -> None:
        # "[name,K.ssssss,K.eeeeee,0$0#": K, the block's number, goes in between the pieces
        nonlocal text
        pieces.append(text + f"[{name},")
        text = f".{start:06d},"
        pieces.append(text)
        text = f".{end:06d},0$0#"

    activities = 0
    record(names["step"], 0, 999999)
    activities += 1
    at = 10
    for _ in range(100):
        record(names["parse"], at, at + 9000)
        record(names["read"], at + 10, at + 2000)
        text += "]"
        record(names["decode"], at + 2010, at + 8000)
        record(names["check"], at + 2020, at + 3000)
        text += "]"
        record(names["check"], at + 3010, at + 4000)
        text += "]]]"
        activities += 5
        at += 9500
    for level in range(8):
        record(f"{names['deep']}{level}", at + level, at + 2000 - level)
        activities += 1
    text += "]" * 8 + "]"
    pieces.append(text)
    # a block's number has five or six digits in a file of gigabytes
    blocks = max(1, int(gigabytes * 1e9 / (len("".join(pieces)) + 6 * (len(pieces) - 1))))
    head = (
        f"t1^synthetic,,1,{min(blocks * activities, 2**31 - 1)},13,1,1e-07,0#%"
        f"n1*[None,inf,inf,0$0#[thread:MainThread,0.0,{blocks + 1}.0,0$0#"
        f"[__main__:<module>,0.0,{blocks + 1}.0,0$0#"
    )
    written = 0
    with open(path, "w", encoding="ascii") as out:
        out.write(head)
        written += len(head)
        for block in range(blocks):
            chunk = str(block).join(pieces)
            out.write(chunk)
            written += len(chunk)
        out.write("]]]\n")
        written += 4
    return written, blocks * activities + 2


def record_program(folder: str) -> Path:
    rounds = CALLS // 5
    (Path(folder) / "loop.py").write_text(PROGRAM.format(rounds=rounds))
    subprocess.run(
        [sys.executable, "-m", "vorel", "trace", "-q", "-o", "run.vtree.gz", "loop.py"],
        cwd=folder,
        check=True,
    )
    return Path(folder) / "run.vtree.gz"


def rows() -> list[Row]:
    base = os.environ.get("VOREL_BENCH_DIR") or None
    result = []
    with tempfile.TemporaryDirectory(dir=base) as folder:
        (Path(folder) / "empty.vtree").write_text(
            "t1^empty,,0,0,1,1,1e-07,0#%n1*[None,inf,inf,0$0#]\n"
        )
        plain, _ = peak_mb("top", "empty.vtree", cwd=folder)
        recording = record_program(folder)
        size = recording.stat().st_size
        for command in (["top"], ["flame", "-o", "run.svg"]):
            peak, seconds = peak_mb(*command[:1], recording.name, *command[1:], cwd=folder)
            result.append(
                Row(
                    f"vorel {command[0]} peak, 20M calls ({size / 1e6:.0f} MB .gz, {seconds:.1f} s)",
                    peak,
                    "target",
                    RECORDING_TARGET_MB,
                    "MB",
                    "<= 1.0x",
                )
            )
        recording.unlink()
        big = Path(folder) / "big.vtree"
        written, activities = write_big_text(big, BIG_GB)
        for command in (["top"], ["flame", "-o", "big.svg"]):
            peak, seconds = peak_mb(*command[:1], big.name, *command[1:], cwd=folder)
            result.append(
                Row(
                    f"vorel {command[0]} peak, {written / 1e9:.1f} GB text "
                    f"({activities / 1e6:.0f}M activities, {seconds:.0f} s)",
                    peak,
                    "target",
                    BIG_TARGET_MB,
                    "MB",
                    "<= 1.0x",
                )
            )
        result.append(
            Row("vorel top peak, empty tree (for scale)", plain, "target", BIG_TARGET_MB, "MB")
        )
    return result
