"""Loading the native modules: a failure while one loads reaches the importer as what it is."""

from __future__ import annotations

import signal
import subprocess
import sys

import pytest

# vorel._forest loads _vorel as it starts; a finder ahead of the others makes that step fail.
LOAD = """
import sys

class Failing:
    def find_spec(self, name, path=None, target=None):
        if name == "_vorel":
            raise {error}

sys.meta_path.insert(0, Failing())
import vorel._forest
"""


@pytest.mark.parametrize(
    ("error", "status", "told"),
    [
        # Ctrl-C while a command loads a module lazily: the interrupt stays an interrupt, which
        # the interpreter ends by the signal (and a command with status 130).
        ("KeyboardInterrupt", -signal.SIGINT, "KeyboardInterrupt\n"),
        ("RuntimeError('no core')", 1, "ImportError: initialization failed\n"),
    ],
)
def test_a_failure_while_loading_passes_through_as_it_is(error, status, told):
    done = subprocess.run(
        [sys.executable, "-c", LOAD.format(error=error)],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == status, done.stderr
    assert done.stderr.endswith(told)
    assert ("initialization failed" in done.stderr) == (status == 1)
