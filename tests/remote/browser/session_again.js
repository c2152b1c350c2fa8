'use strict';
// A session that ends under an open page (signed out from elsewhere, or dropped by the
// remote) shows the sign-in form in every tab; signing in again in one of them then holds,
// with the live view, with shared workers and without.
//   REMOTE_URL  TOKEN_FILE
const { setting, tokenOf, launchChromium, waitForText } = require('./page_helpers');
const assert = require('assert');
const http = require('http');

const url = setting('REMOTE_URL');
const token = tokenOf(setting('TOKEN_FILE'));

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function signIn(page) {
  await page.getByLabel('Access token').fill(token);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await waitForText(page, '#controller', 'Free');
}

// The session's sign-out, as another program holding the same cookie would send it.
function logOutFromElsewhere(cookie) {
  const target = new URL('/api/logout', url);
  return new Promise((resolve, reject) => {
    const request = http.request({
      host: target.hostname, port: target.port, path: target.pathname, method: 'POST',
      headers: { Cookie: cookie, 'Content-Type': 'application/json', 'Content-Length': 2 },
    }, (response) => { response.resume(); resolve(response.statusCode); });
    request.on('error', reject);
    request.end('{}');
  });
}

async function endedAndSignedInAgain(browser, what, withoutSharedWorker) {
  const context = await browser.newContext();
  context.setDefaultTimeout(20000);
  if (withoutSharedWorker) await context.addInitScript(() => { window.SharedWorker = undefined; });
  const tabs = [await context.newPage()];
  await tabs[0].goto(url);
  await signIn(tabs[0]);
  tabs.push(await context.newPage());
  await tabs[1].goto(url);
  for (const tab of tabs) await waitForText(tab, '#controller', 'Free');
  const cookie = (await context.cookies()).map((c) => c.name + '=' + c.value).join('; ');
  assert.strictEqual(await logOutFromElsewhere(cookie), 204, what);
  for (const tab of tabs) await waitForText(tab, '#controller', 'Signed out');

  await signIn(tabs[1]);
  // Held: not sent back to the sign-in form by what the feed knew of the ended session.
  await sleep(2000);
  await waitForText(tabs[1], '#controller', 'Free');
  assert(await tabs[1].locator('#sign-in').isHidden(), what + ': signed out again after signing in');
  // The other tab, opened anew, is signed in by the new session.
  await tabs[0].reload();
  await waitForText(tabs[0], '#controller', 'Free');
  await context.close();
}

async function main() {
  const browser = await launchChromium();
  try {
    await endedAndSignedInAgain(browser, 'with a shared worker', false);
    await endedAndSignedInAgain(browser, 'without shared workers', true);
  } finally {
    await browser.close();
  }
}

main().then(() => console.log('signed in again after the session ended'), (error) => {
  console.error(error);
  process.exit(1);
});
