"""`vorel trace` follows child processes: each records its own tree, written beside the main one,
and the program's output and exit status stay as without the tracer."""

from __future__ import annotations

import csv
import io
import json
import textwrap
from pathlib import Path

import pytest
from tracer_helpers import all_nodes

import _vorel

POOL = """
    import multiprocessing
    import sys

    def square(n):
        return n * n

    def work(n):
        return sum(square(i) for i in range(n))

    if __name__ == "__main__":
        context = multiprocessing.get_context(sys.argv[1])
        with context.Pool(2) as pool:
            print(pool.map(work, [3, 4, 5]))
        process = context.Process(target=work, args=(6,))
        process.start()
        process.join()
        print("exit code", process.exitcode)
        sys.exit(3)
"""

FORK = """
    import os
    import sys

    def work(n):
        return n

    def child(exit_at_once):
        work(1)
        if exit_at_once:
            os._exit(0)
        print("child returns", flush=True)  # and the program ends here, in the child

    for exit_at_once in (True, False):
        pid = os.fork()
        if pid == 0:
            child(exit_at_once)
            break
        os.waitpid(pid, 0)
    else:
        print("parent", flush=True)
        sys.exit(2)
"""

TERMINATED = """
    import multiprocessing
    import time

    def wait(started):
        started.set()
        time.sleep(60)

    if __name__ == "__main__":
        context = multiprocessing.get_context("spawn")
        started = context.Event()
        process = context.Process(target=wait, args=(started,))
        process.start()
        started.wait()
        process.terminate()
        process.join()
        print("exit code", process.exitcode)
"""


def read_tree(path: Path) -> _vorel.Tree:
    return _vorel.deserialize_tree_(path.read_text().strip())


def trace_and_compare(run_in_tmp, tmp_path: Path, source: str, *args: str) -> _vorel.Tree:
    """Runs the program plainly and under `vorel trace -q`; both must say and end the same.
    Returns the main tree."""
    (tmp_path / "prog.py").write_text(textwrap.dedent(source))
    plain = run_in_tmp("prog.py", *args)
    traced = run_in_tmp("-m", "vorel", "trace", "-q", "--mode", "verbose", "prog.py", *args)
    assert (traced.returncode, traced.stdout, traced.stderr) == (
        plain.returncode,
        plain.stdout,
        plain.stderr,
    )
    main = read_tree(tmp_path / "prog.vtree")
    assert main.tid == f"prog.{main.extra['vorel.pid']}"
    return main


def child_trees(tmp_path: Path, main: _vorel.Tree) -> list[tuple[str, _vorel.Tree]]:
    """The trees the main tree lists as its children's, with their process names; each is
    where the listing says and knows its own process id."""
    trees = []
    for pid, parent, name, file in main.extra["vorel.children"]:
        assert file == f"prog.{pid}.vtree"
        tree = read_tree(tmp_path / file)
        assert (tree.extra["vorel.pid"], tree.extra["vorel.parent"]) == (pid, parent)
        assert tree.tid == f"prog.{pid}"
        assert tree.extra["vorel.process"] == name
        trees.append((name, tree))
    return trees


def count_calls(trees, function: str) -> int:
    return sum(
        1 for tree in trees for node in all_nodes(tree.root) if node.name.endswith(":" + function)
    )


@pytest.mark.parametrize("method", ["fork", "spawn", "forkserver"])
def test_multiprocessing_children_record_every_call(run_in_tmp, tmp_path, method):
    main = trace_and_compare(run_in_tmp, tmp_path, POOL, method)
    children = child_trees(tmp_path, main)
    names = [name for name, _ in children]
    prefix = method.capitalize().replace("server", "Server")
    # A pool worker that the pool ends before it has started has no multiprocessing name yet.
    unnamed = f"prog ({'spawned' if method == 'spawn' else 'fork'})"
    assert f"{prefix}Process-3" in names
    assert set(names) <= {
        f"{prefix}Process-3",
        f"{prefix}PoolWorker-1",
        f"{prefix}PoolWorker-2",
        unnamed,
    }
    # Every call made in a child is in that child's tree, and none in the main tree.
    trees = [tree for _, tree in children]
    assert count_calls(trees, "work") == 4
    assert count_calls(trees, "square") == 3 + 4 + 5 + 6
    assert count_calls([main], "work") == 0
    assert sorted(tmp_path.glob("prog.*.vtree")) == sorted(
        tmp_path / f"prog.{tree.extra['vorel.pid']}.vtree" for tree in trees
    )


def test_forked_children_record_until_they_exit_or_return(run_in_tmp, tmp_path):
    main = trace_and_compare(run_in_tmp, tmp_path, FORK)
    children = child_trees(tmp_path, main)
    assert [name for name, _ in children] == ["prog (fork)"] * 2
    for _, tree in children:
        (thread,) = tree.root.nodes
        assert thread.name == "thread:MainThread"
        assert "__main__:work" in {node.name for node in all_nodes(thread)}
        # The tracer's own wrappers stay out of the tree.
        assert not any(node.name.startswith("vorel.") for node in all_nodes(thread))


def test_a_terminated_child_writes_its_tree_first(run_in_tmp, tmp_path):
    main = trace_and_compare(run_in_tmp, tmp_path, TERMINATED)
    ((_, tree),) = child_trees(tmp_path, main)
    # A spawned child runs the program again as __mp_main__: its functions are the program's.
    assert "__main__:wait" in {node.name for node in all_nodes(tree.root)}


