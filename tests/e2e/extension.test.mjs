// The third road into Corvida, through a real browser: Debian's Chromium
// loads the companion extension from extension/, finds the messaging host
// that Corvida registered in the browser's configuration folder, and the
// popup drives Corvida through the real chain browser → hosts → Corvida.
// Without a registered host the popup says how to fix it.

import assert from 'node:assert/strict';
import { mkdir, mkdtemp, readdir, readFile, rm, stat } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { chromium } from 'playwright-core';
import { CHROMIUM_ARGS } from './support/browser.mjs';
import { repoRoot, startCorvida } from './support/corvida.mjs';
import { makeFixtures, startOrigin } from './support/origin.mjs';
import { openScreen } from './support/screens.mjs';

const EXTENSION = join(repoRoot, 'extension');
// Fixed by the key in extension/manifest.json.
const EXTENSION_ID = 'lmaljcondoolfejnakcabpaadiniojmh';
const pipeline = process.env.CORVIDA_E2E_PIPELINE === '1';

/** Chromium with the companion extension, its profile in `userDataDir`, started with `env`. */
async function launchWithExtension(userDataDir, env) {
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: process.env.CORVIDA_CHROMIUM || '/usr/bin/chromium',
    headless: false,
    args: [...CHROMIUM_ARGS, `--disable-extensions-except=${EXTENSION}`, `--load-extension=${EXTENSION}`],
    ignoreDefaultArgs: ['--disable-extensions'],
    env,
    locale: 'en-US',
    timeout: 60_000,
  });
  const worker = context.serviceWorkers()[0] ?? (await context.waitForEvent('serviceworker', { timeout: 30_000 }));
  assert.equal(new URL(worker.url()).host, EXTENSION_ID, 'the extension runs under its fixed id');
  return { context, worker };
}

/** The popup page, looking at the tab that shows `url`. */
async function openPopup(context, worker, url) {
  const tabId = url ? await worker.evaluate(async (u) => (await chrome.tabs.query({})).find((t) => t.url === u)?.id, url) : 0;
  const popup = await context.newPage();
  await popup.goto(`chrome-extension://${EXTENSION_ID}/popup.html${tabId ? `?tabId=${tabId}` : ''}`);
  return popup;
}

/** Waits for the desktop program's greeting in `popup`; a failure shows what the popup and the host said. */
async function waitGreeting(popup, corvida) {
  await popup.locator('#version').filter({ hasText: /^v/ }).waitFor({ timeout: 30_000 }).catch(async (e) => {
    const logs = join(corvida.configDir, 'Corvida', 'logs');
    let hosts = '';
    for (const f of await readdir(logs).catch(() => [])) if (f.startsWith('hosts_')) hosts += await readFile(join(logs, f), 'utf8');
    throw new Error(`${e.message}\npopup: ${await popup.locator('body').innerText()}\nhosts log: ${hosts}\n${corvida.stderrTail()}`);
  });
}

async function waitForFile(path, ms) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      return await readFile(path, 'utf8');
    } catch (e) {
      if (Date.now() > end) throw e;
      await new Promise((r) => setTimeout(r, 200));
    }
  }
}

