"""`vorel html` on a recorded trace of 2,000,000 activities, beside reading the tree, and the
page's size beside the tree text's; then the page of a recorded trace of 1,000,000 activities in
headless Chromium: the time from opening it to its first drawing, and the time of a zoom step's
redraw of the timeline, each beside its budget.

The traces are those of bench_analysis (real library code recorded with `vorel.record`); the
command's times are CPU seconds of the whole command in this process, best of a few rounds. The
browser's times are the page's own figures (`window.vorelReport`: `readyAt`, from the page's
navigation to its first drawing done, its loading included; `timelineDraw`, the last redraw of
the timeline), best of a few rounds. The set-up installs what the browser rows need when it is
missing: Playwright from PyPI, Chromium from Debian's packages (as root).
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile

import _vorel
import bench_analysis
from bench_analysis import best_cpu, command, workload_text
from common import Row, ensure_installed
from vorel._analysis import Reader

BROWSER_ACTIVITIES = 1_000_000
BROWSER_ROUNDS = 3
# Zoom steps from the whole run in, then out again (W and S on the timeline).
ZOOM_KEYS = "w" * 8 + "s" * 8


def _activities(text: str) -> int:
    counted = Reader(text)
    counted.read_to_end()
    return counted.activities


def rows() -> list[Row]:
    text = workload_text()
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "trace.vtree")
        with open(path, "w", encoding="utf-8") as stream:
            stream.write(text + "\n")
        activities = _activities(text)
        reading = best_cpu(lambda: _vorel.deserialize_tree_(text))
        page = os.path.join(folder, "trace.html")
        writing = best_cpu(command("html", path, "-o", page))
        size, text_size = os.path.getsize(page), os.path.getsize(path)
    label = f"({activities / 1e6:.1f}M activities)"
    return [
        Row(
            f"vorel html {label}", writing, "deserialize_tree_ of the text", reading, "s", "<= 3.0x"
        ),
        Row(f"vorel html page size {label}", size, "the tree text", text_size, "bytes", "<= 0.25x"),
        *browser_rows(),
    ]


def _chromium() -> str | None:
    """The system's Chromium, installed from Debian's packages when missing and we are root."""
    found = shutil.which("chromium") or shutil.which("chromium-browser")
    if found is None and os.geteuid() == 0 and shutil.which("apt-get"):
        subprocess.run(["apt-get", "update", "-q"], check=False, stdout=subprocess.DEVNULL)
        subprocess.run(["apt-get", "install", "-y", "-q", "chromium"], check=False)
        found = shutil.which("chromium")
    return found


def _recorded(activities: int) -> str:
    """A trace of bench_analysis's workload with `activities` recorded calls at least."""
    kept = bench_analysis.ACTIVITIES
    bench_analysis.ACTIVITIES = activities
    try:
        return workload_text()
    finally:
        bench_analysis.ACTIVITIES = kept


def browser_rows() -> list[Row]:
    chromium = _chromium()
    if chromium is None:
        print("bench_report: no Chromium here, the browser's rows are left out", file=sys.stderr)
        return []
    ensure_installed(playwright="playwright")
    from playwright.sync_api import sync_playwright

    text = _recorded(BROWSER_ACTIVITIES)
    activities = _activities(text)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "trace.vtree")
        with open(path, "w", encoding="utf-8") as stream:
            stream.write(text + "\n")
        del text
        page_path = os.path.join(folder, "trace.html")
        command("html", path, "-o", page_path)()
        megabytes = os.path.getsize(page_path) / 1e6
        opened: list[float] = []
        scripts: list[float] = []
        zooms: list[list[float]] = []
        with sync_playwright() as playwright:
            browser = playwright.chromium.launch(executable_path=chromium, args=["--no-sandbox"])
            for _ in range(BROWSER_ROUNDS):
                # The page forbids eval, which the driver uses to wait for conditions.
                page = browser.new_page(viewport={"width": 1400, "height": 900}, bypass_csp=True)
                page.goto(f"file://{page_path}")
                page.wait_for_function("window.vorelReport && vorelReport.ready", timeout=120_000)
                opened.append(page.evaluate("vorelReport.readyAt"))
                scripts.append(page.evaluate("vorelReport.firstDraw"))
                page.focus("#timeline-box")
                steps = []
                for key in ZOOM_KEYS:
                    page.keyboard.press(key)
                    # Two frames: the redraw that the key asked for is done.
                    page.evaluate(
                        "() => new Promise(done => "
                        "requestAnimationFrame(() => requestAnimationFrame(done)))"
                    )
                    steps.append(page.evaluate("vorelReport.timelineDraw"))
                zooms.append(steps)
                page.close()
            browser.close()
    # Each step's best over the rounds; the slowest step is the figure.
    zoom = max(min(step) for step in zip(*zooms, strict=True))
    print(
        f"bench_report: Chromium, a page of {megabytes:.1f} MB: first drawing {min(opened):.0f} ms "
        f"after navigation, {min(scripts):.0f} ms of it the page's script; the slowest of "
        f"{len(ZOOM_KEYS)} zoom steps redraws in {zoom:.1f} ms",
        file=sys.stderr,
    )
    label = f"({activities / 1e6:.1f}M activities)"
    return [
        Row(
            f"Chromium: first drawing {label}",
            min(opened),
            "the budget",
            3000.0,
            "ms",
            "<= 3000 ms",
        ),
        Row(f"Chromium: zoom step redraw {label}", zoom, "the budget", 100.0, "ms", "<= 100 ms"),
    ]
