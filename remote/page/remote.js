'use strict';

// The remote's page: signs in, sends what the user picks, and shows the live state that
// the server streams. Everything shown is set as text, never as markup.
const $ = (id) => document.getElementById(id);
const svgNs = 'http://www.w3.org/2000/svg';
let feed = null;
let signedIn = false;
let lastState = null;
let linkUp = false;

async function api(path, body, headers) {
  const options = { credentials: 'same-origin', headers: Object.assign({}, headers) };
  if (body !== undefined) {
    options.method = 'POST';
    options.headers['Content-Type'] = 'application/json';
    options.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(path, options);
  } catch (error) {
    return { status: 0, data: { error: 'the remote cannot be reached' } };
  }
  let data = null;
  if (response.status !== 204) {
    try { data = await response.json(); } catch (error) { data = null; }
  }
  return { status: response.status, data };
}

function setBadge(text, kind) {
  const badge = $('controller');
  badge.textContent = text;
  badge.className = 'badge' + (kind ? ' ' + kind : '');
}

// ended: the session is over (signed out, or refused), for every tab of the browser.
function showSignIn(message, ended) {
  signedIn = false;
  if (window.cameraView) window.cameraView.signedOut();
  if (feed && ended) feed.send({ kind: 'stop' });
  linkUp = false;
  document.body.classList.remove('offline');
  $('connection').textContent = '';
  clearVehicle();
  $('remote').hidden = true;
  $('sign-out').hidden = true;
  $('sign-in').hidden = false;
  $('sign-in-error').textContent = message || '';
  setBadge('Signed out');
  $('token').focus();
}

function showRemote() {
  signedIn = true;
  $('sign-in').hidden = true;
  $('remote').hidden = false;
  $('sign-out').hidden = false;
  openFeed().send({ kind: 'start' });
}

// Nothing of the vehicle stays once signed out.
function clearVehicle() {
  lastState = null;
  running = null;
  battery = null;
  for (const id of ['queue', 'history', 'board-rows', 'path-view']) $(id).replaceChildren();
  $('log').textContent = '';
  $('path-pose').textContent = 'No board trace.';
  $('battery').textContent = 'no reading yet';
  $('battery-time').textContent = '–';
  $('battery-summary').textContent = 'No readings yet.';
  const canvas = $('battery-graph');
  canvas.getContext('2d').clearRect(0, 0, canvas.width, canvas.height);
  $('command-error').textContent = '';
  $('stop-result').textContent = '';
  updateNow();
}

// The live state comes through one stream for the whole browser (events.js): a shared
// worker where the browser has them; else one tab leads, holding a lock for as long as it
// is open, and hands the state to the others over a broadcast channel; else, in a browser
// with neither, this tab's own.
function openFeed() {
  if (feed) return feed;
  if (typeof SharedWorker === 'function') {
    try {
      const worker = new SharedWorker('/events.js', { name: 'k47c1-events' });
      const port = worker.port;
      port.onmessage = (message) => fromFeed(message.data);
      port.start();
      window.addEventListener('pagehide', () => port.postMessage({ kind: 'bye' }));
      feed = { send: (message) => port.postMessage(message) };
      return feed;
    } catch (error) {
      // no shared worker here: a leading tab, or this tab's own stream, below
    }
  }
  if (typeof BroadcastChannel === 'function' && navigator.locks) {
    feed = leaderFeed();
    return feed;
  }
  const own = makeFeed(fromFeed);
  feed = { send: (message) => own.take(message, fromFeed) };
  return feed;
}

function leaderFeed() {
  const channel = new BroadcastChannel('k47c1-events');
  let led = null;  // the stream, while this tab leads
  const toTabs = (message) => {
    fromFeed(message);
    channel.postMessage({ to: 'tabs', message });
  };
  channel.onmessage = ({ data }) => {
    if (data.to === 'leader' && led) led.take(data.message, toTabs);
    else if (data.to === 'tabs' && data.message.kind === 'new-leader') {
      if (signedIn) channel.postMessage({ to: 'leader', message: { kind: 'start' } });
    } else if (data.to === 'tabs') fromFeed(data.message);
  };
  navigator.locks.request('k47c1-events-leader', () => {
    led = makeFeed(toTabs);
    if (signedIn) led.take({ kind: 'start' }, toTabs);
    channel.postMessage({ to: 'tabs', message: { kind: 'new-leader' } });
    return new Promise(() => {});  // held until this tab goes
  });
  return {
    send(message) {
      if (led) led.take(message, toTabs);
      else channel.postMessage({ to: 'leader', message });
    },
  };
}

