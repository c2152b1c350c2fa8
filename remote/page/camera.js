'use strict';

// The camera's view beside the pad: the newest frames of /api/camera, with the frame rate,
// the age of the frame shown, the camera's three positions and a snapshot. Only one tab of
// a browser streams at a time (claimed over a BroadcastChannel), and only while it is in
// view: a browser opens few connections to one server, and the camera must never take the
// one that a Stop needs.
window.cameraView = (() => {
  const $ = (id) => document.getElementById(id);
  const channel = 'BroadcastChannel' in window ? new BroadcastChannel('k47c1-camera') : null;
  const me = Date.now().toString(36) + Math.random().toString(36).slice(2);
  const claimEveryMs = 1000;
  const claimLapseMs = 3000;
  // A tab that opens asks first who streams, and waits this long for the answer: a browser
  // gets no second stream for as long as a claim takes to come round.
  const askMs = 600;
  // A stream that brings nothing this long while the camera sends is taken for gone (a
  // connection can go quiet without ending, as over a Wi-Fi that dropped) and opened again.
  const silentMs = 4000;
  let camera = null;     // as the state says; null: no camera here
  let signedIn = false;
  let heldBy = null;     // another tab that streams, and when it last said so
  let heardAt = 0;
  let stream = null;     // the AbortController of our stream
  let streamHeardAt = 0; // when our stream last brought anything
  let retryAt = performance.now() + askMs;
  let shown = null;      // { url, number, ageMs, at }
  let arrivals = [];     // when each of the last frames came, ms
  let refusal = '';

  function streaming() { return stream !== null; }
  function inView() { return document.visibilityState !== 'hidden'; }
  function otherHolds() { return heldBy !== null && performance.now() - heardAt < claimLapseMs; }

  function say(message) { if (channel) channel.postMessage(Object.assign({ from: me }, message)); }

  function stop(reason) {
    if (stream) { stream.abort(); stream = null; say({ type: 'released' }); }
    if (reason !== undefined) refusal = reason;
    show();
  }

  // Reads the stream's parts: a boundary line, the part's head, then Content-Length bytes.
  async function read(response, abort) {
    const reader = response.body.getReader();
    let pending = new Uint8Array(0);
    const decoder = new TextDecoder();
    let head = null;
    while (!abort.signal.aborted) {
      const { value, done } = await reader.read();
      if (done) break;
      streamHeardAt = performance.now();
      const joined = new Uint8Array(pending.length + value.length);
      joined.set(pending); joined.set(value, pending.length);
      pending = joined;
      while (true) {
        if (head === null) {
          const text = decoder.decode(pending.subarray(0, Math.min(pending.length, 512)));
          const end = text.indexOf('\r\n\r\n');
          if (end < 0) break;
          head = {};
          for (const line of text.slice(0, end).split('\r\n')) {
            const colon = line.indexOf(':');
            if (colon > 0) head[line.slice(0, colon).toLowerCase()] = line.slice(colon + 1).trim();
          }
          pending = pending.subarray(end + 4);
        }
        const length = Number(head['content-length'] || 0);
        if (pending.length < length + 2) break;
        showFrame(pending.slice(0, length), Number(head['x-frame-number'] || 0),
          Number(head['x-frame-age-us'] || 0) / 1000);
        pending = pending.subarray(length + 2);
        head = null;
      }
    }
  }

  function showFrame(bytes, number, ageMs) {
    const now = performance.now();
    arrivals.push(now);
    while (arrivals.length > 0 && now - arrivals[0] > 2000) arrivals.shift();
    const url = URL.createObjectURL(new Blob([bytes], { type: 'image/jpeg' }));
    const previous = shown;
    shown = { url, number, ageMs, at: now };
    const view = $('camera-view');
    view.src = url;
    view.dataset.frame = String(number);
    if (previous) setTimeout(() => URL.revokeObjectURL(previous.url), 1000);
    refusal = '';
    show();
  }

  async function start() {
    const abort = new AbortController();
    stream = abort;
    streamHeardAt = performance.now();
    say({ type: 'held' });
    try {
      const response = await fetch('/api/camera', { credentials: 'same-origin', signal: abort.signal });
      if (!response.ok) {
        let message = 'the camera cannot be shown (' + response.status + ')';
        try { message = (await response.json()).error || message; } catch (error) { /* as is */ }
        retryAt = performance.now() + 10000;
        if (stream === abort) stop(message);
        return;
      }
      await read(response, abort);
    } catch (error) {
      // Aborted, or the connection went: tried again by the next tick.
    }
    if (stream === abort) { stream = null; say({ type: 'released' }); retryAt = performance.now() + 2000; }
    show();
  }

  // Streams when there is a camera, the tab is in view and no other tab streams.
  function tick() {
    const wanted = signedIn && camera !== null && inView();
    if (!wanted) { if (streaming()) stop(); show(); return; }
    if (streaming() && camera.state === 'streaming' &&
        performance.now() - streamHeardAt > silentMs) {
      stop();
      retryAt = 0;
    }
    if (streaming()) { say({ type: 'held' }); show(); return; }
    if (!otherHolds() && performance.now() >= retryAt) start();
    show();
  }

  function show() {
    const card = $('camera-card');
    if (!card) return;
    card.hidden = camera === null || !signedIn;
    if (card.hidden) return;
    let status = '';
    if (camera.state !== 'streaming') {
      status = camera.message;
    } else if (refusal) {
      status = refusal;
    } else if (!streaming() && otherHolds()) {
      status = 'The camera is shown in another tab of this browser.';
    } else if (!streaming()) {
      status = 'Not shown while the page is out of view.';
    }
    $('camera-status').textContent = status;
    $('camera-status').hidden = status === '';
    $('camera-here').hidden = streaming() || !otherHolds();
    const fresh = shown && streaming() && camera.state === 'streaming';
    $('camera-view').classList.toggle('stale', !fresh);
    $('camera-snapshot').disabled = !shown;
    if (fresh) {
      const ageMs = shown.ageMs + (performance.now() - shown.at);
      const rate = arrivals.length > 1
        ? (arrivals.length - 1) * 1000 / (arrivals[arrivals.length - 1] - arrivals[0]) : 0;
      $('camera-rate').textContent = rate.toFixed(1) + ' frames/s';
      $('camera-age').textContent = ageMs < 1000 ? Math.round(ageMs) + ' ms old'
        : (ageMs / 1000).toFixed(1) + ' s old';
      $('camera-age').classList.toggle('late', ageMs > 1000);
    } else {
      $('camera-rate').textContent = '–';
      $('camera-age').textContent = '';
    }
  }

  function snapshot() {
    if (!shown) return;
    const link = document.createElement('a');
    link.href = shown.url;
    link.download = 'k47c1-camera-' + new Date().toISOString().replace(/[:.]/g, '-') + '.jpg';
    document.body.appendChild(link);
    link.click();
    link.remove();
  }

  if (channel) {
    channel.onmessage = ({ data }) => {
      if (!data || data.from === me) return;
      if (data.type === 'who') {
        if (streaming()) say({ type: 'held' });
      } else if (data.type === 'held') {
        // Two that began at once: the one named first keeps it, and says so at once.
        if (streaming() && data.from > me) { say({ type: 'held' }); return; }
        if (streaming()) stop();
        heldBy = data.from; heardAt = performance.now();
      } else if (data.type === 'released' && data.from === heldBy) {
        heldBy = null;
      } else if (data.type === 'take' && streaming()) {
        stop();
        heldBy = data.from; heardAt = performance.now();
      }
      show();
    };
  }

  say({ type: 'who' });

  document.addEventListener('DOMContentLoaded', () => {
    $('camera-snapshot').addEventListener('click', snapshot);
    $('camera-here').addEventListener('click', () => {
      say({ type: 'take' });
      heldBy = null;
      retryAt = 0;
      if (!streaming()) start();
    });
    for (const button of document.querySelectorAll('[data-camera-position]')) {
      button.addEventListener('click', () => send({ camera: Number(button.dataset.cameraPosition) }));
    }
    document.addEventListener('visibilitychange', tick);
    window.addEventListener('pagehide', () => stop());
    setInterval(tick, claimEveryMs);
    setInterval(show, 250);
  });

  return {
    // The state's "camera" (null: none here), whenever the state comes.
    render(state) { camera = state === undefined ? null : state; signedIn = true; tick(); },
    signedOut() { signedIn = false; stop(); },
  };
})();
