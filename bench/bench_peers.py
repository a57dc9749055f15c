"""What the traced program sees: the overhead per call of fib(22), timed from inside the traced
region (work at start and stop is not in it), for vorel's recorder beside cProfile, VizTracer and
pyinstrument, and beside the floors of any recorder: C profile hooks that do nothing, or read the
monotonic clock or the CPU's time-stamp counter at each call and return (bench/floor).

VizTracer and pyinstrument are installed here, for the benchmark only, when missing.
"""

from __future__ import annotations

import cProfile
import gc
import importlib
import subprocess
import sys
import time

import _vorel
from bench_core import load_floor
from common import Row
from vorel._tracer import Recorder

N = 22
VERSION = f"{sys.version_info[0]}.{sys.version_info[1]}"
CALLS = 57_313  # calls of fib(22)
TOOL = 3  # the sys.monitoring tool id of the floors (vorel takes 4)
ROUNDS = 11


def ensure_peers() -> None:
    missing = [name for name in ("viztracer", "pyinstrument") if not _importable(name)]
    if missing:
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", *missing], check=True)
        importlib.invalidate_caches()


def _importable(name: str) -> bool:
    try:
        importlib.import_module(name)
    except ImportError:
        return False
    return True


def fib(n: int) -> int:
    return n if n < 2 else fib(n - 1) + fib(n - 2)


def timed_inside(start, stop) -> float:
    start()
    t0 = time.process_time()
    fib(N)
    spent = time.process_time() - t0
    stop()
    return spent


def contenders():
    import pyinstrument
    from viztracer import VizTracer

    floor = load_floor()

    def plain():
        return timed_inside(lambda: None, lambda: None)

    def vorel_recorder():
        recorder = Recorder(_vorel.Tree(), gc=False)
        return timed_inside(recorder.start, recorder.stop)

    def cprofile():
        profile = cProfile.Profile()
        return timed_inside(profile.enable, profile.disable)

    def viztracer():
        tracer = VizTracer(verbose=0, tracer_entries=2_000_000)
        spent = timed_inside(tracer.start, tracer.stop)
        tracer.clear()
        return spent

    def pyinstrument_sampler():
        profiler = pyinstrument.Profiler(interval=0.001)
        return timed_inside(profiler.start, profiler.stop)

    def hook(kind):
        return lambda: timed_inside(
            lambda: floor.profile_hook(kind), lambda: floor.profile_hook("off")
        )

    def monitoring(kind):
        # sys.monitoring's events of Python functions, each to a native callable that returns.
        callback = floor.monitoring_callback(kind)
        monitor = sys.monitoring  # type: ignore[attr-defined]
        names = ("PY_START", "PY_RESUME", "PY_THROW", "PY_RETURN", "PY_YIELD", "PY_UNWIND")
        mask = sum(getattr(monitor.events, name) for name in names)

        def start():
            monitor.use_tool_id(TOOL, "floor")
            for name in names:
                monitor.register_callback(TOOL, getattr(monitor.events, name), callback)
            monitor.set_events(TOOL, mask)

        def stop():
            monitor.set_events(TOOL, 0)
            for name in names:
                monitor.register_callback(TOOL, getattr(monitor.events, name), None)
            monitor.free_tool_id(TOOL)

        return lambda: timed_inside(start, stop)

    return {
        "plain": plain,
        "vorel": vorel_recorder,
        "cProfile": cprofile,
        "VizTracer": viztracer,
        "pyinstrument": pyinstrument_sampler,
        "no-op C hook": hook("none"),
        "C hook + clock_gettime": hook("clock_gettime"),
        "C hook + TSC": hook("tsc"),
        **(
            {
                "sys.monitoring no-op": monitoring("none"),
                "sys.monitoring + TSC": monitoring("tsc"),
            }
            if hasattr(sys, "monitoring")
            else {}
        ),
    }


def rows() -> list[Row]:
    ensure_peers()
    runs = contenders()
    best = dict.fromkeys(runs, float("inf"))
    for _ in range(ROUNDS):
        for name, run in runs.items():
            gc.collect()
            best[name] = min(best[name], run())
    per_call = {name: (spent - best["plain"]) / CALLS * 1e9 for name, spent in best.items()}
    result = [
        Row(
            f"[{VERSION}] fib({N}) per call: vorel",
            per_call["vorel"],
            "cProfile",
            per_call["cProfile"],
            "ns/call",
            "<= 0.8x",
        ),
        Row(
            f"[{VERSION}] fib({N}) per call: vorel",
            per_call["vorel"],
            "VizTracer",
            per_call["VizTracer"],
            "ns/call",
            "< 1.0x",
        ),
    ]
    for name in (
        "VizTracer",
        "pyinstrument",
        "no-op C hook",
        "C hook + clock_gettime",
        "C hook + TSC",
        "sys.monitoring no-op",
        "sys.monitoring + TSC",
    ):
        if name not in per_call:
            continue
        result.append(
            Row(
                f"[{VERSION}] fib({N}) per call: {name}",
                per_call[name],
                "cProfile",
                per_call["cProfile"],
                "ns/call",
            )
        )
    return result
