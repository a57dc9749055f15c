"""Flame graphs as self-contained SVG: one frame per call path, its width the path's time.

The frames come from the native merged call tree (`CallTree.frames`), so only the frames wide
enough to see are handled here. The picture needs no server or external file: a `<title>` per
frame gives its figures as a tooltip, and a few lines of inline script zoom into a frame when it
is clicked. Frames of one module share a colour family; in a differential graph the colour
tells how much the frame's self time grew (red) or shrank (blue) against the baseline.
"""

from __future__ import annotations

import colorsys
import math
import zlib
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from xml.sax.saxutils import escape, quoteattr

from vorel._analysis import printable
from vorel.analysis import format_seconds, share

__all__ = ["FlameStyle", "Frame", "min_frame_width", "render_svg"]

# (depth, x, width, name, total, self, calls, base_total, base_self), as CallTree.frames gives.
Frame = tuple[int, float, float, str, float, float, int, float, float]


@dataclass(frozen=True)
class FlameStyle:
    width: int = 1200
    frame_height: int = 17
    font_size: int = 12
    char_width: float = 7.0  # average advance of the font at font_size, for fitting labels
    pad: int = 10
    head: int = 50  # title, subtitle and the reset control
    foot: int = 24  # the line that shows the frame under the mouse
    min_width_px: float = 0.1

    @property
    def plot_width(self) -> int:
        return self.width - 2 * self.pad


def min_frame_width(total: float, style: FlameStyle = FlameStyle()) -> float:
    """Narrowest frame worth drawing, in the tree's time units."""
    return style.min_width_px * total / style.plot_width if total > 0 else 0.0


def module_of(name: str) -> str:
    """The module part of an activity name: "pkg.mod:Class.f" -> "pkg.mod"."""
    if ":" in name:
        return name.split(":", 1)[0]
    return name.rsplit(".", 1)[0]


def _hex(hue: float, lightness: float, saturation: float) -> str:
    red, green, blue = colorsys.hls_to_rgb(hue, lightness, saturation)
    return f"#{round(red * 255):02x}{round(green * 255):02x}{round(blue * 255):02x}"


def module_colour(name: str) -> str:
    """Warm-to-cool hue per module, a lighter or darker shade per function."""
    family = zlib.crc32(module_of(name).encode("utf-8", "surrogatepass"))
    shade = zlib.crc32(name.encode("utf-8", "surrogatepass"))
    return _hex(
        (family % 360) / 360.0, 0.62 + (shade % 13) / 100.0, 0.55 + (shade >> 8) % 20 / 100.0
    )


def change_colour(delta: float, largest: float) -> str:
    """Red for more self time than the baseline, blue for less, pale when about equal."""
    strength = min(abs(delta) / largest, 1.0) if largest > 0 else 0.0
    hue = 0.0 if delta > 0 else 0.62
    return _hex(hue, 0.92 - 0.35 * strength, 0.15 + 0.75 * strength)


def _share(value: float, whole: float) -> str:
    percent = share(value, whole)
    return f"{percent:.1f}%" if percent is not None else "-"


def _tooltip(
    frame: Frame, whole: float, seconds: float, diff: bool, places: Mapping[str, tuple[str, int]]
) -> str:
    depth, _, _, name, total, self, calls, base_total, base_self = frame
    label = printable(name) if depth else "all"
    lines = [label]
    if depth and name in places:
        file, line = places[name]
        lines.append(printable(f"{file}:{line}" if line else file))
    lines += [
        f"total {format_seconds(total * seconds)} ({_share(total, whole)})",
        f"self {format_seconds(self * seconds)} ({_share(self, whole)})",
        f"{calls} call{'s' if calls != 1 else ''}",
    ]
    if diff:
        change = self - base_self
        sign = "+" if change >= 0 else "-"
        lines.append(
            f"self {sign}{format_seconds(abs(change) * seconds)} against the baseline "
            f"(was {format_seconds(base_self * seconds)}; total was "
            f"{format_seconds(base_total * seconds)})"
        )
    return "\n".join(lines)


