"""Build time: a clean Release build of the package's native modules, configure included, beside
a clean build of the one-file no-op pybind11 module (bench/floor), the least any pybind11 module
costs; and the compile time of the slowest core source beside that module's one source, from
Ninja's log of the same builds. The core's headers hold no pybind11, so its sources compile in a
fraction of a pybind11 source's time.

pybind11, CMake and Ninja are installed here, for the benchmark only, when missing.
"""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys
import tempfile
import time

from common import Row, ensure_installed

REPO = pathlib.Path(__file__).resolve().parents[1]
HERE = REPO / "bench"


def clean_build(source: pathlib.Path) -> tuple[float, dict[str, float]]:
    """(seconds of configure and build, compile seconds per object file) of a fresh build."""
    import pybind11

    with tempfile.TemporaryDirectory(prefix="vorel-bench-build-") as build:
        started = time.perf_counter()
        subprocess.run(
            [
                "cmake",
                "-G",
                "Ninja",
                "-S",
                str(source),
                "-B",
                build,
                "-DCMAKE_BUILD_TYPE=Release",
                f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
                f"-DPython_EXECUTABLE={sys.executable}",
            ],
            check=True,
            capture_output=True,
        )
        subprocess.run(
            ["cmake", "--build", build, "--parallel", str(os.cpu_count() or 1)],
            check=True,
            capture_output=True,
        )
        seconds = time.perf_counter() - started
        return seconds, compile_times(pathlib.Path(build) / ".ninja_log")


def compile_times(log: pathlib.Path) -> dict[str, float]:
    """Seconds per object file from Ninja's log (start and end in milliseconds, then mtime and
    output), keyed by the output's path."""
    times = {}
    for line in log.read_text().splitlines():
        if line.startswith("#"):
            continue
        start, end, _, output, *_ = line.split("\t")
        if output.endswith(".o"):
            times[output] = (int(end) - int(start)) / 1e3
    return times


def rows():
    ensure_installed(pybind11="pybind11>=3.0,<4", cmake="cmake", ninja="ninja")
    ours, ours_objects = clean_build(REPO)
    floor, floor_objects = clean_build(HERE / "floor")
    core = max(seconds for path, seconds in ours_objects.items() if "/src/core/" in path)
    binding = max(seconds for path, seconds in ours_objects.items() if "/src/module/" in path)
    floor_source = max(floor_objects.values())
    return [
        Row(
            "clean Release build, all native modules",
            ours,
            "no-op pybind11 module",
            floor,
            "s",
        ),
        Row(
            "compile of the slowest src/core source",
            core,
            "no-op pybind11 source",
            floor_source,
            "s",
            "< 1 s",
        ),
        Row(
            "compile of the slowest src/module source",
            binding,
            "no-op pybind11 source",
            floor_source,
            "s",
        ),
    ]
