"""The pure-Python recorder a user would write instead: the baseline of the core benchmarks."""

from __future__ import annotations


class PyNode:
    __slots__ = ("end", "extra", "name", "nodes", "start")

    def __init__(self, name: str, start: float, end: float, extra: dict) -> None:
        self.name = name
        self.start = start
        self.end = end
        self.extra = extra
        self.nodes: list[PyNode] = []


class PyTree:
    __slots__ = ("count", "depth", "mode", "root", "stk", "zin_threshold")

    def __init__(self, zin_threshold: float = 1e-7) -> None:
        self.root = PyNode("None", float("inf"), float("inf"), {})
        self.stk = [self.root]
        self.mode = 0
        self.count = 0
        self.depth = 1
        self.zin_threshold = zin_threshold

    def discover(self, name: str, value: float, extra: dict) -> None:
        if "," in name:
            raise RuntimeError("name cannot contain comma")
        node = PyNode(name, value, 0.0, extra)
        self.stk[-1].nodes.append(node)
        self.stk.append(node)
        self.count += 1

    def finish(self, name: str, value: float, extra: dict) -> None:
        stk = self.stk
        if not stk or stk[-1].name != name:
            raise RuntimeError("stk should be non-empty and name should match!")
        top = stk[-1]
        if self.mode == 0 and self.zin_threshold > abs(value - top.start) and not top.nodes:
            top.name = "\t"
            stk.pop()
            stk[-1].nodes = [n for n in stk[-1].nodes if n.name != "\t"]
            return
        top.end = value
        if extra:
            top.extra.update(extra)
        if self.depth < len(stk):
            self.depth = len(stk)
        stk.pop()
