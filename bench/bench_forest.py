"""Forest files: appending 10,000 trees of 100 activities and scanning them back, a scan of a
1-GB-class file and `vorel top` over all its trees with bounded memory, and the Parquet export
of 10 million activities.

The alternative is what the records are made of: `serialize_tree_` and `deserialize_tree_` of
the same trees, with the texts kept in memory.
"""

import gc
import os
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable

import _vorel
import vorel.forest as vf
from common import Row, best_cpu_times, best_time

TREES = 10_000
BIG_FILE_BYTES = 1 << 30


def task_tree(n: int) -> _vorel.Tree:
    """100 activities: 20 calls of 7 functions, each with 4 callees, on a made-up clock."""
    tree = _vorel.Tree(f"worker-{n % 8}")
    clock = 1_700_000_000.0 + n
    for a in range(20):
        outer = f"service.handlers:Handler.step_{a % 7}"
        tree.discover(outer, clock, {})
        clock += 1e-3
        for b in range(4):
            inner = f"service.storage:Store.call_{b}"
            tree.discover(inner, clock, {})
            clock += 1e-4
            tree.finish(inner, clock, {})
            clock += 1e-4
        tree.finish(outer, clock, {})
    return tree


def remove(path: str) -> None:
    if os.path.exists(path):
        os.unlink(path)


def append_all(path: str, trees: list[_vorel.Tree]) -> None:
    """Appends the trees to a new forest file (see `cpu_times`)."""
    with vf.Writer(path) as writer:
        for n, tree in enumerate(trees):
            writer.append(f"worker-{n % 8}", f"task-{n}", tree)


def extend_all(path: str, trees: list[_vorel.Tree]) -> None:
    """The same records as `append_all`, with one Writer.extend call."""
    with vf.Writer(path) as writer:
        writer.extend((f"worker-{n % 8}", f"task-{n}", tree) for n, tree in enumerate(trees))


def append_one_by_one(path: str, trees: list[_vorel.Tree]) -> None:
    for n, tree in enumerate(trees):
        vf.append(path, f"worker-{n % 8}", f"task-{n}", tree)


def scan_all(path: str) -> int:
    count = 0
    for _ in vf.scan(path):
        count += 1
    return count


def cpu_times(path: str, *fns: Callable[[], object], repeat: int = 5) -> list[float]:
    """Best CPU time of each fn (file system work included), the fns taking turns in each round:
    on a shared machine, wall time mostly measures the neighbours. The forest file at `path`
    is removed before each call, outside the time: deleting the last round's file is no part
    of appending."""
    best = [float("inf")] * len(fns)
    for _ in range(repeat):
        for index, fn in enumerate(fns):
            remove(path)
            start = time.process_time()
            fn()
            best[index] = min(best[index], time.process_time() - start)
    return best


def text_round_trip(trees: list[_vorel.Tree]) -> None:
    texts = [_vorel.serialize_tree_(tree) for tree in trees]
    for text in texts:
        _vorel.deserialize_tree_(text)


# Peak memory of the measuring process itself: VmHWM starts anew at exec, unlike ru_maxrss,
# which a child started by fork keeps from this (large) benchmark process.
PEAK_RSS = """
def peak_mib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
"""

SCAN_BIG = (
    PEAK_RSS
    + """
import sys, time
import vorel.forest as vf
start = time.perf_counter()
count = sum(1 for _ in vf.scan(sys.argv[1]))
seconds = time.perf_counter() - start
print(count, seconds, peak_mib())
"""
)

TOP_BIG = (
    PEAK_RSS
    + """
import contextlib, io, sys, time
from vorel.cli import main
start = time.perf_counter()
with contextlib.redirect_stdout(io.StringIO()):
    main(["top", sys.argv[1]])
print(time.perf_counter() - start, peak_mib())
"""
)

BASELINE_RSS = (
    PEAK_RSS
    + """
import vorel.forest
print(peak_mib())
"""
)