function fromFeed(message) {
  if (message.kind === 'link') return showLink(message);
  if (!signedIn) return;
  if (message.kind === 'state') render(message.state);
  else if (message.kind === 'path') drawPath(message.path);
  else if (message.kind === 'battery') { battery = message.battery; drawBattery(); }
}

// Where the remote cannot be heard, the badge says so and what needs it is greyed out.
function showLink(message) {
  if (message.link === 'signed-out') {
    if (signedIn) showSignIn(message.message);
    return;
  }
  if (!signedIn) return;
  linkUp = message.link === 'up';
  document.body.classList.toggle('offline', !linkUp);
  for (const control of document.querySelectorAll('#remote button, #remote input, #remote select')) {
    control.disabled = !linkUp;
  }
  if (linkUp) {
    if (lastState) render(lastState);
    return;
  }
  const retry = message.retryInS ? ' Trying again in ' + message.retryInS + ' s.' : '';
  setBadge((message.link === 'refused' ? 'No live view' : 'Remote lost'), 'offline');
  $('connection').textContent = message.message + retry;
}

// "Forward 6 s, camera 5, headlight 2": a command line as people say it.
function sayCommand(line) {
  if (line.includes('ShutDown')) return 'Shut down the board';
  const parts = [];
  if (line[6] in motionNames) {
    const halfSeconds = /^[0-9]{2}$/.test(line.slice(7, 9)) ? Number(line.slice(7, 9)) : 0;
    parts.push(motionNames[line[6]] + ' ' + halfSeconds / 2 + ' s');
  }
  const camera = line.slice(11, 13);
  if (['04', '05', '06'].includes(camera)) parts.push('camera ' + Number(camera));
  if (/^[0-4]$/.test(line[13] || '')) parts.push('headlight ' + line[13]);
  if (parts.length === 0) return 'Nothing to do';
  const said = parts.join(', ');
  return said[0].toUpperCase() + said.slice(1);
}

function item(entry) {
  const li = document.createElement('li');
  li.dataset.id = String(entry.id);
  const said = document.createElement('span');
  said.className = 'said';
  said.textContent = '#' + entry.id + ' ' + sayCommand(entry.line);
  const line = document.createElement('code');
  line.className = 'raw';
  line.textContent = entry.line;
  const state = document.createElement('span');
  state.className = 'state state-' + entry.state.replace(' ', '-');
  state.textContent = entry.state;
  li.append(said, line, state);
  if (entry.note) {
    const note = document.createElement('span');
    note.className = 'note';
    note.textContent = entry.note;
    li.append(note);
  }
  return li;
}

const channelNames = {
  left_wheel: 'Left wheel', right_wheel: 'Right wheel', camera: 'Camera', headlight: 'Headlight',
};

