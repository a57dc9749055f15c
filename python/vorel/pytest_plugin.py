"""`pytest --vorel FILE`: record every test into a forest file.

Installing vorel registers this plugin with pytest (the `pytest11` entry point); it does nothing
unless `--vorel FILE` is given. Then each test gets a tree of its own whose top-level activities
are its phases, "setup", "call" and "teardown", with the calls each phase made on the main thread
inside them (as `vorel.record(all_threads=False)` records them). The trees go into the forest
file FILE under the id "pytest" and the test's node id as key, with the outcome in the tree's
`extra`:

- "vorel.test": the node id;
- "vorel.outcome": "passed", "failed", "skipped", "xfailed", "xpassed" or "error" (a setup or
  teardown that failed);
- "vorel.phases": each phase's own outcome, e.g. {"setup": "passed", "call": "failed", ...}.

`vorel top FILE` then ranks the functions over the whole suite and `vorel top FILE --key
NODEID` over one test. Test results, their output and pytest's exit status are those of a run
without the option. The file is written as the tests run and takes its place when the session
ends.
"""

from __future__ import annotations

import sys
import time
from collections.abc import Generator
from typing import Any

import pytest

# The forest id of the trees this plugin writes.
FOREST_ID = "pytest"
PHASES = ("setup", "call", "teardown")


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("vorel", "recording with vorel")
    group.addoption(
        "--vorel",
        metavar="FILE",
        dest="vorel_file",
        default=None,
        help="record each test's calls (setup, call, teardown) into the forest file FILE, "
        "keyed by node id, with the outcome in each tree's extra",
    )


def pytest_configure(config: pytest.Config) -> None:
    path = config.getoption("vorel_file", None)
    if path:
        config.pluginmanager.register(TestRecorder(config, path), "vorel-recorder")


def _outcome(phases: dict[str, str], expected_failure: bool) -> str:
    """A test's outcome from its phases' own, as pytest reports them."""
    if phases.get("setup") == "failed" or phases.get("teardown") == "failed":
        return "error"
    if "skipped" in phases.values():
        return "xfailed" if expected_failure else "skipped"
    if phases.get("call") == "failed":
        return "failed"
    return "xpassed" if expected_failure else "passed"


class TestRecorder:
    """Records the tests of one session and writes their trees."""

    __test__ = False  # not a test class, whatever its name

    def __init__(self, config: pytest.Config, path: str) -> None:
        from vorel import forest
        from vorel.output import Output

        self.config = config
        self.path = path
        self.tests = 0
        self.error: str | None = None
        self._forest = forest
        self._output: Any = Output(path)
        self._output.__enter__()
        self._tree: Any = None
        self._phases: dict[str, str] = {}
        self._expected_failure = False

    # One tree per test, written when its last phase has ended.

    @pytest.hookimpl(wrapper=True)
    def pytest_runtest_protocol(self, item: pytest.Item) -> Generator[None, object, object]:
        import _vorel

        self._tree = _vorel.Tree(item.nodeid, {})
        self._phases = {}
        self._expected_failure = False
        try:
            return (yield)
        finally:
            tree, self._tree = self._tree, None
            tree.extra.update(
                {
                    "vorel.test": item.nodeid,
                    "vorel.outcome": _outcome(self._phases, self._expected_failure),
                    "vorel.phases": dict(self._phases),
                }
            )
            self._write(item.nodeid, tree)

    def _record(self, phase: str) -> Generator[None, object, object]:
        tree = self._tree
        if tree is None:  # a phase run outside the test protocol (another plugin's doing)
            return (yield)
        from vorel._tracer import Recorder

        tree.discover(phase, time.monotonic(), {})
        recorder = Recorder(tree, all_threads=False)
        try:
            recorder.start()
            started = True
        except RuntimeError:  # another recording holds this thread: the phase stays empty
            started = False
        try:
            return (yield)
        finally:
            if started:
                try:
                    recorder.stop()
                except Exception as error:  # the test's result stands; the tree tells
                    tree.extra["vorel.error"] = f"{phase}: {type(error).__name__}: {error}"
            tree.finish(phase, time.monotonic(), {})

    @pytest.hookimpl(wrapper=True)
    def pytest_runtest_setup(self, item: pytest.Item) -> Generator[None, object, object]:
        return (yield from self._record("setup"))

    @pytest.hookimpl(wrapper=True)
    def pytest_runtest_call(self, item: pytest.Item) -> Generator[None, object, object]:
        return (yield from self._record("call"))

    @pytest.hookimpl(wrapper=True)
    def pytest_runtest_teardown(
        self, item: pytest.Item, nextitem: pytest.Item | None
    ) -> Generator[None, object, object]:
        return (yield from self._record("teardown"))

    def pytest_runtest_logreport(self, report: pytest.TestReport) -> None:
        if self._tree is None or report.when not in PHASES:
            return
        self._phases[report.when] = report.outcome
        if hasattr(report, "wasxfail"):
            self._expected_failure = True

    # The file.

    def _write(self, nodeid: str, tree: Any) -> None:
        if self.error is not None:
            return
        try:
            if self.tests == 0:
                self._output.write(self._forest.MAGIC)
            self._output.write(self._forest.tree_record(FOREST_ID, nodeid, tree))
        except Exception as error:  # the tests go on; the summary says what happened
            self.error = str(error)
            return
        self.tests += 1

    def pytest_unconfigure(self, config: pytest.Config) -> None:
        output, self._output = self._output, None
        if output is None:
            return
        try:
            if self.error is None and self.tests == 0:
                output.write(self._forest.MAGIC)  # a forest of no trees
            output.__exit__(None, None, None)
        except Exception as error:
            self.error = self.error or str(error)
        if self.error is not None:
            print(f"vorel: error: {self.error}", file=sys.stderr)

    def pytest_terminal_summary(self, terminalreporter: Any) -> None:
        if self.error is None and self.config.get_verbosity() >= 0:
            count = f"{self.tests} test{'s' if self.tests != 1 else ''}"
            terminalreporter.write_line(f"vorel: {count} recorded to {self.path}")
