"""vorel.record: the calls made inside the block, as a tree, also when the program misbehaves."""

from __future__ import annotations

import functools
import os
import sys
import threading
import time

import pytest
from tracer_helpers import PROFILE_HOOK, all_nodes, shape

import _vorel
import vorel
from vorel._tracer import Recorder

M = __name__ + ":"


def verbose() -> _vorel.Tree:
    """A tree that keeps every call: under concise mode a call of an empty function may well
    take less than the 1e-7 s threshold and be dropped."""
    tree = _vorel.Tree()
    tree.mode = 1
    return tree


# The recorder of the thread that enters the block alone (every thread: see test_threads.py).
record = functools.partial(vorel.record, all_threads=False)


def mine(name: str) -> bool:
    return name.startswith(M)


def leaf() -> None:
    pass


def middle() -> None:
    leaf()
    leaf()


def top() -> None:
    middle()
    leaf()


def fib(n: int) -> int:
    return n if n < 2 else fib(n - 1) + fib(n - 2)


def fib_shape(n: int) -> str | list:
    name = M + "fib"
    return name if n < 2 else [name, [fib_shape(n - 1), fib_shape(n - 2)]]


def assert_closed_and_nested(tree: _vorel.Tree) -> None:
    """Every activity is closed, lies inside its parent, and the stack is back at the root."""
    assert tree.stk == [tree.root]
    pending = [(child, None) for child in tree.root.nodes]
    while pending:
        node, parent = pending.pop()
        assert node.start <= node.end, node.name
        if parent is not None:
            assert parent.start <= node.start and node.end <= parent.end, node.name
        pending.extend((child, node) for child in node.nodes)


def test_calls_nest_as_they_ran_and_are_timed_by_the_monotonic_clock():
    before = time.monotonic()
    with record(verbose()) as tree:
        top()
    after = time.monotonic()
    assert shape(tree.root) == [[M + "top", [[M + "middle", [M + "leaf", M + "leaf"]], M + "leaf"]]]
    assert_closed_and_nested(tree)
    (node,) = tree.root.nodes
    assert before <= node.start <= node.end <= after
    assert tree.count == 5 and tree.depth == 4


CLOCK_CHECK = """
import time, vorel, vorel._tracer
def pause(stamps):
    stamps.append(time.monotonic())
    time.sleep(0.02)
    stamps.append(time.monotonic())
stamps = []
with vorel.record(all_threads=False) as tree:
    pause(stamps)
    pause(stamps)
recorded = [time for node in tree.root.nodes for time in (node.start, node.end)]
assert len(recorded) == 4, recorded
print(vorel._tracer.clock, max(abs(a - b) for a, b in zip(recorded, stamps, strict=True)))
"""


@pytest.mark.parametrize("clock", ["", "monotonic"])
def test_times_are_monotonic_seconds_whichever_clock_the_hook_reads(run_python, clock):
    """Readings of time.monotonic just inside each call lie within a millisecond of the call's
    recorded start and end; ticks of the wrong rate would miss by tens of milliseconds."""
    done = run_python("-c", CLOCK_CHECK, env={"VOREL_CLOCK": clock})
    assert done.returncode == 0, done.stderr
    used, error = done.stdout.split()
    assert used == (clock or used) and used in ("tsc", "monotonic")
    assert float(error) < 1e-3


FRAME_READS = """
import _vorel, vorel, vorel._tracer
def leaf():
    pass
def top():
    for _ in range(3):
        leaf()
tree = _vorel.Tree()
tree.mode = 1
with vorel.record(tree, all_threads=False):
    top()
print(vorel._tracer.built_for, vorel._tracer.frames_in_place)
print([[node.name, [child.name for child in node.nodes]] for node in tree.root.nodes])
"""


@pytest.mark.parametrize("public_only", ["", "1"])
def test_frames_are_read_in_place_only_where_the_public_api_agrees(run_python, public_only):
    """The module knows the interpreter it was built for, and records the same calls whether it
    reads frames in place or, with VOREL_PUBLIC_API=1, through the public API only."""
    done = run_python("-c", FRAME_READS, env={"VOREL_PUBLIC_API": public_only})
    assert done.returncode == 0, done.stderr
    facts, calls = done.stdout.splitlines()
    assert facts == f"{sys.version_info[0]}.{sys.version_info[1]} {not public_only}"
    assert eval(calls) == [["__main__:top", ["__main__:leaf"] * 3]]


