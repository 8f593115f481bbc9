// Links without typing, and the system's colours: Ctrl+V on the download
// screen finds the pasted link at once, a link dropped on another screen
// brings the download screen up and is found, and the page takes the light
// or dark colours the system prefers.

import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { startCorvida } from './support/corvida.mjs';
import { ffmpeg, startRoutes } from './support/origin.mjs';
import { openScreen } from './support/screens.mjs';

describe('comforts of the window', { timeout: 180_000 }, () => {
  let fixtures;
  let origin;
  let base;
  let corvida;
  let browser;

  before(async () => {
    fixtures = await mkdtemp(join(tmpdir(), 'corvida-comforts-'));
    ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=160x120:rate=10', '-t', '1', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', join(fixtures, 'clip.mp4')]);
    const clip = [join(fixtures, 'clip.mp4'), 'video/mp4'];
    ({ server: origin, base } = await startRoutes({ '/media/pasted.mp4': clip, '/media/dropped.mp4': clip }));
    corvida = await startCorvida();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await corvida?.stop();
    origin?.close();
    if (fixtures && !process.env.CORVIDA_E2E_KEEP) await rm(fixtures, { recursive: true, force: true });
  });

  const card = (page, name) => page.getByRole('article', { name, exact: true }).filter({ has: page.getByRole('button', { name: /^Download/ }) });

  test('Ctrl+V on the download screen finds the pasted link; a dropped link is found from any screen', async () => {
    const page = await openScreen(browser, corvida, '#home');
    await page.getByRole('heading', { level: 1 }).click();
    // What the browser hands the page for Ctrl+V outside a text field.
    await page.evaluate((url) => {
      const data = new DataTransfer();
      data.setData('text/plain', `look at this: ${url}`);
      document.body.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    }, `${base}/media/pasted.mp4`);
    await card(page, 'pasted').waitFor({ timeout: 60_000 });
    assert.equal(await page.getByLabel('Links to download').inputValue(), '', 'found at once, not left in the box');

    await page.getByRole('navigation').getByRole('link', { name: 'Tasks' }).click();
    await page.evaluate((url) => {
      const data = new DataTransfer();
      data.setData('text/uri-list', `# a comment line\n${url}`);
      const target = document.querySelector('main');
      target.dispatchEvent(new DragEvent('dragover', { dataTransfer: data, bubbles: true, cancelable: true }));
      target.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
    }, `${base}/media/dropped.mp4`);
    await card(page, 'dropped').waitFor({ timeout: 60_000 });
    assert.match(page.url(), /#home$/);
    assert.deepEqual(page.problems, []);
  });

  test('the page takes the colours the system prefers', async () => {
    const page = await openScreen(browser, corvida, '#tasks');
    const background = () => page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor);
    await page.emulateMedia({ colorScheme: 'light' });
    const light = await background();
    await page.emulateMedia({ colorScheme: 'dark' });
    const dark = await background();
    assert.equal(light, 'rgb(245, 246, 248)');
    assert.equal(dark, 'rgb(20, 23, 27)');
  });
});
