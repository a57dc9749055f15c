"""Shared pieces of the tracer tests: this tree's package, tree shapes, and `vorel trace` runs."""

from __future__ import annotations

import os
import subprocess
import sys
from collections.abc import Callable
from pathlib import Path

import pytest

# Test the package as it stands in this tree, also when an older copy is installed.
PYTHON_DIR = Path(__file__).resolve().parents[2] / "python"
sys.path.insert(0, str(PYTHON_DIR))

# The shared helpers of these tests (tracer_helpers.py) import from this folder.
sys.path.insert(0, str(Path(__file__).resolve().parent))

import _vorel  # noqa: E402


def python_env() -> dict[str, str]:
    """Environment in which `python -m vorel` finds this tree's package and the built modules."""
    env = dict(os.environ)
    parts = [str(PYTHON_DIR), os.path.dirname(os.path.abspath(_vorel.__file__))]
    if env.get("PYTHONPATH"):
        parts.append(env["PYTHONPATH"])
    env["PYTHONPATH"] = os.pathsep.join(parts)
    env["PYTHONIOENCODING"] = "utf-8"
    return env


def run_python(*args: str, cwd: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, *args],
        cwd=cwd,
        env=python_env(),
        capture_output=True,
        text=True,
        encoding="utf-8",
        timeout=120,
        check=False,
    )


@pytest.fixture
def run_in_tmp(tmp_path: Path) -> Callable[..., subprocess.CompletedProcess[str]]:
    """Run `python ARGS...` in tmp_path with this tree's package on the path."""
    return lambda *args: run_python(*args, cwd=tmp_path)
