'use strict';
// The page as its users meet it, in headless Chromium against a remote that this script
// starts, ends and starts again itself (REMOTE_PROGRAM, on the harness's controller):
// ten tabs of one browser and a Stop from any of them, canvases at 2 and 3 device pixels
// per CSS pixel, 70 sign-ins beside a driver, a 65th live view refused and coming back,
// the remote ended for 5 s under two pages, a stop from outside the remote, a page opened
// midway through a command, the signed-out page, and the names of commands.
//   REMOTE_PROGRAM  TOKEN_FILE  WORK_DIR  TRACE_FILE  LOG_FILE
const {
  setting, tokenOf, launchChromium, waitForText, noteWhenTextShows, whenTextShowed, noteWhenClicked,
  whenClicked, readTrace, whenCallWritten,
} = require('./page_helpers');
const assert = require('assert');
const childProcess = require('child_process');
const fs = require('fs');
const http = require('http');
const net = require('net');
const os = require('os');
const path = require('path');

const program = setting('REMOTE_PROGRAM');
const workDir = setting('WORK_DIR');
const traceFile = setting('TRACE_FILE');
const logFile = setting('LOG_FILE');
const token = tokenOf(setting('TOKEN_FILE'));
const phone = { width: 390, height: 844 };
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'k47c1-page-users-'));
const tokenFile = path.join(home, 'token');
fs.writeFileSync(tokenFile, token + '\n', { mode: 0o600 });
let port = 0;
let url = '';
let remote = null;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port: found } = server.address();
      server.close(() => resolve(found));
    });
  });
}

