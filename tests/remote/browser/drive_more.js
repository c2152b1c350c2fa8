'use strict';
// Drives the remote's page in headless Chromium from keys, a gamepad and a second
// browser, at laptop and phone widths: the keys send their motions and Space stops, a
// gamepad sends and stops, the running command's bar advances, the path and the battery
// graph follow the vehicle, a second session waits for the wheel, and the downloaded
// replay shows the pose of the moment its slider picks. Prints the poses it saw for the
// caller to check against the trace tool's reckoning:
//   path end: X Y HEADING
//   replay at T_US: X Y HEADING
//   REMOTE_URL  TOKEN_FILE  WORK_DIR  TRACE_FILE  PICTURE_DIR  REPLAY_FILE
const { setting, tokenOf, launchChromium, waitForText } = require('./page_helpers');
const assert = require('assert');
const fs = require('fs');

const url = setting('REMOTE_URL');
const token = tokenOf(setting('TOKEN_FILE'));
const workDir = setting('WORK_DIR');
const traceFile = setting('TRACE_FILE');
const pictureDir = setting('PICTURE_DIR');
const replayFile = setting('REPLAY_FILE');
const laptop = { width: 1280, height: 900 };
const phone = { width: 390, height: 844 };
const phoneAgent = 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 ' +
  '(KHTML, like Gecko) Chrome/126.0 Mobile Safari/537.36';

function traceLines() {
  return fs.readFileSync(traceFile, 'utf8').split('\n').filter((line) => line !== '');
}

async function historyLines(page) {
  return page.locator('#history li code.raw').allTextContents();
}

// The number of the newest command in the history, 0 when there is none.
async function lastId(page) {
  return page.evaluate(() => {
    const first = document.querySelector('#history li:first-child');
    return first === null ? 0 : Number(first.dataset.id);
  });
}

// Waits until a command newer than afterId with this line is the newest done.
async function waitForDone(page, line, afterId) {
  await page.waitForFunction(([line, afterId]) => {
    const first = document.querySelector('#history li:first-child');
    if (first === null) return false;
    const id = Number(first.dataset.id);
    return id > afterId && first.querySelector('code.raw').textContent === line &&
      first.textContent.includes('done');
  }, [line, afterId]);
}

async function queuedOrDone(page, line) {
  await page.waitForFunction((line) => [...document.querySelectorAll('#queue li, #history li')]
    .some((item) => item.textContent.includes(line)), line);
}

async function signIn(page) {
  await page.goto(url);
  // Keys do nothing before sign-in.
  await page.locator('body').click({ position: { x: 5, y: 5 } });
  await page.keyboard.press('w');
  await page.getByLabel('Access token').fill(token);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await waitForText(page, '#controller', 'Free');
  assert(!fs.existsSync(workDir + '/Commands.txt'), 'a key sent a command before sign-in');
}

// Presses key with nothing focused and waits for its command to be done.
async function pressAndWait(page, key, line) {
  const after = await lastId(page);
  await page.locator('#drive-title').click();
  await page.keyboard.press(key);
  await waitForDone(page, line, after);
}

