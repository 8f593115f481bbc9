// Debian's Chromium driven through playwright-core (no downloaded browser).

import { chromium } from 'playwright-core';

export const CHROMIUM_ARGS = [
  '--headless=new',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

/** A fresh browser (playwright-core gives it a new temporary profile folder). */
export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CORVIDA_CHROMIUM || '/usr/bin/chromium',
    // The headless switch is in CHROMIUM_ARGS, so that the full browser runs
    // in its new headless mode rather than a separate headless shell.
    headless: false,
    args: CHROMIUM_ARGS,
    timeout: 60_000,
  });
}

/** Opens `url` (on the settings screen unless it names another) in a new page of its own context and waits until the settings are on screen. */
export async function openPage(browser, url) {
  const context = await browser.newContext({ locale: 'en-US', viewport: { width: 1100, height: 900 } });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`pageerror: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  page.problems = problems;
  await page.goto(url.includes('#') ? url : `${url}#settings`);
  await page.getByLabel('Download folder', { exact: true }).waitFor();
  return page;
}

/**
 * Sends an event to Corvida the way the page does, over a WebSocket opened
 * from inside `page` (the bridge only accepts its own origin).
 */
export function sendEvent(page, token, event, data = []) {
  return page.evaluate(
    ({ token, event, data }) =>
      new Promise((resolve, reject) => {
        const ws = new WebSocket(`ws://${location.host}/bridge/events?token=${encodeURIComponent(token)}`);
        ws.onopen = () => {
          ws.send(JSON.stringify({ event, data }));
          // Give the frame time to leave before the socket goes.
          setTimeout(() => {
            ws.close();
            resolve();
          }, 300);
        };
        ws.onerror = () => reject(new Error('event socket failed'));
      }),
    { token, event, data },
  );
}
