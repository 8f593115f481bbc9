// The Browsers screen against the real Corvida: Debian's Chromium is found
// where it is installed, the messaging host Corvida registers at start shows
// as registered, and Install writes the companion extension out and shows
// the "Load unpacked" steps with that folder.

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { repoRoot, startCorvida } from './support/corvida.mjs';
import { openScreen } from './support/screens.mjs';

const CHROMIUM = process.env.CORVIDA_CHROMIUM || '/usr/bin/chromium';

describe('the Browsers screen', { timeout: 180_000 }, () => {
  let corvida;
  let browser;
  let page;

  before(async () => {
    corvida = await startCorvida();
    browser = await launchBrowser();
    page = await openScreen(browser, corvida, '#browsers');
  });

  after(async () => {
    await browser?.close();
    await corvida?.stop();
  });

  test('Chromium is listed as installed with the host registered after start-up', async () => {
    await page.getByRole('heading', { name: 'Browsers', level: 1 }).waitFor();
    const card = page.locator('li.browser[data-key="Chromium"]');
    await card.locator('[data-state="installed"]').waitFor();
    assert.equal(await card.locator('.browser__path').innerText(), CHROMIUM);
    // Registration runs on its own thread at start: look again until it is there.
    const registered = card.locator('[data-state="hostRegistered"]');
    for (let i = 0; i < 60 && !(await registered.count()); i++) {
      await Promise.all([
        page.waitForResponse((r) => r.url().endsWith('/bridge/call')),
        page.getByRole('button', { name: 'Check again' }).click(),
      ]);
    }
    assert.equal(await registered.innerText(), 'Connector registered');
    const manifest = JSON.parse(await readFile(join(corvida.configDir, 'chromium', 'NativeMessagingHosts', 'com.corvida.desktop.json'), 'utf8'));
    assert.equal(manifest.name, 'com.corvida.desktop');
    assert.equal(await card.locator('[data-state="extensionMissing"]').innerText(), 'Extension not installed');
    // Browsers that are not on this machine say so and offer nothing.
    const edge = page.locator('li.browser[data-key="Edge"]');
    assert.equal(await edge.locator('[data-state="notInstalled"]').innerText(), 'Not installed');
    assert.equal(await edge.getByRole('button').count(), 0);
  });

  test('Install shows the Load-unpacked steps with the folder that holds the extension', async () => {
    const card = page.locator('li.browser[data-key="Chromium"]');
    await card.getByRole('button', { name: 'Install extension' }).click();
    const steps = card.getByRole('region', { name: 'Load the extension in Chromium' });
    await steps.waitFor();
    const folder = await steps.locator('input.copy__text').inputValue();
    const shipped = JSON.parse(await readFile(join(repoRoot, 'extension', 'manifest.json'), 'utf8'));
    assert.equal(folder, join(corvida.home, '.local', 'share', 'Corvida', 'extensions', 'lmaljcondoolfejnakcabpaadiniojmh', shipped.version));
    const copied = JSON.parse(await readFile(join(folder, 'manifest.json'), 'utf8'));
    assert.deepEqual(copied, shipped);
    assert.match(await steps.innerText(), /Developer mode/);
    assert.match(await steps.innerText(), /Load unpacked/);
    assert.equal(await steps.locator('.steps__short').innerText(), `Developer mode → Load unpacked → ${folder}`);
    await steps.getByRole('button', { name: 'Copy' }).click();
    await steps.getByRole('button', { name: /Copied|Copy/ }).waitFor();
    assert.deepEqual(page.problems, []);
  });

  test('a link that is not a web address is refused before it reaches a browser', async () => {
    const form = page.getByRole('form', { name: 'Open a link in a browser' });
    await form.getByRole('textbox', { name: 'Link', exact: true }).fill('file:///etc/passwd');
    await form.getByRole('combobox', { name: 'Browser' }).selectOption('Chromium');
    await form.getByRole('button', { name: 'Open', exact: true }).click();
    assert.equal(await form.getByRole('alert').innerText(), 'Enter a link that starts with http:// or https://.');
    const refused = await corvida.call('BrowserService', 'OpenUrlByTargetBrowser', '--no-sandbox', 'Chromium').catch((e) => e.bridgeError);
    assert.equal(refused.clientCode, 'extensionsRedirectError');
  });
});
