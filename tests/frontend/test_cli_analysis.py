"""`vorel top`, `flame`, `diff`, `dot --merged`, `export --format speedscope` and `show` as a user
runs them, on the small run whose figures are worked out by hand."""

from __future__ import annotations

import json
import os
import shutil

import pytest

import _vorel

TOP_CSV = (
    "name,calls,total_s,self_s,max_s,file,line\n"
    "read,3,4.000000000,4.000000000,2.000000000,,\n"
    "main,1,10.000000000,2.000000000,10.000000000,,\n"
    "parse,2,6.000000000,2.000000000,3.000000000,,\n"
    "fib,3,2.000000000,2.000000000,2.000000000,,\n"
)


@pytest.fixture
def known_file(tree_file, known_text):
    return tree_file(known_text, "known.vtree")


def test_top_lists_functions_by_self_time(run_vorel, known_file):
    done = run_vorel("top", known_file)
    assert (done.returncode, done.stderr) == (0, "")
    lines = done.stdout.splitlines()
    assert lines[0] == "known.vtree: 9 activities, 4 functions, 10.000 s in all"
    assert (
        lines[1] == "     calls       total s  total        self s   self         max s  function"
    )
    assert [line.split() for line in lines[2:]] == [
        ["3", "4.000000", "40.0%", "4.000000", "40.0%", "2.000000", "read"],
        ["1", "10.000000", "100.0%", "2.000000", "20.0%", "10.000000", "main"],
        ["2", "6.000000", "60.0%", "2.000000", "20.0%", "3.000000", "parse"],
        ["3", "2.000000", "20.0%", "2.000000", "20.0%", "2.000000", "fib"],
    ]


@pytest.mark.parametrize(
    ("options", "rows"),
    [
        ([], TOP_CSV),
        (
            ["--sort", "total", "--limit", "2"],
            TOP_CSV.splitlines()[0]
            + "\n"
            + "".join(TOP_CSV.splitlines(keepends=True)[i] for i in (2, 3)),
        ),
        (["--sort", "calls", "--unit", "ms"], None),
    ],
)
def test_top_csv_is_for_scripts(run_vorel, known_file, options, rows):
    done = run_vorel("top", known_file, "--csv", *options)
    assert done.returncode == 0
    if rows is not None:
        assert done.stdout == rows
    else:  # values in milliseconds are printed in seconds; equal calls keep the self-time order
        assert done.stdout.splitlines()[1:3] == [
            "read,3,0.004000000,0.004000000,0.002000000,,",
            "fib,3,0.002000000,0.002000000,0.002000000,,",
        ]


def test_top_limits_the_table_and_says_what_it_left_out(run_vorel, known_file):
    lines = run_vorel("top", known_file, "--limit", "1").stdout.splitlines()
    assert lines[2].split()[-1] == "read"
    assert lines[3:] == ["… 3 more functions (--limit 0 shows all)"]


def test_flame_folded_prints_self_microseconds_per_call_path(run_vorel, known_file):
    done = run_vorel("flame", known_file, "--folded")
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == (
        "main 2000000\nmain;parse 2000000\nmain;parse;read 4000000\n"
        "main;fib 1000000\nmain;fib;fib 500000\nmain;fib;fib;fib 500000\n"
    )


def test_flame_writes_a_self_contained_svg(run_vorel, known_file, tmp_path):
    done = run_vorel("flame", known_file, "-o", "flame.svg")
    assert (done.returncode, done.stdout) == (0, "wrote flame.svg (7 frames)\n")
    svg = (tmp_path / "flame.svg").read_text(encoding="utf-8")
    assert (
        svg.startswith("<?xml")
        and "<script>" in svg
        and "http" not in svg.split("<svg")[1].replace('xmlns="http://www.w3.org/2000/svg"', "")
    )
    assert "Flame graph: run" in svg


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["a.vtree", "b.vtree"], "flame takes one file, not 2 (compare two with --diff)"),
        (["--diff", "a.vtree"], "flame --diff takes two files, the baseline first"),
        (["--diff", "--folded", "a.vtree", "b.vtree"], "--folded prints one tree's stacks"),
    ],
)
def test_flame_usage_errors(run_vorel, tree_file, known_text, args, message):
    tree_file(known_text, "a.vtree")
    tree_file(known_text, "b.vtree")
    done = run_vorel("flame", *args)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.startswith(f"vorel: error: {message}")


@pytest.fixture
def slower_file(tree_file, make_text):
    """The known run with the second read 1.5 s slower: main lasts 11 s."""
    return tree_file(
        make_text(
            [
                (
                    "main",
                    0.0,
                    11.0,
                    [
                        ("parse", 1.0, 4.0, [("read", 1.0, 2.0, []), ("read", 2.0, 3.0, [])]),
                        ("parse", 5.0, 9.0, [("read", 5.0, 8.5, [])]),
                        ("fib", 9.0, 11.0, [("fib", 9.0, 10.0, [("fib", 9.0, 9.5, [])])]),
                    ],
                )
            ]
        ),
        "slower.vtree",
    )


