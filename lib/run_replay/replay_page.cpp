/*
 * Folds the records of a run, one at a time, into an HTML page that replays it in a browser with
 * no other file. ReplayRun::add keeps the board's state and notes only what changes in it (output
 * values, gaps of lost calls, halts), while two helpers gather the path and the busy stretches.
 * finish turns those into poses and commands once, so the records must be added before the first
 * page is written. writePage then sends the page's head, the run as one JSON object and the page's
 * script through PageWriter to a callback, so a long run need not be held as text. The JSON counts
 * its times from the first record, except startUs, which is that record's own time.
 */
#include "replay_page.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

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

// Starts by closing the script element that pageHead leaves open around the data. The script reads
// the JSON by member name, so a member renamed in writePage must be renamed here too. It takes
// steps[i] and poses[i] as the same moment, and stops at the first change later than the time
// shown, so changes and halts must be in time order.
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

// The id is joined to "out-" to find the element in pageHead that shows the output, so the two
// must agree. A unit of "level" is shown as high or low; with another unit the script shows the
// number in µs.
struct OutputLane {
    const char* id;
    const char* name;
    const char* unit;
};
// The order is that of laneValue: the PWM outputs by their number, then the busy line. The
// static_assert in add checks the count alone, so a swapped pair would build and show values under
// the wrong names.
constexpr OutputLane lanes[] = {
    {"left", "Left wheel", "us"},     {"right", "Right wheel", "us"}, {"camera", "Camera", "us"},
    {"headlight", "Headlight", "us"}, {"busy", "Busy", "level"},
};

// A page goes out in pieces of about this size.
constexpr size_t pieceBytes = 16 * 1024;

// The page's bytes, gathered into pieces for out. The run's data stands inside a script
// element: no "</script" may appear, and '<' only stands in its strings, so each goes as an
// escape. Its numbers and strings are written as nlohmann-json writes them, so that the data
// is what a JSON document of the same run would give.
class PageWriter {
  public:
    // The size is checked only after a text is appended, so the buffer usually runs a little past
    // pieceBytes; the 64 spare bytes let short texts do so without a new allocation. Only a
    // reference to out is kept, so out must outlive the writer.
    explicit PageWriter(const PageOut& out) : out_(out) { buffer_.reserve(pieceBytes + 64); }

    // As it is: the page around the data.
    void raw(const char* text, size_t size) {
        // A text is never split: a long one is appended whole and goes out in one piece, which may
        // then be larger than pieceBytes.
        buffer_.append(text, size);
        if (buffer_.size() >= pieceBytes) flush();
    }
    // Within the data.
    void data(const char* text, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            if (text[i] == '<') {
                buffer_ += "\\u003c";
            } else {
                buffer_ += text[i];
            }
        }
        if (buffer_.size() >= pieceBytes) flush();
    }
    void data(const char* text) { data(text, strlen(text)); }
    void data(const std::string& text) { data(text.data(), text.size()); }
    void integer(long long value) {
        // The longest value, -9223372036854775808, takes 20 characters and the closing zero, so 24
        // are enough and snprintf never cuts the number short.
        char text[24];
        const int size = snprintf(text, sizeof text, "%lld", value);
        data(text, size_t(size));
    }
    // The library writes enough digits for the same double to be read back, and writes null for a
    // NaN or an infinity, which JSON cannot express.
    void real(double value) { data(json(value).dump()); }
    // Text that is not UTF-8 (a file's name is any bytes) is shown replaced.
    void string(const std::string& text) {
        // The result carries its own quotes, so callers add none. The library's default handler
        // would throw on bytes that are not UTF-8 and end the page half written; replace puts
        // U+FFFD in their place.
        data(json(text).dump(-1, ' ', false, json::error_handler_t::replace));
    }
    // A comma before each element but the first.
    void separate(bool& first) {
        // The caller sets first to true before each list. One flag serves one list at a time, so a
        // list within another needs a flag of its own or a different way to place its commas.
        if (!first) data(",", 1);
        first = false;
    }
    // There is no destructor that does this: whoever writes the page must call it at the end, or
    // the last bytes, fewer than pieceBytes, are lost. An empty buffer sends nothing.
    void flush() {
        if (!buffer_.empty()) out_(buffer_.data(), buffer_.size());
        buffer_.clear();
    }

  private:
    const PageOut& out_;
    std::string buffer_;
};

