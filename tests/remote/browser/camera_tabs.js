'use strict';
// Ten tabs of one browser with the camera on: one of them streams, and a Stop pressed in
// any of them ends a running forward within 500 ms; once the streaming tab goes out of view
// another takes the camera.
//   REMOTE_URL  TOKEN_FILE  TRACE_FILE
const {
  setting, tokenOf, launchChromium, waitForText, noteWhenClicked, whenClicked, readTrace, whenCallWritten,
} = require('./page_helpers');
const assert = require('assert');

const url = setting('REMOTE_URL');
const token = tokenOf(setting('TOKEN_FILE'));
const traceFile = setting('TRACE_FILE');
const tabs = 10;

const traceCalls = () => readTrace(traceFile).calls;

// Which tabs show frames that advance.
async function streamingTabs(pages) {
  const before = await Promise.all(pages.map((p) => p.locator('#camera-view').getAttribute('data-frame')));
  await new Promise((resolve) => setTimeout(resolve, 1500));
  const after = await Promise.all(pages.map((p) => p.locator('#camera-view').getAttribute('data-frame')));
  return pages.map((p, i) => i).filter((i) => after[i] !== null && after[i] !== before[i]);
}

async function main() {
  const browser = await launchChromium();
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    // Which tabs asked for the camera: a tab opened while another streams never does.
    const asked = new Set();
    context.on('request', (request) => {
      if (new URL(request.url()).pathname === '/api/camera') asked.add(request.frame().page());
    });
    const first = await context.newPage();
    first.setDefaultTimeout(20000);
    await first.goto(url);
    await first.getByLabel('Access token').fill(token);
    await first.getByRole('button', { name: 'Sign in' }).click();
    await waitForText(first, '#controller', 'Free');
    const pages = [first];
    for (let i = 1; i < tabs; i++) {
      const page = await context.newPage();
      page.setDefaultTimeout(20000);
      await page.goto(url);
      await waitForText(page, '#controller', 'Free');
      pages.push(page);
    }
    let streaming = [];
    for (let tries = 0; tries < 10 && streaming.length !== 1; tries++) streaming = await streamingTabs(pages);
    assert.strictEqual(streaming.length, 1, 'tabs streaming: ' + streaming.join(' '));
    const others = pages.filter((p, i) => i !== streaming[0]);
    await waitForText(others[0], '#camera-status', 'another tab');
    const askers = pages.map((p, i) => i).filter((i) => asked.has(pages[i]));
    assert.deepStrictEqual(askers, [0], 'tabs that asked for the camera: ' + askers.join(' '));

    // A Stop from the last tab, and from the one that streams: from the page's click to the
    // trace's write of the wheel at 0.
    for (const page of [pages[tabs - 1], pages[streaming[0]]]) {
      const before = traceCalls().length;
      await page.getByLabel('Seconds').fill('49.5');
      await page.getByRole('button', { name: 'Forward', exact: true }).click();
      await whenCallWritten(traceFile, 'mraa_pwm_pulsewidth_us 6 2000', before);
      const running = traceCalls().length;
      await noteWhenClicked(page, '#stop');
      await page.locator('#stop').click();
      const stoppedMs = Math.round(await whenCallWritten(traceFile, 'mraa_pwm_pulsewidth_us 6 0', running) -
        await whenClicked(page, '#stop'));
      assert(stoppedMs < 500, 'the Stop took ' + stoppedMs + ' ms');
      console.log('stopped in ' + stoppedMs + ' ms');
      await waitForText(page, '#controller', 'Free');
    }

    // The tab that streams leaves; another takes the camera.
    await pages[streaming[0]].close();
    const rest = pages.filter((p, i) => i !== streaming[0]);
    let taken = [];
    for (let tries = 0; tries < 10 && taken.length !== 1; tries++) taken = await streamingTabs(rest);
    assert.strictEqual(taken.length, 1, 'tabs streaming after the first left: ' + taken.join(' '));
  } finally {
    await browser.close();
  }
}

main().then(() => console.log('ten tabs, one camera stream, and the Stop came through'), (error) => {
  console.error(error);
  process.exit(1);
});
