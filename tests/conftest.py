"""Shared pieces of every test: this tree's package, child Pythons that find it, copies of objects
by every route, and the `slow` marker."""

from __future__ import annotations

import copy
import os
import pickle
import subprocess
import sys
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest

# Test the package as it stands in this tree, also when an older copy is installed. Its native
# modules come from the build; the package joins them to its sources (see vorel/__init__.py).
REPO = Path(__file__).resolve().parents[1]
PYTHON_DIR = REPO / "python"
sys.path.insert(0, str(PYTHON_DIR))

import _vorel  # noqa: E402

RunPython = Callable[..., subprocess.CompletedProcess[str]]


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers",
        "slow: builds or walks shapes of a million nodes; the sanitized run of the CI leaves "
        "these to the Release run (-m 'not slow')",
    )


def pytest_report_header() -> list[str]:
    """Where the native modules come from, so a run against the wrong build is plain to see."""
    import vorel._tracer

    return [f"native modules: {module.__file__}" for module in (_vorel, vorel._tracer)]


def python_env(extra: dict[str, str] | None = None) -> dict[str, str]:
    """Environment for a child `python` that finds this tree's package and the built modules
    first; `extra` sets further variables (PATH, TZ, ...)."""
    env = dict(os.environ)
    parts = [str(PYTHON_DIR), os.path.dirname(os.path.abspath(_vorel.__file__))]
    if env.get("PYTHONPATH"):
        parts.append(env["PYTHONPATH"])
    env["PYTHONPATH"] = os.pathsep.join(parts)
    env["PYTHONIOENCODING"] = "utf-8"
    env.update(extra or {})
    return env


def _run_python(
    *args: str,
    cwd: Path | None = None,
    env: dict[str, str] | None = None,
    stdin: str | None = None,
) -> subprocess.CompletedProcess[str]:
    """Run `python ARGS...` in `cwd` with python_env(env), feeding it `stdin`."""
    return subprocess.run(
        [sys.executable, *args],
        cwd=cwd,
        env=python_env(env),
        input=stdin,
        capture_output=True,
        text=True,
        encoding="utf-8",
        timeout=120,
        check=False,
    )


@pytest.fixture(scope="session")
def run_python() -> RunPython:
    """Run `python ARGS...` with this tree's package and the built modules first; `cwd`, `env`
    (further variables) and `stdin` as keywords."""
    return _run_python


@pytest.fixture
def run_in_tmp(tmp_path: Path) -> RunPython:
    """Run `python ARGS...` in tmp_path."""
    return lambda *args, **kwargs: _run_python(*args, cwd=tmp_path, **kwargs)


@pytest.fixture
def vorel_env() -> dict[str, str]:
    """Environment in which `python -m vorel` finds this tree's package and the built modules."""
    return python_env()


@pytest.fixture(scope="session")
def vorel_cli() -> RunPython:
    """Run `python -m vorel ARGS...`; keywords as for run_python."""
    return lambda *args, **kwargs: _run_python("-m", "vorel", *args, **kwargs)


@pytest.fixture
def run_vorel(tmp_path: Path) -> RunPython:
    """Like vorel_cli, in tmp_path unless `cwd` is given."""

    def run(*args: str, cwd: Path | None = None, **kwargs: Any) -> subprocess.CompletedProcess[str]:
        return _run_python("-m", "vorel", *args, cwd=cwd or tmp_path, **kwargs)

    return run


def _through_text(obj: Any) -> Any:
    """The object read back from the text the module writes for it."""
    if isinstance(obj, _vorel.Tree):
        return _vorel.deserialize_tree_(_vorel.serialize_tree_(obj))
    if isinstance(obj, _vorel.ForestStats):
        return _vorel.deserialize_forest_(_vorel.serialize_forest_(obj))
    return _vorel.deserialize_node_(_vorel.serialize_node_(obj))


def _through_pickle(protocol: int) -> Callable[[Any], Any]:
    return lambda obj: pickle.loads(pickle.dumps(obj, protocol))


COPY_ROUTES: dict[str, Callable[[Any], Any]] = {
    "text": _through_text,
    **{f"pickle-{protocol}": _through_pickle(protocol) for protocol in (2, 3, 4, 5)},
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
}


@pytest.fixture(params=list(COPY_ROUTES.values()), ids=list(COPY_ROUTES))
def copy_fn(request: pytest.FixtureRequest) -> Callable[[Any], Any]:
    """Rebuilds a Node, Tree or ForestStats from its text, through pickling, or by copying."""
    return request.param  # type: ignore[no-any-return]
