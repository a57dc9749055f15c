"""Sub-interpreters: every native module refuses one with ImportError, and so does every module of
the package that loads one, instead of waiting forever on a lock it already holds.

Each check runs in a child Python with a timeout, so a hang fails the test instead of the run.
"""

from __future__ import annotations

import pkgutil
import subprocess
from pathlib import Path

import pytest

import vorel

NATIVE = ["_vorel", "vorel._tracer", "vorel._forest", "vorel._analysis"]

# Imports each module named on the command line in a sub-interpreter of its own (sharing the
# main interpreter's GIL, the only kind the modules could ever run in) and prints one line per
# module: "NAME ok LOADED" with the native modules the import loaded, or "NAME refused ERROR".
CHECK = """
import sys
try:
    import _interpreters as interpreters  # 3.13 on
except ImportError:
    import _xxsubinterpreters as interpreters

NATIVE = {native!r}
for name in sys.argv[1:]:
    if name == "--main-first":
        for module in NATIVE:
            __import__(module)
        continue
    if hasattr(interpreters, "new_config"):
        interpreter = interpreters.create("legacy")
    else:
        interpreter = interpreters.create(isolated=False)
    print(name, "...", flush=True)  # names the module if the import hangs
    code = f'''
import sys
try:
    import {{name}}
except ImportError as error:
    print({{name!r}}, "refused", error, flush=True)
else:
    print({{name!r}}, "ok", *[m for m in {{NATIVE!r}} if m in sys.modules], flush=True)
'''
    failed = interpreters.run_string(interpreter, code)  # 3.13: the error, not raised
    if failed is not None:
        print(name, "failed", failed, flush=True)
    interpreters.destroy(interpreter)
"""


def import_in_sub_interpreters(run_python, *names: str) -> dict[str, str]:
    """What importing each module in a new sub-interpreter did: "ok", "ok LOADED...",
    "refused MESSAGE" or "failed ERROR"."""
    try:
        done = run_python("-c", CHECK.format(native=NATIVE), *names)
    except subprocess.TimeoutExpired as hung:
        output = hung.stdout.decode() if isinstance(hung.stdout, bytes) else hung.stdout or ""
        pytest.fail(f"an import hung in a sub-interpreter; the last lines were:\n{output}")
    assert done.returncode == 0, done.stderr
    outcomes = {}
    for line in done.stdout.splitlines():
        name, _, outcome = line.partition(" ")
        if outcome != "...":
            outcomes[name] = outcome
    return outcomes


def refused(module: str) -> str:
    # The message names the native module (_vorel, _tracer, ...) that refused.
    native = module.rsplit(".", 1)[-1]
    return f"refused {native} cannot be imported in a sub-interpreter"


@pytest.mark.parametrize("main_first", [False, True], ids=["alone", "main-first"])
def test_every_native_module_refuses_a_sub_interpreter(run_python, main_first: bool) -> None:
    names = (["--main-first"] if main_first else []) + NATIVE
    outcomes = import_in_sub_interpreters(run_python, *names)
    for module in NATIVE:
        # vorel._forest and vorel._analysis refuse by themselves, before they import _vorel
        assert outcomes[module].startswith(refused(module)), outcomes


def package_modules() -> list[str]:
    return [
        f"vorel.{info.name}"
        for info in pkgutil.iter_modules([str(Path(vorel.__file__).parent)])
        if info.name != "__main__"  # runs the tool
    ]


def test_every_module_that_loads_a_native_one_refuses_a_sub_interpreter(run_python) -> None:
    # `import vorel` itself stays possible: its names load their modules when first asked for.
    modules = ["vorel", *package_modules()]
    outcomes = import_in_sub_interpreters(run_python, *modules)
    assert outcomes["vorel"] == "ok"
    assert sorted(outcomes) == sorted(modules)
    for module, outcome in outcomes.items():
        # Either the import went through without loading native code, or a native module
        # refused it with ImportError.
        assert outcome == "ok" or " cannot be imported in a sub-interpreter" in outcome, (
            module,
            outcome,
        )
        assert outcome.startswith(("ok", "refused")), (module, outcome)
    # The ones that hung before the native modules refused
    for module in ["vorel.flamegraph", "vorel.callgraph", "vorel.parquet", "vorel.forest"]:
        assert outcomes[module].startswith("refused"), (module, outcomes[module])
