'use strict';
// The Stop button on a phone's screen, in headless Chromium: in view before signing in and
// however far the page is scrolled, and pressing it ends a forward that is running; the
// page shows Stopped until the controller is back, then Free.
//   REMOTE_URL  TOKEN_FILE  TRACE_FILE
const { setting, tokenOf, launchChromium, waitForText } = require('./page_helpers');
const assert = require('assert');
const fs = require('fs');

const url = setting('REMOTE_URL');
const token = tokenOf(setting('TOKEN_FILE'));
const traceFile = setting('TRACE_FILE');
const viewport = { width: 390, height: 700 };

function traceCalls() {
  return fs.readFileSync(traceFile, 'utf8').split('\n').filter((line) => line !== '')
    .map((line) => line.slice(line.indexOf(' ') + 1));
}

async function waitForCall(call, from) {
  const deadline = Date.now() + 20000;
  while (!traceCalls().slice(from).includes(call)) {
    if (Date.now() > deadline) throw new Error('the trace has no "' + call + '"');
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

// The button lies wholly in the window and nothing covers its middle.
async function assertInView(page, what) {
  const box = await page.locator('#stop').boundingBox();
  assert(box, 'no Stop button ' + what);
  assert(box.x >= 0 && box.y >= 0 && box.x + box.width <= viewport.width &&
    box.y + box.height <= viewport.height, 'the Stop button is out of view ' + what);
  const onTop = await page.evaluate(([x, y]) => document.elementFromPoint(x, y).id,
    [box.x + box.width / 2, box.y + box.height / 2]);
  assert.strictEqual(onTop, 'stop', 'the Stop button is covered ' + what);
}

async function main() {
  const browser = await launchChromium();
  try {
    const page = await browser.newPage({ viewport });
    page.setDefaultTimeout(20000);
    await page.goto(url);
    await assertInView(page, 'before signing in');
    await waitForText(page, '#token-help', setting('TOKEN_FILE'));

    await page.getByLabel('Access token').fill(token);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await waitForText(page, '#controller', 'Free');

    const before = traceCalls().length;
    await page.getByLabel('Seconds').fill('49.5');
    await page.getByRole('button', { name: 'Forward', exact: true }).click();
    await waitForCall('mraa_pwm_pulsewidth_us 6 2000', before);

    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    assert(await page.evaluate(() => window.scrollY) > 200, 'the page does not scroll');
    await assertInView(page, 'with the page scrolled to its end');

    const running = traceCalls().length;
    await page.locator('#stop').click();
    await waitForCall('mraa_pwm_pulsewidth_us 6 0', running);
    await waitForText(page, '#controller', 'Stopped');
    await waitForText(page, '#history li:first-child', 'stopped');
    await waitForText(page, '#controller', 'Free');
  } finally {
    await browser.close();
  }
}

main().then(() => console.log('the Stop button stopped the vehicle'), (error) => {
  console.error(error);
  process.exit(1);
});
