// A card's picture comes from Corvida, never from the site: the page shows
// it from a data: URL and the browser sends the origin no request. Reading
// the page needs yt-dlp, so this runs only with CORVIDA_E2E_PIPELINE=1.

import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { startCorvida } from './support/corvida.mjs';
import { ffmpeg, startRoutes } from './support/origin.mjs';
import { openScreen } from './support/screens.mjs';

const enabled = process.env.CORVIDA_E2E_PIPELINE === '1';

describe('post pictures', { skip: !enabled && 'set CORVIDA_E2E_PIPELINE=1 (needs yt-dlp)', timeout: 300_000 }, () => {
  let fixtures;
  let origin;
  let base;
  let corvida;
  let browser;
  const asked = [];

  before(async () => {
    fixtures = await mkdtemp(join(tmpdir(), 'corvida-pictures-'));
    ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=10', '-t', '1', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', join(fixtures, 'clip.mp4')]);
    ffmpeg(['-i', join(fixtures, 'clip.mp4'), '-frames:v', '1', join(fixtures, 'cover.jpg')]);
    const page = (req, res, base) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(`<!doctype html><html><head><title>Lighthouse</title><meta property="og:title" content="Lighthouse"><meta property="og:image" content="${base}/media/cover.jpg"></head>
<body><video controls poster="/media/cover.jpg"><source src="/media/clip.mp4" type="video/mp4"></video></body></html>`);
    };
    ({ server: origin, base } = await startRoutes(
      { '/watch/lighthouse': page, '/media/clip.mp4': [join(fixtures, 'clip.mp4'), 'video/mp4'], '/media/cover.jpg': [join(fixtures, 'cover.jpg'), 'image/jpeg'] },
      (path) => asked.push(path),
    ));
    corvida = await startCorvida();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await corvida?.stop();
    origin?.close();
    if (fixtures && !process.env.CORVIDA_E2E_KEEP) await rm(fixtures, { recursive: true, force: true });
  });

  test('the card shows the picture Corvida fetched; the browser asks the site for nothing', async () => {
    const page = await openScreen(browser, corvida, '#home');
    const fromBrowser = [];
    page.on('request', (r) => {
      if (r.url().startsWith(base)) fromBrowser.push(r.url());
    });
    await page.getByLabel('Links to download').fill(`${base}/watch/lighthouse`);
    await page.getByRole('button', { name: 'Find media' }).click();
    const card = page.locator('article.post').filter({ hasText: 'Lighthouse' }).first();
    const img = card.locator('.post__thumb img');
    await img.waitFor({ timeout: 120_000 }).catch(async (e) => {
      throw new Error(`${e.message}\ncards: ${await page.locator('main').innerText()}\nasked: ${JSON.stringify(asked)}\n${corvida.stderrTail(30)}`);
    });
    assert.match(await img.getAttribute('src'), /^data:image\/jpeg;base64,/);
    assert.ok(await img.evaluate((i) => i.complete && i.naturalWidth === 320), 'the picture decodes');
    assert.deepEqual(fromBrowser, []);
    assert.ok(asked.includes('/media/cover.jpg'), 'Corvida fetched the picture');
    // The same picture again comes from Corvida's folder.
    const fetched = asked.filter((p) => p === '/media/cover.jpg').length;
    const again = await corvida.call('ThumbnailService', 'Get', `${base}/media/cover.jpg`, {});
    assert.match(again, /^data:image\/jpeg;base64,/);
    assert.equal(asked.filter((p) => p === '/media/cover.jpg').length, fetched);
  });
});
