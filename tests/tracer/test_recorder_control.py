"""vorel.record across threads, with volume controls, GC pauses, other profilers and forks."""

from __future__ import annotations

import cProfile
import functools
import gc
import os
import re
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
from tracer_helpers import PROFILE_HOOK, all_nodes, shape

import _vorel
import vorel

M = __name__ + ":"


def verbose() -> _vorel.Tree:
    tree = _vorel.Tree()
    tree.mode = 1
    return tree


def mine(name: str) -> bool:
    return name.startswith((M, "thread:", "gc:"))


def leaf() -> None:
    pass


def square(n: int) -> int:
    leaf()
    return n * n


def threads_of(tree: _vorel.Tree) -> dict[str, list[_vorel.Node]]:
    found: dict[str, list[_vorel.Node]] = {}
    for node in tree.root.nodes:
        assert node.name.startswith("thread:")
        found.setdefault(node.name, []).append(node)
    return found


def test_every_thread_is_recorded_in_a_subtree_of_its_own():
    waiting = threading.Event()
    go_on = threading.Event()

    def early() -> None:  # started before recording, works during it
        waiting.set()
        go_on.wait()
        square(7)

    before = threading.Thread(target=early, name="early")
    before.start()
    waiting.wait()
    # Threads that other tests left running are recorded too, when they run: left out here.
    others = {f"thread:{thread.name}" for thread in threading.enumerate()} - {
        "thread:MainThread",
        "thread:early",
    }
    with vorel.record(verbose()) as tree:
        go_on.set()
        with ThreadPoolExecutor(4, thread_name_prefix="pool") as pool:
            assert list(pool.map(square, range(200))) == [n * n for n in range(200)]
        raw = threading.Event()
        import _thread

        _thread.start_new_thread(lambda: (square(3), raw.set()), ())
        raw.wait()
        before.join()
        leaf()
    threads = {name: nodes for name, nodes in threads_of(tree).items() if name not in others}
    assert "thread:MainThread" in threads and "thread:early" in threads
    assert sum(name.startswith("thread:pool") for name in threads) >= 1
    assert sum(name.startswith("thread:thread-") for name in threads) == 1  # the _thread one
    squares = [
        node
        for nodes in threads.values()
        for top in nodes
        for node in all_nodes(top)
        if node.name == M + "square"
    ]
    assert len(squares) == 200 + 1 + 1
    for name, (node,) in threads.items():
        # Each call lies within its thread's activity, and no stack mixes threads.
        for inner in all_nodes(node):
            assert node.start <= inner.start <= inner.end <= node.end, (name, inner.name)
    (early_node,) = threads["thread:early"]
    assert shape(early_node, mine) == [[M + "square", [M + "leaf"]]]
    assert tree.stk == [tree.root]


def test_a_thread_still_running_at_stop_is_finished_at_the_stop_time():
    release = threading.Event()

    def block() -> None:
        release.wait()

    worker = threading.Thread(target=block, name="slow")
    with vorel.record(verbose()) as tree:
        worker.start()
    release.set()
    worker.join()
    (node,) = threads_of(tree)["thread:slow"]
    assert node.end > node.start and tree.stk == [tree.root]


START_NEW_THREAD = """
import _thread, sys, threading, time, vorel
def boom(n):
    raise ValueError(n)
def start(*args):
    try:
        _thread.start_new_thread(boom, *args)
    except TypeError as error:
        print("TypeError:", error)
recorder = vorel.record() if sys.argv[1:] == ["recorded"] else None
if recorder is not None:
    recorder.__enter__()
start([1])
start((1,), [])
start((2,))
time.sleep(0.2)
if recorder is not None:
    recorder.__exit__(None, None, None)
"""


def test_start_new_thread_checks_and_reports_as_python_does(run_python):
    """Under recording, bad arguments are refused at the call and an error that ends the thread
    is reported against the program's function, word for word as without recording."""
    plain, recorded = (run_python("-c", START_NEW_THREAD, way) for way in ("plain", "recorded"))
    assert plain.returncode == recorded.returncode == 0, recorded.stderr
    assert (
        recorded.stdout
        == plain.stdout
        == (
            "TypeError: 2nd arg must be a tuple\nTypeError: optional 3rd arg must be a dictionary\n"
        )
    )
    address = re.compile("0x[0-9a-f]+")
    assert address.sub("", recorded.stderr) == address.sub("", plain.stderr)
    assert "function boom" in plain.stderr and plain.stderr.rstrip().endswith("ValueError: 2")


