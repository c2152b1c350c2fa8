'use strict';

// The live state, one stream for the whole browser: run as a SharedWorker, every tab of the
// page shares one connection to /api/events (a browser opens few to one host, and Stop must
// never wait for one). A browser without SharedWorker runs the same feed in each tab.
//
// A feed posts to its listeners:
//   {kind: 'state', state}                      every state the remote sends
//   {kind: 'path', path} / {kind: 'battery', battery}   fetched when the state says so
//   {kind: 'link', link: 'up' | 'lost' | 'refused' | 'signed-out', message, retryInS}
// and takes {kind: 'start'} (signed in: connect now) and {kind: 'stop'} (signed out).

// eslint-disable-next-line no-unused-vars
function makeFeed(post) {
  const silenceMs = 1300;  // the remote sends at least every 0.75 s
  const firstRetryMs = 500;
  const lastRetryMs = 8000;
  const sessionEnded = 'Your session has ended; sign in again.';
  let wanted = false;
  let reader = null;
  let abort = null;
  let watchdog = null;
  let retryTimer = null;
  let retryMs = firstRetryMs;
  let last = null;  // the latest state, for a tab that joins
  let lastAt = 0;
  let lastLink = null;
  let moving = false;
  let pathBusy = false;
  let pathAgain = false;
  let lastBoard = null;
  let lastBatteryTime;  // undefined: none fetched yet

  function link(kind, message, retryInS) {
    lastLink = { kind: 'link', link: kind, message: message || '', retryInS: retryInS || 0 };
    post(lastLink);
  }

  async function getJson(path) {
    try {
      const response = await fetch(path, { credentials: 'same-origin' });
      if (response.status !== 200) return null;
      return await response.json();
    } catch (error) {
      return null;
    }
  }

  async function refreshPath() {
    if (pathBusy) { pathAgain = true; return; }
    pathBusy = true;
    do {
      pathAgain = false;
      const data = await getJson('/api/path');
      if (data) post({ kind: 'path', path: data.path });
    } while (pathAgain && wanted);
    pathBusy = false;
  }

  async function refreshBattery() {
    const data = await getJson('/api/battery');
    if (data) post({ kind: 'battery', battery: data });
  }

  function onState(state) {
    last = state;
    lastAt = Date.now();
    post({ kind: 'state', state });
    const board = JSON.stringify(state.board);
    if (board !== lastBoard) { lastBoard = board; refreshPath(); }
    // A width unknown (null: calls went unrecorded) moves no wheel.
    moving = Boolean(state.board && state.board.channels.slice(0, 2)
      .some((channel) => channel.pulseWidthUs));
    const batteryTime = (state.battery && state.battery.time) || null;
    if (batteryTime !== lastBatteryTime) { lastBatteryTime = batteryTime; refreshBattery(); }
  }

  function quiet() {
    clearTimeout(watchdog);
    watchdog = null;
    if (abort) abort.abort();
    abort = null;
    reader = null;
  }

  function retryLater(kind, message) {
    quiet();
    if (!wanted) return;
    const waitMs = retryMs;
    retryMs = Math.min(lastRetryMs, retryMs * 2);
    link(kind, message, Math.ceil(waitMs / 1000));
    clearTimeout(retryTimer);
    retryTimer = setTimeout(connect, waitMs);
  }

  function heard() {
    clearTimeout(watchdog);
    watchdog = setTimeout(() => retryLater('lost', 'The remote does not answer.'), silenceMs);
  }

  // One "data:" event at a time, as the server writes them.
  function take(block) {
    let event = 'message';
    const data = [];
    for (const line of block.split('\n')) {
      if (line.startsWith('event:')) event = line.slice(6).trim();
      else if (line.startsWith('data:')) data.push(line.slice(5).replace(/^ /, ''));
    }
    if (event === 'message' && data.length) onState(JSON.parse(data.join('\n')));
  }

  async function connect() {
    clearTimeout(retryTimer);
    retryTimer = null;
    if (!wanted || abort) return;
    abort = new AbortController();
    const mine = abort;
    heard();
    let response;
    try {
      response = await fetch('/api/events', {
        credentials: 'same-origin', signal: mine.signal,
        headers: { Accept: 'text/event-stream' },
      });
    } catch (error) {
      if (abort === mine) retryLater('lost', 'The remote cannot be reached.');
      return;
    }
    if (abort !== mine) return;
    if (response.status === 401) {
      quiet();
      wanted = false;
      link('signed-out', sessionEnded);
      return;
    }
    if (response.status !== 200) {
      let message = 'The remote refused the live view (' + response.status + ')';
      try { message = 'The remote refused the live view: ' + (await response.json()).error; } catch (error) {
        // no reason given
      }
      if (abort === mine) retryLater('refused', message + '.');
      return;
    }
    retryMs = firstRetryMs;
    link('up');
    reader = response.body.getReader();
    const decoder = new TextDecoder();
    let text = '';
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        heard();
        text += decoder.decode(value, { stream: true });
        let end;
        while ((end = text.indexOf('\n\n')) >= 0) {
          take(text.slice(0, end));
          text = text.slice(end + 2);
        }
      }
    } catch (error) {
      // ended below
    }
    if (abort !== mine) return;
    // The stream also ends when the session does.
    const state = await getJson('/api/state');
    if (abort !== mine) return;
    if (state === null && wanted) {
      try {
        const check = await fetch('/api/state', { credentials: 'same-origin' });
        if (check.status === 401) {
          quiet();
          wanted = false;
          link('signed-out', sessionEnded);
          return;
        }
      } catch (error) {
        // unreachable: retried below
      }
    }
    retryLater('lost', 'The connection to the remote was lost.');
  }

  // While the wheels turn, the path follows the vehicle.
  setInterval(() => { if (wanted && moving && abort) refreshPath(); }, 300);

  return {
    take(message, reply) {
      if (message.kind === 'start') {
        wanted = true;
        retryMs = firstRetryMs;
        if (last && reply) {
          // As it is now: the running command has run on since the state came.
          const state = JSON.parse(JSON.stringify(last));
          for (const entry of state.queue) {
            if (entry.sentMsAgo !== undefined) entry.sentMsAgo += Date.now() - lastAt;
          }
          reply({ kind: 'state', state });
        }
        // A tab that starts has signed in anew: the end of the session before is no news
        // for it, and would send it back to the sign-in form.
        if (lastLink && lastLink.link === 'signed-out') lastLink = null;
        if (lastLink && reply) reply(lastLink);
        if (!abort) connect();
        else { refreshPath(); refreshBattery(); }
      } else if (message.kind === 'stop') {
        wanted = false;
        last = null;
        lastLink = null;
        lastBoard = null;
        lastBatteryTime = undefined;
        clearTimeout(retryTimer);
        quiet();
        // The session is over for every tab: they hear it now, as the look into the stream's
        // end that would have told them is cut short here. Not kept for a tab signed in anew.
        post({ kind: 'link', link: 'signed-out', message: sessionEnded });
      }
    },
  };
}

if (typeof SharedWorkerGlobalScope !== 'undefined' && self instanceof SharedWorkerGlobalScope) {
  const ports = new Set();
  const feed = makeFeed((message) => { for (const port of ports) port.postMessage(message); });
  self.onconnect = (event) => {
    const port = event.ports[0];
    ports.add(port);
    port.onmessage = (message) => {
      if (message.data.kind === 'bye') { ports.delete(port); return; }
      feed.take(message.data, (reply) => port.postMessage(reply));
    };
    port.start();
  };
}
