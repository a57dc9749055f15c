"""`vorel html`: the page, opened in a real browser, shows the run and answers the mouse and the
keyboard; it makes no request of any kind."""

from __future__ import annotations

import os
import sys
from pathlib import Path

import pytest

import _vorel
from vorel import forest

# main 0-10 > parse 1-4 > read 1-2, read 2-3; parse 5-8 > read 5-7; fib 8-10 > fib 8-9 > fib 8-8.5
KNOWN = [
    (
        "main",
        0.0,
        10.0,
        [
            ("parse", 1.0, 4.0, [("read", 1.0, 2.0, []), ("read", 2.0, 3.0, [])]),
            ("parse", 5.0, 8.0, [("read", 5.0, 7.0, [])]),
            ("fib", 8.0, 10.0, [("fib", 8.0, 9.0, [("fib", 8.0, 8.5, [])])]),
        ],
    )
]
HOSTILE = '<img src=x onerror="document.body.dataset.owned=1">'


def tree_of(shapes, tid: str = "run") -> _vorel.Tree:
    tree = _vorel.Tree(tid, {})
    pending = [(tree.root, shape) for shape in shapes]
    while pending:
        parent, (name, start, end, below) = pending.pop(0)
        node = _vorel.Node(name, start, end, {})
        parent.append(node)
        pending[:0] = [(node, child) for child in below]
    return tree


def write_tree(path: Path, tree: _vorel.Tree) -> str:
    path.write_text(_vorel.serialize_tree_(tree) + "\n", encoding="utf-8")
    return str(path)


def make_report(run_vorel, tmp_path: Path, source: str, *options: str) -> str:
    out = tmp_path / "report.html"
    result = run_vorel("html", source, "-o", str(out), *options)
    assert result.returncode == 0, result.stderr
    return str(out)


def table(page) -> dict[str, list[str]]:
    rows = page.eval_on_selector_all(
        "#functions tbody tr", "rows => rows.map(r => [...r.cells].map(c => c.textContent))"
    )
    return {row[0]: row[1:] for row in rows}


def settle(page) -> None:
    """Waits until the redraws that the last input asked for are done."""
    page.evaluate(
        "() => new Promise(done => requestAnimationFrame(() => requestAnimationFrame(done)))"
    )


def view(page) -> list[float]:
    return page.evaluate("[vorelReport.timeline.t0, vorelReport.timeline.t1]")


def canvas_point(page, selector: str, x_share: float, y: float) -> tuple[float, float]:
    box = page.locator(selector).bounding_box()
    return box["x"] + x_share * box["width"], box["y"] + y


def test_page_shows_the_run_and_answers(run_vorel, tmp_path: Path, open_page) -> None:
    page = open_page(
        make_report(run_vorel, tmp_path, write_tree(tmp_path / "run.vtree", tree_of(KNOWN)))
    )
    assert page.problems == []
    rows = table(page)
    assert set(rows) == {"main", "parse", "read", "fib"}
    assert rows["parse"][0] == "2" and rows["fib"][0] == "3"
    assert rows["fib"][1].startswith("2.000 s")  # recursion counted once
    facts = page.eval_on_selector_all("#facts div", "items => items.map(i => i.innerText)")
    assert "activities\n9" in facts and "duration\n10.000 s" in facts

    # Hover over "parse" (1 s to 4 s, depth 1): its figures.
    x, y = canvas_point(page, "#timeline", 0.25, 22 + 18 + 16 + 8)
    page.mouse.move(x, y)
    tip = page.inner_text("#tooltip")
    assert tip.startswith("parse") and "span   3.000 s" in tip and "self   1.000 s" in tip

    # Click selects the activity and its function in the table.
    page.mouse.click(x, y)
    assert "parse" in page.inner_text("#selection")
    assert page.inner_text("#functions tbody tr.selected td") == "parse"

    # Zoom by keyboard and by wheel, then back.
    page.focus("#timeline-box")
    t0, t1 = view(page)
    page.keyboard.press("w")
    z0, z1 = view(page)
    assert z1 - z0 == pytest.approx(0.8 * (t1 - t0))
    page.mouse.move(x, y)
    page.mouse.wheel(0, -300)
    settle(page)
    w0, w1 = view(page)
    assert w1 - w0 < z1 - z0 and w0 <= 1.0e9 * 2.5 <= w1
    page.keyboard.press("d")
    assert view(page)[0] > w0
    page.keyboard.press("0")
    assert view(page) == [t0, t1]

    # Search highlights the matching functions' frames and rows.
    page.fill("#search", "^fi")
    settle(page)
    assert page.inner_text("#matched") == "matched: 20.0% of the view"
    assert page.eval_on_selector_all("#functions tbody tr.match", "rows => rows.length") == 1

    # A click on a frame zooms into it; Reset zooms out.
    assert page.is_disabled("#reset")
    box = page.locator("#flame").bounding_box()
    page.mouse.click(box["x"] + 0.25 * box["width"], box["y"] + box["height"] - 2 - 2.5 * 17)
    settle(page)
    assert page.evaluate("vorelReport.flame.zoom") > 0
    assert page.inner_text("#functions tbody tr.selected td") == "parse"
    page.click("#reset")
    settle(page)
    assert page.evaluate("vorelReport.flame.zoom") == 0

    # Sorting by a column heading.
    page.click('th[data-key="calls"]')
    assert list(table(page)) == ["read", "fib", "parse", "main"]  # ties by self time
    page.click('th[data-key="calls"]')
    assert next(iter(table(page))) == "main"