def test_no_children_records_the_main_process_only(run_in_tmp, tmp_path):
    (tmp_path / "prog.py").write_text(textwrap.dedent(FORK))
    done = run_in_tmp("-m", "vorel", "trace", "--no-children", "prog.py")
    assert done.stdout == "child returns\nparent\n"
    assert done.stderr.count("vorel trace:") == 1
    assert ", 1 process," in done.stderr
    assert "vorel.children" not in read_tree(tmp_path / "prog.vtree").extra
    assert list(tmp_path.glob("prog.*.vtree")) == []


def test_the_summary_counts_every_process(run_in_tmp, tmp_path):
    (tmp_path / "prog.py").write_text(textwrap.dedent(FORK))
    done = run_in_tmp("-m", "vorel", "trace", "--mode", "verbose", "-o", "out.vtree", "prog.py")
    lines = done.stderr.splitlines()
    assert ", 3 processes," in lines[0]
    assert lines[1] == "vorel trace: 2 child process trees written beside it as out.PID.vtree"
    assert any(line.endswith("  __main__:work") and line.split()[0] == "2" for line in lines)


def process_names(document: dict) -> dict[int, str]:
    return {
        event["pid"]: event["args"]["name"]
        for event in document["traceEvents"]
        if event["ph"] == "M" and event["name"] == "process_name"
    }


def test_export_gives_each_process_its_own_track(run_in_tmp, tmp_path):
    (tmp_path / "prog.py").write_text(textwrap.dedent(FORK))
    run_in_tmp("-m", "vorel", "trace", "-q", "--mode", "verbose", "--export", "t.json", "prog.py")
    main = read_tree(tmp_path / "prog.vtree")
    expected = {main.extra["vorel.pid"]: "prog"}
    expected.update({pid: name for pid, _, name, _ in main.extra["vorel.children"]})
    exported = run_in_tmp("-m", "vorel", "export", "prog.vtree", "-o", "e.json")
    assert exported.returncode == 0, exported.stderr
    for file in ("t.json", "e.json"):
        document = json.loads((tmp_path / file).read_text())
        assert process_names(document) == expected
        work = {
            event["pid"] for event in document["traceEvents"] if event["name"] == "__main__:work"
        }
        assert work == set(expected) - {main.extra["vorel.pid"]}


BOTH_POOLS = """
    import multiprocessing
    import time

    def work(n):
        time.sleep(0.001)
        return n

    if __name__ == "__main__":
        for method in ("fork", "spawn"):
            with multiprocessing.get_context(method).Pool(2) as pool:
                print(pool.map(work, range(5)))
"""


def test_a_fork_and_spawn_pool_is_analysed_as_one_run(run_in_tmp, tmp_path):
    (tmp_path / "prog.py").write_text(textwrap.dedent(BOTH_POOLS))
    done = run_in_tmp("-m", "vorel", "trace", "-q", "prog.py")
    assert done.returncode == 0, done.stderr
    main = read_tree(tmp_path / "prog.vtree")
    assert len(main.extra["vorel.children"]) >= 2

    def calls(*options: str) -> dict[str, int]:
        top = run_in_tmp("-m", "vorel", "top", "prog.vtree", "--csv", *options)
        assert top.returncode == 0, top.stderr
        rows = list(csv.reader(io.StringIO(top.stdout)))[1:]
        return {row[0]: int(row[1]) for row in rows}

    # Forked workers run the program's __main__, spawned ones __mp_main__: one function.
    assert calls()["__main__:work"] == 10
    assert "__main__:work" not in calls("--no-children")
    flame = run_in_tmp("-m", "vorel", "flame", "prog.vtree", "--folded")
    assert "__mp_main__" not in flame.stdout and ";__main__:work " in flame.stdout
    exported = run_in_tmp("-m", "vorel", "export", "prog.vtree", "-o", "run.json")
    assert exported.returncode == 0, exported.stderr
    document = json.loads((tmp_path / "run.json").read_text())
    assert len(process_names(document)) == 1 + len(main.extra["vorel.children"])


COUNTED = """
    class Box:
        def __init__(self):
            self._v = 0

        @property
        def value(self):
            return self._v

        @value.setter
        def value(self, v):
            self._v = v

    first = lambda x: x + 1
    second = lambda x: x * 2

    def tiny():
        pass

    def fib(n):
        return n if n < 2 else fib(n - 1) + fib(n - 2)

    def main():
        box = Box()
        for i in range(3000):
            tiny()
            box.value = first(i)
            second(box.value)
        fib(16)

    main()
"""


def test_pstats_counts_equal_cprofiles(run_in_tmp, tmp_path):
    import marshal

    (tmp_path / "prog.py").write_text(textwrap.dedent(COUNTED))
    profiled = run_in_tmp("-m", "cProfile", "-o", "c.prof", "prog.py")
    assert profiled.returncode == 0, profiled.stderr
    traced = run_in_tmp("-m", "vorel", "trace", "-q", "-o", "run.vtree", "prog.py")
    assert traced.returncode == 0, traced.stderr
    exported = run_in_tmp(
        "-m", "vorel", "export", "run.vtree", "--format", "pstats", "-o", "v.prof"
    )
    assert exported.returncode == 0, exported.stderr

    def counts(file: str) -> dict[tuple[str, int], tuple[int, int]]:
        stats = marshal.loads((tmp_path / file).read_bytes())
        return {
            (Path(path).name, line): (nc, cc)
            for (path, line, _), (cc, nc, *_) in stats.items()
            if Path(path).name == "prog.py" and line > 1  # the module's own code is apart
        }

    cprofile, vorel = counts("c.prof"), counts("v.prof")
    # every function of the program, the two lambdas, the getter and the setter apart, with
    # its calls and the calls made while it was not running already
    assert len(cprofile) == 9 and vorel == cprofile