def test_an_unknown_clock_is_refused_with_the_clocks_there_are(run_in_tmp, tmp_path):
    (tmp_path / "prog.py").write_text("print('ran')\n")
    done = run_in_tmp("-m", "vorel", "trace", "prog.py", env={"VOREL_CLOCK": "fast"})
    message = "VOREL_CLOCK must be 'tsc' (the default) or 'monotonic', not 'fast'"
    assert (done.returncode, done.stdout, done.stderr) == (2, "", f"vorel: error: {message}\n")
    api = run_in_tmp("-c", "import vorel\nvorel.record()", env={"VOREL_CLOCK": "fast"})
    assert api.stderr.rstrip().endswith(f"ValueError: {message}")


def test_recursion_is_recorded_call_by_call():
    with record(verbose()) as tree:
        fib(6)
    assert shape(tree.root) == [fib_shape(6)]
    assert_closed_and_nested(tree)


def test_the_given_tree_gets_the_calls_under_its_open_activity():
    tree = verbose()
    tree.discover("job", time.monotonic(), {})
    with record(tree) as recorded:
        leaf()
    tree.finish("job", time.monotonic(), {})
    assert recorded is tree
    assert shape(tree.root) == [["job", [M + "leaf"]]]


def raise_deep() -> None:
    leaf()
    raise ValueError("deep")


def pass_through() -> None:
    raise_deep()


def catch() -> str:
    try:
        pass_through()
    except ValueError as error:
        leaf()
        return str(error)
    return "no error"


def test_an_exception_closes_every_call_it_leaves():
    with record(verbose()) as tree:
        assert catch() == "deep"
    assert shape(tree.root) == [
        [M + "catch", [[M + "pass_through", [[M + "raise_deep", [M + "leaf"]]]], M + "leaf"]]
    ]
    assert_closed_and_nested(tree)


def test_an_exception_leaving_the_block_still_gives_a_balanced_tree():
    with pytest.raises(ValueError, match="deep"):
        with record(verbose()) as tree:
            pass_through()
    assert shape(tree.root) == [[M + "pass_through", [[M + "raise_deep", [M + "leaf"]]]]]
    assert_closed_and_nested(tree)


def numbers():
    leaf()
    yield 1
    yield 2


def consume() -> int:
    return sum(value for value in numbers())


class Pause:
    def __await__(self):
        yield


async def job() -> None:
    leaf()
    await Pause()
    leaf()


def drive() -> None:
    coroutine = job()
    coroutine.send(None)
    with pytest.raises(StopIteration):
        coroutine.send(None)


def test_each_run_of_a_generator_or_coroutine_is_an_activity_of_its_own():
    with record(verbose()) as tree:
        consume()
        drive()
    gen, expr = M + "numbers", M + "consume.<locals>.<genexpr>"
    assert shape(tree.root, mine) == [
        # sum() resumes the generator expression, which resumes `numbers`, once per value and
        # once more to see it end.
        [M + "consume", [[expr, [[gen, [M + "leaf"]]]], [expr, [gen]], [expr, [gen]]]],
        [
            M + "drive",
            [
                [M + "job", [M + "leaf", M + "Pause.__await__"]],
                [M + "job", [M + "Pause.__await__", M + "leaf"]],
            ],
        ],
    ]
    assert_closed_and_nested(tree)


def test_a_generator_closed_early_is_closed_in_the_tree():
    with record(verbose()) as tree:
        values = numbers()
        next(values)
        values.close()
    # Python 3.13 on closes a generator suspended outside any try block without running it.
    closing = [M + "numbers"] if sys.version_info < (3, 13) else []
    assert shape(tree.root, mine) == [[M + "numbers", [M + "leaf"]], *closing]
    assert_closed_and_nested(tree)


def stop_inside(recorder: Recorder) -> None:
    recorder.stop()


def outer(recorder: Recorder) -> None:
    stop_inside(recorder)
    leaf()  # after the stop: not recorded


def test_calls_still_open_at_stop_are_finished_at_the_stop_time():
    recorder = Recorder(verbose(), all_threads=False)
    recorder.start()
    outer(recorder)
    tree = recorder.tree
    assert shape(tree.root) == [[M + "outer", [M + "stop_inside"]]]
    (node,) = tree.root.nodes
    (inner,) = node.nodes
    assert node.start < inner.start < inner.end == node.end
    assert_closed_and_nested(tree)
    assert not recorder.active


def test_concise_mode_drops_short_leaves_and_verbose_mode_keeps_them():
    concise = _vorel.Tree(zin_threshold=10.0)  # every call here is "short"
    with record(concise):
        top()
    kept = _vorel.Tree(zin_threshold=10.0)
    kept.mode = 1
    with record(kept):
        top()
    assert shape(concise.root) == []
    assert len(all_nodes(kept.root)) == 5
    assert concise.count == kept.count == 5
    with record() as default:
        pass
    assert default.mode == 0  # record() makes a concise tree


