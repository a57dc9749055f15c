// The report page of `vorel html`: decodes the data blocks of the page and draws the timeline,
// the flame graph and the table of functions. Canvases only: however many activities a run
// holds, a redraw visits those in view and draws at most a few rectangles per pixel column.
(function () {
  "use strict";

  var $ = function (id) { return document.getElementById(id); };
  var meta = null;         // the page's description: names, trees, frames, functions
  var tick = 1e-9;         // seconds per tick
  var current = null;      // the tree shown: {entry, tracks, frames, functions}
  var highlight = null;    // Uint8Array per name id: 1 where the search matches
  var selectedName = -1;   // the function selected in any view
  // The drawing times in ms: the first (from this script's start, and readyAt from the page's
  // navigation, its loading included) and the last of each view.
  var report = window.vorelReport = {
    ready: false, firstDraw: 0, readyAt: 0, timelineDraw: 0, flameDraw: 0,
  };

  // ---- Data ------------------------------------------------------------------------------

  function bytesOf(id) {
    var text = $(id).textContent, binary = atob(text), out = new Uint8Array(binary.length);
    for (var i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
    return out;
  }

  function inflate(id) {
    var stream = new Blob([bytesOf(id)]).stream().pipeThrough(new DecompressionStream("deflate"));
    return new Response(stream).arrayBuffer().then(function (buffer) { return new Uint8Array(buffer); });
  }

  // The four LEB128 columns of a track (see TimelineTracks): start, span, depth, name.
  function decodeTrack(bytes, info) {
    var rows = info.rows, pos = 0;
    function uint() {
      var value = 0, scale = 1, b;
      do { b = bytes[pos++]; value += (b & 127) * scale; scale *= 128; } while (b & 128);
      return value;
    }
    function signed() { var z = uint(); return z % 2 ? -(z + 1) / 2 : z / 2; }
    var start = new Float64Array(rows), span = new Float64Array(rows);
    var depth = new Int32Array(rows), name = new Int32Array(rows), i, value = 0;
    uint(); for (i = 0; i < rows; i++) { value += signed(); start[i] = value; }
    uint(); for (i = 0; i < rows; i++) span[i] = uint();
    uint(); value = 0; for (i = 0; i < rows; i++) { value += signed(); depth[i] = value; }
    uint(); for (i = 0; i < rows; i++) name[i] = uint();
    var levels = info.depth + 1, counts = new Int32Array(levels), last = new Int32Array(levels);
    var self = Float64Array.from(span), maxSpan = new Float64Array(levels);
    for (i = 0; i < rows; i++) {
      var d = depth[i];
      counts[d]++;
      last[d] = i;
      if (span[i] > maxSpan[d]) maxSpan[d] = span[i];
      if (d > 0) self[last[d - 1]] -= span[i];
    }
    // Activities of each depth in order of their start (pre-order gives it unless siblings
    // were stored out of order).
    var byDepth = [], fill = new Int32Array(levels);
    for (d = 0; d < levels; d++) byDepth.push(new Int32Array(counts[d]));
    for (i = 0; i < rows; i++) { d = depth[i]; byDepth[d][fill[d]++] = i; }
    byDepth.forEach(function (list) {
      for (var k = 1; k < list.length; k++) {
        if (start[list[k]] < start[list[k - 1]]) {
          var sorted = Array.from(list).sort(function (a, b) { return start[a] - start[b]; });
          list.set(sorted);
          return;
        }
      }
    });
    return {
      info: info, rows: rows, start: start, span: span, depth: depth, name: name, self: self,
      byDepth: byDepth, maxSpan: maxSpan, levels: levels,
    };
  }

  // Frames as objects' columns, with each frame's parent and the end of its subtree.
  function prepareFrames(columns) {
    var n = columns.depth.length, parent = new Int32Array(n), end = new Int32Array(n);
    var stack = [], maxDepth = 0;
    for (var i = 0; i < n; i++) {
      var d = columns.depth[i];
      while (stack.length && columns.depth[stack[stack.length - 1]] >= d) end[stack.pop()] = i;
      parent[i] = stack.length ? stack[stack.length - 1] : -1;
      stack.push(i);
      if (d > maxDepth) maxDepth = d;
    }
    while (stack.length) end[stack.pop()] = n;
    return {
      depth: columns.depth, x: columns.x, w: columns.w, name: columns.name, self: columns.self,
      calls: columns.calls, parent: parent, end: end, count: n, maxDepth: maxDepth,
      total: n ? columns.w[0] : 0,
    };
  }

  function prepareFunctions(columns) {
    var rows = [];
    for (var i = 0; i < columns.name.length; i++) {
      var id = columns.name[i], where = meta.locations[id];
      rows.push({
        id: id, name: meta.names[id], calls: columns.calls[i], total: columns.total[i],
        self: columns.self[i], max: columns.max[i], where: where ? where[0] + ":" + where[1] : "",
      });
    }
    return rows;
  }

  // ---- Formatting ------------------------------------------------------------------------

  function seconds(ticks) {
    var s = ticks * tick, a = Math.abs(s);
    if (a >= 1) return s.toFixed(3) + " s";
    if (a >= 1e-3) return (s * 1e3).toFixed(3) + " ms";
    if (a >= 1e-6) return (s * 1e6).toFixed(3) + " µs";
    return (s * 1e9).toFixed(0) + " ns";
  }

  function share(part, whole) { return whole > 0 ? (100 * part / whole).toFixed(1) + "%" : "-"; }

  function where(id) {
    var place = meta.locations[id];
    return place ? place[0] + ":" + place[1] : "";
  }

  function fitText(ctx, text, width) {
    var room = Math.floor((width - 6) / 6.6);
    if (room < 3) return "";
    return text.length <= room ? text : text.slice(0, room - 1) + "…";
  }

  var tooltip = $("tooltip");
  function showTooltip(event, title, lines) {
    tooltip.textContent = "";
    var head = document.createElement("b");
    head.textContent = title;
    tooltip.appendChild(head);
    tooltip.appendChild(document.createTextNode(lines.join("\n")));
    tooltip.hidden = false;
    var x = event.clientX + 14, y = event.clientY + 14;
    var box = tooltip.getBoundingClientRect();
    if (x + box.width > window.innerWidth) x = Math.max(0, event.clientX - box.width - 8);
    if (y + box.height > window.innerHeight) y = Math.max(0, event.clientY - box.height - 8);
    tooltip.style.left = x + "px";
    tooltip.style.top = y + "px";
  }
  function hideTooltip() { tooltip.hidden = true; }

  function sizeCanvas(canvas, height) {
    var ratio = window.devicePixelRatio || 1, width = canvas.parentNode.clientWidth;
    canvas.style.height = height + "px";
    if (canvas.width !== Math.round(width * ratio) || canvas.height !== Math.round(height * ratio)) {
      canvas.width = Math.round(width * ratio);
      canvas.height = Math.round(height * ratio);
    }
    var ctx = canvas.getContext("2d");
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    return { ctx: ctx, width: width, height: height };
  }

  function dimmed(id) {
    if (selectedName >= 0) return id !== selectedName && !(highlight && highlight[id]);
    return highlight !== null && !highlight[id];
  }

  // ---- Timeline --------------------------------------------------------------------------

  var AXIS = 22, HEAD = 18, ROW = 16;
  var timeline = {
    canvas: $("timeline"), t0: 0, t1: 1, lo: 0, hi: 1, top: 0, height: 0, width: 0,
    selected: null, pending: false,
  };

  function timelineLayout() {
    var y = 0;
    current.tracks.forEach(function (track) { track.y = y; y += HEAD + track.levels * ROW; });
    timeline.height = y;
  }

  function resetTimeline() {
    var lo = Infinity, hi = -Infinity;
    current.tracks.forEach(function (track) {
      lo = Math.min(lo, track.info.first);
      hi = Math.max(hi, track.info.last);
    });
    if (!isFinite(lo)) { lo = 0; hi = 1; }
    if (hi <= lo) hi = lo + 1;
    timeline.lo = lo; timeline.hi = hi;
    timeline.t0 = lo; timeline.t1 = hi; timeline.top = 0;
  }

  function drawTimeline() {
    timeline.pending = false;
    if (!current || !current.tracks.length) return;
    var began = performance.now();
    var view = Math.min(timeline.height + AXIS, Math.max(220, Math.round(window.innerHeight * 0.6)));
    var area = sizeCanvas(timeline.canvas, view), ctx = area.ctx, W = area.width, H = area.height;
    timeline.width = W;
    timeline.top = Math.max(0, Math.min(timeline.top, timeline.height + AXIS - H));
    var t0 = timeline.t0, t1 = timeline.t1, k = W / (t1 - t0);
    ctx.clearRect(0, 0, W, H);
    ctx.font = "11px system-ui, 'DejaVu Sans', sans-serif";
    ctx.textBaseline = "middle";
    var y0 = AXIS - timeline.top;
    current.tracks.forEach(function (track) {
      var top = y0 + track.y, bottom = top + HEAD + track.levels * ROW;
      if (bottom < AXIS || top > H) return;
      ctx.fillStyle = "#eceff3";
      ctx.fillRect(0, top, W, HEAD - 2);
      ctx.fillStyle = "#333";
      var label = track.info.thread ? track.info.process + " · " + track.info.thread : track.info.process;
      ctx.fillText(label + "  (" + track.rows + " activities)", 6, top + HEAD / 2 - 1);
      for (var d = 0; d < track.levels; d++) {
        var y = top + HEAD + d * ROW;
        if (y + ROW < AXIS || y > H) continue;
        drawRow(ctx, track, d, y, t0, t1, k, W);
      }
    });
    drawAxis(ctx, W, t0, t1, k);
    report.timelineDraw = performance.now() - began;
  }

  // The first index of `list` whose activity starts at or after `time`.
  function firstFrom(track, list, time) {
    var lo = 0, hi = list.length, start = track.start;
    while (lo < hi) {
      var mid = (lo + hi) >> 1;
      if (start[list[mid]] < time) lo = mid + 1; else hi = mid;
    }
    return lo;
  }

  function drawRow(ctx, track, d, y, t0, t1, k, W) {
    var list = track.byDepth[d], n = list.length, start = track.start, span = track.span;
    var names = track.name, colours = meta.colours, sel = timeline.selected;
    var runX0 = -1, runX1 = -1, runColour = "", runDim = false;
    var skip = highlight === null && selectedName < 0;  // every activity counts when marking
    function flush() {
      if (runX1 < 0) return;
      ctx.globalAlpha = runDim ? 0.25 : 1;
      ctx.fillStyle = runColour;
      ctx.fillRect(runX0, y, Math.max(runX1 - runX0, 1), ROW - 1);
      runX1 = -1;
    }
    for (var i = firstFrom(track, list, t0 - track.maxSpan[d]); i < n; i++) {
      var a = list[i], s = start[a];
      if (s > t1) break;
      var e = s + span[a];
      if (e < t0) continue;
      var x0 = (s - t0) * k, x1 = (e - t0) * k, id = names[a], dim = dimmed(id);
      if (x1 - x0 < 2) {
        // Narrower than two pixels: joined with its neighbours into one stretch.
        if (runX1 >= 0 && x0 <= runX1 + 1) {
          if (x1 > runX1) runX1 = x1;
          runDim = runDim && dim;
        } else {
          flush();
          runX0 = x0; runX1 = x1; runColour = colours[id]; runDim = dim;
        }
        if (skip && i + 1 < n && (start[list[i + 1]] - t0) * k < Math.floor(runX1) + 1) {
          // The next ones start in this stretch's last pixel: those before the last of them
          // end there too (activities of one depth do not overlap), so one search passes them.
          var j = firstFrom(track, list, t0 + (Math.floor(runX1) + 1) / k);
          if (j - 2 > i) {
            var skipped = list[j - 2], end = (start[skipped] + span[skipped] - t0) * k;
            if (end > runX1) runX1 = end;
            i = j - 2;
          }
        }
        continue;
      }
      flush();
      if (x0 < 0) x0 = 0;
      if (x1 > W) x1 = W;
      ctx.globalAlpha = dim ? 0.25 : 1;
      ctx.fillStyle = colours[id];
      ctx.fillRect(x0, y, x1 - x0 - 0.5, ROW - 1);
      if (x1 - x0 > 26) {
        ctx.fillStyle = "#000";
        ctx.fillText(fitText(ctx, meta.names[id], x1 - x0), x0 + 3, y + ROW / 2);
      }
      if (id === selectedName && !dim) {
        ctx.globalAlpha = 1;
        ctx.strokeStyle = "#000";
        ctx.lineWidth = 1;
        ctx.strokeRect(x0 + 0.5, y + 0.5, x1 - x0 - 1.5, ROW - 2);
      }
    }
    flush();
    ctx.globalAlpha = 1;
    if (sel && sel.track === track && track.depth[sel.row] === d) {
      var sx0 = Math.max((start[sel.row] - t0) * k, -2), sx1 = Math.min((start[sel.row] + span[sel.row] - t0) * k, W + 2);
      if (sx1 >= 0 && sx0 <= W) {
        ctx.strokeStyle = "#d00";
        ctx.lineWidth = 2;
        ctx.strokeRect(sx0 + 1, y + 1, Math.max(sx1 - sx0 - 2, 1), ROW - 3);
      }
    }
  }

  function drawAxis(ctx, W, t0, t1, k) {
    ctx.globalAlpha = 1;
    ctx.fillStyle = "#fff";
    ctx.fillRect(0, 0, W, AXIS);
    ctx.strokeStyle = "#bbb";
    ctx.beginPath();
    ctx.moveTo(0, AXIS - 0.5); ctx.lineTo(W, AXIS - 0.5);
    var range = t1 - t0, step = Math.pow(10, Math.floor(Math.log10(range / 8)));
    if (range / step > 40) step *= 5; else if (range / step > 16) step *= 2;
    ctx.fillStyle = "#555";
    var lo = timeline.lo;
    for (var t = lo + Math.ceil((t0 - lo) / step) * step; t <= t1; t += step) {
      var x = Math.round((t - t0) * k) + 0.5;
      ctx.moveTo(x, AXIS - 6); ctx.lineTo(x, AXIS);
      ctx.fillText(seconds(t - timeline.lo), x + 3, 9);
    }
    ctx.stroke();
  }

  function requestTimeline() {
    if (!timeline.pending) {
      timeline.pending = true;
      requestAnimationFrame(drawTimeline);
    }
  }

  // The activity under a point of the canvas: {track, row} or null.
  function timelineHit(x, y) {
    if (!current) return null;
    var at = y - AXIS + timeline.top;
    if (y < AXIS) return null;
    var k = timeline.width / (timeline.t1 - timeline.t0), time = timeline.t0 + x / k;
    for (var j = 0; j < current.tracks.length; j++) {
      var track = current.tracks[j], d = Math.floor((at - track.y - HEAD) / ROW);
      if (at < track.y + HEAD || d >= track.levels) continue;
      var list = track.byDepth[d], i = firstFrom(track, list, time + 1 / k) - 1, best = null;
      for (var seen = 0; i >= 0 && seen < 64; i--, seen++) {
        var a = list[i], s = track.start[a], e = s + track.span[a];
        if (e + 2 / k >= time && s - 2 / k <= time) { best = a; break; }
        if (s < time - track.maxSpan[d]) break;
      }
      return best === null ? null : { track: track, row: best };
    }
    return null;
  }

  function activityLines(hit) {
    var t = hit.track, a = hit.row, id = t.name[a], lines = [
      "start  " + seconds(t.start[a] - timeline.lo),
      "span   " + seconds(t.span[a]),
      "self   " + seconds(t.self[a]),
      "depth  " + t.depth[a],
      "track  " + (t.info.thread ? t.info.process + " · " + t.info.thread : t.info.process),
    ];
    if (where(id)) lines.push("at     " + where(id));
    return lines;
  }

  function zoomTimeline(factor, at) {
    var t0 = timeline.t0, t1 = timeline.t1, range = t1 - t0;
    var centre = at === undefined ? t0 + range / 2 : at;
    var full = timeline.hi - timeline.lo, next = Math.min(Math.max(range * factor, 20), full * 1.5);
    var left = centre - (centre - t0) * next / range;
    timeline.t0 = left;
    timeline.t1 = left + next;
    clampTimeline();
    requestTimeline();
  }

  function panTimeline(ticks) {
    timeline.t0 += ticks;
    timeline.t1 += ticks;
    clampTimeline();
    requestTimeline();
  }

  function clampTimeline() {
    var range = timeline.t1 - timeline.t0, full = timeline.hi - timeline.lo, margin = full * 0.25;
    if (timeline.t0 < timeline.lo - margin) { timeline.t0 = timeline.lo - margin; timeline.t1 = timeline.t0 + range; }
    if (timeline.t1 > timeline.hi + margin) { timeline.t1 = timeline.hi + margin; timeline.t0 = timeline.t1 - range; }
  }

  function setupTimeline() {
    var canvas = timeline.canvas, box = $("timeline-box"), drag = null;
    canvas.addEventListener("wheel", function (event) {
      event.preventDefault();
      var rect = canvas.getBoundingClientRect(), x = event.clientX - rect.left;
      var time = timeline.t0 + x * (timeline.t1 - timeline.t0) / timeline.width;
      if (event.shiftKey) {
        panTimeline((event.deltaY || event.deltaX) * (timeline.t1 - timeline.t0) / timeline.width);
      } else {
        zoomTimeline(Math.exp(event.deltaY * 0.002), time);
      }
    }, { passive: false });
    canvas.addEventListener("mousedown", function (event) {
      drag = { x: event.clientX, y: event.clientY, t0: timeline.t0, top: timeline.top, moved: false };
      box.focus();
    });
    window.addEventListener("mouseup", function (event) {
      if (drag && !drag.moved && event.target === canvas) {
        var rect = canvas.getBoundingClientRect();
        selectActivity(timelineHit(event.clientX - rect.left, event.clientY - rect.top));
      }
      drag = null;
    });
    window.addEventListener("mousemove", function (event) {
      if (drag) {
        var dx = event.clientX - drag.x, dy = event.clientY - drag.y;
        if (Math.abs(dx) + Math.abs(dy) > 3) drag.moved = true;
        if (drag.moved) {
          var range = timeline.t1 - timeline.t0;
          timeline.t0 = drag.t0 - dx * range / timeline.width;
          timeline.t1 = timeline.t0 + range;
          timeline.top = drag.top - dy;
          clampTimeline();
          requestTimeline();
          hideTooltip();
          return;
        }
      }
      if (event.target !== canvas) return;
      var rect = canvas.getBoundingClientRect();
      var hit = timelineHit(event.clientX - rect.left, event.clientY - rect.top);
      if (hit) showTooltip(event, meta.names[hit.track.name[hit.row]], activityLines(hit));
      else hideTooltip();
    });
    canvas.addEventListener("mouseleave", hideTooltip);
    box.addEventListener("keydown", function (event) {
      var range = timeline.t1 - timeline.t0, handled = true;
      switch (event.key) {
        case "w": case "W": case "+": case "=": zoomTimeline(0.8); break;
        case "s": case "S": case "-": case "_": zoomTimeline(1.25); break;
        case "a": case "A": case "ArrowLeft": panTimeline(-range * 0.15); break;
        case "d": case "D": case "ArrowRight": panTimeline(range * 0.15); break;
        case "ArrowUp": timeline.top -= ROW * 3; requestTimeline(); break;
        case "ArrowDown": timeline.top += ROW * 3; requestTimeline(); break;
        case "0": case "Home": resetTimeline(); requestTimeline(); break;
        case "Escape": selectActivity(null); selectFunction(-1); break;
        default: handled = false;
      }
      if (handled) event.preventDefault();
    });
  }

  function selectActivity(hit) {
    timeline.selected = hit;
    var details = $("selection");
    if (!hit) {
      details.textContent = "";
      requestTimeline();
      return;
    }
    details.textContent = meta.names[hit.track.name[hit.row]] + "\n" + activityLines(hit).join("   ");
    selectFunction(hit.track.name[hit.row]);
  }

  // ---- Flame graph -----------------------------------------------------------------------

  var FROW = 17;
  var flame = { canvas: $("flame"), zoom: 0, icicle: false, width: 0, height: 0, pending: false };

  function frameRect(f, i) {
    // Returns [x, width] in pixels of frame i in the current zoom, or null when not shown.
    var z = flame.zoom, W = flame.width, zx = f.x[z], zw = f.w[z] || 1, zd = f.depth[z];
    if (f.depth[i] < zd) return flame.ancestors[i] ? [0, W] : null;
    if (f.x[i] < zx - 1 || f.x[i] + f.w[i] > zx + zw + 1) return null;
    return [(f.x[i] - zx) / zw * W, f.w[i] / zw * W];
  }

  // A graph deeper than its box opens where its roots are: the bottom, or the top of an icicle.
  function scrollToRoots() {
    var box = $("flame-box");
    box.scrollTop = flame.icicle ? 0 : box.scrollHeight;
  }

  function drawFlame() {
    flame.pending = false;
    var f = current && current.frames;
    if (!f || !f.count) return;
    var began = performance.now();
    var levels = Math.min(f.maxDepth + 1, 1500), height = levels * FROW + 4;
    var area = sizeCanvas(flame.canvas, height), ctx = area.ctx, W = area.width;
    flame.width = W; flame.height = height;
    ctx.clearRect(0, 0, W, height);
    ctx.font = "11px system-ui, 'DejaVu Sans', sans-serif";
    ctx.textBaseline = "middle";
    var matched = 0, matchEnd = 0, zd = f.depth[flame.zoom];
    for (var i = 0; i < f.count; ) {
      var rect = frameRect(f, i), d = f.depth[i];
      if (!rect || rect[1] < 0.4 || d >= levels) {
        i = f.end[i];  // nothing of this frame shows, so nothing of its subtree either
        continue;
      }
      var id = f.name[i], y = flame.icicle ? d * FROW : height - (d + 1) * FROW - 2;
      var isMatch = id >= 0 && highlight !== null && highlight[id] === 1;
      if (isMatch && i >= matchEnd && d >= zd) {
        matched += f.w[i];  // the outermost match of a subtree counts, not those inside it
        matchEnd = f.end[i];
      }
      ctx.globalAlpha = id >= 0 && selectedName >= 0 && id !== selectedName && !isMatch ? 0.45 : 1;
      ctx.fillStyle = i === 0 ? "#d8d8d8" : isMatch ? "#e040e0" : meta.colours[id];
      ctx.fillRect(rect[0], y, Math.max(rect[1] - 0.5, 0.5), FROW - 1);
      if (id === selectedName && id >= 0) {
        ctx.globalAlpha = 1;
        ctx.strokeStyle = "#000";
        ctx.lineWidth = 1.5;
        ctx.strokeRect(rect[0] + 0.75, y + 0.75, Math.max(rect[1] - 2, 0.5), FROW - 2.5);
      }
      if (rect[1] > 26) {
        ctx.globalAlpha = 1;
        ctx.fillStyle = "#000";
        ctx.fillText(fitText(ctx, i === 0 ? "all" : meta.names[id], rect[1]), rect[0] + 3, y + FROW / 2);
      }
      i++;
    }
    ctx.globalAlpha = 1;
    $("reset").disabled = flame.zoom === 0;
    $("matched").textContent = highlight ? "matched: " + share(matched, f.w[flame.zoom]) + " of the view" : "";
    report.flameDraw = performance.now() - began;
  }

  function requestFlame() {
    if (!flame.pending) {
      flame.pending = true;
      requestAnimationFrame(drawFlame);
    }
  }

  function zoomFlame(i) {
    var f = current.frames;
    flame.zoom = i;
    flame.ancestors = new Uint8Array(f.count);
    for (var p = f.parent[i]; p >= 0; p = f.parent[p]) flame.ancestors[p] = 1;
    requestFlame();
  }

  function flameHit(x, y) {
    var f = current && current.frames;
    if (!f) return -1;
    var d = flame.icicle ? Math.floor(y / FROW) : Math.floor((flame.height - 2 - y) / FROW);
    if (d < 0) return -1;
    for (var i = 0; i < f.count; ) {
      var rect = frameRect(f, i);
      if (!rect || x < rect[0] || x >= rect[0] + rect[1] || f.depth[i] > d) {
        i = f.end[i];
        continue;
      }
      if (f.depth[i] === d) return i;
      i++;
    }
    return -1;
  }

  function frameLines(i) {
    var f = current.frames, whole = f.w[0], id = f.name[i], lines = [
      "total  " + seconds(f.w[i]) + " (" + share(f.w[i], whole) + ")",
      "self   " + seconds(f.self[i]) + " (" + share(f.self[i], whole) + ")",
      "calls  " + f.calls[i],
    ];
    if (id >= 0 && where(id)) lines.push("at     " + where(id));
    return lines;
  }

  function setupFlame() {
    var canvas = flame.canvas;
    canvas.addEventListener("mousemove", function (event) {
      var rect = canvas.getBoundingClientRect(), i = flameHit(event.clientX - rect.left, event.clientY - rect.top);
      if (i < 0) { hideTooltip(); return; }
      showTooltip(event, i === 0 ? "all" : meta.names[current.frames.name[i]], frameLines(i));
    });
    canvas.addEventListener("mouseleave", hideTooltip);
    canvas.addEventListener("click", function (event) {
      var rect = canvas.getBoundingClientRect(), i = flameHit(event.clientX - rect.left, event.clientY - rect.top);
      if (i < 0) return;
      zoomFlame(i);
      selectFunction(i === 0 ? -1 : current.frames.name[i]);
    });
    $("reset").addEventListener("click", function () { zoomFlame(0); });
    $("flame-box").addEventListener("keydown", function (event) {
      if (event.key === "Escape") { zoomFlame(0); event.preventDefault(); }
    });
    $("icicle").addEventListener("change", function () {
      flame.icicle = this.checked;
      drawFlame();
      scrollToRoots();
    });
    $("search").addEventListener("input", function () { search(this.value); });
  }

  function search(text) {
    if (!text) {
      highlight = null;
    } else {
      var test;
      try {
        var pattern = new RegExp(text, "i");
        test = function (name) { return pattern.test(name); };
      } catch (error) {
        var lower = text.toLowerCase();
        test = function (name) { return name.toLowerCase().indexOf(lower) >= 0; };
      }
      highlight = new Uint8Array(meta.names.length);
      meta.names.forEach(function (name, id) { if (test(name)) highlight[id] = 1; });
    }
    redrawAll();
    markRows();
  }

  // ---- Functions table -------------------------------------------------------------------

  var table = { key: "self", up: false, shown: 500, rows: [] };

  function sortRows() {
    var key = table.key, sign = table.up ? 1 : -1, text = key === "name" || key === "where";
    table.rows.sort(function (a, b) {
      if (text) return (a[key] < b[key] ? -1 : a[key] > b[key] ? 1 : 0) * (table.up ? 1 : -1) || b.self - a.self;
      return sign * (a[key] - b[key]) || b.self - a.self || (a.name < b.name ? -1 : 1);
    });
    Array.prototype.forEach.call(document.querySelectorAll("th"), function (th) {
      th.classList.toggle("sorted", th.dataset.key === key);
      th.classList.toggle("up", th.dataset.key === key && table.up);
    });
  }

  function renderTable() {
    var body = document.querySelector("#functions tbody"), whole = current.frames.total;
    var fragment = document.createDocumentFragment(), count = Math.min(table.shown, table.rows.length);
    for (var i = 0; i < count; i++) {
      var row = table.rows[i], tr = document.createElement("tr");
      tr.dataset.id = row.id;
      [
        [row.name, "text"], [String(row.calls)],
        [seconds(row.total) + "  " + share(row.total, whole)],
        [seconds(row.self) + "  " + share(row.self, whole)],
        [seconds(row.max)], [row.where, "text"],
      ].slice(0, table.located ? 6 : 5).forEach(function (cell) {
        var td = document.createElement("td");
        td.textContent = cell[0];
        if (cell[1]) td.className = cell[1];
        tr.appendChild(td);
      });
      fragment.appendChild(tr);
    }
    body.textContent = "";
    body.appendChild(fragment);
    var more = $("more");
    more.hidden = table.rows.length <= count;
    more.textContent = "Show all " + table.rows.length + " functions";
    markRows();
  }

  function markRows() {
    Array.prototype.forEach.call(document.querySelectorAll("#functions tbody tr"), function (tr) {
      var id = +tr.dataset.id;
      tr.classList.toggle("selected", id === selectedName);
      tr.classList.toggle("match", !!(highlight && highlight[id]));
    });
  }

  function setupTable() {
    Array.prototype.forEach.call(document.querySelectorAll("th"), function (th) {
      th.addEventListener("click", function () {
        var key = th.dataset.key;
        table.up = table.key === key ? !table.up : key === "name" || key === "where";
        table.key = key;
        sortRows();
        renderTable();
      });
    });
    document.querySelector("#functions tbody").addEventListener("click", function (event) {
      var tr = event.target.closest("tr");
      if (tr) selectFunction(+tr.dataset.id === selectedName ? -1 : +tr.dataset.id);
    });
    $("more").addEventListener("click", function () { table.shown = Infinity; renderTable(); });
  }

  // ---- Selection, trees, facts -----------------------------------------------------------

  function selectFunction(id) {
    selectedName = id;
    if (id >= 0) {
      var at = table.rows.findIndex(function (row) { return row.id === id; });
      if (at >= table.shown) { table.shown = at + 1; renderTable(); }
    }
    markRows();
    var row = document.querySelector('#functions tbody tr.selected');
    if (row && row.scrollIntoViewIfNeeded) row.scrollIntoViewIfNeeded(false);
    redrawAll();
  }

  function redrawAll() {
    requestTimeline();
    requestFlame();
  }

  function showFacts(facts) {
    var list = $("facts");
    list.textContent = "";
    facts.forEach(function (fact) {
      var item = document.createElement("div"), dt = document.createElement("dt"), dd = document.createElement("dd");
      dt.textContent = fact[0];
      dd.textContent = fact[1];
      item.appendChild(dt);
      item.appendChild(dd);
      list.appendChild(item);
    });
  }

  function mergedFacts() {
    var outcomes = {};
    meta.trees.forEach(function (entry) {
      if (entry.outcome) outcomes[entry.outcome] = (outcomes[entry.outcome] || 0) + 1;
    });
    var facts = [["trees", String(meta.trees.length)], ["activities", String(meta.activities)]];
    Object.keys(outcomes).sort().forEach(function (name) { facts.push([name, String(outcomes[name])]); });
    return facts;
  }

  function choose(index) {
    var entry = index < 0 ? null : meta.trees[index];
    var source = entry || meta.merged;
    var loading = entry ? Promise.all(entry.tracks.map(function (info) {
      return inflate("vorel-blob-" + info.blob).then(function (bytes) { return decodeTrack(bytes, info); });
    })) : Promise.resolve([]);
    $("status").textContent = "Loading…";
    return loading.then(function (tracks) {
      current = {
        entry: entry, tracks: tracks, frames: prepareFrames(source.frames),
        functions: prepareFunctions(source.functions),
      };
      timeline.selected = null;
      selectedName = -1;
      $("timeline-box").hidden = !tracks.length;
      $("timeline-empty").hidden = !!tracks.length || !!entry;
      $("selection").textContent = "";
      if (tracks.length) { timelineLayout(); resetTimeline(); }
      var facts = entry ? entry.facts.slice() : mergedFacts();
      if (tracks.length) facts.splice(entry.key ? 3 : 2, 0, ["duration", seconds(timeline.hi - timeline.lo)]);
      showFacts(facts);
      var located = Object.keys(meta.locations).length > 0;
      Array.prototype.forEach.call(document.querySelectorAll('[data-key="where"]'), function (th) { th.hidden = !located; });
      table.located = located;
      table.rows = current.functions;
      table.shown = 500;
      sortRows();
      renderTable();
      zoomFlame(0);
      drawTimeline();
      drawFlame();
      scrollToRoots();
      $("status").textContent = "";
    });
  }

  function start() {
    var began = performance.now();
    return inflate("vorel-meta").then(function (bytes) {
      meta = JSON.parse(new TextDecoder().decode(bytes));
      tick = meta.tick;
      $("title").textContent = meta.title;
      document.title = meta.title;
      var chooser = $("tree"), many = meta.trees.length > 1;
      $("chooser").hidden = !many;
      if (many) {
        if (meta.merged) chooser.appendChild(new Option("all " + meta.trees.length + " trees, merged", "-1"));
        meta.trees.forEach(function (entry, index) {
          var label = entry.key ? entry.id + " · " + entry.key : entry.label;
          if (entry.outcome) label += " (" + entry.outcome + ")";
          chooser.appendChild(new Option(label, String(index)));
        });
        chooser.addEventListener("change", function () { choose(+chooser.value); });
      }
      setupTimeline();
      setupFlame();
      setupTable();
      window.addEventListener("resize", redrawAll);
      return choose(many && meta.merged ? -1 : 0);
    }).then(function () {
      report.readyAt = performance.now();
      report.firstDraw = report.readyAt - began;
      report.ready = true;
    }).catch(function (error) {
      $("status").textContent = "This page could not be read: " + error;
      throw error;
    });
  }

  report.timeline = timeline;
  report.flame = flame;
  start();
})();
