"""discover/finish: time per pair and native memory per recorded node."""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys
import tempfile

import _vorel
from common import Row, best_time
from pyrecorder import PyTree

HERE = pathlib.Path(__file__).resolve().parent
PAIRS = 200_000


def load_floor():
    """Builds (once) and imports the no-op pybind11 module used as the floor of a bound call."""
    build = pathlib.Path(tempfile.gettempdir()) / "vorel-bench-floor"
    if not list(build.glob("_floor*.so")):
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
    discover("op", v, shared)
    finish("op", v + 1.0, shared)
gc.collect()
print((rss() - before) / N)
"""


def memory_per_node(native: bool) -> float:
    code = MEMORY_PROBE.format(bench=str(HERE), page=os.sysconf("SC_PAGE_SIZE"), native=native)
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    return float(out.stdout.strip())


def rows():
    floor = load_floor()
    ours = best_time(pairs_native) / PAIRS * 1e9
    pure = best_time(pairs_python) / PAIRS * 1e9
    two_calls = best_time(lambda: pairs_floor(floor.noop)) / PAIRS * 1e9
    return [
        Row(
            "discover+finish pair", ours, "2 no-op pybind11 calls", two_calls, "ns/pair", "<= 1.3x"
        ),
        Row("discover+finish pair", ours, "pure-Python recorder", pure, "ns/pair", "<= 0.333x"),
        Row(
            "memory per recorded node (RSS)",
            memory_per_node(True),
            "pure-Python recorder",
            memory_per_node(False),
            "bytes",
            "<= 160 B",
        ),
    ]
