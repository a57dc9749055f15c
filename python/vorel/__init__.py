"""vorel: record nested activities as interval trees, and look at them.

The native module `_vorel` records and stores the trees; this package adds what makes it pleasant
to use from Python (`span`, `traced`, `record`) and the `vorel` command-line tool (`python -m vorel`).
"""

from __future__ import annotations

from pkgutil import extend_path

# The native part of the package (vorel._tracer) is built apart from these sources; in a
# development tree it sits in the build directory's vorel/, which joins the package here.
__path__ = extend_path(__path__, __name__)

from vorel.forest import Forest
from vorel.spans import span, traced
from vorel.tracing import record

__all__ = ["Forest", "record", "span", "traced"]
