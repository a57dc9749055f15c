"""The fuzz targets' checks on their seeds and on every input that once failed them.

fuzz/run.sh keeps an input that crashed or failed a check; such inputs are added to
fuzz/regressions/<target>/ once the fault is fixed, and stay here as regression tests.
"""

import importlib.util
import pathlib

import pytest

FUZZ = pathlib.Path(__file__).resolve().parents[2] / "fuzz"


def load_targets():
    module_spec = importlib.util.spec_from_file_location("fuzz_readers", FUZZ / "fuzz_readers.py")
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module.TARGETS


TARGETS = load_targets()
INPUTS = sorted(
    path
    for kind in ("corpus", "regressions")
    for path in (FUZZ / kind).glob("*/*")
    if path.parent.name in TARGETS
)


def test_every_target_has_seeds():
    assert {path.parent.name for path in INPUTS if "corpus" in path.parts} == set(TARGETS)


@pytest.mark.parametrize(
    "path", INPUTS, ids=lambda path: f"{path.parts[-3]}/{path.parent.name}/{path.name}"
)
def test_input_passes_its_target(path, capfd):
    TARGETS[path.parent.name](path.read_bytes())
    capfd.readouterr()  # warnings of extra bodies that do not evaluate
