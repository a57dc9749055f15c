"""ForestStats: construction, field access, forest text, pickling and template loading.

The alternative a user would pick is a slotted dataclass with the same twelve fields, written
and read with the same text format in plain Python, pickled the ordinary way, and a template
read with pathlib.
"""

import pickle
import sys
import tempfile
import time
import types
from dataclasses import dataclass, field
from pathlib import Path

import _vorel
from common import Row, best_time

SEP = "\U0001f183"
FORMAT = "f1^" + SEP.join(["{}"] * 12)
N = 10_000


@dataclass(slots=True)
class PyStats:
    init_time_us: int = field(default_factory=lambda: time.time_ns() // 1000)
    dio_bytes_r: int = 0
    dio_bytes_w: int = 0
    sio_bytes_r: int = 0
    sio_bytes_w: int = 0
    nio_bytes_r: int = 0
    nio_bytes_w: int = 0
    overhead_us: int = 0
    enabled: bool = False
    attach_timestamp: bool = False
    vorel_tpl: str = ""
    fast_fail: bool = False


# run.py loads this file without entering it in sys.modules, where pickle looks classes up.
sys.modules.setdefault(__name__, types.SimpleNamespace(PyStats=PyStats))


def py_serialize(s: PyStats) -> str:
    return FORMAT.format(
        s.init_time_us,
        s.dio_bytes_r,
        s.dio_bytes_w,
        s.sio_bytes_r,
        s.sio_bytes_w,
        s.nio_bytes_r,
        s.nio_bytes_w,
        s.overhead_us,
        int(s.enabled),
        int(s.attach_timestamp),
        s.vorel_tpl,
        int(s.fast_fail),
    )


def py_deserialize(text: str) -> PyStats:
    f = text.split("^", 1)[1].split(SEP)
    return PyStats(*map(int, f[:8]), f[8] != "0", f[9] != "0", f[10], f[11] != "0")


def filled(cls):
    s = cls()
    s.dio_bytes_r, s.dio_bytes_w, s.sio_bytes_r = 123_456_789, 987_654, 42
    s.nio_bytes_w, s.overhead_us, s.enabled = 2**40, 1_500, True
    s.vorel_tpl = "template line\n" * 20
    return s


def per_item(fn) -> float:
    return best_time(lambda: [fn() for _ in range(N)], repeat=5) / N * 1e9


def rows() -> list[Row]:
    ours, theirs = filled(_vorel.ForestStats), filled(PyStats)
    text = _vorel.serialize_forest_(ours)
    ours_state, theirs_state = pickle.dumps(ours, 5), pickle.dumps(theirs, 5)
    out = [
        Row(
            "ForestStats() construction",
            per_item(_vorel.ForestStats),
            "slotted dataclass",
            per_item(PyStats),
            "ns",
        ),
        Row(
            "read a counter property",
            per_item(lambda: ours.nio_bytes_w),
            "dataclass attribute",
            per_item(lambda: theirs.nio_bytes_w),
            "ns",
        ),
        Row(
            "serialize_forest_",
            per_item(lambda: _vorel.serialize_forest_(ours)),
            "str.format of the fields",
            per_item(lambda: py_serialize(theirs)),
            "ns",
        ),
        Row(
            "deserialize_forest_",
            per_item(lambda: _vorel.deserialize_forest_(text)),
            "str.split + int()",
            per_item(lambda: py_deserialize(text)),
            "ns",
        ),
        Row(
            "pickle.dumps",
            per_item(lambda: pickle.dumps(ours, 5)),
            "pickle.dumps dataclass",
            per_item(lambda: pickle.dumps(theirs, 5)),
            "ns",
        ),
        Row(
            "pickle.loads",
            per_item(lambda: pickle.loads(ours_state)),
            "pickle.loads dataclass",
            per_item(lambda: pickle.loads(theirs_state)),
            "ns",
        ),
        Row("pickled size", len(ours_state), "dataclass pickled size", len(theirs_state), "bytes"),
    ]
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "template.tpl"
        path.write_text("x" * 63 + "\n" * 1 + "template body\n" * 300)
        name = str(path)
        out.append(
            Row(
                "load_tpl (4 KiB file)",
                per_item(lambda: ours.load_tpl(name)),
                "Path.read_text",
                per_item(path.read_text),
                "ns",
            )
        )
    return out