class Shape:
    def area(self) -> int:
        return 1

    @staticmethod
    def unit() -> int:
        return 1


def closure() -> int:
    def inner() -> int:
        return 2

    return inner() + (lambda: 3)()


def test_names_are_module_and_qualified_name():
    with record(verbose()) as tree:
        Shape().area()
        Shape.unit()
        closure()
    assert shape(tree.root) == [
        M + "Shape.area",
        M + "Shape.unit",
        [M + "closure", [M + "closure.<locals>.inner", M + "closure.<locals>.<lambda>"]],
    ]


def test_names_with_text_separators_are_made_safe_and_read_back():
    def odd() -> None:
        pass

    odd.__code__ = odd.__code__.replace(co_qualname="a,b[c]$d")
    with record(verbose()) as tree:
        odd()
    assert shape(tree.root) == [M + "a_b_c__d"]
    assert _vorel.deserialize_tree_(_vorel.serialize_tree_(tree)) == tree


def test_c_calls_are_recorded_only_when_asked_for():
    def work() -> None:
        items: list[int] = []
        items.append(len(items))

    with record(verbose()) as plain:
        work()
    with record(verbose(), c_calls=True) as with_c:
        work()
    assert shape(plain.root) == [M + "test_c_calls_are_recorded_only_when_asked_for.<locals>.work"]
    assert shape(with_c.root) == [
        [
            M + "test_c_calls_are_recorded_only_when_asked_for.<locals>.work",
            ["builtins:len", "builtins:list.append"],
        ]
    ]


def test_a_deep_recursion_is_recorded_and_serialized():
    def down(n: int) -> None:
        if n:
            down(n - 1)

    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(20_000)
    try:
        with record(verbose()) as tree:
            down(10_000)
    finally:
        sys.setrecursionlimit(limit)
    assert tree.depth == 10_002
    assert _vorel.deserialize_tree_(_vorel.serialize_tree_(tree)) == tree


def test_other_threads_are_not_recorded():
    worker = threading.Thread(target=top)
    with record(verbose()) as tree:
        worker.start()
        worker.join()
        leaf()
    assert shape(tree.root, mine) == [M + "leaf"]


def test_the_profiler_that_was_there_before_gets_the_thread_back():
    events: list[str] = []

    def python_profiler(frame, event, arg):
        events.append(event)

    sys.setprofile(python_profiler)
    try:
        with record(verbose()) as tree:
            leaf()
        leaf()
        assert sys.getprofile() is python_profiler
    finally:
        sys.setprofile(None)
    assert shape(tree.root) == [M + "leaf"]
    assert "call" in events


@pytest.mark.parametrize("all_threads", [False, True])
def test_a_recording_inside_another_takes_no_calls_from_it(all_threads):
    inner = verbose()
    with vorel.record(verbose(), all_threads=all_threads) as outer_tree:
        leaf()
        with vorel.record(inner, all_threads=all_threads) as inner_tree:
            middle()
        top()
    middle_shape = [M + "middle", [M + "leaf", M + "leaf"]]
    assert shape(inner_tree.root, mine) == [middle_shape]
    assert shape(outer_tree.root, mine) == [
        M + "leaf",
        middle_shape,
        [M + "top", [middle_shape, M + "leaf"]],
    ]


def test_recordings_stopped_out_of_order_hand_the_thread_back_in_order():
    first, second = Recorder(verbose(), all_threads=False), Recorder(verbose(), all_threads=False)
    first.start()
    second.start()
    first.stop()  # second is on top: first can only stop listening
    leaf()
    second.stop()  # hands the thread back to first's hook, which hands it on to no profiler
    leaf()
    assert sys.getprofile() is None
    assert shape(first.tree.root) == []
    assert shape(second.tree.root) == [M + "leaf"]


def unfinished(tree: _vorel.Tree) -> None:
    tree.discover("manual", time.monotonic(), {})


def test_a_tree_changed_inside_the_block_gets_the_calls_under_its_open_activity(capfd):
    with record(verbose()) as tree:
        unfinished(tree)
        leaf()
    # The calls reach the tree when recording stops, under what is open in it then.
    assert [node.name for node in tree.stk] == ["None", "manual"]
    assert shape(tree.root) == [["manual", [M + "unfinished", M + "leaf"]]]
    assert capfd.readouterr().out == ""


