"""vorel: record nested activities as interval trees, and look at them.

The native module `_vorel` records and stores the trees; this package adds what makes it pleasant
to use from Python (`span`, `traced`) and the `vorel` command-line tool (`python -m vorel`).
"""

from __future__ import annotations

from vorel.spans import span, traced

__all__ = ["span", "traced"]
