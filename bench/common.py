"""Shared pieces of the benchmarks: a timer and the row every benchmark reports."""

from __future__ import annotations

import importlib
import importlib.util
import shutil
import subprocess
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass


@dataclass
class Row:
    """One line of the table: our figure beside the alternative a user would pick."""

    what: str
    ours: float
    baseline_name: str
    baseline: float
    unit: str
    target: str = ""  # e.g. "<= 1.3x"; informative only, never asserted

    @property
    def ratio(self) -> float:
        return self.ours / self.baseline if self.baseline else float("nan")


def best_time(fn: Callable[[], object], repeat: int = 5, number: int = 1) -> float:
    """Best wall time of `number` calls of fn, over `repeat` rounds, in seconds per call."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - t0) / number)
    return best


def best_cpu_times(*fns: Callable[[], object], repeat: int = 9) -> list[float]:
    """Best CPU time of each fn over `repeat` rounds, in seconds, the contenders taking turns in
    each round: on a busy machine, CPU time of this process and interleaving keep the figures
    of one run comparable."""
    best = [float("inf")] * len(fns)
    for _ in range(repeat):
        for index, fn in enumerate(fns):
            t0 = time.process_time()
            fn()
            best[index] = min(best[index], time.process_time() - t0)
    return best


def ensure_installed(**requirements: str) -> None:
    """Installs what a benchmark needs and the test extra does not bring, when missing: each
    keyword names a module or a command (checked importable or on PATH), its value the pip
    requirement that brings it."""
    missing = [
        wanted
        for name, wanted in requirements.items()
        if shutil.which(name) is None and importlib.util.find_spec(name) is None
    ]
    if missing:
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", *missing], check=True)
        importlib.invalidate_caches()


# Lines for a child interpreter: in_use() is the C allocator's bytes in use (glibc's mallinfo2).
MALLINFO = """
import ctypes

class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd",
        "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]

libc = ctypes.CDLL(None)
libc.mallinfo2.restype = MallInfo2

def in_use():
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd
"""