// Every control at least 44 px each way, and nothing runs off to the side.
async function checkThumbSized(page) {
  const small = await page.evaluate(() =>
    [...document.querySelectorAll('button, input, select, a, summary, [tabindex]')]
      .filter((element) => element.offsetParent !== null)
      .map((element) => {
        const box = element.getBoundingClientRect();
        const name = element.id || element.textContent.trim();
        return { name, width: box.width, height: box.height };
      })
      .filter((box) => box.width < 44 || box.height < 44));
  assert.deepStrictEqual(small, [], 'controls under 44 px at ' + page.viewportSize().width + ' px');
  const overflow = await page.evaluate(
    () => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert(overflow <= 0, 'the page is ' + overflow + ' px too wide');
}

// A gamepad in the standard mapping whose buttons and stick the test sets.
const virtualGamepad = () => {
  const pad = {
    id: 'Virtual pad (STANDARD GAMEPAD)', index: 0, connected: true, mapping: 'standard',
    axes: [0, 0, 0, 0], buttons: Array.from({ length: 17 }, () => ({ pressed: false, value: 0 })),
    timestamp: 0,
  };
  window.virtualPad = {
    connect() {
      navigator.getGamepads = () => [pad, null, null, null];
      const event = new Event('gamepadconnected');
      event.gamepad = pad;
      window.dispatchEvent(event);
    },
    set(button, pressed) { pad.buttons[button] = { pressed, value: pressed ? 1 : 0 }; },
    stick(x, y) { pad.axes[0] = x; pad.axes[1] = y; },
  };
  navigator.getGamepads = () => [null, null, null, null];
};

async function tap(page, button) {
  await page.evaluate((button) => window.virtualPad.set(button, true), button);
  await page.waitForTimeout(200);
  await page.evaluate((button) => window.virtualPad.set(button, false), button);
}

// Waits for the wheels to stop within a few seconds of what asked for it, well before the
// 6 s command would end by itself.
// Then waits until the controller is back: until then the remote refuses commands.
async function stoppedAtOnce(page, what) {
  const asked = Date.now();
  await wheelsStill(page);
  assert(Date.now() - asked < 3000, what + ' did not stop the wheels at once');
  await waitForText(page, '#controller', 'Free');
}

async function wheelsStill(page) {
  await page.waitForFunction(() => {
    const rows = [...document.querySelectorAll('#board-rows tr')];
    return rows.length > 1 && rows[0].cells[1].textContent === '0 µs' &&
      rows[1].cells[1].textContent === '0 µs';
  });
}

async function main() {
  const browser = await launchChromium();
  try {
    const driverContext = await browser.newContext({ viewport: laptop, acceptDownloads: true });
    await driverContext.addInitScript(virtualGamepad);
    const page = await driverContext.newPage();
    page.setDefaultTimeout(20000);
    await signIn(page);
    await page.getByLabel('Seconds').fill('0.5');

    // Every key: its motion, with the Seconds picked.
    const keys = [
      ['ArrowUp', '0'], ['w', '0'], ['ArrowDown', '3'], ['s', '3'], ['ArrowLeft', '6'],
      ['a', '6'], ['ArrowRight', '7'], ['d', '7'], ['q', '1'], ['e', '2'], ['z', '4'], ['c', '5'],
    ];
    for (const [key, code] of keys) await pressAndWait(page, key, 'xxxxxx' + code + '01xxxxx');
    // The camera and headlight picked go with the key's motion.
    await page.getByLabel('Headlight').selectOption('2');
    await pressAndWait(page, 'W', 'xxxxxx001xxxx2');
    // Typing into a field sends nothing.
    const before = (await historyLines(page)).length;
    await page.getByLabel('Seconds').focus();
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('w');
    await page.waitForTimeout(700);
    assert.strictEqual((await historyLines(page)).length, before, 'a key sent while typing');
    assert(!fs.existsSync(workDir + '/Commands.txt'));

    // A long command: what it is and how far it has gone, then Space stops it.
    await page.getByLabel('Seconds').fill('6');
    await page.locator('#drive-title').click();
    await page.keyboard.press('ArrowUp');
    await waitForText(page, '#now-motion', 'Forward');
    await page.waitForTimeout(1000);
    const early = await page.locator('#now-progress').evaluate((bar) => bar.value);
    await page.waitForTimeout(1000);
    const later = await page.locator('#now-progress').evaluate((bar) => bar.value);
    assert(early > 0.05 && later > early + 0.1, 'the bar stood at ' + early + ' then ' + later);
    await waitForText(page, '#now-left', 's left of 6.0 s');
    // The path follows the vehicle while the trace has nothing new to say.
    await page.waitForFunction(
      () => document.querySelector('#path-pose').dataset.moving === 'true');
    const poseNow = () => page.locator('#path-pose')
      .evaluate((element) => [Number(element.dataset.x), Number(element.dataset.y)]);
    const [x0, y0] = await poseNow();
    await page.waitForTimeout(800);
    const [x1, y1] = await poseNow();
    assert(Math.hypot(x1 - x0, y1 - y0) > 0.05, 'the vehicle stood still on the path');
    await page.keyboard.press(' ');
    await stoppedAtOnce(page, 'Space');
    await waitForText(page, '#now-motion', 'Standing still');

    // A gamepad: up on the D-pad picks forward, A sends, B stops.
    await page.getByLabel('Seconds').fill('6');
    await page.evaluate(() => window.virtualPad.connect());
    await waitForText(page, '#gamepad', 'Virtual pad');
    await page.evaluate(() => window.virtualPad.set(12, true));
    await page.waitForFunction(
      () => document.querySelector('[data-motion="forward"]').classList.contains('picked'));
    await tap(page, 0);
    await page.evaluate(() => window.virtualPad.set(12, false));
    await waitForText(page, '#now-motion', 'Forward');
    await queuedOrDone(page, 'xxxxxx012xxxxx');
    await tap(page, 1);
    await stoppedAtOnce(page, "The gamepad's B");
    // The stick picks an arc the same way.
    await page.getByLabel('Seconds').fill('0.5');
    const beforeStick = await lastId(page);
    await page.evaluate(() => window.virtualPad.stick(0.9, 0.8));
    await tap(page, 0);
    await page.evaluate(() => window.virtualPad.stick(0, 0));
    await waitForDone(page, 'xxxxxx501xxxxx', beforeStick);

    // The battery graph takes a new reading.
    fs.writeFileSync(workDir + '/Battery.txt.new', 'Battery =   431/   435\n\n');
    fs.renameSync(workDir + '/Battery.txt.new', workDir + '/Battery.txt');
    await page.waitForFunction(
      () => document.querySelector('#battery-graph').dataset.lastReading === '431');
    await waitForText(page, '#battery-summary', 'the last, 431');
    assert.strictEqual(await page.locator('#battery-graph').getAttribute('data-threshold'), '435');

    // The path ends where the vehicle stands once the wheels are still.
    await wheelsStill(page);
    await page.waitForTimeout(600);
    const pose = await page.locator('#path-pose').evaluate((element) => element.dataset);
    assert.strictEqual(pose.moving, 'false');
    console.log('path end: ' + pose.x + ' ' + pose.y + ' ' + pose.heading);
    assert(traceLines().length > 0);
    await checkThumbSized(page);

    // A second browser, a phone: it sees who drives, and its command is refused.
    // As a phone's screen: 2 device pixels per CSS pixel.
    const phoneContext = await browser.newContext({ viewport: phone, userAgent: phoneAgent,
      hasTouch: true, isMobile: true, deviceScaleFactor: 2 });
    await phoneContext.addInitScript(virtualGamepad);
    const second = await phoneContext.newPage();
    second.setDefaultTimeout(20000);
    await signIn(second);
    await waitForText(second, '#pad-holder', 'driving: the computer at 127.0.0.1');
    await second.getByLabel('Seconds').fill('0.5');
    await second.getByRole('button', { name: 'Backward', exact: true }).tap();
    await waitForText(second, '#command-error', 'driving: the computer at 127.0.0.1');
    await checkThumbSized(second);
    // Once the first lets go, the phone drives, and the first sees who.
    await page.getByRole('button', { name: 'Let go of the wheel' }).click();
    await waitForText(second, '#seat-text', 'Nobody is driving');
    const beforePhone = await lastId(second);
    await second.getByRole('button', { name: 'Backward', exact: true }).tap();
    await waitForDone(second, 'xxxxxx301xxxxx', beforePhone);
    await waitForText(page, '#pad-holder', 'driving: the phone at 127.0.0.1');
    await second.screenshot({ path: pictureDir + '/remote-phone.png', fullPage: true });
    // The first asks to take over; the phone is told.
    await page.getByRole('button', { name: 'Ask to take over' }).click();
    await page.getByRole('button', { name: 'Take over', exact: true }).click();
    await waitForText(second, '#seat-text', 'taken over by the computer at 127.0.0.1');
    await waitForText(page, '#seat-text', 'You hold the wheel');
    // Stop works from the session that does not drive.
    await page.getByLabel('Seconds').fill('6');
    await page.locator('#drive-title').click();
    await page.keyboard.press('ArrowDown');
    await waitForText(page, '#now-motion', 'Backward');
    await page.waitForTimeout(1500);
    await page.screenshot({ path: pictureDir + '/remote.png', fullPage: true });
    // Escape stops from a field too, where the other keys type.
    await second.getByLabel('Seconds').focus();
    await second.keyboard.press('Escape');
    await stoppedAtOnce(page, 'Escape from the other browser');

    // The replay, downloaded from the remote, at a moment picked on its slider.
    await wheelsStill(page);
    await page.waitForTimeout(600);
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('link', { name: 'Download the replay' }).click(),
    ]);
    await download.saveAs(replayFile);
    const replay = await driverContext.newPage();
    await replay.goto('file://' + replayFile);
    const steps = Number(await replay.locator('#slider').getAttribute('max'));
    assert(steps > 100, 'only ' + steps + ' steps');
    await replay.locator('#slider').evaluate((slider, step) => {
      slider.value = String(step);
      slider.dispatchEvent(new Event('input'));
    }, Math.round(steps * 0.37));
    const at = await replay.locator('#time').getAttribute('data-time-us');
    const shown = await replay.locator('#pose').evaluate((element) => element.dataset);
    console.log('replay at ' + at + ': ' + shown.x + ' ' + shown.y + ' ' + shown.heading);
    assert.notStrictEqual(await replay.locator('#command').textContent(), '');
    await replay.getByRole('button', { name: 'Play' }).click();
    await replay.waitForFunction(
      (at) => Number(document.querySelector('#time').dataset.timeUs) > Number(at) + 200000, at);
    await replay.getByRole('button', { name: 'Pause' }).click();
    await replay.setViewportSize(laptop);
    await replay.locator('#slider').evaluate((slider, step) => {
      slider.value = String(step);
      slider.dispatchEvent(new Event('input'));
    }, Math.round(steps * 0.5));
    await replay.screenshot({ path: pictureDir + '/replay.png', fullPage: true });
    await replay.setViewportSize(phone);
    await checkThumbSized(replay);
  } finally {
    await browser.close();
  }
}

main().then(() => console.log('the page drove from keys, a gamepad and two browsers'), (error) => {
  console.error(error);
  process.exit(1);
});
