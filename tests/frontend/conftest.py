"""Shared pieces of the front-end tests: the package from this source tree, and CLI runs."""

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

import _vorel  # noqa: E402

RunVorel = Callable[..., subprocess.CompletedProcess[str]]


def cli_env(path: str | None = None) -> dict[str, str]:
    """Environment for `python -m vorel` that finds this tree's package and the built module."""
    env = dict(os.environ)
    parts = [str(PYTHON_DIR), os.path.dirname(os.path.abspath(_vorel.__file__))]
    if env.get("PYTHONPATH"):
        parts.append(env["PYTHONPATH"])
    env["PYTHONPATH"] = os.pathsep.join(parts)
    env["PYTHONIOENCODING"] = "utf-8"
    if path is not None:
        env["PATH"] = path
    return env


@pytest.fixture
def run_vorel(tmp_path: Path) -> RunVorel:
    """Run `python -m vorel ARGS...` in tmp_path (or `cwd`); `path` replaces PATH."""

    def run(
        *args: str, cwd: Path | None = None, path: str | None = None, stdin: str | None = None
    ) -> subprocess.CompletedProcess[str]:
        return subprocess.run(
            [sys.executable, "-m", "vorel", *args],
            cwd=cwd or tmp_path,
            env=cli_env(path),
            input=stdin,
            capture_output=True,
            text=True,
            encoding="utf-8",
            timeout=120,
            check=False,
        )

    return run
