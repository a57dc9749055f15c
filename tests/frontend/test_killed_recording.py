"""A recording killed outright: the journal it leaves reads with the figures of what ran, the
activities that never ended lasting until the last end inside them."""

from __future__ import annotations

import csv
import io
import signal

KILLED = """
import os, signal

def tiny(x):
    return x + 1

def work(n):
    total = 0
    for i in range(n):
        total += tiny(i)
    return total

def main():
    for _ in range(3000):
        work(50)
    os.kill(os.getpid(), signal.SIGKILL)

main()
"""


def test_top_of_a_killed_run_gives_the_open_activities_the_time_inside_them(run_in_tmp, tmp_path):
    (tmp_path / "prog.py").write_text(KILLED)
    done = run_in_tmp(
        "-m", "vorel", "trace", "-o", "out.vtree", "prog.py", env={"VOREL_STREAM_WINDOW": "4096"}
    )
    assert done.returncode == -signal.SIGKILL
    shown = run_in_tmp("-m", "vorel", "top", "out.vtree.journal", "--csv")
    assert shown.returncode == 0, shown.stderr
    assert "did not finish" in shown.stderr
    rows = {row[0]: row[1:] for row in csv.reader(io.StringIO(shown.stdout))}
    calls = {name: int(row[0]) for name, row in rows.items() if name != "name"}
    total = {name: float(row[1]) for name, row in rows.items() if name != "name"}
    # main, <module> and the thread never ended; the work calls that did were written
    assert calls["__main__:main"] == 1 and calls["__main__:work"] > 100
    assert 0 < total["__main__:work"] <= total["__main__:main"] <= total["__main__:<module>"]
    assert total["__main__:main"] <= total["thread:MainThread"]
    # the work calls take about all of main's time, not nothing of it
    assert total["__main__:work"] > 0.5 * total["__main__:main"]
    # and the run lasted as long as they did
    table = run_in_tmp("-m", "vorel", "top", "out.vtree.journal", "--limit", "1")
    value, unit, *_ = table.stdout.splitlines()[0].rsplit(", ", 1)[1].split()
    assert float(value) * {"s": 1.0, "ms": 1e-3, "us": 1e-6}[unit] >= total["__main__:main"] - 1e-3