function render(state) {
  const previous = lastState;
  lastState = state;
  const kinds = {
    'Free': 'free', 'Busy': 'busy', 'Not responding': 'not-responding', 'Stopped': 'stopped',
  };
  if (linkUp) {
    setBadge(state.controller, kinds[state.controller]);
    $('connection').textContent = '';
  }
  if (window.cameraView) window.cameraView.render(state.camera);

  const battery = $('battery');
  if (state.battery) {
    battery.textContent = state.battery.reading + (state.battery.low ? ' (low)' : '');
    battery.className = state.battery.low ? 'low' : '';
    $('battery-time').textContent = new Date(state.battery.time).toLocaleString();
  } else {
    battery.textContent = 'no reading yet';
    battery.className = '';
    $('battery-time').textContent = '–';
  }

  const board = $('board');
  board.hidden = !state.board;
  if (state.board) {
    const rows = state.board.channels.map((channel) => {
      const row = document.createElement('tr');
      const name = document.createElement('td');
      name.textContent = (channelNames[channel.name] || channel.name) + ' (pin ' + channel.pin + ')';
      const width = document.createElement('td');
      // null: unknown since calls went unrecorded (the trace's disk was full, say).
      width.textContent = channel.pulseWidthUs === null ? 'unknown' : channel.pulseWidthUs + ' µs';
      row.append(name, width);
      return row;
    });
    const busy = document.createElement('tr');
    const label = document.createElement('td');
    label.textContent = 'Busy indicator (pin 13)';
    const level = document.createElement('td');
    level.textContent = state.board.busy === null ? '–' : state.board.busy ? 'high' : 'low';
    busy.append(label, level);
    rows.push(busy);
    $('board-rows').replaceChildren(...rows);
  }

  $('queue').replaceChildren(...state.queue.map(item));
  $('queue-empty').hidden = state.queue.length > 0;
  $('history').replaceChildren(...state.history.map(item));

  $('log-card').hidden = state.log === null;
  if (state.log) {
    const log = $('log');
    const atEnd = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
    // A command line in the log gets its name beside it.
    log.textContent = state.log.map((text) => text.replace(commandInLog,
      (raw) => raw + ' (' + sayCommand(raw) + ')')).join('\n');
    if (atEnd) log.scrollTop = log.scrollHeight;
  }

  renderSeat(state.seat);
  renderNow(state);
}

const commandInLog = /\b[x0-9]{14}(ShutDown)?\b/g;

// "a minute", "15 minutes", "90 s".
function sayDuration(seconds) {
  if (seconds === 60) return 'a minute';
  if (seconds % 3600 === 0) return seconds === 3600 ? 'an hour' : seconds / 3600 + ' hours';
  if (seconds % 60 === 0) return seconds / 60 + ' minutes';
  return seconds + ' s';
}

// --- One driver at a time ------------------------------------------------------------------

function renderSeat(seat) {
  if (!seat) return;
  const others = seat.holder !== null && !seat.mine;
  const box = $('seat');
  box.className = 'seat' + (seat.takenOverBy ? ' taken' : '');
  if (seat.takenOverBy) {
    $('seat-text').textContent = 'The wheel was taken over by ' + seat.takenOverBy + '.';
  } else if (seat.mine) {
    $('seat-text').textContent = 'You hold the wheel; it is let go after ' +
      sayDuration(seat.idleLimitS || 60) + ' without a command.';
  } else if (others) {
    // Who drives is said once, over the pad.
    $('seat-text').textContent = 'Someone else holds the wheel.';
  } else {
    $('seat-text').textContent = 'Nobody is driving: the first command takes the wheel.';
  }
  $('seat-release').hidden = !seat.mine;
  $('seat-take').hidden = !others;
  $('pad').classList.toggle('held', others);
  $('pad-holder').hidden = !others;
  $('pad-holder').textContent = others ? 'driving: ' + seat.holder : '';
}

// --- What the vehicle does now ---------------------------------------------------------------

const motionNames = {
  0: 'Forward', 1: 'Front left arc', 2: 'Front right arc', 3: 'Backward', 4: 'Back left arc',
  5: 'Back right arc', 6: 'Turn left', 7: 'Turn right',
};
let running = null;  // { id, motion, durationMs, leadMs, since }

// The running command, decoded from its line as the controller reads it.
function renderNow(state) {
  const sent = state.queue.find((entry) => entry.state === 'sent');
  if (!sent) {
    running = null;
  } else if (!running || running.id !== sent.id) {
    const line = sent.line;
    let motion = 'Camera and headlight';
    if (line.includes('ShutDown')) motion = 'Shutting down';
    else if (line[6] in motionNames) motion = motionNames[line[6]];
    const halfSeconds = /^[0-9]{2}$/.test(line.slice(7, 9)) ? Number(line.slice(7, 9)) : 0;
    const durationMs = line[6] in motionNames ? halfSeconds * 500 : 0;
    // The wheels turn after the busy pause, and after the camera's move when it moves.
    const leadMs = 500 + (['04', '05', '06'].includes(line.slice(11, 13)) ? 1500 : 0);
    // From when the remote handed it over, for a page opened midway too.
    const since = performance.now() - (sent.sentMsAgo || 0);
    running = { id: sent.id, motion, durationMs, leadMs, since };
  }
  updateNow();
}

