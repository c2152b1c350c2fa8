'use strict';

// The remote's page: signs in, sends what the user picks, and shows the live state that
// the server streams. Everything shown is set as text, never as markup.
const $ = (id) => document.getElementById(id);
let events = null;

async function api(path, body) {
  const options = { credentials: 'same-origin' };
  if (body !== undefined) {
    options.method = 'POST';
    options.headers = { 'Content-Type': 'application/json' };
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

function showSignIn(message) {
  if (events) { events.close(); events = null; }
  $('remote').hidden = true;
  $('sign-out').hidden = true;
  $('sign-in').hidden = false;
  $('sign-in-error').textContent = message || '';
  setBadge('Signed out');
  $('token').focus();
}

function showRemote() {
  $('sign-in').hidden = true;
  $('remote').hidden = false;
  $('sign-out').hidden = false;
  startEvents();
}

function startEvents() {
  if (events) events.close();
  events = new EventSource('/api/events');
  events.onmessage = (message) => render(JSON.parse(message.data));
  events.onerror = async () => {
    // The stream also ends when the session does.
    const { status } = await api('/api/state');
    if (status === 401) {
      showSignIn('Your session has ended; sign in again.');
    } else if (events && events.readyState === EventSource.CLOSED) {
      setTimeout(startEvents, 2000);
    }
  };
}

function item(entry) {
  const li = document.createElement('li');
  const line = document.createElement('code');
  line.textContent = '#' + entry.id + ' ' + entry.line;
  const state = document.createElement('span');
  state.className = 'state state-' + entry.state.replace(' ', '-');
  state.textContent = entry.state;
  li.append(line, state);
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
  const kinds = {
    'Free': 'free', 'Busy': 'busy', 'Not responding': 'not-responding', 'Stopped': 'stopped',
  };
  setBadge(state.controller, kinds[state.controller]);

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
      width.textContent = channel.pulseWidthUs + ' µs';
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
    log.textContent = state.log.join('\n');
    if (atEnd) log.scrollTop = log.scrollHeight;
  }
}

async function send(command) {
  $('command-error').textContent = '';
  const { status, data } = await api('/api/commands', command);
  if (status === 401) return showSignIn('Your session has ended; sign in again.');
  if (status !== 202) {
    $('command-error').textContent = (data && data.error) || 'not sent (' + status + ')';
    return;
  }
  // Camera and headlight go once, with this command.
  $('camera').value = 'keep';
  $('headlight').value = 'keep';
}

// Stops the vehicle wherever the controller is: what runs ends at once, nothing queued
// is sent. Bound to every Stop button.
async function stopVehicle() {
  const result = $('stop-result');
  result.textContent = 'Stopping…';
  const { status, data } = await api('/api/stop', {});
  const cancelled = data && data.cancelled ? '; ' + data.cancelled + ' queued cancelled' : '';
  if (status === 401) {
    result.textContent = 'Sign in to stop the vehicle.';
  } else if (status === 200 && data.stopped) {
    setBadge('Stopped', 'stopped');
    result.textContent = 'Stopped' + cancelled + '.';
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
    showSignIn('Signed out.');
  });
  for (const button of document.querySelectorAll('[data-motion]')) {
    button.addEventListener('click', () => {
      const command = pickedSettings();
      command.motion = button.dataset.motion;
      // An empty or unreadable box is no 0 s: the server names the field instead.
      const seconds = $('seconds').value;
      command.seconds = seconds === '' ? null : Number(seconds);
      send(command);
    });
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

  api('/api/sign-in').then(({ status, data }) => {
    if (status === 200 && data && data.tokenFile) {
      $('token-help').textContent = 'First time here? The token is the content of ' +
        data.tokenFile + ' on the machine that runs the remote (on the board: cat ' +
        data.tokenFile + '), made on its first start.';
    }
  });

  const { status, data } = await api('/api/state');
  if (status === 200) {
    render(data);
    showRemote();
  } else {
    showSignIn('');
  }
});
