"""vorel: record nested activities as interval trees, and look at them.

The native module `_vorel` records and stores the trees; this package adds what makes it pleasant
to use from Python (`span`, `traced`, `record`, `save`) and the `vorel` command-line tool
(`python -m vorel`).

PYTEST_DONT_REWRITE: pytest would rewrite the asserts of this package, whose plugin it loads, and
warns when the package is imported already, as it is in a program run by `vorel trace`.
"""

from __future__ import annotations

import importlib
import os
import sys

# The command-line tool imports this package too, and whatever it imports is time that a program
# run by `vorel trace` waits: the names below come from their modules when first asked for, and
# the modules for typing only matter to type checkers.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    from vorel.forest import Forest
    from vorel.spans import span, traced
    from vorel.tracing import record
    from vorel.treefile import save

__all__ = ["Forest", "record", "save", "span", "traced"]

_HOMES = {
    "Forest": "vorel.forest",
    "record": "vorel.tracing",
    "save": "vorel.treefile",
    "span": "vorel.spans",
    "traced": "vorel.spans",
}


def _extend_path() -> None:
    # The native part of the package (vorel._tracer) is built apart from these sources; in a
    # development tree it sits in the build directory's vorel/, which joins the package here
    # (as pkgutil.extend_path would join it).
    for entry in sys.path:
        if isinstance(entry, str):
            folder = os.path.join(entry, __name__)
            if folder not in __path__ and os.path.isdir(folder):
                __path__.append(folder)


_extend_path()


def __getattr__(name: str) -> Any:
    home = _HOMES.get(name)
    if home is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(home), name)
    globals()[name] = value
    return value


def load_ipython_extension(ipython: Any) -> None:
    """`%load_ext vorel` in IPython or Jupyter: the %vorel and %%vorel magics (vorel.notebook)."""
    from vorel.notebook import load_ipython_extension as load

    load(ipython)


def __dir__() -> list[str]:
    return sorted({*globals(), *__all__})
