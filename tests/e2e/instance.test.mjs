// One Corvida per user: a second start hands its arguments to the running
// program, prints the running page's address and exits; a link among them
// reaches the page as "app:open:url".

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, openPage } from './support/browser.mjs';
import { corvidaBinary, startCorvida } from './support/corvida.mjs';

function runSecond(corvida, args) {
  const env = {
    ...process.env,
    HOME: corvida.home,
    XDG_CONFIG_HOME: corvida.configDir,
    XDG_RUNTIME_DIR: corvida.runtimeDir,
    XDG_CACHE_HOME: join(corvida.home, '.cache'),
    LANG: 'en_US.UTF-8',
  };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  return new Promise((resolve) => {
    const p = spawn(corvidaBinary(), args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    p.stdout.on('data', (d) => (out += d));
    p.stderr.on('data', (d) => (out += d));
    p.on('exit', (code) => resolve({ code, out }));
  });
}

describe('second start', { timeout: 120_000 }, () => {
  let browser;
  let corvida;

  before(async () => {
    browser = await launchBrowser();
    corvida = await startCorvida();
  });

  after(async () => {
    await browser?.close();
    await corvida?.stop();
  });

  test('hands its link to the running program and exits 0', async () => {
    const page = await openPage(browser, corvida.url);
    await page.locator('html[data-bridge="open"]').waitFor({ state: 'attached' });
    // A listener of our own on the event stream records what the page receives.
    await page.evaluate(
      ({ origin, token }) =>
        new Promise((resolve) => {
          window.__seen = [];
          const ws = new WebSocket(`${origin.replace('http', 'ws')}/bridge/events?token=${token}`);
          ws.onmessage = (m) => window.__seen.push(JSON.parse(m.data));
          ws.onopen = () => resolve();
        }),
      { origin: corvida.origin, token: corvida.token },
    );

    const link = 'https://media.example/watch?v=42';
    const second = await runSecond(corvida, ['--headless', link]);
    assert.equal(second.code, 0, second.out);
    // No page of its own: the address it prints is the running program's, also kept in the runtime folder.
    assert.deepEqual(second.out.match(/^Corvida UI: (\S+)$/gm), [`Corvida UI: ${corvida.url}`], second.out);
    assert.equal((await readFile(join(corvida.runtimeDir, 'corvida', 'ui-url'), 'utf8')).trim(), corvida.url);

    await page.waitForFunction((l) => window.__seen.some((e) => e.event === 'app:open:url' && e.data[0] === l), link);
    assert.ok(corvida.running);
    await page.context().close();
  });
});
