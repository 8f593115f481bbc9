// Closing the window: Corvida sends "app:beforeClose" and probes the page
// with "app:heartbeat". A page that answers asks the user; a page that does
// not answer within 2 s is taken for hung and Corvida quits by itself.
//
// The tests press the window's close button by sending "app:requestClose",
// which the headless program treats like that button.

import assert from 'node:assert/strict';
import { performance } from 'node:perf_hooks';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, openPage, sendEvent } from './support/browser.mjs';
import { startCorvida } from './support/corvida.mjs';

describe('closing the window', { timeout: 180_000 }, () => {
  let browser;
  const started = [];

  before(async () => {
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await Promise.all(started.map((c) => c.stop()));
  });

  async function start() {
    const c = await startCorvida();
    started.push(c);
    return c;
  }

  const closeDialog = (page) => page.getByRole('dialog', { name: 'Quit Corvida?' });

  test('asks before quitting; Cancel keeps Corvida running, Quit ends it', async () => {
    const corvida = await start();
    const page = await openPage(browser, corvida.url);
    await page.locator('html[data-bridge="open"]').waitFor({ state: 'attached' });

    await sendEvent(page, corvida.token, 'app:requestClose');
    await closeDialog(page).waitFor();
    // The page answers the heartbeat, so the 2 s probe must not fire.
    assert.equal(await corvida.waitExit(3500), null, `Corvida quit although the page answered:\n${corvida.stderrTail()}`);

    await closeDialog(page).getByRole('button', { name: 'Cancel' }).click();
    await closeDialog(page).waitFor({ state: 'hidden' });
    assert.ok(corvida.running);

    await sendEvent(page, corvida.token, 'app:requestClose');
    await closeDialog(page).waitFor();
    await closeDialog(page).getByRole('button', { name: 'Quit' }).click();
    const exit = await corvida.waitExit(15_000);
    assert.ok(exit, 'Corvida did not quit after Quit');
    assert.deepEqual({ code: exit.code, signal: exit.signal }, { code: 0, signal: null }, corvida.stderrTail());
    await page.context().close();
  });

  test('quits on its own about 2 s after an unanswered heartbeat', async () => {
    const corvida = await start();
    const page = await openPage(browser, `${corvida.url}&noHeartbeat=1`);
    await page.locator('html[data-bridge="open"]').waitFor({ state: 'attached' });

    const asked = performance.now();
    await sendEvent(page, corvida.token, 'app:requestClose');
    // "app:beforeClose" still reaches the page, which asks the user ...
    await closeDialog(page).waitFor();
    // ... but nobody acknowledges the heartbeat, so Corvida quits by itself.
    const exit = await corvida.waitExit(15_000);
    assert.ok(exit, `Corvida kept running without a heartbeat answer:\n${corvida.stderrTail()}`);
    const waited = exit.at - asked;
    assert.ok(waited >= 1500, `quit after ${Math.round(waited)} ms, before the 2 s probe ran out`);
    assert.ok(waited <= 8000, `quit only after ${Math.round(waited)} ms`);
    assert.deepEqual({ code: exit.code, signal: exit.signal }, { code: 0, signal: null }, corvida.stderrTail());

    // The page notices that Corvida is gone.
    await page.getByRole('status').filter({ hasText: /Corvida has quit|connection to Corvida was lost/ }).waitFor();
    await page.context().close();
  });
});