def test_a_program_that_replaces_the_profiler_keeps_a_consistent_tree():
    def rude() -> None:
        sys.setprofile(None)
        leaf()

    with record(verbose()) as tree:
        top()
        rude()
        leaf()
    rude_name = (
        M + "test_a_program_that_replaces_the_profiler_keeps_a_consistent_tree.<locals>.rude"
    )
    # On the profile hook the rest is lost; sys.monitoring's events do not go through it.
    rest = [rude_name] if PROFILE_HOOK else [[rude_name, [M + "leaf"]], M + "leaf"]
    assert shape(tree.root, mine) == [
        [M + "top", [[M + "middle", [M + "leaf", M + "leaf"]], M + "leaf"]],
        *rest,
    ]
    assert_closed_and_nested(tree)


def test_recorder_misuse_raises_clear_errors():
    recorder = Recorder(verbose(), all_threads=False)
    with pytest.raises(TypeError):
        Recorder(None)  # type: ignore[arg-type]
    with recorder:
        with pytest.raises(RuntimeError, match="already started"):
            recorder.start()
        errors: list[BaseException] = []

        def stop_elsewhere() -> None:
            try:
                recorder.stop()
            except RuntimeError as error:
                errors.append(error)

        other = threading.Thread(target=stop_elsewhere)
        other.start()
        other.join()
        assert "thread that started it" in str(errors[0])
        assert recorder.active
    assert not recorder.active
    recorder.stop()  # stopping again does nothing


@pytest.mark.parametrize(
    ("argv0", "program"),
    [
        ("/home/me/fib.py", "fib"),
        ("/usr/lib/python3/site-packages/pkg/__main__.py", "pkg"),  # python -m pkg
        ("-c", "python"),
        ("", "python"),
        ("a,b^c.py", "a_b_c"),
        (os.fsdecode(b"bad\xff.py"), "bad\\xff"),
    ],
)
def test_a_new_tree_is_named_after_the_program_and_the_process(monkeypatch, argv0, program):
    monkeypatch.setattr(sys, "argv", [argv0])
    with record() as tree:
        leaf()
    assert tree.tid == f"{program}.{os.getpid()}"
    assert _vorel.deserialize_tree_(_vorel.serialize_tree_(tree)).tid == tree.tid


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    """A tree recorded in this process and saved with vorel.save: (folder, tree)."""
    folder = tmp_path_factory.mktemp("saved")
    with record(verbose()) as tree:
        top()
    vorel.save(tree, folder / "work.vtree")
    return folder, tree


@pytest.mark.parametrize(
    "command",
    [
        ["show"],
        ["top"],
        ["flame", "--folded"],
        ["export"],
        ["export", "--format", "speedscope"],
        ["dot", "--merged"],
        ["diff", "work.vtree"],
        ["html", "-o", "-"],
    ],
    ids=lambda command: " ".join(command),
)
def test_a_saved_tree_is_read_by_every_command(saved, vorel_cli, command):
    folder, tree = saved
    assert (folder / "work.vtree").read_text() == _vorel.serialize_tree_(tree) + "\n"
    done = vorel_cli(command[0], "work.vtree", *command[1:], cwd=folder)
    assert (done.returncode, done.stderr) == (0, "")
    assert M + "top" in done.stdout or command[0] == "html"  # the page holds its data deflated


def test_a_tree_saved_by_a_compressed_name_is_compressed_and_read_the_same(saved, vorel_cli):
    folder, tree = saved
    vorel.save(tree, folder / "work.vtree.gz")
    assert (folder / "work.vtree.gz").read_bytes()[:2] == b"\x1f\x8b"
    plain, packed = (vorel_cli("top", name, cwd=folder) for name in ("work.vtree", "work.vtree.gz"))
    assert (packed.returncode, packed.stderr) == (0, "")
    assert packed.stdout.startswith("work.vtree.gz: ")
    assert packed.stdout.splitlines()[1:] == plain.stdout.splitlines()[1:]


def test_save_refuses_what_it_cannot_write(tmp_path):
    with pytest.raises(TypeError, match="save takes a Tree, not str"):
        vorel.save("t1^,,0,0,1,1,1e-07,0#%n1*", tmp_path / "t.vtree")  # type: ignore[arg-type]
    with pytest.raises(FileNotFoundError):
        vorel.save(_vorel.Tree(), tmp_path / "missing" / "t.vtree")
    (tmp_path / "t.vtree").write_text("kept\n")
    with pytest.raises(ValueError, match="tid cannot contain"):
        vorel.save(_vorel.Tree("a^b"), tmp_path / "t.vtree")
    assert [path.name for path in tmp_path.iterdir()] == ["t.vtree"]
    assert (tmp_path / "t.vtree").read_text() == "kept\n"
