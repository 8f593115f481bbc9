// Links a new user pastes on the first day, read by the real yt-dlp through
// the window with the extraction service out of reach: bad links say what
// went wrong in plain words (and ask for cookies only where signing in can
// help), a good link keeps working after several bad ones on the same host,
// and a page with two videos offers both.

import assert from 'node:assert/strict';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { startCorvida } from './support/corvida.mjs';
import { ffmpeg } from './support/origin.mjs';
import { openScreen } from './support/screens.mjs';

const enabled = process.env.CORVIDA_E2E_PIPELINE === '1';

describe('links that work and links that do not', { skip: !enabled && 'set CORVIDA_E2E_PIPELINE=1 (needs yt-dlp)', timeout: 600_000 }, () => {
  let corvida;
  let browser;
  let origin;
  let base;
  let closedPort;
  let fixtures;

  before(async () => {
    fixtures = await mkdtemp(join(tmpdir(), 'corvida-links-'));
    ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=160x120:rate=10', '-t', '1', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', join(fixtures, 'clip.mp4')]);
    const clip = await readFile(join(fixtures, 'clip.mp4'));
    const html = (title, body) => `<!doctype html><html><head><title>${title}</title></head><body>${body}</body></html>`;
    const pages = {
      '/two': [200, html('Two clips', '<video src="/a.mp4"></video><video src="/b.mp4"></video>')],
      '/one': [200, html('One clip', '<video src="/a.mp4"></video>')],
      '/text': [200, html('Only words', '<p>Nothing to watch here.</p>')],
      '/private': [403, html('Forbidden', 'no')],
    };
    origin = createServer((req, res) => {
      const path = new URL(req.url, 'http://127.0.0.1').pathname;
      if (pages[path]) {
        res.writeHead(pages[path][0], { 'Content-Type': 'text/html' });
        return res.end(pages[path][1]);
      }
      if (path === '/a.mp4' || path === '/b.mp4') {
        res.writeHead(200, { 'Content-Type': 'video/mp4', 'Content-Length': clip.length });
        return res.end(req.method === 'HEAD' ? undefined : clip);
      }
      res.writeHead(404, { 'Content-Type': 'text/html' });
      res.end(html('Not here', 'missing'));
    });
    await new Promise((r) => origin.listen(0, '127.0.0.1', r));
    base = `http://127.0.0.1:${origin.address().port}`;
    // A port nothing listens on.
    const probe = createServer();
    await new Promise((r) => probe.listen(0, '127.0.0.1', r));
    closedPort = probe.address().port;
    await new Promise((r) => probe.close(r));

    corvida = await startCorvida();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await corvida?.stop();
    origin?.close();
    if (fixtures) await rm(fixtures, { recursive: true, force: true });
  });

  async function extract(page, link) {
    await page.getByRole('navigation').getByRole('link', { name: 'Download' }).click();
    await page.getByLabel('Links to download').fill(link);
    await page.getByRole('button', { name: 'Find media' }).click();
    const card = page.locator('article.post').first();
    await card.filter({ has: page.getByRole('button', { name: /^Download/ }) }).or(card.filter({ hasText: 'This page could not be read' })).waitFor({ timeout: 120_000 });
    return card;
  }

  test('bad links say why, ask for cookies only where signing in helps, and leave the host working', async () => {
    const page = await openScreen(browser, corvida);
    const cases = [
      { link: `${base}/text`, words: 'No video, audio or picture was found on this page.', cookie: false },
      { link: `${base}/missing`, words: 'The page was not found (404).', cookie: false },
      { link: `${base}/private`, words: 'The server refused access (403).', cookie: true },
      { link: `http://127.0.0.1:${closedPort}/watch`, words: `Cannot connect to 127.0.0.1:${closedPort}.`, cookie: false },
    ];
    for (const c of cases) {
      const card = await extract(page, c.link);
      await card.getByText(c.words).waitFor({ timeout: 5_000 }).catch(async () => assert.fail(`${c.link}: ${await card.innerText()}`));
      assert.equal(await card.getByText('This site wants you to be signed in').count() + (await card.getByRole('button', { name: 'Add cookies' }).count()) > 0, c.cookie, `${c.link}: cookie prompt`);
      await card.getByRole('button', { name: 'Remove', exact: true }).click();
      await page.locator('article.post').first().waitFor({ state: 'detached' });
    }
    // Three bad links on the host did not take it down: a good page still reads.
    const card = await extract(page, `${base}/one`);
    await card.getByRole('button', { name: /^Download/ }).waitFor();
    await card.getByText('One clip', { exact: true }).first().waitFor();
    await page.context().close();
  });

  test('a page with two videos offers both', async () => {
    const page = await openScreen(browser, corvida);
    const card = await extract(page, `${base}/two`);
    await card.getByRole('button', { name: /^Download/ }).waitFor().catch(async () => assert.fail(await card.innerText()));
    await card.getByText('Two clips', { exact: true }).first().waitFor();
    // One entry per video, each of which can be ticked.
    assert.equal(await card.getByRole('checkbox').count(), 2, await card.innerText());
    assert.ok((await card.getByRole('checkbox', { checked: true }).count()) >= 1, 'a video is chosen at first');
    await page.context().close();
  });
});