function updateNow() {
  const progress = $('now-progress');
  if (!running) {
    $('now-motion').textContent = 'Standing still';
    progress.value = 0;
    $('now-left').textContent = lastState && lastState.queue.length
      ? lastState.queue.length + ' waiting' : '';
    return;
  }
  const elapsed = Math.max(0, performance.now() - running.since - running.leadMs);
  $('now-motion').textContent = running.motion;
  if (running.durationMs > 0) {
    progress.value = Math.min(1, elapsed / running.durationMs);
    const left = Math.max(0, running.durationMs - elapsed) / 1000;
    $('now-left').textContent = left.toFixed(1) + ' s left of ' +
      (running.durationMs / 1000).toFixed(1) + ' s';
  } else {
    progress.value = 0;
    $('now-left').textContent = '';
  }
}

// --- The path, seen from above -------------------------------------------------------------

function svg(name, attributes) {
  const element = document.createElementNS(svgNs, name);
  for (const [key, value] of Object.entries(attributes)) element.setAttribute(key, String(value));
  return element;
}

function drawPath(path) {
  const view = $('path-view');
  $('path-none').hidden = path !== null;
  $('replay').hidden = path === null;
  if (path === null) {
    view.replaceChildren();
    $('path-pose').textContent = 'No board trace.';
    return;
  }
  const points = path.points;
  // Scaled to hold the start, the whole path and where the vehicle is now, at least half
  // a metre each way around their middle.
  const reach = points.map(([, x, y]) => [x, y]).concat([[0, 0]]);
  if (path.moving) reach.push([path.moving[0], path.moving[1]]);
  let [minX, minY, maxX, maxY] = [Infinity, Infinity, -Infinity, -Infinity];
  for (const [x, y] of reach) {
    minX = Math.min(minX, x); maxX = Math.max(maxX, x);
    minY = Math.min(minY, y); maxY = Math.max(maxY, y);
  }
  const least = 0.5;
  if (maxX - minX < least) [minX, maxX] = [(minX + maxX - least) / 2, (minX + maxX + least) / 2];
  if (maxY - minY < least) [minY, maxY] = [(minY + maxY - least) / 2, (minY + maxY + least) / 2];
  const width = 400;
  const height = 300;
  const margin = 24;
  const scale = Math.min((width - 2 * margin) / (maxX - minX),
    (height - 2 * margin) / (maxY - minY));
  const offsetX = (width - (maxX - minX) * scale) / 2;
  const offsetY = (height - (maxY - minY) * scale) / 2;
  const sx = (x) => offsetX + (x - minX) * scale;
  const sy = (y) => height - offsetY - (y - minY) * scale;
  const shapes = [];
  // A grid of squares of a round size, a dozen or fewer across.
  const span = Math.max(maxX - minX, maxY - minY);
  const step = [0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 50].find((size) => span / size <= 12) || 100;
  // Over the whole picture, wider or taller than the path as it may be.
  const [viewMinX, viewMaxX] = [minX - offsetX / scale, minX + (width - offsetX) / scale];
  const [viewMinY, viewMaxY] = [minY - offsetY / scale, minY + (height - offsetY) / scale];
  for (let x = Math.ceil(viewMinX / step) * step; x <= viewMaxX; x += step) {
    shapes.push(svg('line', { x1: sx(x), y1: 0, x2: sx(x), y2: height, class: 'grid' }));
  }
  for (let y = Math.ceil(viewMinY / step) * step; y <= viewMaxY; y += step) {
    shapes.push(svg('line', { x1: 0, y1: sy(y), x2: width, y2: sy(y), class: 'grid' }));
  }
  shapes.push(svg('polyline', {
    points: points.map(([, x, y]) => sx(x).toFixed(1) + ',' + sy(y).toFixed(1)).join(' '),
    class: 'trail',
  }));
  shapes.push(svg('circle', { cx: sx(0), cy: sy(0), r: 5, class: 'start' }));
  // Numbers on the path, moved off each other along a leader line; names in the list.
  const placed = [];
  const legend = [];
  for (const command of path.commands) {
    const at = [sx(command.x), sy(command.y)];
    const box = placeLabel(at, String(command.number).length * 7 + 4, 13, placed, width, height);
    placed.push(box);
    if (Math.hypot(box.x + box.w / 2 - at[0], box.y + box.h / 2 - at[1]) > 10) {
      shapes.push(svg('line', {
        x1: at[0], y1: at[1], x2: box.x + box.w / 2, y2: box.y + box.h / 2, class: 'leader',
      }));
    }
    shapes.push(svg('circle', { cx: at[0], cy: at[1], r: 2, class: 'mark' }));
    const label = svg('text', {
      x: box.x + box.w / 2, y: box.y + box.h - 3, class: 'number', 'text-anchor': 'middle',
    });
    label.textContent = String(command.number);
    shapes.push(label);
    const entry = document.createElement('li');
    const number = document.createElement('b');
    number.textContent = String(command.number);
    entry.append(number, ' ' + command.motion);
    legend.push(entry);
  }
  $('path-legend').replaceChildren(...legend);
  // The scale bar: one grid square.
  const bar = step * scale;
  shapes.push(svg('line', { x1: 8, y1: height - 10, x2: 8 + bar, y2: height - 10, class: 'scale' }));
  const barText = svg('text', { x: 8, y: height - 14, class: 'scale-text' });
  barText.textContent = step >= 1 ? step + ' m' : Math.round(step * 100) + ' cm';
  shapes.push(barText);
  const last = points[points.length - 1] || [0, 0, 0, 0];
  // While the wheels turn, where they have taken it since the trace's last line.
  const [x, y, heading] = path.moving || last.slice(1);
  if (path.moving) {
    shapes.push(svg('line', {
      x1: sx(last[1]), y1: sy(last[2]), x2: sx(x), y2: sy(y), class: 'moving',
    }));
  }
  const degrees = heading * 180 / Math.PI;
  const vehicle = svg('polygon', {
    points: '12,0 -8,-8 -8,8', class: 'vehicle',
    transform: 'translate(' + sx(x).toFixed(1) + ' ' + sy(y).toFixed(1) + ') rotate(' +
      (-degrees).toFixed(1) + ')',
  });
  shapes.push(vehicle);
  view.replaceChildren(...shapes);
  const pose = $('path-pose');
  pose.textContent = (path.moving ? 'Moving, at about x ' : 'Now at x ') + x.toFixed(3) +
    ' m, y ' + y.toFixed(3) + ' m, heading ' + (((degrees % 360) + 360) % 360).toFixed(0) +
    '° (from the start, heading along x)';
  pose.dataset.moving = String(Boolean(path.moving));
  pose.dataset.x = String(x);
  pose.dataset.y = String(y);
  pose.dataset.heading = String(heading);
  view.dataset.scale = String(scale);
}

