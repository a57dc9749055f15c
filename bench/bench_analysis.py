"""The analysis commands on a recorded trace of 2,000,000 activities, beside reading the tree.

A user who has a tree file first pays for reading it; `deserialize_tree_` of the text is that
cost, and every analysis command (`vorel top`, `vorel flame`, `vorel show --depth 4`,
`vorel export`) is measured against it in the same run: the whole command as the user runs it,
file reading and output included, in this process.

The trace is real: pure-Python standard library code (ast.unparse over a few modules and
json decoding without its C accelerator) recorded with `vorel.record`, every call kept. Times
are CPU seconds, best of a few rounds.
"""

from __future__ import annotations

import ast
import contextlib
import gc
import inspect
import json
import json.decoder
import json.scanner
import os
import sys
import tempfile
import time
from pathlib import Path

import _vorel
from common import Row

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

import vorel  # noqa: E402
from vorel._analysis import Reader  # noqa: E402
from vorel.cli import main  # noqa: E402

ACTIVITIES = 2_000_000
ROUNDS = 3


def workload_text() -> str:
    """Tree text of at least ACTIVITIES recorded calls of real library code."""
    import argparse
    import difflib
    import typing

    modules = [ast.parse(inspect.getsource(m)) for m in (typing, argparse, difflib)]
    document = json.dumps([{"id": i, "tags": ["a", "b"], "score": i / 7} for i in range(300)])
    decoder = json.decoder.JSONDecoder()
    decoder.scan_once = json.scanner.py_make_scanner(decoder)

    def one_round() -> None:
        for module in modules:
            ast.unparse(module)
            decoder.decode(document)

    # The recorder builds the tree when it stops: one round tells how many rounds make the size.
    sample = _vorel.Tree("sample")
    sample.mode = 1
    with vorel.record(sample, all_threads=False):
        one_round()
    rounds = -(-ACTIVITIES // max(sample.count, 1))
    tree = _vorel.Tree("unparse-and-decode")
    tree.mode = 1  # keep every call
    with vorel.record(tree, all_threads=False):
        for _ in range(rounds):
            one_round()
    return _vorel.serialize_tree_(tree)


def best_cpu(run) -> float:
    best = float("inf")
    for _ in range(ROUNDS):
        gc.collect()
        start = time.process_time()
        keep = run()
        best = min(best, time.process_time() - start)
        del keep
    return best


def command(*args: str):
    def run() -> None:
        with open(os.devnull, "w") as sink, contextlib.redirect_stdout(sink):
            status = main(list(args))
        assert status == 0, args

    return run


def rows() -> list[Row]:
    text = workload_text()
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "trace.vtree")
        with open(path, "w", encoding="utf-8") as stream:
            stream.write(text + "\n")
        counted = Reader(text)
        counted.read_to_end()
        activities = counted.activities
        reading = best_cpu(lambda: _vorel.deserialize_tree_(text))
        out = os.path.join(folder, "out")
        commands = {
            "top": command("top", path),
            "flame": command("flame", path, "-o", out + ".svg"),
            "show --depth 4": command("show", path, "--depth", "4"),
            "export": command("export", path, "-o", out + ".json"),
            "export --format speedscope": command(
                "export", path, "--format", "speedscope", "-o", out + ".speedscope.json"
            ),
        }
        return [
            Row(
                f"vorel {name} ({activities / 1e6:.1f}M activities)",
                best_cpu(run),
                "deserialize_tree_ of the text",
                reading,
                "s",
                "<= 2.0x",
            )
            for name, run in commands.items()
        ]
