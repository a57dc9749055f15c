"""Shared pieces of the front-end tests: the package from this source tree, and CLI runs."""

from __future__ import annotations

import json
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


def _run_cli(
    *args: str, cwd: Path, path: str | None = None, stdin: str | None = None
) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "vorel", *args],
        cwd=cwd,
        env=cli_env(path),
        input=stdin,
        capture_output=True,
        text=True,
        encoding="utf-8",
        timeout=120,
        check=False,
    )


@pytest.fixture
def vorel_env() -> dict[str, str]:
    """Environment in which `python -m vorel` finds this tree's package and the built module."""
    return cli_env()


@pytest.fixture(scope="session")
def vorel_cli() -> RunVorel:
    """Run `python -m vorel ARGS...` in `cwd`; `path` replaces PATH, `stdin` is the input."""
    return _run_cli


@pytest.fixture
def run_vorel(tmp_path: Path) -> RunVorel:
    """Like vorel_cli, in tmp_path unless `cwd` is given."""

    def run(
        *args: str, cwd: Path | None = None, **kwargs: str | None
    ) -> subprocess.CompletedProcess[str]:
        return _run_cli(*args, cwd=cwd or tmp_path, **kwargs)

    return run


REQUIRED_EVENT_KEYS = ("name", "ph", "ts", "dur", "pid", "tid")


def nanos(value: float) -> int:
    return round(value * 1000)


def validate_trace(document: dict) -> list[tuple[str, str | None]]:
    """Validate the document as a viewer reads it; return (event, enclosing event) name pairs.

    Events of one thread must form a proper nesting: any two are disjoint or one contains the
    other. Nesting is rebuilt the way viewers do, by sorting on start and then longest first.
    """
    events = document["traceEvents"]
    json.loads(json.dumps(document, allow_nan=False))
    for event in events:
        assert all(key in event for key in REQUIRED_EVENT_KEYS), event
        assert event["ph"] == "X"
        assert nanos(event["ts"]) >= 0 and nanos(event["dur"]) >= 0
        assert nanos(event["ts"]) / 1000 == event["ts"]  # at most three decimals
    spans = [(nanos(e["ts"]), nanos(e["ts"]) + nanos(e["dur"]), e["name"]) for e in events]
    for a0, a1, _ in spans:
        for b0, b1, _ in spans:
            assert a1 <= b0 or b1 <= a0 or (a0 <= b0 and b1 <= a1) or (b0 <= a0 and a1 <= b1)
    order = sorted(range(len(spans)), key=lambda i: (spans[i][0], spans[i][0] - spans[i][1], i))
    stack: list[int] = []
    nesting = []
    for i in order:
        # An enclosing event ends before this one starts, or ends where it starts and is not an
        # instant (an instant event can still hold instants that start at the same time).
        while stack:
            top_start, top_end, _ = spans[stack[-1]]
            if top_end < spans[i][0] or (top_end == spans[i][0] and top_end > top_start):
                stack.pop()
            else:
                break
        nesting.append((spans[i][2], spans[stack[-1]][2] if stack else None))
        stack.append(i)
    return nesting


@pytest.fixture
def check_trace() -> Callable[[dict], list[tuple[str, str | None]]]:
    """Validate a Trace Event document; returns (event, enclosing event) name pairs."""
    return validate_trace


@pytest.fixture(scope="session")
def deep_chain() -> tuple[_vorel.Tree, int]:
    """A tree whose activities form one chain, deep enough that a walk costing O(depth) per
    node, or recursing per level, would not finish."""
    depth = 100_000
    tree = _vorel.Tree()
    parent = tree.root
    for level in range(depth):
        child = _vorel.Node("n", level * 1e-6, (2 * depth - level) * 1e-6, {})
        parent.append(child)
        parent = child
    return tree, depth
