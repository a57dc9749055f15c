"""Standard streams as the programs that vorel runs may leave them."""

from __future__ import annotations

import sys


def flush_stdout() -> None:
    """Flushes sys.stdout unless the program closed it (json.tool does), which the interpreter
    takes quietly at exit too."""
    try:
        sys.stdout.flush()
    except ValueError:
        pass
