// The Transcribe screen against the real program: a generated clip is
// prepared, uploaded to a local stand-in for the asset service and its
// storage, and the screen shows the result with its title, duration and link.

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { startCorvida } from './support/corvida.mjs';
import { ffmpeg } from './support/origin.mjs';
import { openScreen } from './support/screens.mjs';

const sha256 = (bytes) => createHash('sha256').update(bytes).digest();

// The asset endpoints and a storage that takes one PUT per asset.
function startService() {
  const assets = new Map();
  const requests = [];
  const server = createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      const url = new URL(req.url, 'http://127.0.0.1');
      requests.push(`${req.method} ${url.pathname}`);
      const json = (status, v) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(v));
      };
      const base = `http://127.0.0.1:${server.address().port}`;
      if (req.method === 'POST' && url.pathname === '/ai/assets') {
        const r = JSON.parse(body.toString());
        const id = `asset-${assets.size + 1}`;
        assets.set(id, { sha256: r.sha256, size: r.sizeBytes, status: 'uploading', content: null });
        const checksum = Buffer.from(r.sha256, 'hex').toString('base64');
        return json(200, { assetId: id, status: 'uploading', upload: { mode: 'single', url: `${base}/store/${id}`, contentType: 'audio/mp4', checksumSha256: checksum } });
      }
      if (req.method === 'PUT' && url.pathname.startsWith('/store/')) {
        const a = assets.get(url.pathname.slice(7));
        if (!a || req.headers['x-amz-checksum-sha256'] !== sha256(body).toString('base64')) return json(400, { message: 'bad digest' });
        a.content = body;
        res.writeHead(200, { ETag: '"e1"' });
        return res.end();
      }
      if (req.method === 'POST' && url.pathname === '/ai/assets/complete') {
        const a = assets.get(JSON.parse(body.toString()).assetId);
        if (!a?.content) return json(400, { message: 'nothing stored' });
        a.status = 'validating';
        return json(200, {});
      }
      if (req.method === 'GET' && url.pathname === '/ai/assets') {
        const id = url.searchParams.get('assetId');
        const a = assets.get(id);
        if (!a) return json(404, { message: 'no such asset' });
        if (a.status === 'validating') a.status = 'ready';
        return json(200, {
          id,
          status: a.status,
          url: `https://files.example.com/${id}`,
          metadata: { mediaType: 'audio', durationSeconds: 2, sizeBytes: a.content.length, sha256: sha256(a.content).toString('hex') },
        });
      }
      return json(404, { message: 'not here' });
    });
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok({ server, requests, base: `http://127.0.0.1:${server.address().port}` })));
}

describe('transcribe', { timeout: 120_000 }, () => {
  let service;
  let corvida;
  let browser;

  before(async () => {
    service = await startService();
    corvida = await startCorvida({ env: { CORVIDA_API_BASE: service.base } });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await corvida?.stop();
    service?.server.close();
  });

  test('a clip is uploaded and its result is shown', async () => {
    const clip = join(corvida.home, 'Interview 3.mp4');
    ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=160x120:rate=10', '-f', 'lavfi', '-i', 'sine', '-t', '2', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', clip]);

    const page = await openScreen(browser, corvida, '#transcribe');
    await page.getByRole('heading', { name: 'Transcribe', level: 1 }).waitFor();
    await page.getByLabel('Or type the full path of a file').fill(clip);
    await page.getByRole('button', { name: 'Add', exact: true }).click();

    await page.getByText('Uploaded').waitFor();
    assert.equal(await page.locator('.transcribe__title').textContent(), 'Interview 3');
    assert.equal(await page.locator('.transcribe__duration').textContent(), '0:02');
    assert.equal(await page.locator('.transcribe__link').getAttribute('href'), 'https://files.example.com/asset-1');
    assert.deepEqual(service.requests.filter((r) => / \/(ai|store)\//.test(r)), ['POST /ai/assets', 'PUT /store/asset-1', 'POST /ai/assets/complete', 'GET /ai/assets']);
    await page.context().close();
  });

  test('in Chinese', async () => {
    const prefs = await corvida.call('PreferencesService', 'GetPreferences');
    prefs.general.language = 'zh-CN';
    prefs.general.useSystemLanguage = false;
    await corvida.call('PreferencesService', 'SetPreferences', prefs);
    try {
      const page = await openScreen(browser, corvida, '#transcribe');
      await page.getByRole('heading', { name: '转录', level: 1 }).waitFor();
      await page.getByText('或输入文件的完整路径').waitFor();
      await page.context().close();
    } finally {
      prefs.general.language = 'en-US';
      await corvida.call('PreferencesService', 'SetPreferences', prefs);
    }
  });
});