def test_forest_trees_are_chosen_on_the_page(run_vorel, tmp_path: Path, open_page) -> None:
    path = str(tmp_path / "run.vforest")
    with forest.Writer(path) as writer:
        writer.append("w1", "task-a", tree_of(KNOWN, "a"))
        writer.append("w1", "task-b", tree_of([("other", 0.0, 1.0, [])], "b"))
    page = open_page(make_report(run_vorel, tmp_path, path))
    assert page.problems == []
    options = page.eval_on_selector_all("#tree option", "os => os.map(o => o.textContent)")
    assert options == ["all 2 trees, merged", "w1 · task-a", "w1 · task-b"]
    assert set(table(page)) == {"main", "parse", "read", "fib", "other"}
    assert page.is_visible("#timeline-empty")
    page.select_option("#tree", "1")  # the trees by their index; -1 for all
    page.wait_for_function("document.querySelectorAll('#functions tbody tr').length === 1")
    assert set(table(page)) == {"other"}
    assert page.is_visible("#timeline")


def test_a_deep_flame_graph_opens_at_its_roots(run_vorel, tmp_path: Path, open_page) -> None:
    deep = ("f0", 0.0, 100.0, [])
    for level in range(1, 120):
        deep = (f"f{level}", 0.0, 100.0, [deep])
    page = open_page(
        make_report(run_vorel, tmp_path, write_tree(tmp_path / "deep.vtree", tree_of([deep])))
    )
    scrolled = "(b => [b.scrollTop, b.scrollHeight - b.clientHeight])(document.getElementById('flame-box'))"
    top, bottom = page.evaluate(scrolled)
    assert bottom > 0 and top == pytest.approx(bottom, abs=1)
    page.check("#icicle")
    assert page.evaluate(scrolled)[0] == 0


def test_names_are_shown_as_text(run_vorel, tmp_path: Path, open_page) -> None:
    tree = tree_of([(HOSTILE, 0.0, 1.0, [("</script><b>x", 0.0, 0.5, [])])], tid=HOSTILE)
    page = open_page(make_report(run_vorel, tmp_path, write_tree(tmp_path / "run.vtree", tree)))
    assert page.problems == []
    assert set(table(page)) == {HOSTILE, "</script><b>x"}
    assert page.title() == f"vorel: {HOSTILE}"
    assert page.evaluate("document.body.dataset.owned") is None
    assert page.eval_on_selector_all("img, b:not(#tooltip b)", "found => found.length") == 0


def test_errors(run_vorel, tmp_path: Path) -> None:
    (tmp_path / "bad.vtree").write_text("not a tree\n", encoding="utf-8")
    result = run_vorel("html", "bad.vtree", "-o", "out.html")
    assert result.returncode == 2 and "not a tree text" in result.stderr
    assert not (tmp_path / "out.html").exists()
    empty = str(tmp_path / "empty.vforest")
    forest.Forest().save(empty)
    result = run_vorel("html", empty, "-o", "out.html")
    assert result.returncode == 2 and "holds no tree" in result.stderr
    assert not (tmp_path / "out.html").exists()


def test_open_without_a_browser_writes_the_page_and_says_so(run_vorel, tmp_path: Path) -> None:
    source = write_tree(tmp_path / "run.vtree", tree_of(KNOWN))
    # No display, no browser on the PATH, and the one named does not start.
    nothing = {"DISPLAY": "", "WAYLAND_DISPLAY": "", "BROWSER": str(tmp_path / "no-browser")}
    nothing["PATH"] = os.path.dirname(sys.executable)
    result = run_vorel("html", source, "-o", "out.html", "--open", env=nothing)
    assert result.returncode == 0, result.stderr
    assert result.stderr == "vorel: warning: no web browser found to open out.html\n"
    assert (tmp_path / "out.html").stat().st_size > 0


def leb128_columns(data: bytes, rows: int) -> list[list[int]]:
    """The four columns of a timeline track, decoded as the page's script decodes them."""
    position = 0

    def number() -> int:
        nonlocal position
        value = shift = 0
        while True:
            byte = data[position]
            position += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if byte < 0x80:
                return value

    def signed() -> int:
        value = number()
        return -(value + 1) // 2 if value & 1 else value // 2

    columns = []
    for read, running in ((signed, True), (number, False), (signed, True), (number, False)):
        length, start = number(), position
        values, total = [], 0
        for _ in range(rows):
            total = total + read() if running else read()
            values.append(total)
        assert position == start + length
        columns.append(values)
    assert position == len(data)
    return columns


