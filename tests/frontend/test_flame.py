"""Flame graphs as SVG: frame widths are the call paths' times, read back as XML and drawn by a
real renderer."""

from __future__ import annotations

import colorsys
import os
import shutil
import subprocess
import xml.etree.ElementTree as ET

import pytest

from vorel._analysis import CallTree, Reader
from vorel.flamegraph import FlameStyle, render_svg

SVG = "{http://www.w3.org/2000/svg}"
STYLE = FlameStyle()
PX_PER_SECOND = STYLE.plot_width / 10.0  # the known run lasts 10 s


def draw(text: str, baseline: str | None = None, **options: bool) -> str:
    calls = CallTree()
    calls.add(Reader(text))
    base = None
    if baseline is not None:
        base = CallTree()
        base.add(Reader(baseline))
    return render_svg(
        calls.frames(0.0, base),
        title="t",
        subtitle="s",
        seconds=1.0,
        diff=base is not None,
        **options,
    )


def frames(svg: str) -> list[dict]:
    """Every frame: its name (the tooltip's first line), depth, geometry, fill and tooltip."""
    root = ET.fromstring(svg)
    result = []
    for group in root.iter(f"{SVG}g"):
        if group.get("class") != "frame":
            continue
        rect = group.find(f"{SVG}rect")
        tooltip = group.find(f"{SVG}title").text
        result.append(
            {
                "name": tooltip.split("\n")[0],
                "depth": int(group.get("data-depth")),
                "x": float(rect.get("x")),
                "y": float(rect.get("y")),
                "width": float(rect.get("width")),
                "fill": rect.get("fill"),
                "tooltip": tooltip,
                "label": group.find(f"{SVG}text").text or "",
            }
        )
    return result


def test_frames_are_as_wide_as_their_call_paths_times(known_text):
    drawn = frames(draw(known_text))
    left = STYLE.pad
    assert [(f["name"], f["depth"]) for f in drawn] == [
        ("all", 0),
        ("main", 1),
        ("parse", 2),
        ("read", 3),
        ("fib", 2),
        ("fib", 3),
        ("fib", 4),
    ]
    # seconds of each path, laid out left to right under its caller
    seconds = [(0, 10), (0, 10), (0, 6), (0, 4), (6, 2), (6, 1), (6, 0.5)]
    for frame, (start, width) in zip(drawn, seconds, strict=True):
        assert frame["x"] == pytest.approx(left + start * PX_PER_SECOND, abs=1e-3)
        assert frame["width"] == pytest.approx(width * PX_PER_SECOND, abs=1e-3)
    assert drawn[3]["tooltip"] == "read\ntotal 4.000 s (40.0%)\nself 4.000 s (40.0%)\n3 calls"
    assert drawn[6]["label"] == "fib" and drawn[3]["label"] == "read"


@pytest.mark.parametrize("icicle", [False, True])
def test_callers_are_drawn_below_their_callees_or_above_them(known_text, icicle):
    heights = {f["depth"]: f["y"] for f in frames(draw(known_text, icicle=icicle))}
    rising = [heights[depth] for depth in sorted(heights)]
    assert rising == (sorted(rising) if icicle else sorted(rising, reverse=True))


def hue(fill: str) -> float:
    red, green, blue = (int(fill[i : i + 2], 16) / 255 for i in (1, 3, 5))
    return colorsys.rgb_to_hls(red, green, blue)[0]


def test_functions_of_one_module_share_a_colour_family(make_text):
    text = make_text(
        [
            (
                "app.core:run",
                0.0,
                3.0,
                [("app.core:step", 0.0, 1.0, []), ("json:dumps", 1.0, 2.0, [])],
            )
        ]
    )
    fills = {f["name"]: f["fill"] for f in frames(draw(text))}
    assert hue(fills["app.core:run"]) == pytest.approx(hue(fills["app.core:step"]), abs=0.01)
    assert hue(fills["app.core:run"]) != pytest.approx(hue(fills["json:dumps"]), abs=0.01)


def test_a_differential_graph_colours_frames_by_the_change_of_self_time(known_text, make_text):
    # against a baseline in which read took longer and parse itself less
    baseline = make_text([("main", 0.0, 10.0, [("parse", 0.0, 8.0, [("read", 0.0, 7.5, [])])])])
    drawn = {(f["name"], f["depth"]): f for f in frames(draw(known_text, baseline))}
    red, _, blue = (int(drawn[("read", 3)]["fill"][i : i + 2], 16) for i in (1, 3, 5))
    assert blue > red  # read: 4 s of self time, 3.5 s less than before
    red, _, blue = (int(drawn[("parse", 2)]["fill"][i : i + 2], 16) for i in (1, 3, 5))
    assert red > blue  # parse: 2 s, 1.5 s more
    assert drawn[("parse", 2)]["tooltip"].endswith(
        "self +1.500 s against the baseline (was 500.000 ms; total was 8.000 s)"
    )


def test_names_stay_text_whatever_they_hold(make_text):
    name = 'f.<locals>.<lambda> & "q"\x1b'
    (frame,) = frames(draw(make_text([(name, 0.0, 1.0, [])])))[1:]
    assert frame["name"] == 'f.<locals>.<lambda> & "q"\\x1b'


RSVG = shutil.which("rsvg-convert")


@pytest.mark.skipif(
    RSVG is None and not os.environ.get("CI"),
    reason="rsvg-convert is not installed (CI installs the Debian package librsvg2-bin)",
)
def test_a_real_renderer_draws_the_picture(known_text, tmp_path):
    (tmp_path / "flame.svg").write_text(draw(known_text), encoding="utf-8")
    done = subprocess.run(
        [RSVG or "rsvg-convert", "flame.svg", "-o", "flame.png"],
        cwd=tmp_path,
        capture_output=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    png = (tmp_path / "flame.png").read_bytes()
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    width, height = (int.from_bytes(png[at : at + 4], "big") for at in (16, 20))
    assert (width, height) == (STYLE.width, STYLE.head + 5 * STYLE.frame_height + STYLE.foot)