async function startRemote() {
  remote = childProcess.spawn(program, ['-d', workDir, '-k', tokenFile, '-l', '127.0.0.1:' + port,
    '--log', logFile, '--trace', traceFile, '--seat-idle', '900'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  remote.stdout.on('data', (data) => { output += data; });
  remote.stderr.on('data', (data) => { output += data; });
  const deadline = Date.now() + 20000;
  while (!output.includes('open http://')) {
    if (Date.now() > deadline || remote.exitCode !== null) throw new Error('no remote: ' + output);
    await sleep(20);
  }
}

async function endRemote() {
  const ended = new Promise((resolve) => remote.once('exit', resolve));
  remote.kill('SIGTERM');
  await ended;
}

const traceCalls = () => readTrace(traceFile).calls;
const waitForCall = (call, from) => whenCallWritten(traceFile, call, from);

// The controller: whoever holds the lock on its lock file, as the kernel's table says.
function controllerPid() {
  const inode = fs.statSync(path.join(workDir, '.k47c1.lock')).ino;
  for (const line of fs.readFileSync('/proc/locks', 'utf8').split('\n')) {
    const fields = line.trim().split(/\s+/);
    if (fields.length > 5 && fields[5].split(':')[2] === String(inode)) return Number(fields[4]);
  }
  return -1;
}

async function api(method, where, body, cookie) {
  const headers = { 'Content-Type': 'application/json' };
  if (cookie) headers.Cookie = cookie;
  const response = await fetch(url + where, {
    method, headers, body: body === undefined ? undefined : JSON.stringify(body),
  });
  return response;
}

async function signInByApi() {
  const response = await api('POST', 'api/login', { token });
  assert.strictEqual(response.status, 204, 'a sign-in was refused');
  return response.headers.get('set-cookie').split(';')[0];
}

async function signIn(page) {
  await page.goto(url);
  await page.getByLabel('Access token').fill(token);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await waitForText(page, '#controller', 'Free');
}

async function forward(page, seconds) {
  await page.getByLabel('Seconds').fill(String(seconds));
  await page.getByRole('button', { name: 'Forward', exact: true }).click();
}

async function visibleButtons(page) {
  return page.evaluate(() => [...document.querySelectorAll('button')]
    .filter((button) => button.offsetParent !== null || getComputedStyle(button).position === 'fixed')
    .filter((button) => button.getClientRects().length > 0).map((button) => button.textContent.trim()));
}

// Ten tabs share one stream, and Stop answers at once from any of them.
async function tenTabs(context, how) {
  const tabs = [await context.newPage()];
  await signIn(tabs[0]);
  for (let i = 1; i < 10; ++i) {
    tabs.push(await context.newPage());
    await tabs[i].goto(url);
  }
  for (const tab of tabs) await waitForText(tab, '#controller', 'Free');
  const times = [];
  for (const stopper of [9, 4]) {
    const before = traceCalls().length;
    await forward(tabs[0], 49.5);
    await waitForCall('mraa_pwm_pulsewidth_us 6 2000', before);
    await waitForText(tabs[stopper], '#controller', 'Busy');
    // As a user does: the tab comes to the front, and Stop is pressed there.
    await tabs[stopper].bringToFront();
    const running = traceCalls().length;
    await noteWhenClicked(tabs[stopper], '#stop');
    await tabs[stopper].locator('#stop').click();
    // From the tab's click to the trace's write of the wheel at 0.
    times.push(Math.round(await waitForCall('mraa_pwm_pulsewidth_us 6 0', running) -
      await whenClicked(tabs[stopper], '#stop')));
    await waitForText(tabs[stopper], '#stop-result', 'Stopped');
    for (const tab of tabs) await waitForText(tab, '#controller', 'Free');
  }
  // Generous for a loaded machine; a Stop held behind the tabs' streams never comes.
  assert(Math.max(...times) < 5000, 'Stop took ' + times.join(' and ') + ' ms');
  console.log('from Stop pressed in the tenth and the fifth of ten tabs to the wheels at 0, ' + how +
    ': ' + times.join(' and ') + ' ms');
  return tabs;
}

// Redraws the battery graph and the replay 20 times at this many device pixels per CSS pixel.
async function canvasesKeepTheirSize(browser, ratio) {
  const context = await browser.newContext({ viewport: phone, deviceScaleFactor: ratio });
  const page = await context.newPage();
  await signIn(page);
  await page.waitForFunction(() => document.querySelector('#battery-graph').dataset.threshold);
  for (let i = 0; i < 20; ++i) {
    await page.evaluate(() => window.dispatchEvent(new Event('resize')));
  }
  const graph = await page.evaluate(() => {
    const canvas = document.querySelector('#battery-graph');
    return [canvas.getBoundingClientRect().height, canvas.height, canvas.clientWidth, canvas.width];
  });
  assert.deepStrictEqual(graph, [180, 180 * ratio, graph[2], Math.round(graph[2] * ratio)],
    'the battery graph at ' + ratio + ' px per CSS px');

  const replay = await page.evaluate(async () => (await fetch('/api/replay')).text());
  const replayFile = path.join(home, 'replay-' + ratio + '.html');
  fs.writeFileSync(replayFile, replay);
  const replayPage = await context.newPage();
  await replayPage.goto('file://' + replayFile);
  const slider = replayPage.locator('#slider');
  const last = Number(await slider.getAttribute('max'));
  for (let i = 0; i < 20; ++i) {
    await slider.evaluate((input, value) => {
      input.value = String(value);
      input.dispatchEvent(new Event('input'));
    }, Math.round(last * i / 19));
  }
  const sizes = await replayPage.evaluate(() => ['timeline', 'path'].map((id) => {
    const canvas = document.getElementById(id);
    return [canvas.getBoundingClientRect().height, canvas.height];
  }));
  assert.deepStrictEqual(sizes, [[260, 260 * ratio], [420, 420 * ratio]],
    'the replay at ' + ratio + ' px per CSS px');
  await context.close();
}

async function main() {
  port = await freePort();
  url = 'http://127.0.0.1:' + port + '/';
  await startRemote();
  const browser = await launchChromium();
  try {
    // Signed out: the sign-in form and a Stop that asks for the token, nothing more.
    const stranger = await browser.newPage({ viewport: phone });
    stranger.setDefaultTimeout(20000);
    await stranger.goto(url);
    await waitForText(stranger, '#controller', 'Signed out');
    assert.deepStrictEqual((await visibleButtons(stranger)).sort(), ['Sign in', 'Stop']);
    await stranger.locator('#stop').click();
    await waitForText(stranger, '#stop-result', 'Type the access token');
    await stranger.close();

    // Without shared workers, one tab leads over a broadcast channel.
    const leading = await browser.newContext({ viewport: phone, deviceScaleFactor: 2 });
    leading.setDefaultTimeout(20000);
    await leading.addInitScript(() => { window.SharedWorker = undefined; });
    const led = await tenTabs(leading, 'without shared workers');
    // Signed out in one tab, signed out in all.
    await led[3].getByRole('button', { name: 'Sign out' }).click();
    for (const tab of led) await waitForText(tab, '#controller', 'Signed out');
    await leading.close();

    const context = await browser.newContext({ viewport: phone, deviceScaleFactor: 2 });
    context.setDefaultTimeout(20000);
    const tabs = await tenTabs(context, 'with a shared worker');
    const page = tabs[0];

    // The path right under the pad on a phone.
    const [drive, pathCard] = await page.evaluate(() => ['.drive', '.path-card'].map((selector) => {
      const box = document.querySelector(selector).getBoundingClientRect();
      return { top: box.top, bottom: box.bottom };
    }));
    assert(pathCard.top > drive.bottom && pathCard.top - drive.bottom < 40, 'the path is not under the pad');

    // Commands by name, the line beside; the seat's time as the remote was started with.
    const before = traceCalls().length;
    await page.getByLabel('Headlight').selectOption('2');
    await forward(page, 6);
    await waitForCall('mraa_pwm_pulsewidth_us 6 2000', before);
    const started = Date.now();
    await waitForText(page, '#queue li', 'Forward 6 s, headlight 2');
    await waitForText(page, '#queue li code.raw', 'xxxxxx012xxxx2');
    await waitForText(page, '#seat-text', 'let go after 15 minutes');
    // A page opened midway says what is left of the command, from when it began.
    await sleep(Math.max(0, 3500 - (Date.now() - started)));
    const midway = await context.newPage();
    await midway.goto(url);
    await waitForText(midway, '#now-left', 's left of 6.0 s');
    const left = Number((await midway.locator('#now-left').textContent()).split(' ')[0]);
    assert(left < 3.5, left + ' s left, 3.5 s into a 6 s forward');
    await midway.close();
    await waitForText(page, '#history li:first-child', 'done');
    // Labels on the path stay apart, also of turns on one spot.
    for (let i = 0; i < 3; ++i) {
      const last = await page.evaluate(() => Number(document.querySelector('#history li').dataset.id));
      await page.getByLabel('Seconds').fill('0.5');
      await page.getByRole('button', { name: 'Turn left', exact: true }).click();
      await page.waitForFunction((id) => {
        const entry = document.querySelector('#history li:first-child');
        return Number(entry.dataset.id) > id && entry.textContent.includes('done');
      }, last);
    }
    await page.waitForFunction(() => document.querySelectorAll('#path-view .number').length >= 6);
    const boxes = await page.evaluate(() => [...document.querySelectorAll('#path-view .number')]
      .map((label) => { const b = label.getBBox(); return [b.x, b.y, b.width, b.height]; }));
    for (let i = 0; i < boxes.length; ++i) {
      for (let j = i + 1; j < boxes.length; ++j) {
        const [a, b] = [boxes[i], boxes[j]];
        const apart = a[0] + a[2] <= b[0] || b[0] + b[2] <= a[0] || a[1] + a[3] <= b[1] ||
          b[1] + b[3] <= a[1];
        assert(apart, 'path labels ' + i + ' and ' + j + ' overlap');
      }
    }

    // 70 sign-ins elsewhere: each session holds, and the driver keeps the wheel and Stop.
    const cookies = [];
    for (let i = 0; i < 70; ++i) cookies.push(await signInByApi());
    for (const cookie of cookies) {
      assert.strictEqual((await api('GET', 'api/state', undefined, cookie)).status, 200,
        'a session signed in a moment ago has gone');
    }
    await waitForText(page, '#seat-text', 'You hold the wheel');
    const running = traceCalls().length;
    await forward(page, 49.5);
    await waitForCall('mraa_pwm_pulsewidth_us 6 2000', running);
    await page.locator('#stop').click();
    await waitForText(page, '#stop-result', 'Stopped');
    await waitForText(page, '#controller', 'Free');

    // A viewer is told once who drives.
    const viewer = await browser.newPage({ viewport: phone });
    viewer.setDefaultTimeout(20000);
    await signIn(viewer);
    await forward(page, 1);
    await waitForText(viewer, '#pad-holder', 'driving: ');
    assert.strictEqual((await viewer.locator('body').textContent()).split('driving: ').length - 1, 1);

    // The 65th live view is refused, says why and comes in once there is room.
    // From other addresses of the loopback, as from the other pupils' machines.
    const streams = [];
    for (let i = 0; i < 62; ++i) {
      const status = await new Promise((resolve, reject) => {
        const request = http.get({
          host: '127.0.0.1', port, path: '/api/events', localAddress: '127.0.0.' + (10 + i % 8),
          headers: { Cookie: cookies[i], Accept: 'text/event-stream' },
        }, (response) => resolve(response.statusCode));
        request.on('error', reject);
        streams.push(request);
      });
      assert.strictEqual(status, 200, 'live view ' + (i + 3) + ' refused');
    }
    const late = await browser.newPage({ viewport: phone });
    late.setDefaultTimeout(20000);
    await late.goto(url);
    await late.getByLabel('Access token').fill(token);
    await late.getByRole('button', { name: 'Sign in' }).click();
    await waitForText(late, '#controller', 'No live view');
    await waitForText(late, '#connection', 'too many live views');
    assert(await late.getByRole('button', { name: 'Forward', exact: true }).isDisabled());
    for (const request of streams.splice(0, 3)) request.destroy();
    await waitForText(late, '#controller', 'Free');
    for (const request of streams) request.destroy();

    // The remote frozen for 5 s (its process stopped): both pages say so within 2 s, from
    // the stream falling silent, and come back when it goes on.
    await waitForText(viewer, '#controller', 'Free');
    // A quiet remote is no lost one.
    await page.evaluate(() => {
      window.sawLost = false;
      new MutationObserver(() => {
        if (document.querySelector('#controller').textContent.includes('lost')) window.sawLost = true;
      }).observe(document.querySelector('#controller'), { childList: true, characterData: true, subtree: true });
    });
    await sleep(3000);
    assert(!(await page.evaluate(() => window.sawLost)), 'a quiet remote was shown as lost');
    for (const shown of [page, viewer]) await noteWhenTextShows(shown, '#controller', 'Remote lost');
    remote.kill('SIGSTOP');
    const frozen = Date.now();
    let frozenShownMs = 0;
    for (const shown of [page, viewer]) {
      frozenShownMs = Math.max(frozenShownMs, await whenTextShowed(shown, '#controller', 'Remote lost') - frozen);
    }
    await sleep(5000 - (Date.now() - frozen));
    remote.kill('SIGCONT');
    assert(frozenShownMs < 2000, 'the frozen remote was shown after ' + frozenShownMs + ' ms');
    console.log('a frozen remote shown on both pages after ' + frozenShownMs + ' ms');
    for (const shown of [page, viewer]) await waitForText(shown, '#controller', 'Free');

    // The remote ended for 5 s under two pages: both say so within 2 s, grey out, and
    // come back by themselves, still signed in.
    await waitForText(viewer, '#controller', 'Free');
    for (const shown of [page, viewer]) await noteWhenTextShows(shown, '#controller', 'Remote lost');
    await endRemote();
    const ended = Date.now();
    let endedShownMs = 0;
    for (const shown of [page, viewer]) {
      endedShownMs = Math.max(endedShownMs, await whenTextShowed(shown, '#controller', 'Remote lost') - ended);
      assert(await shown.getByRole('button', { name: 'Forward', exact: true }).isDisabled());
    }
    assert(endedShownMs < 2000, 'the lost remote was shown after ' + endedShownMs + ' ms');
    console.log('an ended remote shown on both pages after ' + endedShownMs + ' ms');
    await sleep(5000 - (Date.now() - ended));
    await startRemote();
    for (const shown of [page, viewer]) {
      await waitForText(shown, '#controller', 'Free');
      assert(await shown.locator('#sign-in').isHidden(), 'signed out by a restart');
    }

    // Stopped from outside the remote during a 20 s forward: "stopped", at once.
    const outside = traceCalls().length;
    await forward(page, 20);
    await waitForCall('mraa_pwm_pulsewidth_us 6 2000', outside);
    await waitForText(page, '#controller', 'Busy');
    const stoppedId = await page.evaluate(() => document.querySelector('#queue li').dataset.id);
    // When the page showed it, by the page's clock.
    await page.evaluate((id) => {
      window.stoppedShownAt = 0;
      const history = document.querySelector('#history');
      const observer = new MutationObserver(() => {
        const entry = history.querySelector('li[data-id="' + id + '"]');
        if (entry !== null && entry.querySelector('.state').textContent === 'stopped') {
          window.stoppedShownAt = Date.now();
          observer.disconnect();
        }
      });
      observer.observe(history, { childList: true, characterData: true, subtree: true });
    }, stoppedId);
    process.kill(controllerPid(), 'SIGTERM');
    const killed = Date.now();
    const shownAt = await page.waitForFunction(() => window.stoppedShownAt);
    const seenMs = (await shownAt.jsonValue()) - killed;
    assert(seenMs < 3000, 'the stop was seen after ' + seenMs + ' ms');
    console.log('a stop from outside shown after ' + seenMs + ' ms');
    await waitForText(page, '#controller', 'Free');
    const after = await page.evaluate(() => Number(document.querySelector('#history li').dataset.id));
    await forward(page, 0.5);
    await page.waitForFunction((id) => {
      const entry = document.querySelector('#history li:first-child');
      return Number(entry.dataset.id) > id && entry.textContent.includes('done');
    }, after);

    // Signed out means nothing of the vehicle on the screen, in every tab: the others hear it
    // from the tab that signed out, also while the remote is slow to answer the shared feed's
    // look at its ended stream (here frozen right after it answered the sign-out).
    await page.route('**/api/logout', async (route) => {
      const response = await route.fetch();
      remote.kill('SIGSTOP');
      await route.fulfill({ response });
    });
    await page.getByRole('button', { name: 'Sign out' }).click();
    try {
      for (const tab of [page, tabs[9]]) await waitForText(tab, '#controller', 'Signed out');
    } finally {
      remote.kill('SIGCONT');
    }
    for (const tab of [page, tabs[9]]) {
      await waitForText(tab, '#controller', 'Signed out');
      assert.deepStrictEqual((await visibleButtons(tab)).sort(), ['Sign in', 'Stop']);
      assert.strictEqual(await tab.locator('#history li').count(), 0);
    }
    await context.close();

    for (const ratio of [2, 3]) await canvasesKeepTheirSize(browser, ratio);
  } finally {
    await browser.close();
    if (remote && remote.exitCode === null) {
      remote.kill('SIGCONT');
      await endRemote();
    }
    fs.rmSync(home, { recursive: true, force: true });
  }
}

main().then(() => console.log('the page kept its users'), (error) => {
  console.error(error);
  if (remote && remote.exitCode === null) {
    remote.kill('SIGCONT');
    remote.kill('SIGTERM');
  }
  process.exit(1);
});