// A free place for a label of w by h near point, inside the picture: tried on rings
// further and further out, the first box that overlaps none placed wins.
function placeLabel([x, y], w, h, placed, width, height) {
  const overlaps = (box) => placed.some((other) => box.x < other.x + other.w &&
    other.x < box.x + box.w && box.y < other.y + other.h && other.y < box.y + box.h);
  const inside = (box) => box.x >= 0 && box.y >= 0 && box.x + box.w <= width &&
    box.y + box.h <= height;
  let fallback = null;
  for (let ring = 0; ring < 12; ++ring) {
    const radius = 8 + ring * 9;
    for (let k = 0; k < 12; ++k) {
      const angle = -Math.PI / 4 + k * Math.PI / 6;
      const box = {
        x: x + radius * Math.cos(angle) - w / 2, y: y - radius * Math.sin(angle) - h / 2, w, h,
      };
      if (!inside(box)) continue;
      if (!fallback) fallback = box;
      if (!overlaps(box)) return box;
    }
  }
  return fallback || { x: Math.min(Math.max(0, x), width - w), y: Math.min(Math.max(0, y), height - h), w, h };
}

// --- The battery over time -----------------------------------------------------------------

let battery = null;

function clock(seconds, withSeconds) {
  const parts = { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' };
  if (withSeconds) parts.second = '2-digit';
  return new Date(seconds * 1000).toLocaleTimeString([], parts);
}

function drawBattery() {
  const canvas = $('battery-graph');
  if (!battery || canvas.clientWidth === 0) return;
  const readings = battery.readings;
  const threshold = battery.threshold;
  const ratio = window.devicePixelRatio || 1;
  // The CSS size is the style sheet's; the bitmap follows it and never feeds back.
  const width = canvas.clientWidth;
  const height = canvas.clientHeight;
  canvas.width = Math.round(width * ratio);
  canvas.height = Math.round(height * ratio);
  const g = canvas.getContext('2d');
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  g.clearRect(0, 0, width, height);
  const style = getComputedStyle(document.documentElement);
  const left = 44;
  const right = 8;
  const top = 10;
  const bottom = 22;
  const values = readings.map((r) => r[1]).concat([threshold]);
  const low = Math.min(...values) - 10;
  const high = Math.max(...values) + 10;
  const now = Date.now() / 1000;
  const first = readings.length ? readings[0][0] : now - 3600;
  const last = Math.max(now, readings.length ? readings[readings.length - 1][0] : now);
  const span = Math.max(60, last - first);
  const x = (t) => left + (width - left - right) * (t - first) / span;
  const y = (v) => top + (height - top - bottom) * (high - v) / (high - low);
  g.font = '11px system-ui, sans-serif';
  g.fillStyle = style.getPropertyValue('--muted');
  g.fillText(String(Math.round(high)), 4, top + 8);
  g.fillText(String(Math.round(low)), 4, height - bottom);
  g.fillText(clock(first), left, height - 6);
  const end = clock(last);
  g.fillText(end, width - right - g.measureText(end).width, height - 6);
  // The threshold: at or below it the controller halts the board.
  g.strokeStyle = style.getPropertyValue('--bad');
  g.setLineDash([6, 4]);
  g.lineWidth = 1.5;
  g.beginPath();
  g.moveTo(left, y(threshold));
  g.lineTo(width - right, y(threshold));
  g.stroke();
  g.setLineDash([]);
  g.fillStyle = style.getPropertyValue('--bad');
  g.fillText('low ' + threshold, left + 4, y(threshold) - 4);
  g.strokeStyle = style.getPropertyValue('--accent');
  g.lineWidth = 2;
  g.beginPath();
  readings.forEach(([t, v], i) => {
    if (i === 0) g.moveTo(x(t), y(v)); else g.lineTo(x(t), y(v));
  });
  g.stroke();
  g.fillStyle = style.getPropertyValue('--accent');
  for (const [t, v] of readings) {
    g.beginPath();
    g.arc(x(t), y(v), 2.5, 0, 2 * Math.PI);
    g.fill();
  }

  const summary = $('battery-summary');
  if (readings.length === 0) {
    summary.textContent = 'No readings yet. The board halts at ' + threshold + ' or below.';
  } else {
    const [t, v] = readings[readings.length - 1];
    summary.textContent = readings.length + (readings.length === 1 ? ' reading' : ' readings') +
      ' since ' + clock(first) + '; the last, ' + v +
      ', at ' + clock(t, true) + '. The board halts at ' + threshold + ' or below.';
  }
  canvas.dataset.count = String(readings.length);
  canvas.dataset.lastReading = readings.length ? String(readings[readings.length - 1][1]) : '';
  canvas.dataset.threshold = String(threshold);
}

// --- Keys and gamepads ---------------------------------------------------------------------

const keyMotions = {
  ArrowUp: 'forward', w: 'forward', ArrowDown: 'backward', s: 'backward',
  ArrowLeft: 'turn-left', a: 'turn-left', ArrowRight: 'turn-right', d: 'turn-right',
  q: 'front-left', e: 'front-right', z: 'back-left', c: 'back-right',
};

function stop() {
  if (typeof stopVehicle === 'function') stopVehicle();
}

function typingInto(target) {
  return target instanceof HTMLElement &&
    (target.isContentEditable || ['INPUT', 'SELECT', 'TEXTAREA'].includes(target.tagName));
}

function onKey(event) {
  if (!signedIn || event.ctrlKey || event.altKey || event.metaKey) return;
  // Escape stops even from a field, where it types nothing; in a dialog it closes it.
  if (document.querySelector('dialog[open]')) return;
  if (event.key === 'Escape') {
    event.preventDefault();
    stop();
    return;
  }
  if (typingInto(event.target)) return;
  const key = event.key.length === 1 ? event.key.toLowerCase() : event.key;
  if (key === ' ') {
    event.preventDefault();
    stop();
    return;
  }
  const motion = keyMotions[key];
  if (!motion) return;
  event.preventDefault();
  // A held key repeats: one command per press.
  if (!event.repeat) drive(motion);
}

// The standard mapping: D-pad 12 to 15, left stick on axes 0 and 1, A (0) sends, B (1) stops.
const gamepadSend = 0;
const gamepadStop = 1;
const padMotions = {
  '-1,-1': 'front-left', '0,-1': 'forward', '1,-1': 'front-right', '-1,0': 'turn-left',
  '1,0': 'turn-right', '-1,1': 'back-left', '0,1': 'backward', '1,1': 'back-right',
};
const pressedBefore = {};

function gamepadMotion(pad) {
  const pressed = (i) => Boolean(pad.buttons[i] && pad.buttons[i].pressed);
  const axis = (i) => (pad.axes[i] > 0.5 ? 1 : pad.axes[i] < -0.5 ? -1 : 0);
  let dx = (pressed(15) ? 1 : 0) - (pressed(14) ? 1 : 0);
  let dy = (pressed(13) ? 1 : 0) - (pressed(12) ? 1 : 0);
  if (dx === 0 && dy === 0 && pad.axes.length >= 2) { dx = axis(0); dy = axis(1); }
  return padMotions[dx + ',' + dy] || null;
}

function pollGamepads() {
  const pads = navigator.getGamepads ? [...navigator.getGamepads()].filter(Boolean) : [];
  const seen = pads.length
    ? 'Gamepad: ' + pads[0].id + ' (D-pad or stick picks, A sends, B stops).' : 'No gamepad.';
  // Set only when it changes: it is a live region.
  if ($('gamepad').textContent !== seen) $('gamepad').textContent = seen;
  let picked = null;
  for (const pad of pads) {
    const motion = gamepadMotion(pad);
    if (motion) picked = motion;
    const was = pressedBefore[pad.index] || [];
    const now = pad.buttons.map((b) => Boolean(b && b.pressed));
    pressedBefore[pad.index] = now;
    if (!signedIn) continue;
    if (now[gamepadStop] && !was[gamepadStop]) stop();
    else if (now[gamepadSend] && !was[gamepadSend] && motion) drive(motion);
  }
  for (const button of document.querySelectorAll('[data-motion]')) {
    button.classList.toggle('picked', button.dataset.motion === picked);
  }
}

async function send(command) {
  $('command-error').textContent = '';
  const { status, data } = await api('/api/commands', command);
  if (status === 401) return showSignIn('Your session has ended; sign in again.', true);
  if (status === 409) {
    $('command-error').textContent = (data && data.error) || 'someone else is driving';
    return;
  }
  if (status !== 202) {
    $('command-error').textContent = (data && data.error) || 'not sent (' + status + ')';
    return;
  }
  // Camera and headlight go once, with this command.
  $('camera').value = 'keep';
  $('headlight').value = 'keep';
}

// A motion with the Seconds, camera and headlight picked now.
function drive(motion) {
  const command = pickedSettings();
  command.motion = motion;
  // An empty or unreadable box is no 0 s: the server names the field instead.
  const seconds = $('seconds').value;
  command.seconds = seconds === '' ? null : Number(seconds);
  send(command);
}

// Stops the vehicle wherever the controller is: what runs ends at once, nothing queued
// is sent. Bound to every Stop button.
async function stopVehicle() {
  const result = $('stop-result');
  const headers = {};
  if (!signedIn) {
    // Signed out, Stop asks for the token, and takes it from the sign-in form.
    const token = $('token').value;
    if (token === '') {
      result.textContent = 'Type the access token, then press Stop.';
      $('token').focus();
      return;
    }
    headers.Authorization = 'Bearer ' + token;
  }
  result.textContent = 'Stopping…';
  const { status, data } = await api('/api/stop', {}, headers);
  const cancelled = data && data.cancelled ? '; ' + data.cancelled + ' queued cancelled' : '';
  if (status === 401) {
    result.textContent = signedIn ? 'Sign in to stop the vehicle.' : 'Wrong token: not stopped.';
  } else if (status === 200 && data.stopped) {
    setBadge('Stopped', 'stopped');
    result.textContent = 'Stopped' + cancelled + '.';
  } else if (status === 200 && data.lowBattery) {
    // The wheels are at 0 already, and the board halts: said as the remote says it.
    result.textContent = 'Not stopped: ' + data.message + cancelled + '.';
  } else if (status === 200) {
    result.textContent = 'Nothing was running' + cancelled + '.';
  } else {
    result.textContent = (data && data.error) || 'Not stopped (' + status + ').';
  }
}

function pickedSettings() {
  const command = {};
  if ($('camera').value !== 'keep') command.camera = Number($('camera').value);
  if ($('headlight').value !== 'keep') command.headlight = Number($('headlight').value);
  return command;
}

document.addEventListener('DOMContentLoaded', async () => {
  $('sign-in-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const { status, data } = await api('/api/login', { token: $('token').value });
    $('token').value = '';
    if (status === 204) {
      showRemote();
    } else {
      showSignIn(status === 401 ? 'Wrong token.' : (data && data.error) || 'Sign-in failed.');
    }
  });
  $('sign-out').addEventListener('click', async () => {
    await api('/api/logout', {});
    showSignIn('Signed out.', true);
  });
  for (const button of document.querySelectorAll('[data-motion]')) {
    button.addEventListener('click', () => drive(button.dataset.motion));
  }
  $('send').addEventListener('click', () => send(pickedSettings()));
  for (const button of document.querySelectorAll('[data-stop]')) {
    button.addEventListener('click', stopVehicle);
  }
  $('cancel-queued').addEventListener('click', () => api('/api/commands/cancel', {}));
  $('shutdown').addEventListener('click', () => $('confirm-dialog').showModal());
  $('confirm-dialog').addEventListener('close', () => {
    if ($('confirm-dialog').returnValue === 'confirm') send({ shutdown: true });
  });
  $('seat-release').addEventListener('click', () => api('/api/seat/release', {}));
  $('seat-take').addEventListener('click', () => {
    $('take-text').textContent = 'Take the wheel from ' +
      ((lastState && lastState.seat && lastState.seat.holder) || 'whoever drives') +
      '? They see that you took over.';
    $('take-dialog').showModal();
  });
  $('take-dialog').addEventListener('close', async () => {
    if ($('take-dialog').returnValue === 'confirm') {
      $('command-error').textContent = '';
      await api('/api/seat/take', {});
    }
  });
  document.addEventListener('keydown', onKey);
  window.addEventListener('gamepadconnected', pollGamepads);
  window.addEventListener('gamepaddisconnected', pollGamepads);
  setInterval(pollGamepads, 50);
  setInterval(updateNow, 100);
  window.addEventListener('resize', drawBattery);

  api('/api/sign-in').then(({ status, data }) => {
    if (status === 200 && data && data.tokenFile) {
      $('token-help').textContent = 'First time here? The token is the content of ' +
        data.tokenFile + ' on the machine that runs the remote (on the board: cat ' +
        data.tokenFile + '), made on its first start.';
    }
  });

  // Signed in already, or not; a remote out of reach is asked again.
  const ask = async () => {
    const { status } = await api('/api/state');
    if (status === 200) {
      showRemote();
    } else if (status === 401) {
      showSignIn('');
    } else {
      setBadge('Remote lost', 'offline');
      $('connection').textContent = 'The remote cannot be reached. Trying again in 2 s.';
      setTimeout(ask, 2000);
    }
  };
  ask();
});
