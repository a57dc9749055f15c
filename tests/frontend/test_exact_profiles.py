"""Exact profiles in the commands: the calls too short to keep counted in, functions shown with
where they are defined, pstats questions (callers, callees, a filter), the pstats export, a run of
several processes read as one, and empty trees everywhere."""

from __future__ import annotations

import csv
import io
import json
import marshal
import pstats
import shutil
import subprocess
import sys
import textwrap
from collections import Counter

import pytest

import _vorel
from vorel.cli import main

PROG = "/src/prog.py"
# thread > <module> > work 1-4 (> small 1-2), work 5-9: and the calls too short to keep, tiny
# called 3 times by work and twice by small, 0.6 s and 0.2 s of it.
SHAPES = [
    (
        "thread:MainThread",
        0.0,
        10.0,
        [
            (
                "__main__:<module>",
                0.0,
                10.0,
                [
                    ("__main__:work", 1.0, 4.0, [("__main__:small", 1.0, 2.0, [])]),
                    ("__main__:work", 5.0, 9.0, []),
                ],
            )
        ],
    )
]
FUNCTIONS = {
    "__main__:<module>": [PROG, 1],
    "__main__:work": [PROG, 12],
    "__main__:small": [PROG, 20],
    "__main__:tiny": [PROG, 30],
    "builtins:len": ["builtins", 0],
}
SHORT = [
    ["__main__:work", "__main__:tiny", 1, 3, 0.6, 0.6],
    ["__main__:small", "__main__:tiny", 1, 2, 0.2, 0.2],
    # work calling itself, short: its time is in work already (its total, counting recursion
    # once, is 0), but no call of work by work was open then: for the pair, they are its own
    ["__main__:work", "__main__:work", 1, 2, 0.0, 0.1],
]


@pytest.fixture
def recorded(tree_file, tmp_path, make_text):
    tree = _vorel.deserialize_tree_(make_text(SHAPES, tid="prog"))
    tree.extra.update({"vorel.functions": FUNCTIONS, "vorel.short": SHORT})
    return str(tmp_path / tree_file(tree, "prog.vtree"))


def top_csv(capsys, *args: str, warnings: list[str] | None = None) -> dict[str, list[str]]:
    assert main(["top", *args, "--csv"]) == 0
    out, err = capsys.readouterr()
    if warnings is not None:
        warnings.append(err)
    rows = list(csv.reader(io.StringIO(out)))
    assert rows[0] == ["name", "calls", "total_s", "self_s", "max_s", "file", "line"]
    return {row[0]: row[1:] for row in rows[1:]}


def test_short_calls_are_counted_in_and_functions_say_where_they_are(recorded, capsys):
    rows = top_csv(capsys, recorded)
    # work: two kept calls and two short ones, 3 + 4 s, its own 2 + 4 s less the 0.6 s of tiny
    # it called (its short calls of itself take their time from itself)
    assert rows["__main__:work"] == ["4", "7.000000000", "5.400000000", "4.000000000", PROG, "12"]
    assert rows["__main__:small"] == ["1", "1.000000000", "0.800000000", "1.000000000", PROG, "20"]
    # tiny was never kept: its calls and times come from the table alone
    assert rows["__main__:tiny"][:3] == ["5", "0.800000000", "0.800000000"]
    assert rows["__main__:tiny"][4:] == [PROG, "30"]
    assert rows["thread:MainThread"][4:] == ["", ""]  # no place: shown empty
    # the table: names, then where they are, shortly
    assert main(["top", recorded, "--sort", "calls", "--limit", "1"]) == 0
    table = capsys.readouterr().out.splitlines()
    assert table[0] == f"{recorded}: 5 activities, 5 functions, 10.000 s in all"
    assert table[2].split()[0] == "5" and table[2].endswith("  __main__:tiny (prog.py:30)")


