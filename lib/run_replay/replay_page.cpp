#include "replay_page.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "command_stretches.h"

namespace tracetool {
namespace {

using nlohmann::json;

// The page itself; the run's data goes in place of the marker, as JSON.
constexpr char pageHead[] = R"page(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>K47C1 run replay</title>
<style>
:root { font-family: system-ui, sans-serif; color: #1b1f24; background: #f6f8fa; }
body { margin: 0; padding: 1rem; max-width: 72rem; margin: 0 auto; }
h1 { font-size: 1.2rem; margin: 0 0 0.75rem; }
.card { background: #fff; border: 1px solid #d0d7de; border-radius: 0.75rem; padding: 0.75rem;
  margin-bottom: 1rem; }
.controls { display: flex; gap: 0.75rem; align-items: center; flex-wrap: wrap; }
.controls input[type=range] { flex: 1; min-width: 12rem; min-height: 44px; }
button, select { min-height: 44px; min-width: 44px; font: inherit; padding: 0 1rem;
  border-radius: 0.5rem; border: 1px solid #d0d7de; background: #fff; }
#time { font-variant-numeric: tabular-nums; min-width: 6rem; }
.views { display: grid; gap: 1rem; grid-template-columns: 1fr; }
@media (min-width: 52rem) { .views { grid-template-columns: 3fr 2fr; } }
canvas { width: 100%; display: block; touch-action: none; }
#timeline { height: 260px; } #path { height: 420px; }
dl { display: grid; grid-template-columns: auto 1fr; gap: 0.25rem 1rem; margin: 0; }
dt { color: #57606a; } dd { margin: 0; font-variant-numeric: tabular-nums; }
figure { margin: 0.75rem 0 0; } figure img { width: 100%; height: auto; display: block; }
figcaption { color: #57606a; font-size: 0.9rem; }
</style>
</head>
<body>
<h1 id="title">K47C1 run replay</h1>
<div class="card controls">
  <button id="play" type="button">Play</button>
  <input id="slider" type="range" min="0" max="0" value="0" step="1" aria-label="Time">
  <span id="time">0.000 s</span>
  <label>Speed <select id="speed"><option value="1">1×</option><option value="4">4×</option>
    <option value="16">16×</option></select></label>
</div>
<section class="card"><h2>Timeline</h2><canvas id="timeline"></canvas></section>
<div class="views">
  <section class="card"><h2>Path, seen from above</h2>
    <canvas id="path"></canvas></section>
  <section class="card"><h2>Now</h2>
    <dl>
      <dt>Command</dt><dd id="command">none</dd>
      <dt>Pose</dt><dd id="pose">–</dd>
      <dt>Left wheel</dt><dd id="out-left">–</dd>
      <dt>Right wheel</dt><dd id="out-right">–</dd>
      <dt>Camera</dt><dd id="out-camera">–</dd>
      <dt>Headlight</dt><dd id="out-headlight">–</dd>
      <dt>Busy</dt><dd id="out-busy">–</dd>
      <dt>Board</dt><dd id="out-board">running</dd>
    </dl>
    <figure id="picture-box" hidden>
      <img id="picture" alt="The camera's picture at the end of the last command">
      <figcaption id="picture-name">No command has ended yet.</figcaption>
    </figure>
  </section>
</div>
<script type="application/json" id="run-data">)page";

constexpr char pageTail[] = R"page(</script>
<script>
'use strict';
const run = JSON.parse(document.getElementById('run-data').textContent);
const $ = (id) => document.getElementById(id);
const colours = ['#0b5cad', '#b3261e', '#1a7f37', '#9a6700', '#8250df', '#bc4c00'];
let index = 0;
let playing = false;
let last = 0;
let playUs = 0;

document.title = 'K47C1 run replay: ' + run.title;
$('title').textContent = 'K47C1 run replay: ' + run.title;
$('slider').max = String(Math.max(0, run.steps.length - 1));

// The value an output holds at time t: the last change at or before it.
function valueAt(changes, t) {
  let value = null;
  for (const [time, v] of changes) { if (time > t) break; value = v; }
  return value;
}

function gapAt(t) {
  return run.gaps.find(([from, to]) => t >= from && t < to) || null;
}

function commandAt(t) {
  return run.commands.find((c) => t >= c.startUs && t < c.endUs) || null;
}

// The size in CSS pixels comes from the style sheet alone; the bitmap follows it at the
// screen's ratio and never feeds back into it.
function fit(canvas) {
  const ratio = window.devicePixelRatio || 1;
  const width = canvas.clientWidth;
  const height = canvas.clientHeight;
  canvas.width = Math.round(width * ratio);
  canvas.height = Math.round(height * ratio);
  const g = canvas.getContext('2d');
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  return { g, width, height };
}

function drawTimeline(t) {
  const { g, width, height } = fit($('timeline'));
  const left = 90;
  const span = Math.max(1, run.endUs);
  const x = (time) => left + (width - left - 8) * time / span;
  const lanes = run.outputs.length + 1;
  const lane = (height - 20) / lanes;
  g.font = '12px system-ui, sans-serif';
  run.outputs.forEach((output, i) => {
    const top = i * lane + 4;
    g.fillStyle = '#57606a';
    g.fillText(output.name, 4, top + lane / 2);
    const values = output.changes.map((c) => c[1]).filter((v) => v !== null);
    const low = Math.min(0, ...values);
    const high = Math.max(1, ...values);
    const y = (v) => top + lane - 6 - (lane - 12) * (v - low) / (high - low);
    g.strokeStyle = colours[i % colours.length];
    g.lineWidth = 1.5;
    g.beginPath();
    // Nothing is drawn where the output is unknown (null).
    let previous = null;
    for (const [time, v] of output.changes) {
      if (previous !== null) g.lineTo(x(time), y(previous));
      if (previous !== null && v !== null) g.lineTo(x(time), y(v));
      if (previous === null && v !== null) g.moveTo(x(time), y(v));
      previous = v;
    }
    if (previous !== null) g.lineTo(x(run.endUs), y(previous));
    g.stroke();
  });
  for (const [from, to, lost] of run.gaps) {
    g.fillStyle = '#8c959f55';
    g.fillRect(x(from), 0, Math.max(2, x(to) - x(from)), run.outputs.length * lane);
    g.fillStyle = '#1b1f24';
    g.fillText(lost + ' calls lost', x(from) + 2, run.outputs.length * lane - 4);
  }
  const top = run.outputs.length * lane + 4;
  g.fillStyle = '#57606a';
  g.fillText('Commands', 4, top + lane / 2);
  for (const c of run.commands) {
    g.fillStyle = colours[c.number % colours.length] + '40';
    g.fillRect(x(c.startUs), top + 2, Math.max(1, x(c.endUs) - x(c.startUs)), lane - 6);
    g.fillStyle = '#1b1f24';
    g.fillText(String(c.number), x(c.startUs) + 2, top + lane / 2 + 4);
  }
  g.strokeStyle = '#1b1f24';
  g.lineWidth = 1;
  g.beginPath();
  g.moveTo(x(t), 0);
  g.lineTo(x(t), height - 16);
  g.stroke();
  g.fillStyle = '#57606a';
  g.fillText('0 s', left, height - 4);
  const end = (run.endUs / 1e6).toFixed(1) + ' s';
  g.fillText(end, width - 8 - g.measureText(end).width, height - 4);
}

function drawPath(step) {
  const { g, width, height } = fit($('path'));
  const poses = run.poses;
  let [minX, minY, maxX, maxY] = [-0.1, -0.1, 0.1, 0.1];
  for (const [px, py] of poses) {
    minX = Math.min(minX, px); maxX = Math.max(maxX, px);
    minY = Math.min(minY, py); maxY = Math.max(maxY, py);
  }
  const scale = Math.min((width - 40) / (maxX - minX), (height - 40) / (maxY - minY));
  const sx = (px) => 20 + (px - minX) * scale + ((width - 40) - (maxX - minX) * scale) / 2;
  const sy = (py) =>
    height - 20 - (py - minY) * scale - ((height - 40) - (maxY - minY) * scale) / 2;
  const line = (from, to, colour, widthPx) => {
    g.strokeStyle = colour;
    g.lineWidth = widthPx;
    g.beginPath();
    for (let i = from; i <= to && i < poses.length; ++i) {
      const [px, py] = poses[i];
      if (i === from) g.moveTo(sx(px), sy(py)); else g.lineTo(sx(px), sy(py));
    }
    g.stroke();
  };
  line(0, poses.length - 1, '#d0d7de', 2);
  line(0, step, '#0b5cad', 3);
  g.fillStyle = '#1a7f37';
  g.beginPath(); g.arc(sx(0), sy(0), 5, 0, 2 * Math.PI); g.fill();
  g.font = '12px system-ui, sans-serif';
  for (const c of run.commands) {
    if (c.x === undefined) continue;
    g.fillStyle = colours[c.number % colours.length];
    const text = c.number + ' ' + c.motion;
    const at = Math.min(sx(c.x) + 4, width - 4 - g.measureText(text).width);
    g.fillText(text, Math.max(4, at), sy(c.y) - 4);
  }
  const [px, py, heading] = poses[step] || [0, 0, 0];
  const c = Math.cos(heading);
  const s = Math.sin(heading);
  const size = 12;
  g.fillStyle = '#b3261e';
  g.beginPath();
  g.moveTo(sx(px) + c * size, sy(py) - s * size);
  g.lineTo(sx(px) - c * size * 0.6 - s * size * 0.6, sy(py) + s * size * 0.6 - c * size * 0.6);
  g.lineTo(sx(px) - c * size * 0.6 + s * size * 0.6, sy(py) + s * size * 0.6 + c * size * 0.6);
  g.closePath();
  g.fill();
}

function describe(output, value) {
  if (value === null) return 'unknown';
  if (output.unit === 'level') return value ? 'high' : 'low';
  return value + ' µs';
}

function show(step) {
  index = Math.max(0, Math.min(run.steps.length - 1, step));
  const t = run.steps[index] || 0;
  $('slider').value = String(index);
  $('time').textContent = (t / 1e6).toFixed(3) + ' s';
  $('time').dataset.timeUs = String(t + run.startUs);
  const [px, py, heading] = run.poses[index] || [0, 0, 0];
  const pose = $('pose');
  const degrees = ((heading * 180 / Math.PI) % 360 + 360) % 360;
  pose.textContent =
    'x ' + px.toFixed(3) + ' m, y ' + py.toFixed(3) + ' m, heading ' + degrees.toFixed(0) + '°';
  pose.dataset.x = String(px);
  pose.dataset.y = String(py);
  pose.dataset.heading = String(heading);
  for (const output of run.outputs) {
    $('out-' + output.id).textContent = describe(output, valueAt(output.changes, t));
  }
  const c = commandAt(t);
  $('command').textContent =
    c ? c.number + ' ' + (c.motion || 'no motion') + (c.halted ? ', halted' : '') : 'none';
  const halted = valueAt(run.halts, t);
  const gap = gapAt(t);
  $('out-board').textContent =
    (halted === 2 ? 'powered off' : halted === 1 ? 'halt asked for' : 'running') +
    (gap ? '; ' + gap[2] + ' calls lost here, outputs unknown' : '');
  showPicture(t);
  drawTimeline(t);
  drawPath(index);
}

// The picture of the last command that ended by t.
function showPicture(t) {
  const pictures = run.pictures || [];
  $('picture-box').hidden = pictures.length === 0;
  let latest = null;
  for (const picture of pictures) if (picture.t <= t) latest = picture;
  const img = $('picture');
  img.hidden = latest === null;
  if (latest === null) {
    $('picture-name').textContent = 'No command has ended yet.';
    img.removeAttribute('src');
    delete img.dataset.name;
    return;
  }
  if (img.dataset.name !== latest.name) {
    img.src = latest.src;
    img.dataset.name = latest.name;
  }
  $('picture-name').textContent = latest.name;
}

function tick(now) {
  if (!playing) return;
  playUs += (now - last) * 1000 * Number($('speed').value);
  last = now;
  let next = index;
  while (next + 1 < run.steps.length && run.steps[next + 1] <= playUs) ++next;
  show(next);
  if (index >= run.steps.length - 1) { playing = false; $('play').textContent = 'Play'; return; }
  requestAnimationFrame(tick);
}

$('play').addEventListener('click', () => {
  playing = !playing;
  $('play').textContent = playing ? 'Pause' : 'Play';
  if (playing) {
    if (index >= run.steps.length - 1) show(0);
    playUs = run.steps[index] || 0;
    last = performance.now();
    requestAnimationFrame(tick);
  }
});
$('slider').addEventListener('input', () => show(Number($('slider').value)));
$('timeline').addEventListener('pointerdown', (event) => {
  const rect = $('timeline').getBoundingClientRect();
  const t = (event.clientX - rect.left - 90) / (rect.width - 98) * run.endUs;
  let step = 0;
  while (step + 1 < run.steps.length && run.steps[step + 1] <= t) ++step;
  show(step);
});
window.addEventListener('resize', () => show(index));
show(0);
</script>
</body>
</html>
)page";

struct OutputLane {
    const char* id;
    const char* name;
    const char* unit;
};
constexpr OutputLane lanes[] = {
    {"left", "Left wheel", "us"},     {"right", "Right wheel", "us"}, {"camera", "Camera", "us"},
    {"headlight", "Headlight", "us"}, {"busy", "Busy", "level"},
};

// What a lane shows: its value, or null while it is unknown after lost calls.
json laneValue(const boardtrace::BoardState& state, size_t lane) {
    if (lane < size_t(boardtrace::pwmOutputCount)) {
        if (!state.pwmKnown(int(lane))) return nullptr;
        return state.effectivePulseWidthUs(int(lane));
    }
    if (state.busyLevel < 0) return state.lostCalls > 0 ? json(nullptr) : json(0);
    return state.busyLevel;
}

}  // namespace

std::vector<int64_t> replayTimes(const std::vector<boardtrace::Record>& records) {
    std::vector<int64_t> times;
    if (records.empty()) return times;
    const int64_t startUs = records.front().timeUs;
    const int64_t endUs = records.back().timeUs;
    const int64_t spanUs = endUs - startUs;
    int64_t stepUs = std::max<int64_t>(minReplayStepUs, spanUs / int64_t(maxReplaySteps - 1) + 1);
    for (int64_t t = startUs; t < endUs; t += stepUs) times.push_back(t);
    times.push_back(endUs);
    return times;
}

namespace {

std::string base64(const std::string& bytes) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t group = uint32_t((unsigned char)bytes[i]) << 16;
        if (i + 1 < bytes.size()) group |= uint32_t((unsigned char)bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) group |= uint32_t((unsigned char)bytes[i + 2]);
        text += digits[(group >> 18) & 63];
        text += digits[(group >> 12) & 63];
        text += i + 1 < bytes.size() ? digits[(group >> 6) & 63] : '=';
        text += i + 2 < bytes.size() ? digits[group & 63] : '=';
    }
    return text;
}

}  // namespace

std::string replayPage(const std::vector<boardtrace::Record>& records,
                       const VehicleGeometry& geometry, const std::string& title,
                       const ReplayPictures& pictures) {
    const std::vector<PathPoint> path = reckonPath(records, geometry);
    const std::vector<CommandStretch> stretches = findCommandStretches(records, path);
    const int64_t startUs = records.empty() ? 0 : records.front().timeUs;
    const int64_t endUs = records.empty() ? 0 : records.back().timeUs;

    json steps = json::array();
    json poses = json::array();
    for (int64_t t : replayTimes(records)) {
        const Pose pose = poseAt(path, t, geometry);
        steps.push_back(t - startUs);
        poses.push_back({pose.xM, pose.yM, pose.headingRad});
    }

    json outputs = json::array();
    for (const OutputLane& lane : lanes) {
        outputs.push_back({{"id", lane.id},
                           {"name", lane.name},
                           {"unit", lane.unit},
                           {"changes", json::array()}});
    }
    json halts = json::array({json::array({0, 0})});
    // Where calls were lost: [from, until every output was set again, how many].
    json gaps = json::array();
    boardtrace::BoardState state;
    std::vector<json> shown(sizeof lanes / sizeof lanes[0], json(-1));
    for (const boardtrace::Record& record : records) {
        const bool wasHalted = state.halted;
        const bool wasOff = state.poweredOff;
        const bool wasInGap = state.inGap;
        if (!boardtrace::apply(state, record)) continue;
        if (record.event == boardtrace::Event::lost) {
            if (wasInGap) {
                gaps.back()[2] = gaps.back()[2].get<long long>() + record.value;
            } else {
                gaps.push_back({record.timeUs - startUs, endUs - startUs, record.value});
            }
        } else if (wasInGap && !state.inGap) {
            gaps.back()[1] = record.timeUs - startUs;
        }
        for (size_t lane = 0; lane < shown.size(); ++lane) {
            const json value = laneValue(state, lane);
            if (value == shown[lane]) continue;
            shown[lane] = value;
            json& changes = outputs[lane]["changes"];
            // Several changes at one moment leave the last.
            if (!changes.empty() && changes.back()[0] == record.timeUs - startUs) {
                changes.back()[1] = value;
            } else {
                changes.push_back({record.timeUs - startUs, value});
            }
        }
        if (state.halted != wasHalted || state.poweredOff != wasOff) {
            halts.push_back({record.timeUs - startUs, state.poweredOff ? 2 : 1});
        }
    }

    json commands = json::array();
    for (const CommandStretch& stretch : stretches) {
        json command = {{"number", stretch.number},
                        {"startUs", stretch.startUs - startUs},
                        {"endUs", stretch.endUs - startUs},
                        {"motion", stretch.motion},
                        {"halted", stretch.halted}};
        if (!stretch.motion.empty()) {
            // Labelled at the middle of its motion, as the trace tool's picture is.
            const Pose middle =
                poseAt(path, (stretch.motionStartUs + stretch.motionEndUs) / 2, geometry);
            command["x"] = middle.xM;
            command["y"] = middle.yM;
        }
        commands.push_back(command);
    }

    std::vector<int64_t> endsUs;
    for (const CommandStretch& stretch : stretches) endsUs.push_back(stretch.endUs);
    std::vector<std::pair<int64_t, const RunPicture*>> placed;
    for (const RunPicture& picture : pictures.pictures) {
        const int64_t atUs =
            placePicture(picture.unixMs, pictures.endUnixMs, startUs, endUs, endsUs);
        if (atUs >= 0 && !records.empty()) placed.emplace_back(atUs - startUs, &picture);
    }
    std::stable_sort(
        placed.begin(), placed.end(),
        [](const std::pair<int64_t, const RunPicture*>& a,
           const std::pair<int64_t, const RunPicture*>& b) { return a.first < b.first; });
    json shownPictures = json::array();
    for (const auto& entry : placed) {
        shownPictures.push_back({{"t", entry.first},
                                 {"name", entry.second->name},
                                 {"src", "data:image/jpeg;base64," + base64(entry.second->jpeg)}});
    }

    const json run = {
        {"pictures", shownPictures},
        {"title", records.empty() ? title + " (empty)" : title},
        {"startUs", startUs},
        {"endUs", endUs - startUs},
        {"steps", steps},
        {"poses", poses},
        {"outputs", outputs},
        {"halts", halts},
        {"gaps", gaps},
        {"commands", commands},
        {"geometry",
         {{"fullSpeedMps", geometry.fullSpeedMps}, {"trackWidthM", geometry.trackWidthM}}}};
    // Inside a script element: no "</script" may appear, and '<' only stands in strings. The
    // title is a file's name, any bytes: what is not UTF-8 is shown replaced.
    std::string data = run.dump(-1, ' ', false, json::error_handler_t::replace);
    std::string escaped;
    escaped.reserve(data.size());
    for (char c : data) {
        if (c == '<') {
            escaped += "\\u003c";
        } else {
            escaped += c;
        }
    }
    return std::string(pageHead) + escaped + pageTail;
}

}  // namespace tracetool