def _label(text: str, width_px: float, style: FlameStyle) -> str:
    """The label that fits the frame: shortened from the left, so that the function's own name
    (the end of "module:Class.method") stays."""
    room = int((width_px - 6) // style.char_width)
    if room < 3:
        return ""
    return text if len(text) <= room else ".." + text[len(text) - (room - 2) :]


# Click a frame to zoom into it, click the reset control (or press Escape) to zoom out; the
# line at the bottom shows the frame under the mouse.
_SCRIPT = """
(function () {
  var svg = document.documentElement;
  var left = +svg.getAttribute("data-left"), plot = +svg.getAttribute("data-plot");
  var charWidth = +svg.getAttribute("data-char");
  var frames = Array.prototype.slice.call(document.getElementsByClassName("frame"));
  var details = document.getElementById("details"), reset = document.getElementById("reset");
  function num(g, key) { return +g.getAttribute("data-" + key); }
  function name(g) { return g.getElementsByTagName("title")[0].textContent.split("\\n")[0]; }
  function fit(g, width) {
    var room = Math.floor((width - 6) / charWidth), text = name(g);
    g.getElementsByTagName("text")[0].textContent =
      room < 3 ? "" : text.length <= room ? text : ".." + text.slice(text.length - (room - 2));
  }
  function zoom(target) {
    var zx = num(target, "x"), zw = num(target, "w"), zd = num(target, "depth"), eps = 1e-9;
    frames.forEach(function (g) {
      var x = num(g, "x"), w = num(g, "w"), d = num(g, "depth");
      var inside = d >= zd && x >= zx - eps && x + w <= zx + zw + eps;
      var below = d < zd && x <= zx + eps && x + w >= zx + zw - eps;
      g.style.display = inside || below ? "" : "none";
      if (!inside && !below) return;
      var nx = inside ? left + (x - zx) / zw * plot : left, nw = inside ? w / zw * plot : plot;
      var rect = g.getElementsByTagName("rect")[0];
      rect.setAttribute("x", nx.toFixed(3));
      rect.setAttribute("width", nw.toFixed(3));
      g.getElementsByTagName("text")[0].setAttribute("x", (nx + 3).toFixed(3));
      g.style.opacity = below ? "0.55" : "";
      fit(g, nw);
    });
    reset.style.display = zd > 0 ? "" : "none";
  }
  frames.forEach(function (g) {
    g.addEventListener("click", function () { zoom(g); });
    g.addEventListener("mouseover", function () {
      details.textContent = g.getElementsByTagName("title")[0].textContent.split("\\n").join(", ");
    });
    g.addEventListener("mouseout", function () { details.textContent = " "; });
  });
  reset.addEventListener("click", function () { zoom(frames[0]); });
  document.addEventListener("keydown", function (e) { if (e.key === "Escape") zoom(frames[0]); });
})();
"""


def render_svg(
    frames: Sequence[Frame],
    *,
    title: str,
    subtitle: str,
    seconds: float,
    icicle: bool = False,
    diff: bool = False,
    style: FlameStyle = FlameStyle(),
    places: Mapping[str, tuple[str, int]] | None = None,
) -> str:
    """The flame graph of `frames` (root first) as SVG text; `seconds` per unit of the times;
    `places` tells where functions are defined (file, line), for the tooltips. Without frames
    (a tree with nothing to draw) the picture holds its titles alone."""
    places = places or {}
    whole = frames[0][2] if frames else 1.0
    if not (math.isfinite(whole) and whole > 0):
        raise ValueError("a flame graph's root needs a finite, positive width")
    scale = style.plot_width / whole
    depth = max((frame[0] for frame in frames), default=0)
    height = style.head + (depth + 1) * style.frame_height + style.foot
    largest = max((abs(f[5] - f[8]) for f in frames[1:]), default=0.0)
    out = [
        '<?xml version="1.0" encoding="UTF-8" standalone="no"?>',
        f'<svg version="1.1" xmlns="http://www.w3.org/2000/svg" width="{style.width}" '
        f'height="{height}" viewBox="0 0 {style.width} {height}" data-left="{style.pad}" '
        f'data-plot="{style.plot_width}" data-char="{style.char_width}" '
        f'font-family="Verdana, DejaVu Sans, sans-serif" font-size="{style.font_size}">',
        "<style>.frame { cursor: pointer; } .frame:hover rect { stroke: #222; stroke-width: 0.6; }"
        " #reset { cursor: pointer; }</style>",
        f"<script><![CDATA[{_SCRIPT}]]></script>",
        f'<rect x="0" y="0" width="{style.width}" height="{height}" fill="#fafafa"/>',
        f'<text x="{style.width / 2}" y="22" text-anchor="middle" font-size="17">'
        f"{escape(title)}</text>",
        f'<text x="{style.width / 2}" y="40" text-anchor="middle" fill="#555">'
        f"{escape(subtitle)}</text>",
        f'<text id="reset" x="{style.pad}" y="22" fill="#0645ad" style="display:none">'
        "Reset zoom</text>",
        '<g id="frames">',
    ]
    for frame in frames:
        level, x, width, name, _, self, _, _, base_self = frame
        px = style.pad + x * scale
        pw = width * scale
        row = level if icicle else depth - level
        y = style.head + row * style.frame_height
        if level == 0:
            fill = "#d8d8d8"
        elif diff:
            fill = change_colour(self - base_self, largest)
        else:
            fill = module_colour(name)
        label = printable(name) if level else "all"
        out.append(
            f'<g class="frame" data-x="{x / whole:.12g}" data-w="{width / whole:.12g}" '
            f'data-depth="{level}"><title>{escape(_tooltip(frame, whole, seconds, diff, places))}</title>'
            f'<rect x="{px:.3f}" y="{y}" width="{pw:.3f}" height="{style.frame_height - 1}" '
            f'rx="2" fill={quoteattr(fill)}/>'
            f'<text x="{px + 3:.3f}" y="{y + style.frame_height - 5}">'
            f"{escape(_label(label, pw, style))}</text></g>"
        )
    out.append("</g>")
    out.append(f'<text id="details" x="{style.pad}" y="{height - 8}" fill="#333"> </text>')
    out.append("</svg>")
    return "\n".join(out) + "\n"
