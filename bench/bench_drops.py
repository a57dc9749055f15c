"""Zero-span drops: n kept and n dropped activities under one parent, in concise mode (which
drops the zero-span ones) against the same loop in verbose mode (which keeps them). A drop
unlinks one node, so the ratio stays flat as n grows."""

from __future__ import annotations

import _vorel
from common import Row, best_time


def drop_heavy_loop(n: int, mode: int) -> None:
    tree = _vorel.Tree()
    tree.mode = mode
    tree.discover("parent", 0.0, {})
    discover, finish = tree.discover, tree.finish
    for i in range(n):
        t = float(i)
        discover("kept", t, {})
        finish("kept", t + 1.0, {})
        discover("dropped", t, {})
        finish("dropped", t, {})


def rows():
    result = []
    for n in (10_000, 20_000, 40_000, 80_000):
        concise = best_time(lambda n=n: drop_heavy_loop(n, 0), repeat=3)
        verbose = best_time(lambda n=n: drop_heavy_loop(n, 1), repeat=3)
        result.append(
            Row(
                f"drop-heavy loop, n={n // 1000}k concise",
                concise * 1e3,
                "same loop, verbose mode",
                verbose * 1e3,
                "ms",
                "<= 1.5x",
            )
        )
    return result