def five(depth: int) -> None:
    if depth:
        five(depth - 1)


def busy() -> None:
    for _ in range(2000):
        leaf()


def program() -> None:
    five(4)
    busy()


@pytest.mark.parametrize(
    ("options", "expected"),
    [
        ({"max_depth": 3}, [[M + "program", [[M + "five", [M + "five"]], [M + "busy", ["..."]]]]]),
        (
            {"include": "*five"},
            [[M + "five", [[M + "five", [[M + "five", [[M + "five", [M + "five"]]]]]]]]],
        ),
        ({"exclude": [M + "five", M + "leaf"]}, [[M + "program", [M + "busy"]]]),
        ({"exclude": "*busy", "max_depth": 2}, [[M + "program", [M + "five", "..."]]]),
    ],
    ids=["max-depth", "include", "exclude", "exclude-moves-children-up"],
)
def test_volume_controls_leave_out_what_they_name(options, expected):
    with vorel.record(verbose(), all_threads=False, **options) as tree:
        program()

    def squeeze(rows: list) -> list:
        # 2000 leaf calls in a row show as one "..." entry.
        result: list = []
        for row in rows:
            row = [row[0], squeeze(row[1])] if isinstance(row, list) else row
            if row == M + "leaf":
                if result[-1:] != ["..."]:
                    result.append("...")
            else:
                result.append(row)
        return result

    assert squeeze(shape(tree.root)) == expected


def slow() -> None:
    time.sleep(0.01)


def few() -> None:
    for _ in range(50):
        leaf()


def outer() -> None:
    few()
    slow()


def test_min_duration_keeps_long_calls_and_what_holds_them():
    with vorel.record(verbose(), all_threads=False, min_duration=2e-3) as tree:
        outer()
    kept = [node.name for node in all_nodes(tree.root)]
    # One of the 50 short calls may take long when the machine is busy; most are dropped.
    assert kept.count(M + "leaf") < 10
    assert shape(tree.root, lambda name: name not in (M + "leaf", M + "few")) == [
        [M + "outer", [M + "slow"]]
    ]


def test_garbage_collections_are_activities_of_their_own():
    def collect() -> None:
        gc.collect(1)

    with vorel.record(verbose(), all_threads=False, gc=True) as tree:
        collect()
    names = [node.name for node in all_nodes(tree.root)]
    assert "gc:collect(1)" in names
    with vorel.record(verbose(), all_threads=False) as plain:
        collect()
    assert not any(node.name.startswith("gc:") for node in all_nodes(plain.root))


@pytest.mark.parametrize(
    ("bad", "error"),
    [
        ({"min_duration": -1.0}, ValueError),
        ({"max_depth": -1}, ValueError),
        ({"include": 3}, TypeError),
    ],
)
def test_bad_volume_controls_are_refused(bad, error):
    with pytest.raises(error):
        vorel.record(**bad)


@pytest.mark.skipif(not PROFILE_HOOK, reason="sys.monitoring leaves the profile hook alone")
def test_the_profiler_that_sys_getprofile_gives_can_be_put_back_and_recording_resumes():
    def borrow() -> None:
        saved = sys.getprofile()
        assert callable(saved)
        sys.setprofile(None)
        leaf()  # not recorded: the thread is not ours now
        sys.setprofile(saved)
        square(2)  # recorded again

    def hand_to_new_threads() -> None:
        threading.setprofile(sys.getprofile())
        try:
            worker = threading.Thread(target=square, args=(5,), name="handed")
            worker.start()
            worker.join()
        finally:
            threading.setprofile(None)

    with vorel.record(verbose()) as recorder_tree:
        borrow()
        hand_to_new_threads()
    threads = threads_of(recorder_tree)
    (main,) = threads["thread:MainThread"]
    borrow_name = (
        M
        + "test_the_profiler_that_sys_getprofile_gives_can_be_put_back_and_recording_resumes.<locals>.borrow"
    )
    assert [borrow_name, [[M + "square", [M + "leaf"]]]] in shape(main, mine)
    assert [M + "square", [M + "leaf"]] in shape(threads["thread:handed"][0], mine)
    assert sys.getprofile() is None


