// Corvida's own update, the optional road, against a local API service: a
// newer version is offered, its package downloads in the background, the
// install button appears in the top bar, and pressing it hands the package
// to the installer (a stand-in pkexec on PATH that records its arguments).

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, openPage } from './support/browser.mjs';
import { startCorvida } from './support/corvida.mjs';

const LATEST = '999.0.0';
// Enough of a Debian package for Corvida's check of the file's start.
const DEB = Buffer.concat([Buffer.from('!<arch>\ndebian-binary   '), Buffer.alloc(64 * 1024, 'x')]);

async function startApiServer() {
  const server = createServer((req, res) => {
    const base = `http://127.0.0.1:${server.address().port}`;
    if (req.url.startsWith('/desktop/config')) {
      const config = {
        latestVersion: LATEST,
        forcedUpgradeVersion: '0.0.1',
        downloadUrls: { linux: [`${base}/dl/corvida.deb`] },
        customerService: { email: 'help@example.com' },
      };
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(config));
      return;
    }
    if (req.url.startsWith('/dl/corvida.deb')) {
      res.writeHead(200, { 'Content-Type': 'application/vnd.debian.binary-package', 'Content-Length': DEB.length });
      res.end(req.method === 'HEAD' ? undefined : DEB);
      return;
    }
    res.writeHead(404);
    res.end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server;
}

describe('application update', { timeout: 120_000 }, () => {
  let corvida;
  let browser;
  let server;
  let bin;
  let record;

  before(async () => {
    server = await startApiServer();
    bin = mkdtempSync(join(tmpdir(), 'corvida-bin-'));
    record = join(bin, 'pkexec.args');
    writeFileSync(join(bin, 'pkexec'), `#!/bin/sh\nprintf '%s\\n' "$@" > '${record}'\n`, { mode: 0o755 });
    // The package lands in Corvida's temporary folder: keep it out of the real one.
    mkdirSync(join(bin, 'tmp'));
    corvida = await startCorvida({
      env: {
        PATH: `${bin}:${process.env.PATH}`,
        TMPDIR: join(bin, 'tmp'),
        CORVIDA_API_BASE: `http://127.0.0.1:${server.address().port}`,
      },
    });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await corvida?.stop();
    server?.close();
    if (bin) rmSync(bin, { recursive: true, force: true });
  });

  test('a newer version shows the install button, which installs the downloaded package', async () => {
    const page = await openPage(browser, corvida.url);
    const install = page.getByRole('button', { name: 'Install update' });
    await install.waitFor({ timeout: 60_000 });
    // A quiet offer: no dialog holds the page.
    assert.equal(await page.locator('dialog[aria-labelledby="app-update-title"]').evaluate((d) => d.open), false);
    assert.equal(existsSync(record), false);

    await install.click();
    await page.getByText('Update installed: restart Corvida to use it.').waitFor();
    const args = readFileSync(record, 'utf8').trimEnd().split('\n');
    assert.deepEqual(args.slice(0, 3), ['apt-get', 'install', '-y']);
    assert.equal(args.length, 4);
    assert.equal(args[3], join(bin, 'tmp', `Corvida-${process.getuid()}`, `Corvida_${LATEST}_amd64.deb`));
    assert.deepEqual(readFileSync(args[3]), DEB);
    assert.equal(corvida.running, true);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
});
