"""The garbage collector's cost of a live tree: a full gc.collect() with 1,000,000 recorded
activities alive, against the same activities kept as Python lists and dicts.

Each side runs in a fresh interpreter, so that nothing else is alive beside its tree. Both
record the same shape (up to 8 nested levels, a new empty dict per activity, as
`tree.discover(name, t, {})` gives); the Python side keeps each activity as
[name, start, end, extra, children].
"""

import json
import subprocess
import sys

from common import Row

N = 1_000_000

PROBE = r"""
import gc, json, sys, time

N = int(sys.argv[2])
names = ["m%02d:function_%02d" % (i % 17, i) for i in range(64)]

def shape():
    # Yields ("d", name, t) and ("f", name, t) events: nesting up to 8 levels.
    depth, t = 0, 0.0
    open_names = []
    for i in range(N):
        t += 1.0
        name = names[i % 64]
        yield "d", name, t
        open_names.append(name)
        if i % 4 == 3 and len(open_names) < 8:
            continue
        t += 0.5
        yield "f", open_names.pop(), t
        if i % 64 == 63:
            while open_names:
                t += 0.25
                yield "f", open_names.pop(), t

if sys.argv[1] == "ours":
    import _vorel
    tree = _vorel.Tree("gc")
    for kind, name, t in shape():
        if kind == "d":
            tree.discover(name, t, {})
        else:
            tree.finish(name, t, {})
    assert tree.count == N
else:
    root = ["None", float("inf"), float("inf"), {}, []]
    stack = [root]
    for kind, name, t in shape():
        if kind == "d":
            node = [name, t, 0.0, {}, []]
            stack[-1][4].append(node)
            stack.append(node)
        else:
            stack.pop()[2] = t
    tree = root

gc.collect()
best = float("inf")
for _ in range(5):
    t0 = time.perf_counter()
    gc.collect()
    best = min(best, time.perf_counter() - t0)
print(json.dumps(best))
"""


def collect_time(side: str) -> float:
    out = subprocess.run(
        [sys.executable, "-c", PROBE, side, str(N)], check=True, capture_output=True, text=True
    ).stdout
    return float(json.loads(out))


def rows():
    ours = collect_time("ours")
    lists = collect_time("lists")
    return [
        Row(
            "gc.collect() with 1M activities alive",
            ours * 1e3,
            "same tree as lists and dicts",
            lists * 1e3,
            "ms",
            "<= 0.5x",
        )
    ]
