"""`vorel html` on a recorded trace of 2,000,000 activities, beside reading the tree, and the
page's size beside the tree text's.

The trace is the one of bench_analysis (real library code recorded with `vorel.record`); times
are CPU seconds of the whole command in this process, best of a few rounds.
"""

from __future__ import annotations

import os
import tempfile

import _vorel
from bench_analysis import best_cpu, command, workload_text
from common import Row
from vorel._analysis import Reader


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
        page = os.path.join(folder, "trace.html")
        writing = best_cpu(command("html", path, "-o", page))
        size, text_size = os.path.getsize(page), os.path.getsize(path)
    label = f"({activities / 1e6:.1f}M activities)"
    return [
        Row(
            f"vorel html {label}", writing, "deserialize_tree_ of the text", reading, "s", "<= 3.0x"
        ),
        Row(f"vorel html page size {label}", size, "the tree text", text_size, "bytes", "<= 0.25x"),
    ]