// The bytes as base64, as a string's content, a few kilobytes at a time.
void writeBase64(PageWriter& page, const std::string& bytes) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The size must stay a multiple of 4. Each group adds four characters, so used meets the size
    // exactly and the buffer is emptied before it could overrun.
    char text[4 * 1024];
    size_t used = 0;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // The cast to unsigned char comes first, because a byte from 0x80 up may be negative as a
        // char and would set the bits above its own. Missing bytes at the end count as 0 and show
        // as '='. For the single byte 0x4D the group is 0x4D0000, its first two digits are 19 and
        // 16, and the text is "TQ==".
        uint32_t group = uint32_t((unsigned char)bytes[i]) << 16;
        if (i + 1 < bytes.size()) group |= uint32_t((unsigned char)bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) group |= uint32_t((unsigned char)bytes[i + 2]);
        text[used++] = digits[(group >> 18) & 63];
        text[used++] = digits[(group >> 12) & 63];
        text[used++] = i + 1 < bytes.size() ? digits[(group >> 6) & 63] : '=';
        text[used++] = i + 2 < bytes.size() ? digits[group & 63] : '=';
        if (used == sizeof text) {
            page.data(text, used);
            used = 0;
        }
    }
    // What is left after the last full buffer; for empty input this adds nothing.
    page.data(text, used);
}

}  // namespace

std::vector<int64_t> replayTimes(int64_t firstUs, int64_t lastUs) {
    std::vector<int64_t> times;
    const int64_t spanUs = lastUs - firstUs;
    // Adding 1 after the division makes the step longer than the exact share, so the loop gives at
    // most maxReplaySteps - 1 times and the last moment completes the limit. With a limit of 5, a
    // span of 100 and a smaller minimum step, the step is 100 / 4 + 1 = 26 and the times are 0,
    // 26, 52, 78 and 100.
    int64_t stepUs = std::max<int64_t>(minReplayStepUs, spanUs / int64_t(maxReplaySteps - 1) + 1);
    // Stops before lastUs, which is added by itself below. The end of the run is thus always
    // shown, and shown once, even when the span is no whole number of steps. A run of a single
    // moment gives one time.
    for (int64_t t = firstUs; t < lastUs; t += stepUs) times.push_back(t);
    times.push_back(lastUs);
    return times;
}

std::vector<int64_t> replayTimes(const std::vector<boardtrace::Record>& records) {
    // front and back exist only when there are records. They are taken as the earliest and the
    // latest, so the records must be in time order.
    if (records.empty()) return {};
    return replayTimes(records.front().timeUs, records.back().timeUs);
}

// The first member of the result says that the value is unknown. The number beside it is then 0,
// so that two unknown values do not differ by a leftover number and count as a change in add.
ReplayRun::LaneValue ReplayRun::laneValue(const boardtrace::BoardState& state, size_t lane) {
    if (lane < size_t(boardtrace::pwmOutputCount)) {
        if (!state.pwmKnown(int(lane))) return {true, 0};
        return {false, state.effectivePulseWidthUs(int(lane))};
    }
    // A negative level is one the state does not know. With no calls lost it is shown as low; once
    // calls have been lost, a change may be among them, so it is shown as unknown.
    if (state.busyLevel < 0) return {state.lostCalls > 0, 0};
    return {false, state.busyLevel};
}

void ReplayRun::add(const boardtrace::Record& record) {
    if (records_++ == 0) firstUs_ = record.timeUs;
    lastUs_ = record.timeUs;
    // Both helpers get the record before apply has its say. A record that apply answers with false
    // therefore still reaches them and still moves the end of the run, but adds no change, gap or
    // halt.
    reckoner_.add(record);
    busy_.add(record);
    // These are copied before apply changes state_, because the gaps and halts below are found by
    // comparing before with after.
    const bool wasHalted = state_.halted;
    const bool wasOff = state_.poweredOff;
    const bool wasInGap = state_.inGap;
    if (!boardtrace::apply(state_, record)) return;
    const int64_t atUs = record.timeUs - firstUs_;
    if (record.event == boardtrace::Event::lost) {
        // Losses that follow one another within a gap are one gap on the page: 3 calls lost and
        // then 5 more give a single entry with 8. A new entry has 0 as its end, which is not used
        // while the gap is open.
        if (wasInGap && !gaps_.empty()) {
            gaps_.back().lostCalls += record.value;
        } else {
            gaps_.push_back({atUs, 0, record.value, true});
        }
    } else if (wasInGap && !state_.inGap && !gaps_.empty()) {
        // The gap ends at the record that takes the state out of it, not at the last loss.
        gaps_.back().untilUs = atUs;
        gaps_.back().open = false;
    }
    static_assert(sizeof lanes / sizeof lanes[0] == laneCount, "a lane for each output");
    // The lanes are compared after each applied record, whatever it was about, so a loss that
    // makes several outputs unknown is noted in each of their lanes.
    for (size_t lane = 0; lane < laneCount; ++lane) {
        const LaneValue value = laneValue(state_, lane);
        if (value == shown_[lane]) continue;
        shown_[lane] = value;
        std::vector<Change>& changes = changes_[lane];
        // Several changes at one moment leave the last.
        if (!changes.empty() && changes.back().atUs == atUs) {
            // This may leave an entry equal to the one before it: 1500, then 1600 and 1500 again
            // both at time 10, ends as (0, 1500), (10, 1500). The page shows the same either way.
            changes.back().value = value;
        } else {
            changes.push_back({atUs, value});
        }
    }
    if (state_.halted != wasHalted || state_.poweredOff != wasOff) {
        // Powered off outranks halted when both are set. The script shows 2 as "powered off" and 1
        // as "halt asked for".
        halts_.emplace_back(atUs, state_.poweredOff ? 2 : 1);
    }
}

