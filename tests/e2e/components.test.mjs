// The Tools section of the settings against the real program and a local
// component list: versions and sources, then "Check for updates" installing
// a tool that is missing everywhere (the installing dialog, then the new version).

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { symlinkSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, openPage } from './support/browser.mjs';
import { startCorvida } from './support/corvida.mjs';

const VERSION = '2099.1.1';
const SCRIPT = `#!/bin/sh\necho ${VERSION}\n`;

// The check Corvida runs once the page has loaded finds no list yet.
let listOffered = false;

/** The component service: the list offers yt-dlp as a plain file served here too. */
async function startComponentServer() {
  const server = createServer((req, res) => {
    const base = `http://127.0.0.1:${server.address().port}`;
    if (req.url.startsWith('/desktop/components/v1') && listOffered) {
      const md5 = createHash('md5').update(SCRIPT).digest('hex');
      const list = { ffmpeg: null, ffprobe: null, deno: null, ytDlp: { version: VERSION, linux: { hash: md5, urls: [`${base}/dl/yt-dlp`] } } };
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(list));
      return;
    }
    if (req.url.startsWith('/dl/yt-dlp')) {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': Buffer.byteLength(SCRIPT) });
      res.end(req.method === 'HEAD' ? undefined : SCRIPT);
      return;
    }
    res.writeHead(404);
    res.end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server;
}

describe('tools section', { timeout: 180_000 }, () => {
  let corvida;
  let browser;
  let server;
  let bin;

  before(async () => {
    server = await startComponentServer();
    // A system with ffmpeg and ffprobe but no yt-dlp.
    bin = mkdtempSync(join(tmpdir(), 'corvida-bin-'));
    symlinkSync('/usr/bin/ffmpeg', join(bin, 'ffmpeg'));
    symlinkSync('/usr/bin/ffprobe', join(bin, 'ffprobe'));
    corvida = await startCorvida({ env: { PATH: bin, CORVIDA_WRENFETCH_API: `http://127.0.0.1:${server.address().port}` } });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await corvida?.stop();
    server?.close();
    if (bin) rmSync(bin, { recursive: true, force: true });
  });

  test('lists the tools and installs a missing one on "Check for updates"', async () => {
    const page = await openPage(browser, corvida.url);
    const tools = page.getByRole('list', { name: 'Tools' });
    await tools.waitFor();
    const item = (name) => tools.locator(`li[data-tool="${name}"]`);
    await assert.doesNotReject(() => item('ffmpeg').getByText('From the system').waitFor());
    await assert.doesNotReject(() => item('yt-dlp').getByText('Not installed').waitFor());

    // Dialog steps are short-lived: note each one the page shows.
    await page.evaluate(() => {
      window.toolSteps = [];
      const dialog = document.querySelector('dialog[aria-labelledby="tools-dialog-title"]');
      new MutationObserver(() => {
        const step = dialog.getAttribute('data-step');
        if (step && window.toolSteps.at(-1) !== step) window.toolSteps.push(step);
      }).observe(dialog, { attributes: true, attributeFilter: ['data-step'] });
    });
    listOffered = true;
    await page.getByRole('button', { name: 'Check for updates' }).click();

    await item('yt-dlp').getByText(`Version ${VERSION}`).waitFor({ timeout: 60_000 });
    await assert.doesNotReject(() => item('yt-dlp').getByText('Installed by Corvida').waitFor());
    await page.getByRole('status').filter({ hasText: 'Tools are up to date.' }).waitFor();
    const steps = await page.evaluate(() => window.toolSteps);
    assert.deepEqual(steps, ['downloadDialog', 'installingDialog']);
    assert.equal(await page.locator('dialog[aria-labelledby="tools-dialog-title"]').evaluate((d) => d.open), false);
    const stored = await corvida.call('PreferencesService', 'GetPreferences');
    assert.equal(stored.app.ytDlpVersion, VERSION);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
});