def big_scan(directory: str, trees: list[_vorel.Tree]) -> list[Row]:
    """Writes a forest file of about 1 GiB (the same records over and over) and scans it in a
    fresh interpreter, reporting its peak memory against the interpreter's own."""
    batch = b"".join(
        vf.tree_record(f"worker-{n % 8}", f"task-{n}", tree) for n, tree in enumerate(trees)
    )
    path = os.path.join(directory, "big.vforest")
    rounds = max(1, BIG_FILE_BYTES // len(batch))
    with open(path, "wb") as stream:
        stream.write(vf.MAGIC)
        for _ in range(rounds):
            stream.write(batch)
    size_mb = os.path.getsize(path) / 2**20
    out = subprocess.run(
        [sys.executable, "-c", SCAN_BIG, path], check=True, capture_output=True, text=True
    ).stdout.split()
    top = subprocess.run(
        [sys.executable, "-c", TOP_BIG, path], check=True, capture_output=True, text=True
    ).stdout.split()
    idle = subprocess.run(
        [sys.executable, "-c", BASELINE_RSS], check=True, capture_output=True, text=True
    ).stdout.split()
    os.unlink(path)
    count, seconds, peak = int(out[0]), float(out[1]), float(out[2])
    assert count == rounds * len(trees)
    per_tree = best_time(lambda: text_round_trip(trees[:1000]), repeat=3) / 1000
    return [
        Row(
            f"scan {size_mb:.0f} MiB forest file ({count} trees)",
            seconds,
            "deserialize_tree_ of its texts (est.)",
            per_tree * count,
            "s",
        ),
        Row(
            f"peak memory of that scan ({size_mb:.0f} MiB file)",
            peak,
            "interpreter with vorel imported",
            float(idle[0]),
            "MiB",
            "bounded",
        ),
        Row(
            f"vorel top, all {count} trees merged",
            float(top[0]),
            "scan of the same file",
            seconds,
            "s",
        ),
        Row(
            f"peak memory of that top ({size_mb:.0f} MiB file)",
            float(top[1]),
            "interpreter with vorel imported",
            float(idle[0]),
            "MiB",
            "bounded",
        ),
    ]


PARQUET_TREES = 1000
PARQUET_ACTIVITIES = 10_000

EXPORT = (
    PEAK_RSS
    + """
import sys, time
from vorel.cli import main
start = time.perf_counter()
main(["export", sys.argv[1], "--format", "parquet", "-o", sys.argv[2]])
seconds = time.perf_counter() - start
print(seconds, peak_mib())
"""
)


def big_tree(activities: int) -> _vorel.Tree:
    tree = _vorel.Tree("big")
    clock = 0.0
    for n in range(activities // 2):
        outer = f"pkg.module_{n % 50}:function_{n % 13}"
        tree.discover(outer, clock, {})
        tree.discover("pkg.io:read", clock + 1e-6, {})
        tree.finish("pkg.io:read", clock + 2e-6, {})
        tree.finish(outer, clock + 3e-6, {})
        clock += 4e-6
    return tree


def parquet_export(directory: str) -> list[Row]:
    """10 million activities (1,000 trees of 10,000) exported from a forest file in a fresh
    interpreter: time and peak memory, beside reading the same trees with deserialize_tree_."""
    tree = big_tree(PARQUET_ACTIVITIES)
    text = _vorel.serialize_tree_(tree)
    path = os.path.join(directory, "parquet.vforest")
    with open(path, "wb") as stream:
        stream.write(vf.MAGIC)
        for n in range(PARQUET_TREES):
            stream.write(vf.tree_record(f"worker-{n % 8}", f"task-{n}", tree))
    out = os.path.join(directory, "out.parquet")
    measured = subprocess.run(
        [sys.executable, "-c", EXPORT, path, out], check=True, capture_output=True, text=True
    ).stdout.split()[-2:]  # after the command's own "wrote ..." line
    idle = subprocess.run(
        [sys.executable, "-c", BASELINE_RSS], check=True, capture_output=True, text=True
    ).stdout.split()
    read = best_time(lambda: _vorel.deserialize_tree_(text), repeat=3) * PARQUET_TREES
    size_mb = os.path.getsize(path) / 2**20
    rows = [
        Row(
            "export --format parquet, 10M activities",
            float(measured[0]),
            "deserialize_tree_ of the same trees",
            read,
            "s",
        ),
        Row(
            f"peak memory of that export ({size_mb:.0f} MiB file)",
            float(measured[1]),
            "interpreter with vorel imported",
            float(idle[0]),
            "MiB",
            "bounded",
        ),
        Row(
            "Parquet file size, 10M activities",
            os.path.getsize(out) / 2**20,
            "forest file",
            size_mb,
            "MiB",
        ),
    ]
    os.unlink(path)
    os.unlink(out)
    return rows


def rows():
    trees = [task_tree(n) for n in range(TREES)]
    assert all(tree.count == 100 for tree in trees)
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "forest.vforest")
        texts = [_vorel.serialize_tree_(tree) for tree in trees]
        gc.collect()
        gc.disable()
        try:
            append_all(path, trees)
            assert scan_all(path) == TREES
            remove(path)
            extend_all(path, trees)
            assert scan_all(path) == TREES
            round_trip, write_and_scan, extend_and_scan = cpu_times(
                path,
                lambda: text_round_trip(trees),
                lambda: (append_all(path, trees), scan_all(path)),
                lambda: (extend_all(path, trees), scan_all(path)),
            )
            serialize, append, extend, one_by_one = cpu_times(
                path,
                lambda: [_vorel.serialize_tree_(t) for t in trees],
                lambda: append_all(path, trees),
                lambda: extend_all(path, trees),
                lambda: append_one_by_one(path, trees),
            )
            remove(path)
            append_all(path, trees)
            deserialize, scan = best_cpu_times(
                lambda: [_vorel.deserialize_tree_(t) for t in texts],
                lambda: scan_all(path),
                repeat=5,
            )
        finally:
            gc.enable()
        file_mb = os.path.getsize(path) / 1e6
        text_mb = sum(len(text.encode()) for text in texts) / 1e6
        result = [
            Row(
                "forest file: append 10k trees + scan",
                write_and_scan,
                "serialize_tree_ + deserialize_tree_",
                round_trip,
                "s",
                "<= 1.2x",
            ),
            Row(
                "forest file: Writer.extend 10k trees + scan",
                extend_and_scan,
                "serialize_tree_ + deserialize_tree_",
                round_trip,
                "s",
            ),
            Row("forest file: Writer.append 10k trees", append, "serialize_tree_", serialize, "s"),
            Row("forest file: Writer.extend 10k trees", extend, "serialize_tree_", serialize, "s"),
            Row(
                "forest file: append() 10k trees, one call each",
                one_by_one,
                "serialize_tree_",
                serialize,
                "s",
            ),
            Row("forest file: scan 10k trees", scan, "deserialize_tree_", deserialize, "s"),
            Row("forest file size, 10k trees", file_mb, "their tree texts", text_mb, "MB"),
        ]
        if os.environ.get("VOREL_BENCH_QUICK") is None:
            result += big_scan(directory, trees)
            result += parquet_export(directory)
        return result
