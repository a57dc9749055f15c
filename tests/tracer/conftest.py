"""The tracer tests import their shared helpers (tracer_helpers.py) from this folder."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
