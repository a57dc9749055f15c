"""Process memory over 100 rounds of building, writing, reading and dropping a 100,000-node tree.

Each side runs in a fresh interpreter so that one does not inherit the other's heap. The
alternative a user would pick is the same activities kept as nested Python lists
[name, start, end, extra, children] and round-tripped through pickle.
Figures: the resident size while a round's objects are alive (peak), and how much the resident
size after dropping them grew from round 2 to round 100 (a leak shows up as steady growth).
"""

import json
import os
import subprocess
import sys

from common import Row

ROUNDS = 100
N = 100_000

ROUND_LOOP = r"""
import json, os, pickle, sys
import _vorel

def rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

# Both sides record the same activities: up to 8 nested levels, closed every 64 activities.
def ours(n, extra):
    tree = _vorel.Tree("mem", {"host": "h1"})
    depth = 0
    for i in range(n):
        tree.discover("job", float(i), extra)
        if i % 4 == 3 and depth < 8:
            depth += 1
        else:
            tree.finish("job", i + 0.5, extra)
        if i % 64 == 63:
            for _ in range(depth):
                tree.finish("job", i + 0.75, extra)
            depth = 0
    back = _vorel.deserialize_tree_(_vorel.serialize_tree_(tree))
    return tree, back

def python_lists(n, extra):
    root = ["None", 0.0, 0.0, {}, []]
    stack = [root]
    for i in range(n):
        node = ["job", float(i), 0.0, extra, []]
        stack[-1][4].append(node)
        if i % 4 == 3 and len(stack) <= 8:
            stack.append(node)
        else:
            node[2] = i + 0.5
        if i % 64 == 63:
            while len(stack) > 1:
                stack.pop()[2] = i + 0.75
    return root, pickle.loads(pickle.dumps(root))

build = ours if sys.argv[1] == "ours" else python_lists
base = rss()
peak, after = 0, []
for _ in range(int(sys.argv[2])):
    objects = build(int(sys.argv[3]), {"k": 1})
    peak = max(peak, rss())
    del objects
    after.append(rss())
print(json.dumps({"base": base, "peak": peak, "after": after}))
"""


def measure(side):
    out = subprocess.run(
        [sys.executable, "-c", ROUND_LOOP, side, str(ROUNDS), str(N)],
        check=True,
        capture_output=True,
        text=True,
        env=os.environ,
    ).stdout
    return json.loads(out)


def rows():
    if not os.path.exists("/proc/self/statm"):
        return []
    ours, lists = measure("ours"), measure("lists")
    mb = 1 << 20

    def growth(figures):
        return (figures["after"][-1] - figures["after"][1]) / mb

    def peak(figures):
        return (figures["peak"] - figures["base"]) / mb

    for name, figures in (("ours", ours), ("lists", lists)):
        after = [round((figures["after"][i] - figures["base"]) / mb, 1) for i in (0, 1, 49, 99)]
        print(
            f"bench_reliability: {name}: resident size above start after rounds 1/2/50/100: "
            f"{after} MB (start {figures['base'] / mb:.1f} MB)",
            file=sys.stderr,
        )
    return [
        Row(
            "memory: peak above start, 100k-node round",
            peak(ours),
            "nested lists + pickle",
            peak(lists),
            "MB",
        ),
        Row(
            "memory: growth rounds 2..100 (100k nodes)",
            growth(ours),
            "nested lists + pickle",
            growth(lists),
            "MB",
            target="~0",
        ),
    ]