describe('the companion extension in Chromium', { timeout: 600_000 }, () => {
  test('without a registered host the popup says how to fix it', async () => {
    const profile = await mkdtemp(join(tmpdir(), 'corvida-ext-bare-'));
    const { context, worker } = await launchWithExtension(profile, { ...process.env, HOME: profile, XDG_CONFIG_HOME: profile });
    try {
      const popup = await openPopup(context, worker, '');
      const problem = popup.locator('#problem[data-kind="hostMissing"]');
      await problem.waitFor({ timeout: 30_000 });
      assert.match(await problem.innerText(), /Start the Corvida desktop program once/);
      assert.equal(await popup.locator('#problem-command').innerText(), 'Corvida');
      await popup.getByRole('button', { name: 'Try again' }).waitFor();
    } finally {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    }
  });

  describe('through hosts to Corvida', { skip: !pipeline && 'set CORVIDA_E2E_PIPELINE=1 (needs the download pipeline)' }, () => {
    let corvida;
    let origin;
    let fixtures;
    let downloads;
    let browser;
    let desktopBrowser;

    before(async () => {
      fixtures = await mkdtemp(join(tmpdir(), 'corvida-ext-fixtures-'));
      await makeFixtures(fixtures);
      origin = await startOrigin(fixtures);
      corvida = await startCorvida();
      downloads = join(corvida.home, 'From the browser');
      await mkdir(downloads, { recursive: true });
      const prefs = await corvida.call('PreferencesService', 'GetPreferences');
      prefs.general.downloadDir = downloads;
      await corvida.call('PreferencesService', 'SetPreferences', prefs);
      // Corvida registers the host at start: Chromium's profile is its configuration folder.
      const profile = join(corvida.configDir, 'chromium');
      const manifest = JSON.parse(await waitForFile(join(profile, 'NativeMessagingHosts', 'com.corvida.desktop.json'), 30_000));
      assert.ok(manifest.allowed_origins.includes(`chrome-extension://${EXTENSION_ID}/`), JSON.stringify(manifest));
      assert.equal(manifest.path, join(repoRoot, 'build-asan', 'bin', 'hosts'));
      browser = await launchWithExtension(profile, {
        ...process.env,
        HOME: corvida.home,
        XDG_CONFIG_HOME: corvida.configDir,
        XDG_RUNTIME_DIR: corvida.runtimeDir,
      });
    });

    after(async () => {
      await browser?.context.close();
      await desktopBrowser?.close();
      await corvida?.stop();
      origin?.server.close();
      if (fixtures && !process.env.CORVIDA_E2E_KEEP) await rm(fixtures, { recursive: true, force: true });
    });

    test('the popup extracts the tab, downloads the default variant and follows it to the file', async () => {
      const { context, worker } = browser;
      // The desktop program's page, open before the download starts, lists it.
      desktopBrowser = await chromium.launch({ executablePath: process.env.CORVIDA_CHROMIUM || '/usr/bin/chromium', headless: false, args: CHROMIUM_ARGS });
      const desktop = await openScreen(desktopBrowser, corvida, '#tasks');
      const pageURL = `${origin.base}/watch/harbour`;
      const tab = await context.newPage();
      await tab.goto(pageURL);
      const popup = await openPopup(context, worker, pageURL);
      popup.on('pageerror', (e) => assert.fail(`popup error: ${e.message}`));
      await waitGreeting(popup, corvida);
      assert.match(await popup.locator('#save-dir').innerText(), new RegExp(downloads));

      const item = popup.locator('#media li[data-default="true"]').first();
      await item.waitFor({ timeout: 120_000 }).catch(async (e) => {
        throw new Error(`${e.message}\npopup: ${await popup.locator('body').innerText()}\n${corvida.stderrTail()}`);
      });
      assert.equal(await popup.locator('#title').innerText(), 'Harbour at dusk');
      // Every status the task row shows, in order.
      await popup.evaluate(() => {
        window.seen = [];
        new MutationObserver(() => {
          for (const li of document.querySelectorAll('#tasks li')) {
            if (window.seen.at(-1) !== li.dataset.status) window.seen.push(li.dataset.status);
          }
        }).observe(document.getElementById('tasks'), { subtree: true, childList: true, attributes: true });
      });
      await item.getByRole('button', { name: 'Download' }).click();

      const done = popup.locator('#tasks li[data-status="completed"]');
      await done.waitFor({ timeout: 180_000 }).catch(async (e) => {
        throw new Error(`${e.message}\npopup: ${await popup.locator('body').innerText()}\n${corvida.stderrTail()}`);
      });
      const seen = await popup.evaluate(() => window.seen);
      assert.equal(seen.at(-1), 'completed');
      assert.ok(seen.length >= 2, `the row showed the task before it completed: ${seen}`);
      const saved = await done.locator('.path').innerText();
      assert.ok(saved.startsWith(downloads), `saved outside the download folder: ${saved}`);
      assert.ok((await stat(saved)).size > 10_000, `no file at ${saved}`);

      await desktop.locator('article.task[data-status="completed"]').filter({ hasText: 'Harbour at dusk' }).first().waitFor({ timeout: 30_000 });
    });

    test('a second popup gets the greeting too, and a bad request is refused without closing the link', async () => {
      const { context, worker } = browser;
      const popup = await openPopup(context, worker, '');
      await waitGreeting(popup, corvida);
      const reply = await popup.evaluate(async () => {
        const { connect } = await import('./lib/link.js');
        const link = connect();
        await link.ready();
        const out = [];
        for (const payload of [{ id: '../x', fileURLs: [{ url: 'http://127.0.0.1:9/a.mp4' }] }, { id: 'ok-1', fileURLs: [] }]) {
          out.push(await link.request('start-download', payload).then(() => 'started', (e) => `${e.kind}:${e.code}`));
        }
        out.push(await link.request('remove-task', { id: 'nothing-here' }).then((p) => p.id, (e) => `${e.kind}:${e.code}`));
        link.close();
        return out;
      });
      assert.deepEqual(reply, ['refused:invalidParameterError', 'refused:invalidParameterError', 'nothing-here']);
    });
  });
});
