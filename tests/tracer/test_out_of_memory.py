"""A recording that runs out of memory keeps the calls it recorded until then, counts those it
lost, and says so; `vorel trace` writes what was kept and ends as the program ends.

Memory runs out for real: the program lowers its own address-space limit to a little more than
it uses, makes more calls than the logs can then hold, and lifts the limit before recording
stops (so that only the recording met the limit)."""

from __future__ import annotations

import os
import re
import textwrap
import threading
from pathlib import Path

import pytest
from tracer_helpers import all_nodes

import _vorel

pytestmark = pytest.mark.skipif(
    "asan" in os.environ.get("LD_PRELOAD", ""),
    reason="ASan reserves its shadow memory as address space, which a limit on it would refuse",
)

CALLS = 3_000_000  # 48 MB of log or more, three times what the limit leaves

LIMITED = f"""
    import os, resource, sys

    def leaf():
        pass

    def used():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[0]) * resource.getpagesize()

    SOFT, HARD = resource.getrlimit(resource.RLIMIT_AS)
    ROOM = used() + (16 << 20)

    def calls(call=leaf):
        resource.setrlimit(resource.RLIMIT_AS, (ROOM, HARD))
        for _ in range({CALLS}):
            call()
        resource.setrlimit(resource.RLIMIT_AS, (SOFT, HARD))
"""

LOST = re.compile(
    r"the recording (ran out of memory|failed) after (\d+) calls; (\d+) calls made later were "
    r"not recorded"
)


@pytest.mark.parametrize(
    ("c_calls", "call", "extra"),
    [
        (False, "leaf", 1),  # and the call of calls()
        # Two calls a turn; and calls(), and the setrlimit calls (the second one lost).
        (True, "lambda: len(())", 3),
    ],
    ids=["python", "c_calls"],
)
def test_stop_keeps_the_calls_before_memory_ran_out_and_tells_how_many_were_lost(
    run_in_tmp, c_calls, call, extra
):
    program = textwrap.dedent(LIMITED) + textwrap.dedent(f"""
        import _vorel, vorel
        tree = _vorel.Tree("t", {{}})
        tree.mode = 1  # verbose: every recorded call stays
        recorder = vorel.record(tree, all_threads=False, c_calls={c_calls})
        call = {call}
        recorder.start()
        calls(call)
        try:
            recorder.stop()
        except MemoryError as error:
            print(error)
        nodes, pending = 0, list(tree.root.nodes)
        while pending:
            nodes += 1
            pending.extend(pending.pop().nodes)
        print(recorder.calls, recorder.lost_calls, nodes)
    """)
    done = run_in_tmp("-c", program)
    assert done.returncode == 0, done.stderr
    message, counts = done.stdout.splitlines()
    recorded, lost, in_tree = map(int, counts.split())
    assert message == (
        f"the recording ran out of memory after {recorded} calls; {lost} calls made later were "
        f"not recorded"
    )
    assert 0 < recorded < CALLS and lost > 0
    assert recorded + lost == CALLS * (2 if c_calls else 1) + extra
    assert in_tree == recorded


def read_fifo(path: Path, into: list[bytes]) -> None:
    with open(path, "rb") as fifo:
        into.append(fifo.read())


@pytest.mark.parametrize(
    ("ending", "status", "reason"),
    [("", 0, "ran out of memory"), ("sys.exit(3)", 3, "failed")],
    ids=["returns", "exits-3"],
)
def test_trace_writes_what_was_recorded_warns_of_the_lost_calls_and_ends_as_the_program(
    run_in_tmp, tmp_path, ending, status, reason
):
    # A FIFO as the output: no journal beside it, and a window too large to be reached, so the
    # logs hold every call until the end.
    (tmp_path / "prog.py").write_text(
        textwrap.dedent(LIMITED) + f"calls()\nprint('done')\n{ending}\n"
    )
    fifo = tmp_path / "out.fifo"
    os.mkfifo(fifo)
    text: list[bytes] = []
    reader = threading.Thread(target=read_fifo, args=(fifo, text), daemon=True)
    reader.start()
    done = run_in_tmp(
        "-m",
        "vorel",
        "trace",
        "-o",
        "out.fifo",
        "prog.py",
        env={"VOREL_STREAM_WINDOW": str(1 << 40)},
    )
    if reader.is_alive() and not text:
        with open(fifo, "wb"):  # never opened for writing: let the reader go
            pass
    reader.join(60)
    assert (done.returncode, done.stdout) == (status, "done\n"), done.stderr
    assert "Traceback" not in done.stderr
    warnings = [line for line in done.stderr.splitlines() if "warning" in line]
    assert len(warnings) == 1
    found = LOST.search(warnings[0])
    assert found is not None, warnings
    assert found.group(1) == reason
    recorded, lost = int(found.group(2)), int(found.group(3))
    assert f"({recorded} calls seen)" in done.stderr
    # The tree holds every leaf call recorded: as activities or as short calls.
    tree = _vorel.deserialize_tree_(text[0].decode())
    short = sum(row[3] for row in tree.extra["vorel.short"] if row[1] == "__main__:leaf")
    kept = sum(node.name == "__main__:leaf" for node in all_nodes(tree.root))
    assert 0 < short + kept < CALLS
    assert short + kept + lost == CALLS


def test_a_child_that_runs_out_of_memory_writes_what_it_recorded(run_in_tmp, tmp_path):
    (tmp_path / "prog.py").write_text(
        textwrap.dedent(LIMITED)
        + textwrap.dedent("""
            pid = os.fork()
            if pid == 0:
                ROOM = used() + (16 << 20)  # the child's own: its recording is not the parent's
                calls()
                sys.exit(0)
            os.waitpid(pid, 0)
        """)
    )
    # A window too large to be reached: the child's log holds every call, as when not streamed.
    done = run_in_tmp(
        "-m",
        "vorel",
        "trace",
        "-o",
        "out.vtree",
        "prog.py",
        env={"VOREL_STREAM_WINDOW": str(1 << 40)},
    )
    assert done.returncode == 0, done.stderr
    (child,) = [path for path in tmp_path.glob("out.*.vtree")]
    pid = child.name.split(".")[1]
    found = re.search(rf"vorel trace: warning: process {pid}: {LOST.pattern}", done.stderr)
    assert found is not None, done.stderr
    assert found.group(1) == "ran out of memory"
    tree = _vorel.deserialize_tree_(child.read_text())
    short = sum(row[3] for row in tree.extra["vorel.short"] if row[1] == "__main__:leaf")
    assert 0 < short < CALLS
