'use strict';
// With the page open in headless Chromium, bytes that are not UTF-8 arrive in the
// controller's log (a command line it echoes) and in Battery.txt: the page shows the line
// with a replacement character, and the page and the remote go on serving.
//   REMOTE_URL  TOKEN_FILE  WORK_DIR
const { setting, tokenOf, launchChromium, waitForText } = require('./page_helpers');
const assert = require('assert');
const fs = require('fs');

const url = setting('REMOTE_URL');
const token = tokenOf(setting('TOKEN_FILE'));
const workDir = setting('WORK_DIR');

// Puts content in place whole, as the controller and the command sources do.
function dropFile(name, content) {
  fs.writeFileSync(workDir + '/' + name + '.new', content);
  fs.renameSync(workDir + '/' + name + '.new', workDir + '/' + name);
}

async function main() {
  const browser = await launchChromium();
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(20000);
    const pageErrors = [];
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await page.goto(url);
    await page.getByLabel('Access token').fill(token);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await waitForText(page, '#controller', 'Free');

    // "Vorwärts" in Latin-1, as a command file; the controller echoes it into its log.
    dropFile('Commands.txt', Buffer.from([0x56, 0x6f, 0x72, 0x77, 0xe4, 0x72, 0x74, 0x73, 0x0a]));
    await waitForText(page, '#log', 'Vorw\ufffdrts');
    dropFile('Battery.txt', Buffer.from('Battery = 61\xff/435\n', 'latin1'));
    await page.waitForTimeout(500);

    // Both still serve: a command from the page goes through, and the page reloads.
    await page.getByLabel('Headlight').selectOption('2');
    await page.getByRole('button', { name: 'Send', exact: true }).click();
    await waitForText(page, '#history li:first-child', 'xxxxxxxxxxxxx2');
    await waitForText(page, '#history li:first-child', 'done');
    await page.reload();
    await waitForText(page, '#log', 'Vorw\ufffdrts');
    assert.deepStrictEqual(pageErrors, []);
  } finally {
    await browser.close();
  }
}

main().then(() => console.log('the page showed the foreign bytes and served on'), (error) => {
  console.error(error);
  process.exit(1);
});