def test_timeline_columns_by_thread() -> None:
    from vorel.analysis import LoadedTree, TreeSource
    from vorel.report import Names, _tracks

    shapes = [
        (
            "thread:MainThread",
            100.0,
            110.0,
            [("parse", 101.0, 104.0, [("read", 101.0, 102.0, []), ("read", 102.0, 103.0, [])])],
        ),
        ("thread:worker", 99.5, 112.0, [("late", 111.0, 112.25, []), ("early", 99.5, 100.0, [])]),
    ]
    source = TreeSource("t", text=_vorel.serialize_tree_(tree_of(shapes)))
    names = Names()
    names.id("unrelated")  # the page's ids are not the profile's
    tracks, origin, _ = _tracks(LoadedTree("t", source, source.tree), "proc", names, None, 1e9)
    assert origin == 100.0
    assert [(t.process, t.thread, t.activities, t.depth) for t in tracks] == [
        ("proc", "MainThread", 3, 1),
        ("proc", "worker", 2, 0),
    ]
    main, worker = (leb128_columns(t.data, t.activities) for t in tracks)
    ns = 1_000_000_000
    assert main == [
        [ns, ns, 2 * ns],
        [3 * ns, ns, ns],
        [0, 1, 1],
        [names.ids[n] for n in ("parse", "read", "read")],
    ]
    # Times before the origin and siblings out of order keep their values; the end of the track
    # is clamped into its thread's activity.
    assert worker[:3] == [[11 * ns, -ns // 2], [ns, ns // 2], [0, 0]]
    assert (tracks[1].first, tracks[1].last) == (-ns // 2, 12 * ns)


THREADS = [
    (
        "thread:MainThread",
        0.0,
        6.0,
        [("parse", 1.0, 4.0, [("read", 1.0, 2.0, [])]), ("w", 4, 5, [])],
    ),
    ("thread:worker", 0.5, 7.0, [("read", 1.0, 6.5, [("parse", 2.0, 3.0, [])])]),
]
# An end before the start is an activity still open: `a` and `c` inside a closed one, `top` not.
STILL_OPEN = [
    (
        "main",
        0.0,
        10.0,
        [("a", 1.0, 0.5, [("b", 2.0, 3.0, []), ("c", 2.5, 0.0, [("d", 4.0, 12.0, [])])])],
    ),
    ("top", 11.0, 0.0, [("f", 12.0, 15.0, [])]),
]


def _cut(text: str) -> str:
    return text[: text.index("[w,")]


@pytest.mark.parametrize(
    "text",
    [
        _vorel.serialize_tree_(tree_of(THREADS)),
        _cut(_vorel.serialize_tree_(tree_of(THREADS))),
        _vorel.serialize_tree_(tree_of(STILL_OPEN)),
    ],
    ids=["threads", "cut", "still-open"],
)
def test_one_pass_gives_the_tracks_and_calls_of_a_pass_each(text: str) -> None:
    """The report's pass packs the activities as Reader.rows hands them over, and merges them
    as CallTree.add does."""
    from vorel._analysis import CallTree, Reader, Survey, TimelineTracks

    surveyed = Survey(Reader(text))

    def reader() -> Reader:
        made = Reader(text)
        made.use_survey(surveyed)
        return made

    by_rows = TimelineTracks(None, 1e9, [], surveyed.split)
    rows = reader()
    while (columns := rows.rows(2))[0]:
        by_rows.add_names([7 + id for id in range(by_rows.names, len(rows.names))])
        by_rows.add(columns[0], *columns[4:8])
    alone = CallTree()
    alone.add(reader())
    one_pass = TimelineTracks(None, 1e9, [], surveyed.split)
    calls = [CallTree(), CallTree()]
    read = reader()
    one_pass.read(read, calls)
    one_pass.add_names([7 + id for id in range(len(read.names))])
    assert one_pass.rows == by_rows.rows > 0
    assert one_pass.origin == by_rows.origin
    assert one_pass.tracks() == by_rows.tracks()
    for merged in calls:
        assert merged.functions() == alone.functions()
        assert merged.frames(0.0) == alone.frames(0.0)


@pytest.mark.parametrize("children", [True, False])
def test_a_runs_child_processes_join_its_report_unless_left_out(tmp_path: Path, children) -> None:
    from vorel.report import Names, report_trees

    run = tree_of([("thread:MainThread", 0.0, 4.0, [("main", 0.0, 4.0, [])])], tid="prog.1")
    run.extra = {"vorel.pid": 1, "vorel.children": [[2, 1, "Worker-1", "prog.2.vtree"]]}
    write_tree(tmp_path / "prog.vtree", run)
    write_tree(
        tmp_path / "prog.2.vtree",
        tree_of([("thread:MainThread", 1.0, 3.0, [("work", 1.0, 3.0, [])])], tid="prog.2"),
    )
    (shown,) = report_trees(str(tmp_path / "prog.vtree"), Names(), children=children)
    functions = {name for name, *_ in shown.calls.functions()}
    assert shown.processes == (2 if children else 1)
    assert ("work" in functions) == children
    assert {track.process for track in shown.tracks} == (
        {"prog.1", "Worker-1 2"} if children else {"prog.1"}
    )
