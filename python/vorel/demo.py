"""A built-in sample workload: one web request, recorded with `span` and `traced`.

The workload runs on a simulated clock, so that the demo prints the same figures on every
machine: each step advances the clock by what it would take. Cache look-ups that hit take no
time at all, and concise mode (the default) drops those zero-span activities.
"""

from __future__ import annotations

import _vorel
from vorel.spans import span, traced


class SimulatedClock:
    """A clock that moves only when told to; calling it reads the current time in seconds.

    It counts whole microseconds, so that readings are the plain decimals they look like
    (0.0523, not 0.052300000000000006) in the tree text too.
    """

    def __init__(self) -> None:
        self.micros = 0

    def __call__(self) -> float:
        return self.micros / 1e6

    def advance(self, seconds: float) -> None:
        self.micros += round(seconds * 1e6)


# Sections of the rendered report: (name, milliseconds of own work, subsections).
Section = tuple[str, float, list["Section"]]
REPORT: Section = (
    "report",
    1.5,
    [
        ("summary", 2.0, []),
        ("chart", 3.0, [("axis", 0.5, []), ("series", 6.0, [])]),
        ("table", 4.0, [("rows", 9.0, [])]),
    ],
)


def record_demo() -> _vorel.Tree:
    """Record the sample request and return its tree."""
    clock = SimulatedClock()
    tree = _vorel.Tree("demo", {"service": "reports", "host": "demo-1"})

    def work(milliseconds: float) -> None:
        clock.advance(milliseconds / 1000.0)

    def cache_lookup(key: str, hit: bool) -> None:
        with span(tree, "cache_lookup", {"key": key, "hit": hit}, clock):
            if not hit:
                work(0.8)

    @traced(tree, "render_section", clock)
    def render_section(section: Section) -> int:
        _, own, subsections = section
        work(own)
        return 1 + sum(render_section(sub) for sub in subsections)

    with span(tree, "handle_request", {"method": "GET", "path": "/reports/42"}, clock) as request:
        with span(tree, "authenticate", {"user": "ada"}, clock):
            cache_lookup("session:ada", hit=True)
            work(1.2)
        with span(tree, "load_report", {"report": 42}, clock):
            cache_lookup("report:42", hit=False)
            for table, rows, milliseconds in (("reports", 1, 3.5), ("measurements", 120, 18.0)):
                with span(tree, "query", {"table": table}, clock) as query:
                    work(milliseconds)
                    query.extra["rows"] = rows
        with span(tree, "render", {"format": "html"}, clock):
            sections = render_section(REPORT)
        with span(tree, "compress", {"encoding": "gzip", "bytes_in": 48213}, clock) as compress:
            work(2.5)
            compress.extra["bytes_out"] = 9120
        cache_lookup("etag:42", hit=True)
        request.extra.update(status=200, sections=sections)
    return tree
