'use strict';
// Drives the remote's page in headless Chromium as a user would: signs in, drives forward
// for a second, sends camera and headlight alone, sees a new battery reading arrive and
// is asked before a shutdown. Saves screenshots of the page at laptop and phone sizes.
//   REMOTE_URL  TOKEN_FILE  WORK_DIR  TRACE_FILE  SCREENSHOT  PHONE_SCREENSHOT
const { setting, tokenOf, launchChromium, waitForText } = require('./page_helpers');
const assert = require('assert');
const fs = require('fs');

const url = setting('REMOTE_URL');
const token = tokenOf(setting('TOKEN_FILE'));
const workDir = setting('WORK_DIR');
const traceFile = setting('TRACE_FILE');

function traceHas(call) {
  return fs.readFileSync(traceFile, 'utf8').split('\n')
    .some((line) => line.slice(line.indexOf(' ') + 1) === call);
}

async function commandCount(page) {
  return page.locator('#history li, #queue li').count();
}

async function main() {
  const browser = await launchChromium();
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    page.setDefaultTimeout(20000);
    await page.goto(url);

    await page.getByLabel('Access token').fill(token);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await waitForText(page, '#controller', 'Free');

    // Forward for 1 second: busy while it runs, then free, and done in the history.
    await page.getByLabel('Seconds').fill('1');
    await page.getByRole('button', { name: 'Forward', exact: true }).click();
    await waitForText(page, '#controller', 'Busy');
    await waitForText(page, '#controller', 'Free');
    await waitForText(page, '#history li:first-child', 'xxxxxx002xxxxx');
    await waitForText(page, '#history li:first-child', 'done');
    assert(traceHas('mraa_pwm_pulsewidth_us 6 2000'), 'the left wheel did not run forward');
    assert(traceHas('mraa_pwm_pulsewidth_us 5 1000'), 'the right wheel did not run forward');

    // An empty Seconds box sends nothing and says which field is wrong.
    await page.getByLabel('Seconds').fill('');
    await page.getByRole('button', { name: 'Forward', exact: true }).click();
    await waitForText(page, '#command-error', 'seconds');
    assert.strictEqual(await page.locator('#history li').count(), 1);
    await page.getByLabel('Seconds').fill('1');

    // Camera and headlight alone, with Send.
    await page.getByLabel('Camera').selectOption('5');
    await page.getByLabel('Headlight').selectOption('3');
    await page.getByRole('button', { name: 'Send', exact: true }).click();
    await waitForText(page, '#history li:first-child', 'xxxxxxxxxxx053');
    await waitForText(page, '#history li:first-child', 'done');
    assert.strictEqual(await page.getByLabel('Camera').inputValue(), 'keep');

    // A new reading shows without a reload.
    fs.writeFileSync(workDir + '/Battery.txt.new', 'Battery =   431/   435\n\n');
    fs.renameSync(workDir + '/Battery.txt.new', workDir + '/Battery.txt');
    await waitForText(page, '#battery', '431 (low)');
    await waitForText(page, '#board-rows', '15000 µs');
    await page.screenshot({ path: setting('SCREENSHOT') });

    // On a phone's narrow screen nothing runs off to the side.
    await page.setViewportSize({ width: 390, height: 844 });
    const overflow = await page.evaluate(
      () => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert(overflow <= 0, 'the page is ' + overflow + ' px too wide for a phone');
    await page.screenshot({ path: setting('PHONE_SCREENSHOT'), fullPage: true });

    // The shutdown asks first; keeping the board running sends nothing.
    const before = await commandCount(page);
    await page.getByRole('button', { name: 'Shut down the board' }).click();
    const confirm = page.getByRole('button', { name: 'Confirm shutdown' });
    await confirm.waitFor({ state: 'visible' });
    await page.getByRole('button', { name: 'Keep running' }).click();
    await page.waitForTimeout(500);
    assert.strictEqual(await commandCount(page), before, 'a shutdown went without confirmation');
    assert(!fs.existsSync(workDir + '/Commands.txt'));

    await page.getByRole('button', { name: 'Shut down the board' }).click();
    await confirm.click();
    await page.waitForFunction(() => document.querySelector('#history, #queue') &&
      [...document.querySelectorAll('#history li, #queue li')]
        .some((item) => item.textContent.includes('ShutDown')));
  } finally {
    await browser.close();
  }
}

main().then(() => console.log('the page drove the vehicle'), (error) => {
  console.error(error);
  process.exit(1);
});
