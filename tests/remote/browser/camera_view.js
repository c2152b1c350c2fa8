'use strict';
// The camera's view in headless Chromium: frames that advance beside the pad with their rate
// and age, the camera's positions as buttons on it, a snapshot that saves the frame shown;
// on a phone the view sits above the pad.
// A camera unplugged meanwhile is said on the view, and shown again once it is back; so is
// the view over a connection that went quiet.
//   REMOTE_URL  TOKEN_FILE  TRACE_FILE  CAMERA_DEVICE  [SCREENSHOT  PHONE_SCREENSHOT]
const { setting, tokenOf, launchChromium, waitForText } = require('./page_helpers');
const assert = require('assert');
const fs = require('fs');
const net = require('net');

const url = setting('REMOTE_URL');
const token = tokenOf(setting('TOKEN_FILE'));
const traceFile = setting('TRACE_FILE');
const cameraDevice = setting('CAMERA_DEVICE');

function traceHas(call) {
  return fs.readFileSync(traceFile, 'utf8').split('\n')
    .some((line) => line.slice(line.indexOf(' ') + 1) === call);
}

// The frame numbers the view shows over a while, each new one as it comes.
async function framesShown(page, count) {
  const seen = [];
  const deadline = Date.now() + 20000;
  while (seen.length < count && Date.now() < deadline) {
    const frame = await page.locator('#camera-view').getAttribute('data-frame');
    if (frame !== null && frame !== seen[seen.length - 1]) seen.push(frame);
    await page.waitForTimeout(20);
  }
  return seen.map(Number);
}

// A way to the remote whose connections can go quiet without ending, as they do over a
// Wi-Fi that dropped: nothing more passes on them, and new connections pass as before.
function quietingProxy(target) {
  const pairs = new Set();
  const server = net.createServer((client) => {
    const upstream = net.connect(Number(target.port), target.hostname);
    const pair = { quiet: false };
    pairs.add(pair);
    client.on('data', (data) => { if (!pair.quiet) upstream.write(data); });
    upstream.on('data', (data) => { if (!pair.quiet) client.write(data); });
    const end = () => { pairs.delete(pair); client.destroy(); upstream.destroy(); };
    for (const socket of [client, upstream]) { socket.on('close', end); socket.on('error', end); }
  });
  return {
    listen: () => new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port))),
    quieten() { for (const pair of pairs) pair.quiet = true; },
    close() { server.close(); },
  };
}

// Over a connection that went quiet, the view comes back by itself, as the rest does.
async function comesBackAfterAQuietConnection(browser) {
  const proxy = quietingProxy(new URL(url));
  const port = await proxy.listen();
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  try {
    const page = await context.newPage();
    page.setDefaultTimeout(20000);
    await page.goto('http://127.0.0.1:' + port + '/');
    await page.getByLabel('Access token').fill(token);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await waitForText(page, '#controller', 'Free');
    assert.strictEqual((await framesShown(page, 3)).length, 3, 'no frames through the proxy');
    proxy.quieten();
    const before = Number(await page.locator('#camera-view').getAttribute('data-frame'));
    await waitForText(page, '#controller', 'Remote lost');
    await waitForText(page, '#controller', 'Free');
    await page.waitForFunction((shown) =>
      Number(document.querySelector('#camera-view').dataset.frame) > shown, before);
  } finally {
    await context.close();
    proxy.close();
  }
}

async function main() {
  const browser = await launchChromium();
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, acceptDownloads: true });
    const page = await context.newPage();
    page.setDefaultTimeout(20000);
    await page.goto(url);
    await page.getByLabel('Access token').fill(token);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await waitForText(page, '#controller', 'Free');

    const frames = await framesShown(page, 6);
    assert.strictEqual(frames.length, 6, 'the view did not advance: ' + frames.join(' '));
    for (let i = 1; i < frames.length; i++) assert(frames[i] > frames[i - 1], frames.join(' '));
    // The width of a frame once it has loaded: while the next one loads the view has none.
    const width = await page.waitForFunction(() => document.querySelector('#camera-view').naturalWidth || null);
    assert.strictEqual(await width.jsonValue(), 640);
    await page.waitForFunction(() => /^[0-9.]+ frames\/s$/.test(document.querySelector('#camera-rate').textContent) &&
      parseFloat(document.querySelector('#camera-rate').textContent) > 5);
    await page.waitForFunction(() => / ms old$/.test(document.querySelector('#camera-age').textContent));
    assert.strictEqual(await page.locator('#camera-status').isHidden(), true);

    // Beside the pad on a wide screen.
    const view = await page.locator('#camera-view').boundingBox();
    const pad = await page.locator('#pad').boundingBox();
    assert(view.x + view.width <= pad.x + 1, 'the view is not beside the pad');
    if (process.env.SCREENSHOT) await page.screenshot({ path: process.env.SCREENSHOT, fullPage: true });

    // A position from the buttons on the view.
    await page.getByRole('button', { name: 'Camera 6' }).click();
    const deadline = Date.now() + 20000;
    while (!traceHas('mraa_pwm_pulsewidth_us 3 900')) {
      assert(Date.now() < deadline, 'the camera did not turn to 6');
      await page.waitForTimeout(20);
    }

    // The snapshot is the frame shown, as a JPEG.
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('button', { name: 'Snapshot' }).click(),
    ]);
    assert(/\.jpg$/.test(download.suggestedFilename()), download.suggestedFilename());
    const saved = fs.readFileSync(await download.path());
    assert(saved.length > 1000 && saved[0] === 0xff && saved[1] === 0xd8, 'the snapshot is no JPEG');

    // Unplugged, and plugged in again.
    const plugged = fs.readFileSync(cameraDevice);
    fs.unlinkSync(cameraDevice);
    await waitForText(page, '#camera-status', 'camera lost, retrying');
    assert.strictEqual(await page.locator('#camera-status').isVisible(), true);
    const before = Number(await page.locator('#camera-view').getAttribute('data-frame'));
    fs.writeFileSync(cameraDevice + '.new', plugged);
    fs.renameSync(cameraDevice + '.new', cameraDevice);
    await page.waitForFunction((shown) =>
      Number(document.querySelector('#camera-view').dataset.frame) > shown &&
      document.querySelector('#camera-status').hidden, before);

    // Above the pad on a phone.
    await page.setViewportSize({ width: 390, height: 844 });
    const phoneView = await page.locator('#camera-view').boundingBox();
    const phonePad = await page.locator('#pad').boundingBox();
    assert(phoneView.y + phoneView.height <= phonePad.y, 'the view is not above the pad');
    if (process.env.PHONE_SCREENSHOT) await page.screenshot({ path: process.env.PHONE_SCREENSHOT });
    await context.close();

    await comesBackAfterAQuietConnection(browser);
  } finally {
    await browser.close();
  }
}

main().then(() => console.log('the camera was shown'), (error) => {
  console.error(error);
  process.exit(1);
});