void ReplayRun::finish() {
    // writePage calls this each time, and page() writes twice. A second pass through the steps
    // below would find busy_ empty and lose the commands.
    if (finished_) return;
    finished_ = true;
    if (records_ > 0) path_ = reckoner_.takePathUntil(lastUs_);
    // Needs path_ from the line above, and busy_ before it is replaced. The stretches are kept in
    // their described form, so the finder's own data can go.
    stretches_ = describeStretches(busy_.stretches(), 1, lastUs_, path_);
    busy_ = BusyStretchFinder();
}

void ReplayRun::writePage(const std::string& title, const ReplayPictures& pictures,
                          const PageOut& out) {
    finish();
    PageWriter page(out);
    // The 1 taken off is the literal's closing zero, which must not reach the page. The head goes
    // out through raw, since data would escape the '<' of its tags.
    page.raw(pageHead, sizeof pageHead - 1);
    // One object, its members in the order of their names.
    page.data("{\"commands\":[");
    bool first = true;
    for (const CommandStretch& stretch : stretches_) {
        page.separate(first);
        page.data("{\"endUs\":");
        page.integer(stretch.endUs - firstUs_);
        page.data(stretch.halted ? ",\"halted\":true,\"motion\":"
                                 : ",\"halted\":false,\"motion\":");
        page.string(stretch.motion);
        page.data(",\"number\":");
        page.integer(stretch.number);
        page.data(",\"startUs\":");
        page.integer(stretch.startUs - firstUs_);
        // A command without motion has no x and y, and drawPath skips the label of a command whose
        // x is undefined.
        if (!stretch.motion.empty()) {
            // Labelled at the middle of its motion, as the trace tool's picture is.
            const Pose middle =
                poseAt(path_, (stretch.motionStartUs + stretch.motionEndUs) / 2, geometry_);
            page.data(",\"x\":");
            page.real(middle.xM);
            page.data(",\"y\":");
            page.real(middle.yM);
        }
        page.data("}");
    }
    page.data("],\"endUs\":");
    page.integer(lastUs_ - firstUs_);

    page.data(",\"gaps\":[");
    first = true;
    for (const Gap& gap : gaps_) {
        page.separate(first);
        page.data("[");
        page.integer(gap.fromUs);
        page.data(",");
        // A gap still open when the records end has no end of its own, so it is drawn up to the
        // end of the run.
        page.integer(gap.open ? lastUs_ - firstUs_ : gap.untilUs);
        page.data(",");
        page.integer(gap.lostCalls);
        page.data("]");
    }
    page.data("],\"geometry\":{\"fullSpeedMps\":");
    page.real(geometry_.fullSpeedMps);
    page.data(",\"trackWidthM\":");
    page.real(geometry_.trackWidthM);

    page.data("},\"halts\":[");
    first = true;
    for (const auto& halt : halts_) {
        page.separate(first);
        page.data("[");
        page.integer(halt.first);
        page.data(",");
        page.integer(halt.second);
        page.data("]");
    }

    page.data("],\"outputs\":[");
    for (size_t lane = 0; lane < laneCount; ++lane) {
        // The comma between lanes goes by the lane's number, because first is in use for the list
        // of changes inside the lane.
        page.data(lane == 0 ? "{\"changes\":[" : ",{\"changes\":[");
        first = true;
        for (const Change& change : changes_[lane]) {
            page.separate(first);
            page.data("[");
            page.integer(change.atUs);
            // The null is what the script tests for: it draws no line there and describes the
            // output as unknown.
            if (change.value.null) {
                page.data(",null]");
            } else {
                page.data(",");
                page.integer(change.value.value);
                page.data("]");
            }
        }
        page.data("],\"id\":");
        page.string(lanes[lane].id);
        page.data(",\"name\":");
        page.string(lanes[lane].name);
        page.data(",\"unit\":");
        page.string(lanes[lane].unit);
        page.data("}");
    }

    // The ends stay on the trace's own clock here, like firstUs_ and lastUs_ passed beside them;
    // only the placed time is made relative to the start.
    std::vector<int64_t> endsUs;
    for (const CommandStretch& stretch : stretches_) endsUs.push_back(stretch.endUs);
    std::vector<std::pair<int64_t, const RunPicture*>> placed;
    for (const RunPicture& picture : pictures.pictures) {
        const int64_t atUs =
            placePicture(picture.unixMs, pictures.endUnixMs, firstUs_, lastUs_, endsUs);
        // A negative time means that the picture has no place in the run, and it is left out.
        // placed holds pointers into pictures rather than copies of the JPEG data.
        if (atUs >= 0 && records_ > 0) placed.emplace_back(atUs - firstUs_, &picture);
    }
    // showPicture goes through the list and keeps the last picture not later than the time shown,
    // so the order must be by time. Being stable, the sort leaves pictures of the same moment in
    // their given order, and the last of them is shown.
    std::stable_sort(
        placed.begin(), placed.end(),
        [](const std::pair<int64_t, const RunPicture*>& a,
           const std::pair<int64_t, const RunPicture*>& b) { return a.first < b.first; });
    page.data("],\"pictures\":[");
    first = true;
    for (const auto& entry : placed) {
        page.separate(first);
        page.data("{\"name\":");
        page.string(entry.second->name);
        // The string's opening quote is in this text and its closing quote follows the base64. No
        // base64 character needs an escape in JSON, so the picture skips string() and is never
        // built as one long text.
        page.data(",\"src\":\"data:image/jpeg;base64,");
        writeBase64(page, entry.second->jpeg);
        page.data("\",\"t\":");
        page.integer(entry.first);
        page.data("}");
    }

    // The poses and the steps are both written from this one list, which keeps them equal in
    // length and order. With no records both are empty, and the script falls back to time 0 and a
    // pose of zeros.
    const std::vector<int64_t> times =
        records_ > 0 ? replayTimes(firstUs_, lastUs_) : std::vector<int64_t>();
    page.data("],\"poses\":[");
    first = true;
    for (int64_t t : times) {
        const Pose pose = poseAt(path_, t, geometry_);
        page.separate(first);
        page.data("[");
        page.real(pose.xM);
        page.data(",");
        page.real(pose.yM);
        page.data(",");
        page.real(pose.headingRad);
        page.data("]");
    }
    page.data("],\"startUs\":");
    // The script adds this to the time shown to get back the trace's own time, which it keeps in
    // the time element's data.
    page.integer(firstUs_);
    page.data(",\"steps\":[");
    first = true;
    for (int64_t t : times) {
        page.separate(first);
        page.integer(t - firstUs_);
    }
    page.data("],\"title\":");
    page.string(records_ > 0 ? title : title + " (empty)");
    page.data("}");
    page.raw(pageTail, sizeof pageTail - 1);
    // Sends what the writer still holds; without it the page would lack its end.
    page.flush();
}

std::string ReplayRun::page(const std::string& title, const ReplayPictures& pictures) {
    // Measured first, so that the page is never copied as it grows.
    size_t size = 0;
    // The first pass only adds up the sizes of the pieces. Both passes give the same bytes, since
    // finish does its work in the first and returns at once in the second. The price is that the
    // data, pictures included, is encoded twice.
    writePage(title, pictures, [&size](const char*, size_t piece) { size += piece; });
    std::string text;
    text.reserve(size);
    writePage(title, pictures,
              [&text](const char* data, size_t piece) { text.append(data, piece); });
    return text;
}

// For a caller that has the records in memory already. It takes the same way as a run added record
// by record, so both give the same page, and it needs the records in time order too.
std::string replayPage(const std::vector<boardtrace::Record>& records,
                       const VehicleGeometry& geometry, const std::string& title,
                       const ReplayPictures& pictures) {
    ReplayRun run(geometry);
    for (const boardtrace::Record& record : records) run.add(record);
    return run.page(title, pictures);
}

}  // namespace tracetool
