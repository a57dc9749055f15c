"""discover/finish: time per pair, and memory per recorded activity with short and long names."""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys
import tempfile

import _vorel
from common import Row, best_time, ensure_installed
from pyrecorder import PyTree

HERE = pathlib.Path(__file__).resolve().parent
PAIRS = 200_000


def load_floor():
    """Builds (once) and imports the no-op pybind11 module used as the floor of a bound call."""
    build = (
        pathlib.Path(tempfile.gettempdir()) / f"vorel-bench-floor-{sys.implementation.cache_tag}"
    )
    if not list(build.glob("_floor*.so")):
        ensure_installed(pybind11="pybind11>=3.0,<4", cmake="cmake")
        import pybind11

        subprocess.run(
            [
                "cmake",
                "-S",
                str(HERE / "floor"),
                "-B",
                str(build),
                "-DCMAKE_BUILD_TYPE=Release",
                f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
                f"-DPython_EXECUTABLE={sys.executable}",
            ],
            check=True,
            capture_output=True,
        )
        subprocess.run(["cmake", "--build", str(build)], check=True, capture_output=True)
    sys.path.insert(0, str(build))
    import _floor

    return _floor


def pairs_native():
    t = _vorel.Tree()
    discover, finish = t.discover, t.finish
    for _ in range(PAIRS):
        discover("op", 1.0, {})
        finish("op", 2.0, {})


def pairs_python():
    t = PyTree()
    discover, finish = t.discover, t.finish
    for _ in range(PAIRS):
        discover("op", 1.0, {})
        finish("op", 2.0, {})


def pairs_floor(noop):
    for _ in range(PAIRS):
        noop("op", 1.0, {})
        noop("op", 2.0, {})


MEMORY_PROBE = r"""
import gc, sys
sys.path.insert(0, {bench!r})
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * {page}
N = 1_000_000
shared = {{}}
# Names repeat as in real recordings: a few hundred functions called over and over.
names = [("m%03d:" % i).ljust({length}, "x") for i in range(200)]
if {native}:
    import _vorel
    tree = _vorel.Tree()
else:
    from pyrecorder import PyTree
    tree = PyTree()
gc.collect()
before = rss()
discover, finish = tree.discover, tree.finish
for i in range(N):
    v = float(i)
    name = names[i % 200]
    discover(name, v, shared)
    finish(name, v + 1.0, shared)
gc.collect()
print((rss() - before) / N)
"""


def memory_per_activity(native: bool, name_length: int) -> float:
    code = MEMORY_PROBE.format(
        bench=str(HERE), page=os.sysconf("SC_PAGE_SIZE"), native=native, length=name_length
    )
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    return float(out.stdout.strip())


def rows():
    floor = load_floor()
    # Interleaved rounds: the load of the machine shifts both sides alike.
    ours, two_calls = [], []
    for _ in range(3):
        ours.append(best_time(pairs_native) / PAIRS * 1e9)
        two_calls.append(best_time(lambda: pairs_floor(floor.noop)) / PAIRS * 1e9)
    ours_best, floor_best = min(ours), min(two_calls)
    pure = best_time(pairs_python) / PAIRS * 1e9
    result = [
        Row(
            "discover+finish pair",
            ours_best,
            "2 no-op pybind11 calls",
            floor_best,
            "ns/pair",
            "<= 1.1x",
        ),
        Row(
            "discover+finish pair", ours_best, "pure-Python recorder", pure, "ns/pair", "<= 0.333x"
        ),
    ]
    for label, length in (("short names", 6), ("long names", 48)):
        result.append(
            Row(
                f"memory per recorded activity, {label}",
                memory_per_activity(True, length),
                "pure-Python recorder",
                memory_per_activity(False, length),
                "bytes",
                "<= 72 B",
            )
        )
    return result
