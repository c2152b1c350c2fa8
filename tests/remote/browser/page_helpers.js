'use strict';
// What every page script needs: its settings from the environment, a headless Chromium
// that reaches nothing but the remote, and a wait for a text on the page.
const { chromium } = require('playwright-core');
const fs = require('fs');
const path = require('path');

function setting(name) {
  const value = process.env[name];
  if (!value) throw new Error(name + ' is not set');
  return value;
}

// The token is the token file's first line.
function tokenOf(file) {
  return fs.readFileSync(file, 'utf8').split('\n')[0];
}

// CHROMIUM names the browser; otherwise the chromium found on PATH.
function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(dir, 'chromium');
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch (error) {
      // not in this directory
    }
  }
  throw new Error('chromium is not on PATH; set CHROMIUM to the browser');
}

// Without the background services, Chromium makes no connection of its own.
function launchChromium() {
  return chromium.launch({
    executablePath: chromiumPath(),
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

async function waitForText(page, selector, text) {
  await page.waitForFunction(
    ([selector, text]) => {
      const element = document.querySelector(selector);
      return element !== null && element.textContent.includes(text);
    },
    [selector, text]);
}

// When a text first appeared on the page, by the page's own clock (the same wall clock as the
// test's): a measured time then holds what the user saw, not how late a busy test looked.
async function noteWhenTextShows(page, selector, text) {
  await page.evaluate(([selector, text]) => {
    window.textShownAt = window.textShownAt || {};
    const key = selector + '\n' + text;
    delete window.textShownAt[key];
    const element = document.querySelector(selector);
    const observer = new MutationObserver(() => {
      if (element.textContent.includes(text)) {
        window.textShownAt[key] = Date.now();
        observer.disconnect();
      }
    });
    observer.observe(element, { childList: true, characterData: true, subtree: true });
  }, [selector, text]);
}

async function whenTextShowed(page, selector, text) {
  const key = selector + '\n' + text;
  const handle = await page.waitForFunction((key) => window.textShownAt && window.textShownAt[key], key);
  return handle.jsonValue();
}

// When the next click on selector came, by the page's own clock: a time measured from it
// starts where the user pressed, not where the test's tools began to press.
async function noteWhenClicked(page, selector) {
  await page.evaluate((selector) => {
    window.clickedAt = window.clickedAt || {};
    delete window.clickedAt[selector];
    document.querySelector(selector).addEventListener('click', () => {
      window.clickedAt[selector] = Date.now();
    }, { capture: true, once: true });
  }, selector);
}

async function whenClicked(page, selector) {
  const handle = await page.waitForFunction((selector) => window.clickedAt && window.clickedAt[selector],
    selector);
  return handle.jsonValue();
}

// The kernel keeps file times by a coarse clock, up to a tick (a few ms) behind the wall clock.
const fileClockSlackMs = 10;

// The board trace's calls ("mraa_pwm_pulsewidth_us 6 0"), and the file's time of change read
// after them, a tick added: none of the calls was written later than that.
function readTrace(traceFile) {
  const calls = fs.readFileSync(traceFile, 'utf8').split('\n').filter((line) => line !== '')
    .map((line) => line.slice(line.indexOf(' ') + 1));
  return { calls, changedMs: fs.statSync(traceFile).mtimeMs + fileClockSlackMs };
}

// Waits for call among the trace's calls from position from on; when it was written at the
// latest, by the file's own time (the same wall clock as the page's). That is when the call
// was written unless more calls came after it before the look: a late look makes the time no
// earlier than it was.
async function whenCallWritten(traceFile, call, from, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const trace = readTrace(traceFile);
    if (trace.calls.slice(from).includes(call)) return trace.changedMs;
    if (Date.now() > deadline) throw new Error('the trace has no "' + call + '" in ' + timeoutMs + ' ms');
    await new Promise((resolve) => setTimeout(resolve, 2));
  }
}

module.exports = {
  setting, tokenOf, launchChromium, waitForText, noteWhenTextShows, whenTextShowed, noteWhenClicked,
  whenClicked, readTrace, whenCallWritten,
};
