"""`vorel demo`, then `show`, `dot` and `export` on what it wrote, all as subprocesses."""

from __future__ import annotations

import json
import os
import shutil

import pytest

import _vorel
from vorel.demo import record_demo

GRAPHVIZ_PRESENT = shutil.which("dot") is not None


@pytest.fixture(scope="module")
def demo(tmp_path_factory, vorel_cli):
    """The directory in which `vorel demo` ran, and its standard output."""
    where = tmp_path_factory.mktemp("demo")
    done = vorel_cli("demo", cwd=where)
    assert (done.returncode, done.stderr) == (0, ""), done.stderr
    return where, done.stdout


def pre_order(node: _vorel.Node, parent: str | None = None):
    """(name, parent name) of every activity below `node`, in pre-order."""
    pairs = []
    for child in node.nodes:
        pairs.append((child.name, parent))
        pairs.extend(pre_order(child, child.name))
    return pairs


def test_demo_writes_the_recorded_tree_and_its_drawing(demo):
    where, stdout = demo
    written = sorted(path.name for path in where.iterdir())
    assert written == (
        ["demo.dot", "demo.svg", "demo.vtree"] if GRAPHVIZ_PRESENT else ["demo.dot", "demo.vtree"]
    )
    text = (where / "demo.vtree").read_text(encoding="utf-8")
    assert text.endswith("\n") and text.count("\n") == 1
    tree = _vorel.deserialize_tree_(text.rstrip("\n"))
    assert tree == record_demo()
    assert (where / "demo.dot").read_text(encoding="utf-8") == tree.to_dot_string() + "\n"
    assert "17 activities recorded, 2 zero-span ones dropped (concise mode)." in stdout


def test_demo_records_nested_activities_with_extra_and_drops_zero_spans():
    tree = record_demo()
    (request,) = tree.root.nodes
    assert request.extra == {"method": "GET", "path": "/reports/42", "status": 200, "sections": 7}
    assert [child.name for child in request.nodes] == [
        "authenticate",
        "load_report",
        "render",
        "compress",
    ]
    authenticate, load_report = request.nodes[:2]
    assert authenticate.nodes == []  # the cache hit took no time and was dropped
    assert [(n.name, n.extra) for n in load_report.nodes] == [
        ("cache_lookup", {"key": "report:42", "hit": False}),
        ("query", {"table": "reports", "rows": 1}),
        ("query", {"table": "measurements", "rows": 120}),
    ]


def test_show_prints_the_outline_the_demo_printed(demo, vorel_cli):
    where, demo_stdout = demo
    done = vorel_cli("show", "demo.vtree", cwd=where)
    assert (done.returncode, done.stderr) == (0, "")
    assert demo_stdout.startswith(done.stdout)
    lines = done.stdout.splitlines()
    assert lines[0] == "(🌳 id=demo,c=17,x=2,d=6,m=0,o=1)"
    assert lines[3].split() == ["0.000000", "0.052000", "100.0%", "handle_request"]
    assert lines[5].split() == ["0.001200", "0.022300", "42.9%", "load_report"]


@pytest.mark.parametrize(
    ("options", "shown"),
    [
        (["--depth", "1"], ["+", "handle_request"]),
        (
            ["--depth", "2", "--min-share", "40"],
            ["+", "handle_request", "load_report", "render", "… 2 more activities under 40%"],
        ),
    ],
)
def test_show_prunes_by_depth_and_share(demo, vorel_cli, options, shown):
    where, _ = demo
    done = vorel_cli("show", "demo.vtree", *options, cwd=where)
    assert done.returncode == 0
    rows = [line.strip() for line in done.stdout.splitlines()[2:]]
    assert [row if row.startswith("…") else row.split()[-1] for row in rows] == shown


def test_show_reads_standard_input(demo, vorel_cli):
    where, _ = demo
    text = (where / "demo.vtree").read_text(encoding="utf-8")
    from_stdin = vorel_cli("show", "-", cwd=where, stdin=text)
    from_file = vorel_cli("show", "demo.vtree", cwd=where)
    assert from_stdin.returncode == 0 and from_stdin.stdout == from_file.stdout


def test_dot_prints_writes_and_takes_a_shape(demo, vorel_cli, tmp_path):
    where, _ = demo
    tree = record_demo()
    printed = vorel_cli("dot", str(where / "demo.vtree"), cwd=tmp_path)
    assert (printed.returncode, printed.stdout) == (0, tree.to_dot_string() + "\n")
    written = vorel_cli(
        "dot", str(where / "demo.vtree"), "-o", "out.dot", "--shape", "box", cwd=tmp_path
    )
    assert (written.returncode, written.stdout) == (0, "")
    assert (tmp_path / "out.dot").read_text(encoding="utf-8") == tree.to_dot_string("box") + "\n"


@pytest.mark.skipif(
    not GRAPHVIZ_PRESENT and not os.environ.get("CI"), reason="Graphviz is not installed"
)
def test_dot_renders_svg_with_graphviz(demo, vorel_cli, tmp_path):
    assert GRAPHVIZ_PRESENT, "CI installs Graphviz"
    where, _ = demo
    done = vorel_cli("dot", str(where / "demo.vtree"), "--svg", "out.svg", cwd=tmp_path)
    assert (done.returncode, done.stderr, done.stdout) == (0, "", "")
    svg = (tmp_path / "out.svg").read_text(encoding="utf-8")
    assert "<svg" in svg and "handle_request" in svg and "render_section" in svg
    assert (where / "demo.svg").read_text(encoding="utf-8").count("<svg") == 1


def test_export_writes_trace_events_that_nest_like_the_tree(demo, vorel_cli, tmp_path, check_trace):
    where, _ = demo
    done = vorel_cli("export", str(where / "demo.vtree"), "-o", "demo.json", cwd=tmp_path)
    assert (done.returncode, done.stdout) == (0, "wrote demo.json (15 events)\n")
    document = json.loads((tmp_path / "demo.json").read_text(encoding="utf-8"))
    tree = record_demo()
    assert check_trace(document) == pre_order(tree.root)
    events = document["traceEvents"]
    assert events[0]["args"] == tree.root.nodes[0].extra
    assert (events[0]["ts"], events[0]["dur"]) == (0, 52000)
    to_stdout = vorel_cli("export", str(where / "demo.vtree"), cwd=tmp_path)
    assert json.loads(to_stdout.stdout) == document


@pytest.mark.parametrize(
    "text",
    ["t1^demo", "t1^a,,0,1,2,1,1e-07,0#%n1*", "t9^a,,0,1,2,1,1e-07,0#%n1*[None,inf,inf,0$0#]"],
)
def test_texts_that_are_not_tree_texts_are_user_errors(run_vorel, tmp_path, text):
    (tmp_path / "bad.vtree").write_text(text + "\n", encoding="utf-8")
    for command in ("show", "dot", "export", "top", "flame"):
        done = run_vorel(command, "bad.vtree")
        assert done.returncode == 2, done.stderr
        assert done.stderr.startswith("vorel: error: bad.vtree is not a valid tree text")
        assert done.stderr.count("\n") == 1 and done.stdout == ""
