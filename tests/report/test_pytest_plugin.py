"""`pytest --vorel FILE`: a small suite run by pytest in a child process, with and without the
option, gives the same results; the forest file holds one tree per test with its outcome."""

from __future__ import annotations

import itertools
import textwrap
from pathlib import Path

import pytest

from vorel import forest

SUITE = textwrap.dedent(
    """
    import pytest


    def work(n):
        return sum(i * i for i in range(n))


    @pytest.fixture
    def prepared():
        work(2000)
        yield 3
        work(1000)


    def test_passes(prepared):
        print("said by the test")
        assert work(5000) > prepared


    def test_fails():
        assert work(10) == 0


    @pytest.mark.skip(reason="not today")
    def test_skipped():
        pass


    @pytest.mark.xfail
    def test_expected_failure():
        assert False


    @pytest.fixture
    def broken():
        raise RuntimeError("no fixture")


    def test_setup_error(broken):
        pass


    @pytest.mark.parametrize("n", [1, 2])
    def test_param(n):
        work(n)
    """
)

OUTCOMES = {
    "test_suite.py::test_passes": "passed",
    "test_suite.py::test_fails": "failed",
    "test_suite.py::test_skipped": "skipped",
    "test_suite.py::test_expected_failure": "xfailed",
    "test_suite.py::test_setup_error": "error",
    "test_suite.py::test_param[1]": "passed",
    "test_suite.py::test_param[2]": "passed",
}


@pytest.fixture
def suite(tmp_path: Path) -> Path:
    (tmp_path / "test_suite.py").write_text(SUITE, encoding="utf-8")
    return tmp_path


def run_suite(run_in_tmp, *options: str):
    # The plugin is loaded by module name here, whether or not an installed vorel's entry point
    # would load it as well.
    return run_in_tmp(
        "-m", "pytest", "-p", "no:vorel", "-p", "vorel.pytest_plugin", "-p", "no:cacheprovider",
        "-rA", "test_suite.py", *options,
    )  # fmt: skip


def summary(stdout: str) -> list[str]:
    """The lines that tell the tests' results and output, without timings or the plugin's line."""
    return [
        line
        for line in stdout.splitlines()
        if not line.startswith(("vorel:", "platform ", "rootdir", "plugins")) and " in " not in line
    ]


def test_records_each_test_with_its_outcome(suite: Path, run_in_tmp, run_vorel) -> None:
    plain = run_suite(run_in_tmp)
    recorded = run_suite(run_in_tmp, "--vorel", "suite.vforest")
    assert recorded.returncode == plain.returncode == 1
    assert summary(recorded.stdout) == summary(plain.stdout)
    assert "said by the test" in recorded.stdout
    assert "vorel: 7 tests recorded to suite.vforest" in recorded.stdout

    trees = {(id, key): tree for id, key, tree in forest.scan(str(suite / "suite.vforest"))}
    assert {key for _, key in trees} == set(OUTCOMES)
    for (id, key), tree in trees.items():
        assert id == "pytest"
        assert tree.extra["vorel.outcome"] == OUTCOMES[key], key
        assert tree.extra["vorel.test"] == key
    passed = trees["pytest", "test_suite.py::test_passes"]
    assert passed.extra["vorel.phases"] == {
        "setup": "passed",
        "call": "passed",
        "teardown": "passed",
    }
    phases = passed.root.nodes
    assert [phase.name for phase in phases] == ["setup", "call", "teardown"]
    assert all(a.end <= b.start for a, b in itertools.pairwise(phases))
    # The fixture's work runs in setup and teardown, the test's own in the call.
    assert all("test_suite:work" in names_below(phase) for phase in phases)
    assert "test_suite:test_passes" in names_below(phases[1])
    assert "test_suite:test_passes" not in names_below(phases[0])

    whole = run_vorel("top", "suite.vforest", "--csv", cwd=suite)
    assert whole.returncode == 0, whole.stderr
    rows = {line.split(",")[0]: line for line in whole.stdout.splitlines()[1:]}
    assert "test_suite:test_passes" in rows and "test_suite:test_fails" in rows
    one = run_vorel(
        "top", "suite.vforest", "--csv", "--key", "test_suite.py::test_fails", cwd=suite
    )
    assert one.returncode == 0, one.stderr
    names = {line.split(",")[0] for line in one.stdout.splitlines()[1:]}
    assert "test_suite:test_fails" in names and "test_suite:test_passes" not in names


def names_below(node) -> set[str]:
    names, pending = set(), list(node.nodes)
    while pending:
        child = pending.pop()
        names.add(child.name)
        pending.extend(child.nodes)
    return names


def test_without_the_option_nothing_is_written(suite: Path, run_in_tmp) -> None:
    result = run_suite(run_in_tmp)
    assert "vorel" not in result.stdout + result.stderr
    assert [path.name for path in suite.iterdir() if path.is_file()] == ["test_suite.py"]
