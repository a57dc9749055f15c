"""uuid(): one identifier per call from the cache, and the cost of refilling the cache.

The alternatives a user would pick for a short random id are uuid.uuid4().hex and
secrets.token_hex(8).
"""

import secrets
import time
import uuid as pyuuid

import _vorel
from common import Row, best_time

BATCH = 102400


def fill_time(cycles: int = 3) -> float:
    """Seconds of the call that refills the cache: the slowest of a full batch of calls."""
    best = float("inf")
    clock, ident = time.perf_counter, _vorel.uuid
    for _ in range(cycles):
        slowest = 0.0
        for _ in range(BATCH):
            t0 = clock()
            ident()
            slowest = max(slowest, clock() - t0)
        best = min(best, slowest)
    return best


def rows():
    ns = 1e9
    _vorel.uuid()  # make sure the first fill is behind us
    # At most one round of 10,000 calls can contain a refill; the best round has none.
    ours = best_time(_vorel.uuid, repeat=9, number=10_000)
    uuid4 = best_time(lambda: pyuuid.uuid4().hex, repeat=9, number=10_000)
    token = best_time(lambda: secrets.token_hex(8), repeat=9, number=10_000)
    fill = fill_time()
    uuid4_batch = uuid4 * BATCH
    return [
        Row(
            "uuid() per call, steady state",
            ours * ns,
            "uuid.uuid4().hex",
            uuid4 * ns,
            "ns",
            "<= 0.1x",
        ),
        Row("uuid() per call, steady state", ours * ns, "secrets.token_hex(8)", token * ns, "ns"),
        Row(
            "uuid() per call incl. its share of a fill",
            (ours + fill / BATCH) * ns,
            "uuid.uuid4().hex",
            uuid4 * ns,
            "ns",
        ),
        Row(
            "uuid cache fill (102400 ids)",
            fill * 1e3,
            "102400 x uuid.uuid4().hex",
            uuid4_batch * 1e3,
            "ms",
        ),
    ]