def test_diff_sorts_functions_by_the_largest_change(run_vorel, known_file, slower_file):
    done = run_vorel("diff", known_file, slower_file)
    assert (done.returncode, done.stderr) == (0, "")
    lines = done.stdout.splitlines()
    assert lines[0] == "A: known.vtree, 10.000 s; B: slower.vtree, 11.000 s (+1.000 s, +10.0%)"
    assert [line.split()[:-1:3] + line.split()[-1:] for line in lines[2:]] == [
        ["+1.500000", "+1.500000", "3", "read"],
        ["-0.500000", "+1.000000", "2", "parse"],
        ["+0.000000", "+1.000000", "1", "main"],
        ["+0.000000", "+0.000000", "3", "fib"],
    ]
    csv = run_vorel("diff", known_file, slower_file, "--csv", "--sort", "total").stdout
    assert csv.splitlines()[:3] == [
        "name,calls_a,calls_b,total_a_s,total_b_s,self_a_s,self_b_s",
        "read,3,3,4.000000000,5.500000000,4.000000000,5.500000000",
        "parse,2,2,6.000000000,7.000000000,2.000000000,1.500000000",
    ]


def test_flame_diff_draws_the_second_file_against_the_first(
    run_vorel, known_file, slower_file, tmp_path
):
    done = run_vorel("flame", "--diff", known_file, slower_file, "-o", "diff.svg")
    assert done.returncode == 0, done.stderr
    svg = (tmp_path / "diff.svg").read_text(encoding="utf-8")
    assert "slower.vtree (11.000 s) against known.vtree (10.000 s)" in svg
    assert "self +1.500 s against the baseline (was 4.000 s; total was 4.000 s)" in svg


def test_dot_merged_draws_one_node_per_function(run_vorel, known_file):
    done = run_vorel("dot", known_file, "--merged")
    assert (done.returncode, done.stderr) == (0, "")
    text = done.stdout
    assert text.count(" [label=") == 4 + 4  # four functions, four caller/callee pairs
    assert 'f2 [label="read\\ntotal 40.0% (4.000 s)\\nself 40.0% (4.000 s)\\n3 calls"' in text
    assert 'f0 -> f1 [label="2×\\n6.000 s"' in text
    # fib calls fib twice on one path: the inner call's time is inside the outer one's
    assert 'f3 -> f3 [label="2×\\n1.000 s"' in text
    # fib takes 20% of the run: under 30% it is left out, with its edges
    pruned = run_vorel("dot", known_file, "--merged", "--min-share", "30").stdout
    assert "fib" not in pruned and pruned.count(" -> ") == 2


@pytest.mark.skipif(
    shutil.which("dot") is None and not os.environ.get("CI"), reason="Graphviz is not installed"
)
def test_graphviz_draws_the_merged_call_graph(run_vorel, tree_file, make_text, tmp_path):
    name = 'f.<locals>.<lambda> "q" \\ {x}'
    file = tree_file(make_text([("main", 0.0, 2.0, [(name, 0.0, 1.0, [])])]))
    done = run_vorel("dot", file, "--merged", "--svg", "calls.svg")
    assert (done.returncode, done.stderr) == (0, "")
    assert (
        "f.&lt;locals&gt;.&lt;lambda&gt; &quot;q&quot; \\ {x}"
        in (tmp_path / "calls.svg").read_text()
    )


def test_export_writes_speedscope_files(run_vorel, known_file, tmp_path):
    done = run_vorel("export", known_file, "--format", "speedscope", "-o", "run.json")
    assert (done.returncode, done.stdout) == (0, "wrote run.json (1 profile)\n")
    document = json.loads((tmp_path / "run.json").read_text(encoding="utf-8"))
    assert document["name"] == "run"
    assert len(document["profiles"][0]["events"]) == 18


def test_diagnostic_lines_stay_out_of_the_output(run_vorel, tree_file, make_text):
    # extra dictionaries that do not read back: the module warns on the process's stdout
    tree = _vorel.Tree("bad", {"x": object()})
    node = _vorel.Node("a", 0.0, 1.0, {"y": object()})
    tree.root.append(node)
    file = tree_file(tree)
    exported = run_vorel("export", file)
    assert exported.returncode == 0
    assert json.loads(exported.stdout)["traceEvents"][0]["args"] == {}
    assert exported.stderr.count("warning: ") == 2
    drawn = run_vorel("dot", file)
    assert drawn.stdout.startswith("digraph tree{") and "warning" in drawn.stderr
    shown = run_vorel("show", file)
    assert shown.stdout.startswith("(🌳 id=bad,c=0,x=0,") and "warning" in shown.stderr


def test_export_of_values_too_far_apart_is_a_user_error(run_vorel, tree_file, make_text, tmp_path):
    file = tree_file(make_text([("a", -1e300, 1e300, [])]))
    for options in ([], ["--format", "speedscope"]):
        done = run_vorel("export", file, "-o", "out.json", *options)
        assert (done.returncode, done.stdout) == (2, "")
        assert done.stderr.startswith("vorel: error: cannot export: the activities span from")
        assert done.stderr.count("\n") == 1
        assert not (tmp_path / "out.json").exists()


def test_show_escapes_names_and_follows_the_hot_path(run_vorel, tree_file, make_text):
    file = tree_file(
        make_text([("a\nb", 0.0, 1.0, []), ("slow", 1.0, 9.0, [("inner\x1b", 1.0, 8.0, [])])])
    )
    done = run_vorel("show", file, "--hot")
    assert done.returncode == 0
    assert [line.split()[-1] for line in done.stdout.splitlines()[2:]] == [
        "+",
        "activity",  # … 1 more activity
        "slow",
        "inner\\x1b",
    ]
    assert "a\\nb" in run_vorel("show", file).stdout