def test_match_filters_rows_and_callers_callees_follow_the_pairs(recorded, capsys):
    assert list(top_csv(capsys, recorded, "--match", "*:*w*")) == ["__main__:work"]
    assert main(["top", recorded, "--callers", "__main__:tiny"]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "callers of __main__:tiny (prog.py:30): 5 calls, 800.000 ms in all"
    assert [line.split()[:2] + line.split()[-2:] for line in lines[2:]] == [
        ["3", "0.600000", "__main__:work", "(prog.py:12)"],
        ["2", "0.200000", "__main__:small", "(prog.py:20)"],
    ]
    assert main(["top", recorded, "--callees", "*work"]) == 0
    lines = capsys.readouterr().out.splitlines()
    # small (1 s), tiny (0.6 s), then work itself (0.1 s)
    assert [line.split()[0] for line in lines[2:]] == ["1", "3", "2"]
    assert main(["top", recorded, "--callers", "nothing*"]) == 2
    assert "no function is named 'nothing*'" in capsys.readouterr().err


@pytest.mark.parametrize(
    ("args", "pairs"),
    [
        # a function is named by its whole name or its qualified name, written out or a glob
        (["--callers", "tiny"], ["work,tiny,3,0.6", "small,tiny,2,0.2"]),
        (["--callers", "t*y", "--sort", "calls"], ["work,tiny,3,0.6", "small,tiny,2,0.2"]),
        (["--callers", "tiny", "--limit", "1"], ["work,tiny,3,0.6"]),
        (
            ["--callees", "work", "--sort", "calls"],
            ["work,tiny,3,0.6", "work,work,2,0.1", "work,small,1,1.0"],
        ),
        # --match keeps the callers or callees it names
        (["--callees", "work", "--match", "s*"], ["work,small,1,1.0"]),
        (["--callers", "__main__:tiny", "--match", "*:small"], ["small,tiny,2,0.2"]),
    ],
)
def test_callers_and_callees_as_csv_rows(recorded, capsys, args, pairs):
    assert main(["top", recorded, "--csv", *args]) == 0
    rows = list(csv.reader(io.StringIO(capsys.readouterr().out)))
    assert rows[0] == ["caller", "callee", "calls", "total_s", "self_s"]
    shown = [
        f"{caller.removeprefix('__main__:')},{callee.removeprefix('__main__:')},{calls},"
        f"{float(total):.1f}"
        for caller, callee, calls, total, _ in rows[1:]
    ]
    assert shown == pairs


def test_a_glob_on_qualified_names_filters_the_table_and_says_how_many(recorded, capsys):
    assert main(["top", recorded, "--match", "w*"]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == f"{recorded}: 5 activities, 1 function matching 'w*', 10.000 s in all"
    assert [line.split()[-2] for line in lines[2:]] == ["__main__:work"]
    assert main(["top", recorded, "--callers", "tiny", "--limit", "1"]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[2].split()[-2] == "__main__:work"
    assert lines[3:] == ["… 1 more caller (--limit 0 shows all)"]


def test_pstats_export_loads_with_exact_counts_and_callers(recorded, tmp_path, capsys):
    out = tmp_path / "run.prof"
    assert main(["export", recorded, "--format", "pstats", "-o", str(out)]) == 0
    assert capsys.readouterr().out == f"wrote {out} (the profile of 1 tree, for pstats)\n"
    stats = pstats.Stats(str(out), stream=io.StringIO())
    work = (PROG, 12, "work")
    cc, nc, tt, ct, callers = stats.stats[work]  # type: ignore[attr-defined]
    assert (cc, nc, ct) == (2, 4, 7.0) and tt == pytest.approx(5.4)
    assert callers == {
        (PROG, 1, "<module>"): (2, 2, pytest.approx(5.3), 7.0),
        # calls made while work ran already, by work's activities: no call of work by work
        # was open, so they are the pair's primitive calls, as cProfile counts its callers
        work: (2, 2, pytest.approx(0.1), pytest.approx(0.1)),
    }
    tiny = stats.stats[(PROG, 30, "tiny")]  # type: ignore[attr-defined]
    assert tiny[:4] == (5, 5, pytest.approx(0.8), pytest.approx(0.8))
    assert set(tiny[4]) == {work, (PROG, 20, "small")}
    assert stats.total_calls == 1 + 1 + 4 + 1 + 5  # type: ignore[attr-defined]
    # it renders as pstats renders profiles: by cumulative time, with callers
    text = io.StringIO()
    pstats.Stats(str(out), stream=text).sort_stats("cumulative").print_callers("work")
    assert "prog.py:12(work)" in text.getvalue()
    assert main(["export", recorded, "--format", "pstats"]) == 2
    assert "name it with -o OUT.prof" in capsys.readouterr().err


@pytest.mark.skipif(shutil.which("dot") is None, reason="gprof2dot's output is checked as DOT")
def test_gprof2dot_reads_the_pstats_export(recorded, tmp_path):
    pytest.importorskip("gprof2dot")
    out = tmp_path / "run.prof"
    assert main(["export", recorded, "--format", "pstats", "-o", str(out)]) == 0
    done = subprocess.run(
        [sys.executable, "-m", "gprof2dot", "-f", "pstats", "--node-thres=0", str(out)],
        capture_output=True,
        text=True,
        check=False,
    )
    assert done.returncode == 0, done.stderr
    assert "work" in done.stdout and "tiny" in done.stdout
    drawn = subprocess.run(
        ["dot", "-Tsvg"], input=done.stdout, capture_output=True, text=True, check=False
    )
    assert drawn.returncode == 0 and "<svg" in drawn.stdout


def test_a_run_with_child_processes_is_one_run(tmp_path, make_text, capsys):
    main_tree = _vorel.deserialize_tree_(
        make_text([("thread:MainThread", 0.0, 10.0, [("__main__:<module>", 0.0, 10.0, [])])])
    )
    main_tree.extra.update(
        {
            "vorel.pid": 100,
            "vorel.children": [
                [101, 100, "Worker-1", "run.101.vtree"],
                [102, 100, "Worker-2", "run.102.vtree"],
            ],
        }
    )
    (tmp_path / "run.vtree").write_text(_vorel.serialize_tree_(main_tree) + "\n")
    # a spawned worker's main module is __mp_main__: the same function as the program's
    worker = _vorel.deserialize_tree_(
        make_text([("thread:MainThread", 2.0, 8.0, [("__mp_main__:work", 3.0, 7.0, [])])])
    )
    worker.extra.update({"vorel.pid": 101, "vorel.process": "Worker-1"})
    (tmp_path / "run.101.vtree").write_text(_vorel.serialize_tree_(worker) + "\n")
    # Worker-2's file is missing: left out with a warning
    path = str(tmp_path / "run.vtree")
    warnings: list[str] = []
    rows = top_csv(capsys, path, warnings=warnings)
    assert rows["__main__:work"][:2] == ["1", "4.000000000"]
    assert rows["thread:MainThread"][0] == "2"
    assert "run.102.vtree: no such file (a child process's tree)" in warnings[0]
    assert "__main__:work" not in top_csv(capsys, path, "--no-children")
    assert main(["flame", path, "--folded"]) == 0
    assert "thread:MainThread;__main__:work 4000000\n" in capsys.readouterr().out
    out = tmp_path / "run.json"
    assert main(["export", path, "-o", str(out)]) == 0
    events = json.loads(out.read_text())["traceEvents"]
    assert {(e["name"], e["pid"]) for e in events if e["ph"] == "X"} == {
        ("__main__:<module>", 100),
        ("__main__:work", 101),
    }
    assert main(["show", path, "--hot"]) == 0
    shown = capsys.readouterr().out
    assert shown.count("(🌳 id=") == 2 and "__main__:work" in shown


# A property's getter and setter share "module:qualname": the main process calls the setter
# first, so it gets the plain name there, and the child the getter. Each call takes the time of
# summing range(WORK) (an optional second argument).
PROPERTY = """
    import multiprocessing
    import sys

    WORK = int(sys.argv[2]) if len(sys.argv) > 2 else 0

    class C:
        @property
        def v(self):
            return sum(range(WORK))

        @v.setter
        def v(self, value):
            sum(range(WORK))

    def use(getter_first):
        c = C()
        if getter_first:
            for _ in range(30):
                c.v
            for _ in range(10):
                c.v = 1
        else:
            c.v = 1
            c.v
            c.v

    if __name__ == "__main__":
        use(False)
        child = multiprocessing.get_context(sys.argv[1]).Process(target=use, args=(True,))
        child.start()
        child.join()
"""


@pytest.mark.parametrize("method", ["spawn", "fork"])
def test_functions_of_one_name_are_told_apart_across_the_processes_of_a_run(
    run_in_tmp, tmp_path, capsys, method
):
    source = textwrap.dedent(PROPERTY)
    (tmp_path / "prog.py").write_text(source)
    done = run_in_tmp("-m", "vorel", "trace", "-q", "--mode", "verbose", "prog.py", method)
    assert done.returncode == 0, done.stderr
    lines = source.splitlines()
    getter, setter = lines.index("    @property") + 1, lines.index("    @v.setter") + 1
    path = str(tmp_path / "prog.vtree")
    file = str(tmp_path / "prog.py")
    # The main process's names stand for the run: the setter is "C.v", the getter "C.v@LINE",
    # in the child's calls too.
    names = {"__main__:C.v": (setter, 1 + 10), f"__main__:C.v@{getter}": (getter, 2 + 30)}
    rows = top_csv(capsys, path)
    assert {name: row for name, row in rows.items() if "C.v" in name} == {
        name: [str(calls), *rows[name][1:4], file, str(line)]
        for name, (line, calls) in names.items()
    }
    out = tmp_path / "run.prof"
    assert main(["export", path, "--format", "pstats", "-o", str(out)]) == 0
    stats = pstats.Stats(str(out), stream=io.StringIO()).stats  # type: ignore[attr-defined]
    assert {key: value[1] for key, value in stats.items() if "C.v" in key[2]} == {
        (file, line, "C.v"): calls for line, calls in names.values()
    }
    out = tmp_path / "run.json"
    assert main(["export", path, "-o", str(out)]) == 0
    events = json.loads(out.read_text())["traceEvents"]
    counts = Counter((e["pid"], e["name"]) for e in events if e["ph"] == "X" and "C.v" in e["name"])
    assert sorted(counts.values()) == [1, 2, 10, 30]
    assert {
        name: sum(count for (_, shown), count in counts.items() if shown == name) for name in names
    } == {name: calls for name, (_, calls) in names.items()}


@pytest.mark.parametrize("method", ["spawn", "fork"])
def test_the_trace_summary_and_export_name_functions_as_the_commands_do(
    run_in_tmp, tmp_path, capsys, method
):
    source = textwrap.dedent(PROPERTY)
    (tmp_path / "prog.py").write_text(source)
    # A few milliseconds a call: the getter and the setter are the run's top functions.
    done = run_in_tmp(
        "-m", "vorel", "trace", "--mode", "verbose", "--export", "run.json", "prog.py", method,
        "300000",
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    summary = {
        line.split()[-1]: int(line.split()[0]) for line in done.stderr.splitlines() if "C.v" in line
    }
    rows = top_csv(capsys, str(tmp_path / "prog.vtree"))
    events = json.loads((tmp_path / "run.json").read_text())["traceEvents"]
    exported = Counter(e["name"] for e in events if e["ph"] == "X" and "C.v" in e["name"])
    getter = source.splitlines().index("    @property") + 1
    expected = {"__main__:C.v": 1 + 10, f"__main__:C.v@{getter}": 2 + 30}
    assert summary == exported == expected
    assert {name: int(row[0]) for name, row in rows.items() if "C.v" in name} == expected


# fib 0-10 > fib 1-9 > fib 2-8 (its self time holding short calls of fib), or fib 0-10 alone.
FIB_CHAIN = [
    ("__main__:fib", 0.0, 10.0, [("__main__:fib", 1.0, 9.0, [("__main__:fib", 2.0, 8.0, [])])])
]
FIB_ALONE = [("__main__:fib", 0.0, 10.0, [])]


@pytest.mark.parametrize(
    ("shapes", "calls", "primitive", "total"),
    [
        # the short calls may have been made inside the calls of fib by fib: their time is in
        # the pair's total already, and all of it is fib's own
        (FIB_CHAIN, 2 + 4, 1, 8.0),
        # only the outermost fib, called by <module>, made them: they are the pair's own calls
        (FIB_ALONE, 4, 4, 3.0),
    ],
    ids=["inside", "outermost"],
)
def test_a_recursive_pair_has_no_more_self_time_than_total(
    tmp_path, make_text, capsys, shapes, calls, primitive, total
):
    text = make_text([("__main__:<module>", 0.0, 10.0, shapes)])
    tree = _vorel.deserialize_tree_(text)
    tree.extra.update(
        {
            "vorel.functions": {"__main__:<module>": [PROG, 1], "__main__:fib": [PROG, 3]},
            # 4 short calls of fib by fib, made while fib was running: 3 s, all their own
            "vorel.short": [["__main__:fib", "__main__:fib", 1, 4, 0.0, 3.0, 4, 3.0]],
        }
    )
    path = str(tmp_path / "fib.vtree")
    (tmp_path / "fib.vtree").write_text(_vorel.serialize_tree_(tree) + "\n")
    assert main(["top", path, "--csv", "--callers", "fib"]) == 0
    rows = list(csv.reader(io.StringIO(capsys.readouterr().out)))[1:]
    pair = {(caller, callee): row for caller, callee, *row in rows}[("__main__:fib",) * 2]
    assert pair[0] == str(calls) and float(pair[1]) == pytest.approx(total)
    assert float(pair[2]) == pytest.approx(total)  # fib's time is all its own
    out = tmp_path / "fib.prof"
    assert main(["export", path, "--format", "pstats", "-o", str(out)]) == 0
    fib = (PROG, 3, "fib")
    callers = pstats.Stats(str(out), stream=io.StringIO()).stats[fib][4]  # type: ignore[attr-defined]
    assert callers[fib][:2] == (calls, primitive)
    assert callers[fib][2] == pytest.approx(total) and callers[fib][3] == pytest.approx(total)
    assert all(tt <= ct for _, _, tt, ct in callers.values())


EMPTY_COMMANDS = [
    ["top"],
    ["top", "--csv"],
    ["flame", "--folded"],
    ["flame", "-o", "{out}.svg"],
    ["show"],
    ["show", "--hot"],
    ["dot", "--merged"],
    ["export", "-o", "{out}.json"],
    ["export", "--format", "speedscope", "-o", "{out}.json"],
    ["export", "--format", "pstats", "-o", "{out}.prof"],
    ["export", "--format", "parquet", "-o", "{out}.parquet"],
    ["diff", "{file}"],
    ["dot"],
    ["html", "-o", "{out}.html"],
]


@pytest.mark.parametrize("args", EMPTY_COMMANDS, ids=" ".join)
def test_an_empty_tree_is_valid_input_everywhere(tmp_path, args, capsys):
    file = tmp_path / "empty.vtree"
    file.write_text(_vorel.serialize_tree_(_vorel.Tree("empty")) + "\n")
    args = [arg.format(out=tmp_path / "out", file=file) for arg in args]
    assert main([args[0], str(file), *args[1:]]) == 0, capsys.readouterr().err
    assert capsys.readouterr().err == ""


def test_the_pstats_of_an_empty_tree_has_no_functions(tmp_path):
    file = tmp_path / "empty.vtree"
    file.write_text(_vorel.serialize_tree_(_vorel.Tree("empty")) + "\n")
    out = tmp_path / "out.prof"
    assert main(["export", str(file), "--format", "pstats", "-o", str(out)]) == 0
    assert marshal.loads(out.read_bytes()) == {}


@pytest.mark.parametrize("kind", ["plain", "gzip", "zstd"])
def test_compressed_files_and_texts_cut_short_read_with_a_warning(tmp_path, known_text, kind):
    from vorel.compression import compress

    data = (known_text + "\n").encode()
    half = len(data) // 2
    files = {
        "whole": data if kind == "plain" else compress(data, kind),
        # the end of the text missing, as a recording killed midway leaves it: written in
        # pieces, the last one cut
        "cut": data[:half]
        if kind == "plain"
        else compress(data[:half], kind) + compress(data[half:], kind)[:-5],
    }
    folded = {}
    for name, content in files.items():
        path = tmp_path / f"{name}.vtree"
        path.write_bytes(content)
        done = subprocess.run(
            [sys.executable, "-m", "vorel", "flame", "--folded", str(path)],
            capture_output=True,
            text=True,
            check=False,
        )
        assert done.returncode == 0, done.stderr
        folded[name] = (done.stdout, done.stderr)
    assert folded["whole"][1] == ""
    assert folded["whole"][0].startswith("main 2000000\nmain;parse 2000000\n")
    out, err = folded["cut"]
    assert err.startswith(f"vorel: warning: {tmp_path / 'cut.vtree'}: the ")
    assert " may be cut short" in err
    assert err.count("\n") == 1 and out.startswith("main ")


def test_parquet_rows_count_every_call_and_say_where_functions_are(recorded, tmp_path, capsys):
    duckdb = pytest.importorskip("duckdb")
    pytest.importorskip("pyarrow")
    out = tmp_path / "run.parquet"
    assert main(["export", recorded, "--format", "parquet", "-o", str(out)]) == 0
    capsys.readouterr()
    calls = duckdb.sql(f"select name, sum(calls) from '{out}' group by name").fetchall()
    expected = {name: int(row[0]) for name, row in top_csv(capsys, recorded).items()}
    assert dict(calls) == expected
    assert duckdb.sql(
        f"select file, line, caller, calls, total_s from '{out}' "
        "where name = '__main__:tiny' order by caller"
    ).fetchall() == [
        (PROG, 30, "__main__:small", 2, 0.2),
        (PROG, 30, "__main__:work", 3, 0.6),
    ]
    assert duckdb.sql(
        f"select node, depth, file, line, calls, caller from '{out}' "
        "where name = '__main__:work' and node is not null order by node"
    ).fetchall() == [(2, 2, PROG, 12, 1, None), (4, 2, PROG, 12, 1, None)]


@pytest.mark.parametrize("terminal", [True, False])
def test_a_long_read_tells_how_far_it_is_on_a_terminal_only(
    recorded, capsys, monkeypatch, terminal
):
    import vorel.analysis

    monkeypatch.setattr(vorel.analysis, "PROGRESS_AFTER", 0.0)  # as if reading took long
    monkeypatch.setattr(vorel.analysis, "_stderr_is_terminal", lambda: terminal)
    assert main(["top", recorded]) == 0
    err = capsys.readouterr().err
    if terminal:
        # one line, rewritten in place and cleared once the file is read
        assert err.startswith(f"\rvorel: reading {recorded}: ") and err.endswith("\r\x1b[K")
        assert "\n" not in err
    else:
        assert err == ""
