"""Shared pieces of the forest tests: their helpers module and a collector of damage reports."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

# The shared helpers of these tests (forest_helpers.py) import from this folder.
sys.path.insert(0, str(Path(__file__).resolve().parent))


@pytest.fixture
def damages() -> list:
    """A list that collects the Damage reports of a scan (pass `damages.append` as on_damage)."""
    return []