def noop_profile(frame, event, arg) -> None:
    pass


def setprofile_pair():
    return functools.partial(sys.setprofile, noop_profile), functools.partial(sys.setprofile, None)


def cprofile_pair():
    profiler = cProfile.Profile()
    return profiler.enable, profiler.disable


# Profilers as (enable, disable), C functions both, so the recording sees only `take_over`. One
# of sys.setprofile takes the thread's profile hook; so does cProfile up to Python 3.11, while
# from 3.12 on it watches through sys.monitoring.
OTHER_PROFILERS = {"setprofile": setprofile_pair, "cProfile": cprofile_pair}
HOOK_TAKERS = {"setprofile"} | ({"cProfile"} if sys.version_info < (3, 12) else set())


@pytest.mark.parametrize("profiler", sorted(OTHER_PROFILERS))
def test_another_profiler_interrupts_a_recording_on_the_profile_hook_alone(profiler):
    recorder = vorel.record(verbose(), all_threads=False)
    enable, disable = OTHER_PROFILERS[profiler]()

    def take_over() -> None:
        enable()
        leaf()
        disable()

    with recorder as tree:
        take_over()
        leaf()  # lost where the profiler took the hook: it left no profiler behind
    take_over_name = (
        M + "test_another_profiler_interrupts_a_recording_on_the_profile_hook_alone.<locals>"
        ".take_over"
    )
    if PROFILE_HOOK and profiler in HOOK_TAKERS:
        assert shape(tree.root, mine) == [take_over_name]
        ((start, end),) = recorder.interruptions
        assert tree.root.nodes[0].start <= start <= end
    else:
        assert shape(tree.root, mine) == [[take_over_name, [M + "leaf"]], M + "leaf"]
        assert recorder.interruptions == []


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_forked_child_stops_recording_and_releases_its_logs():
    recorder = vorel.record(verbose(), gc=True)
    # The starter threading starts its threads with: _start_joinable_thread from Python 3.13 on.
    starter_name = next(
        name for name in ("_start_joinable_thread", "_start_new_thread") if hasattr(threading, name)
    )
    starter = getattr(threading, starter_name)
    callbacks = list(gc.callbacks)
    with recorder:
        busy()
        before = time.monotonic()
        busy()
        saved = sys.getprofile()
        sys.setprofile(None)
        sys.setprofile(saved)  # an interruption from busy's return to the next call
        busy()
        after = time.monotonic()
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:  # the child: report, and leave at once
            busy()
            # One interruption on the profile hook; none where sys.monitoring brings the events.
            ((start, end),) = recorder.interruptions or [(before, after)]
            state = (
                f"{recorder.active} {recorder.log_bytes} {sys.getprofile() is None} "
                # what the recording put in place in the process is gone too
                f"{getattr(threading, starter_name) is starter} {gc.callbacks == callbacks} "
                f"{before <= start <= end <= after}"  # still told in seconds
            )
            os.write(write, state.encode())
            os._exit(0)
        os.close(write)
        os.waitpid(pid, 0)
        with os.fdopen(read) as pipe:
            assert pipe.read() == "False 0 True True True True"
        assert recorder.log_bytes > 0
    tree = recorder.tree
    assert len(all_nodes(tree.root)) > 2000 and tree.stk == [tree.root]


@pytest.mark.parametrize("recorder", ["vorel.record()", "vorel._tracer.Recorder(_vorel.Tree())"])
def test_the_main_thread_is_named_in_a_program_without_threading(run_python, recorder) -> None:
    program = (
        "import sys, _vorel, vorel, vorel._tracer\n"
        "def f(): pass\n"
        "assert 'threading' not in sys.modules\n"
        f"with {recorder} as tree:\n"
        "    f()\n"
        "print(tree.root.nodes[0].name)\n"
    )
    # -S: a machine's site hooks (.pth files) may import threading before the program starts.
    done = run_python("-S", "-c", program)
    assert (done.returncode, done.stdout, done.stderr) == (0, "thread:MainThread\n", "")
