"""Runs every bench/bench_*.py and prints one table of ratios.

Usage: python bench/run.py [name-filter ...]

Each benchmark module defines rows(), returning common.Row objects; the ratio column is ours
divided by the baseline measured in the same run (below 1.0 means we are faster or smaller).
"""

from __future__ import annotations

import importlib.util
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))


def load(path: pathlib.Path):
    module_spec = importlib.util.spec_from_file_location(path.stem, path)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


def main(argv: list[str]) -> int:
    rows = []
    for path in sorted(HERE.glob("bench_*.py")):
        if argv and not any(word in path.stem for word in argv):
            continue
        print(f"running {path.name} ...", file=sys.stderr, flush=True)
        rows.extend(load(path).rows())
    header = f"{'benchmark':<48} {'ours':>12} {'baseline':>12} {'unit':<10} {'ratio':>7}  {'target':<10} baseline"
    print(header)
    print("-" * len(header))
    for r in rows:
        print(
            f"{r.what:<48} {r.ours:>12.4g} {r.baseline:>12.4g} {r.unit:<10} {r.ratio:>7.3f}  {r.target:<10} {r.baseline_name}"
        )
    return 0


if __name__ == "__main__":
    raise SystemExit(main(sys.argv[1:]))
