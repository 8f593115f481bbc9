// A desktop notification when a download ends while the window is in the
// background, none while it is in front, and none once the switch is off.
// The page's Notification API is watched from inside the page.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { startCorvida } from './support/corvida.mjs';
import { startRoutes } from './support/origin.mjs';

const BODY = Buffer.alloc(64 * 1024, 3);

describe('notifications', { timeout: 180_000 }, () => {
  let corvida;
  let browser;
  let origin;
  let base;
  // While `holding`, downloads of /held.bin wait here until released.
  let holding = true;
  const held = [];

  before(async () => {
    ({ server: origin, base } = await startRoutes({
      '/held.bin': (req, res) => {
        const headers = { 'Content-Type': 'application/octet-stream', 'Accept-Ranges': 'bytes' };
        // Size probes are answered at once; the download itself waits.
        if (req.method === 'HEAD') return res.writeHead(200, { ...headers, 'Content-Length': BODY.length }).end();
        if (req.headers.range === 'bytes=0-0') return res.writeHead(206, { ...headers, 'Content-Length': 1, 'Content-Range': `bytes 0-0/${BODY.length}` }).end(BODY.subarray(0, 1));
        const answer = () => res.writeHead(200, { ...headers, 'Content-Length': BODY.length }).end(BODY);
        if (holding) held.push(answer);
        else answer();
      },
    }));
    corvida = await startCorvida();
    await corvida.useDownloadDir(`${corvida.home}/Downloads`);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await corvida?.stop();
    origin?.close();
  });

  /** A page whose notifications and focus the test controls. */
  async function openWatched() {
    const context = await browser.newContext({ locale: 'en-US', viewport: { width: 1280, height: 800 } });
    await context.grantPermissions(['notifications']);
    await context.addInitScript(() => {
      window.__shown = [];
      window.__focused = true;
      window.Notification = class {
        static permission = 'granted';
        static requestPermission = async () => 'granted';
        constructor(title, options) {
          window.__shown.push({ title, body: options?.body ?? '' });
        }
        close() {}
      };
      document.hasFocus = () => window.__focused;
    });
    const page = await context.newPage();
    await page.goto(`${corvida.url}#tasks`);
    await page.locator('html[data-bridge="open"]').waitFor({ state: 'attached' });
    return page;
  }

  async function download(page, id, title) {
    const req = { taskID: id, fileURLs: [{ url: `${base}/held.bin?for=${id}`, fallbackURL: '', header: {}, size: 0 }], outputType: 'file', FileExt: '.bin', playlistName: '', postText: title, scene: 'post' };
    holding = true;
    await corvida.call('Downloader', 'Submit', [req]);
    // The page has seen it running before it ends.
    await page.locator(`article.task[data-task-id="${id}"]`).waitFor();
    for (let i = 0; held.length === 0; i++) {
      assert.ok(i < 600, 'the download reached the origin');
      await new Promise((r) => setTimeout(r, 50));
    }
    holding = false;
    for (const answer of held.splice(0)) answer();
    await page.locator(`article.task[data-task-id="${id}"][data-status="completed"]`).waitFor();
  }

  test('a download that ends in the background is notified; in front, or switched off, it is not', async () => {
    const page = await openWatched();
    await page.evaluate(() => (window.__focused = false));
    await download(page, 'note-1', 'Harbour at dusk');
    await page.waitForFunction(() => window.__shown.length === 1);
    const [shown] = await page.evaluate(() => window.__shown);
    assert.equal(shown.title, 'Download finished');
    assert.match(shown.body, /^Harbour at dusk/);

    await page.evaluate(() => (window.__focused = true));
    await download(page, 'note-2', 'Quay in front');
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => window.__shown.length), 1, 'nothing while the window is in front');

    // Off in the settings: remembered by Corvida, so a new page keeps it off.
    await page.evaluate(() => (window.location.hash = 'settings'));
    const box = page.getByLabel('Notify me when a download finishes or fails while Corvida is in the background');
    assert.equal(await box.isChecked(), true);
    await box.uncheck();
    for (let i = 0; (await corvida.call('PreferencesService', 'GetKV', 'page.notifyWhenDone')) !== 'off'; i++) {
      assert.ok(i < 100, 'the switch is saved');
      await new Promise((r) => setTimeout(r, 50));
    }
    await page.context().close();
    const again = await openWatched();
    await again.evaluate(() => (window.__focused = false));
    await download(again, 'note-3', 'Gulls, switched off');
    await again.waitForTimeout(300);
    assert.deepEqual(await again.evaluate(() => window.__shown), []);
    await again.context().close();
  });
});
