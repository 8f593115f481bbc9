// The settings page against the real program: reading, saving, reloading,
// following "app:update:config", validation, proxy fields, language,
// the folder picker and the announcement.

import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, openPage } from './support/browser.mjs';
import { startCorvida } from './support/corvida.mjs';
import { closedPort, startProxy } from './support/proxy.mjs';

describe('settings page', { timeout: 180_000 }, () => {
  let corvida;
  let browser;

  before(async () => {
    corvida = await startCorvida();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await corvida?.stop();
  });

  const folderField = (page) => page.getByLabel('Download folder', { exact: true });
  const saveButton = (page) => page.getByRole('button', { name: 'Save', exact: true });
  const saved = (page) => page.getByRole('status').filter({ hasText: 'Settings saved.' });

  test('shows the stored preferences and takes the token out of the address', async () => {
    const stored = await corvida.call('PreferencesService', 'GetPreferences');
    assert.ok(stored.general.downloadDir, 'a download folder is set at start');

    const page = await openPage(browser, corvida.url);
    await assert.doesNotReject(() => waitForValue(folderField(page), stored.general.downloadDir));
    assert.equal(await page.getByLabel('Downloads at the same time').inputValue(), String(stored.general.maxDownloadTaskNumber));
    assert.equal(await page.getByLabel('Longest file name').inputValue(), String(stored.general.filenameMaxLength));
    assert.equal(await page.getByRole('radio', { name: 'Use the system proxy settings' }).isChecked(), stored.network.rule === 'system');
    assert.ok(!page.url().includes('token='), `the address still shows the token: ${page.url()}`);
    assert.equal(await page.locator('html').getAttribute('lang'), 'en');
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('a new download folder is saved, stored and still there after a reload', async () => {
    const page = await openPage(browser, corvida.url);
    const target = join(corvida.home, 'Videos', 'Corvida');
    await mkdir(target, { recursive: true });

    await folderField(page).fill(target);
    await page.getByText('You have unsaved changes.').waitFor();
    await saveButton(page).click();
    await saved(page).waitFor();

    const stored = await corvida.call('PreferencesService', 'GetPreferences');
    assert.equal(stored.general.downloadDir, target);
    assert.match(await corvida.preferencesFile(), new RegExp(escapeRegExp(target)));
    assert.equal(await saveButton(page).isDisabled(), true, 'nothing left to save');

    await page.reload();
    await waitForValue(folderField(page), target);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('folders that cannot take downloads are refused next to the field; a missing one is created only when asked', async () => {
    const page = await openPage(browser, corvida.url);
    const before = (await corvida.call('PreferencesService', 'GetPreferences')).general.downloadDir;
    const aFile = join(corvida.home, 'notes.txt');
    await writeFile(aFile, 'not a folder');
    const fieldError = page.locator('#downloadDir-error');

    for (const [dir, reason] of [
      [aFile, `${aFile} is a file, not a folder.`],
      ['/proc/1', 'Corvida cannot save files in /proc/1.'],
    ]) {
      await folderField(page).fill(dir);
      await saveButton(page).click();
      await fieldError.filter({ hasText: reason }).waitFor();
      assert.equal(await folderField(page).getAttribute('aria-invalid'), 'true');
      assert.equal((await corvida.call('PreferencesService', 'GetPreferences')).general.downloadDir, before);
    }

    const missing = join(corvida.home, 'Later', 'Downloads');
    await folderField(page).fill(missing);
    assert.equal(await fieldError.count(), 0, 'editing the field clears the objection');
    await saveButton(page).click();
    const ask = page.getByRole('alertdialog', { name: `The folder ${missing} does not exist. Create it?` });
    await ask.getByRole('button', { name: 'No' }).click();
    await ask.waitFor({ state: 'detached' });
    assert.equal(existsSync(missing), false, 'nothing is created without a yes');
    assert.equal((await corvida.call('PreferencesService', 'GetPreferences')).general.downloadDir, before);

    await saveButton(page).click();
    await ask.getByRole('button', { name: 'Create folder' }).click();
    await saved(page).waitFor();
    assert.equal(existsSync(missing), true);
    assert.equal((await corvida.call('PreferencesService', 'GetPreferences')).general.downloadDir, missing);

    await mkdir(join(corvida.home, 'Music'), { recursive: true });
    await folderField(page).fill('~/Music');
    await saveButton(page).click();
    await saved(page).waitFor();
    assert.equal((await corvida.call('PreferencesService', 'GetPreferences')).general.downloadDir, join(corvida.home, 'Music'));
    await waitForValue(folderField(page), join(corvida.home, 'Music'));
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('another open page follows "app:update:config"', async () => {
    const editor = await openPage(browser, corvida.url);
    const watcher = await openPage(browser, corvida.url);
    const before = await corvida.call('PreferencesService', 'GetPreferences');
    const next = before.general.maxDownloadTaskNumber === 7 ? '8' : '7';
    // Both pages must be listening before the change happens.
    await waitForEventStream(editor);
    await waitForEventStream(watcher);

    await editor.getByLabel('Downloads at the same time').fill(next);
    await saveButton(editor).click();
    await saved(editor).waitFor();

    await waitForValue(watcher.getByLabel('Downloads at the same time'), next);
    await editor.context().close();
    await watcher.context().close();
  });

  test('out-of-range values are refused inline and nothing is stored', async () => {
    const page = await openPage(browser, corvida.url);
    const before = await corvida.call('PreferencesService', 'GetPreferences');
    const field = page.getByLabel('Downloads at the same time');

    await field.fill('25');
    await saveButton(page).click();
    await page.getByText('Enter a whole number from 1 to 20.').waitFor();
    assert.equal(await field.getAttribute('aria-invalid'), 'true');
    assert.equal(await field.evaluate((el) => el === document.activeElement), true, 'the first wrong field gets the focus');
    await page.getByRole('alert').filter({ hasText: 'Some fields need attention.' }).waitFor();

    await folderField(page).fill('relative/folder');
    await folderField(page).blur();
    await page.getByText('Enter a full path').waitFor();

    const after = await corvida.call('PreferencesService', 'GetPreferences');
    assert.equal(after.general.maxDownloadTaskNumber, before.general.maxDownloadTaskNumber);
    assert.equal(after.general.downloadDir, before.general.downloadDir);

    await page.getByRole('button', { name: 'Discard changes' }).click();
    await waitForValue(field, String(before.general.maxDownloadTaskNumber));
    await page.context().close();
  });

  test('proxy fields show for HTTP and SOCKS5 and are saved with the rule', async () => {
    const page = await openPage(browser, corvida.url);
    const host = page.getByLabel('Host', { exact: true });

    assert.equal(await host.count(), 0, 'no proxy fields for the system rule');
    await page.getByRole('radio', { name: 'SOCKS5 proxy' }).check();
    await host.waitFor();
    await saveButton(page).click();
    await page.getByText('Enter the proxy host name or address.').waitFor();
    await page.getByText('Enter a port from 1 to 65535.').waitFor();

    await host.fill('127.0.0.1');
    await page.getByLabel('Port', { exact: true }).fill('1080');
    await page.getByLabel(/^User name/).fill('alice');
    await saveButton(page).click();
    await saved(page).waitFor();

    let stored = await corvida.call('PreferencesService', 'GetPreferences');
    assert.equal(stored.network.rule, 'socks5');
    assert.equal(stored.network.host, '127.0.0.1');
    assert.equal(stored.network.port, '1080');
    assert.equal(stored.network.username, 'alice');

    await page.getByRole('radio', { name: 'HTTP proxy' }).check();
    await waitForValue(host, '127.0.0.1');
    await page.getByRole('radio', { name: 'Connect directly, without a proxy' }).check();
    await host.waitFor({ state: 'detached' });
    await saveButton(page).click();
    await saved(page).waitFor();
    stored = await corvida.call('PreferencesService', 'GetPreferences');
    assert.equal(stored.network.rule, 'direct');
    await page.context().close();
  });

  test('download speed limit and connections per download are offered, checked and stored', async () => {
    const page = await openPage(browser, corvida.url);
    const unit = page.locator('select[name="speedUnit"]');
    const connections = page.getByLabel('Connections per download');

    // Stored 0 (or nothing): no limit, and the default number of connections.
    assert.equal(await unit.inputValue(), 'off');
    await waitForValue(connections, '16');

    await unit.selectOption('MB');
    const speed = page.getByLabel('Download speed limit');
    await speed.fill('1.5');
    await connections.fill('40');
    await saveButton(page).click();
    await page.getByText('Enter a whole number from 1 to 32.').waitFor();
    assert.equal((await corvida.call('PreferencesService', 'GetPreferences')).general.maxConnectionsPerDownload ?? 0, 0, 'nothing stored');

    await connections.fill('8');
    await saveButton(page).click();
    await saved(page).waitFor();
    let stored = await corvida.call('PreferencesService', 'GetPreferences');
    assert.equal(stored.general.downloadSpeedLimit, 1.5 * 1024 * 1024);
    assert.equal(stored.general.maxConnectionsPerDownload, 8);

    await page.reload();
    await waitForValue(page.getByLabel('Download speed limit'), '1.5');
    assert.equal(await unit.inputValue(), 'MB');
    await waitForValue(connections, '8');

    await unit.selectOption('off');
    await saveButton(page).click();
    await saved(page).waitFor();
    stored = await corvida.call('PreferencesService', 'GetPreferences');
    assert.equal(stored.general.downloadSpeedLimit, 0);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('with the system rule the page tells which proxy the environment sets', async () => {
    const other = await startCorvida({ env: { https_proxy: 'http://user:secret@127.0.0.1:3128', no_proxy: 'localhost,.lan' } });
    try {
      const page = await openPage(browser, other.url);
      await page.getByRole('radio', { name: 'Use the system proxy settings' }).check();
      await page.getByText('From the environment variables: http://user:****@127.0.0.1:3128').waitFor();
      await page.getByText('Not used for: localhost, .lan').waitFor();
      await page.getByRole('radio', { name: 'Connect directly, without a proxy' }).check();
      assert.equal(await page.getByText('From the environment variables').count(), 0, 'shown only for the system rule');
      await page.context().close();
    } finally {
      await other.stop();
    }
  });

  test('"Test connection" goes through the proxy on screen, unsaved, and says whether the proxy or the site failed', async () => {
    const proxy = await startProxy();
    try {
      const page = await openPage(browser, corvida.url);
      const stored = (await corvida.call('PreferencesService', 'GetPreferences')).network;
      const results = page.locator('.conntest [role="status"]');
      const test = async (address, expected) => {
        await page.getByLabel('Test address').fill(address);
        await page.getByRole('button', { name: 'Test connection' }).click();
        await results.filter({ hasText: expected }).waitFor({ timeout: 30_000 });
      };

      await page.getByRole('radio', { name: 'HTTP proxy' }).check();
      await page.getByLabel('Host', { exact: true }).fill('127.0.0.1');
      const nothing = await closedPort();
      await page.getByLabel('Port', { exact: true }).fill(String(nothing));
      // Corvida's own server answers directly: only the proxy can make this fail.
      await test(`${corvida.origin}/`, `The proxy server 127.0.0.1:${nothing} could not be reached.`);
      assert.equal(await results.locator('.ok').count(), 0);

      await page.getByLabel('Port', { exact: true }).fill(String(proxy.port));
      await test(`${corvida.origin}/`, /Reached in \d+ ms/);
      assert.ok(proxy.seen.some((r) => r.includes(`127.0.0.1:${corvida.port}`)), `the proxy saw: ${proxy.seen.join(', ')}`);

      await test(`http://127.0.0.1:${await closedPort()}/`, 'The proxy answered, but the site could not be reached through it.');

      assert.deepEqual((await corvida.call('PreferencesService', 'GetPreferences')).network, stored, 'testing saves nothing');
      await page.context().close();
    } finally {
      await proxy.close();
    }
  });

  test('the interface follows the language chosen in the preferences', async () => {
    const page = await openPage(browser, corvida.url);
    await page.getByLabel('Language').selectOption('zh');
    await saveButton(page).click();
    await page.getByRole('heading', { name: '设置', level: 1 }).waitFor();
    assert.equal(await page.locator('html').getAttribute('lang'), 'zh-CN');
    const stored = await corvida.call('PreferencesService', 'GetPreferences');
    assert.equal(stored.general.useSystemLanguage, false);
    assert.match(stored.general.language, /^zh/);

    await page.getByLabel('语言').selectOption('system');
    await page.getByRole('button', { name: '保存', exact: true }).click();
    await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
    assert.equal((await corvida.call('PreferencesService', 'GetPreferences')).general.useSystemLanguage, true);
    await page.context().close();
  });

  test('without a desktop the folder picker says it is not there instead of pretending to be cancelled', async () => {
    const page = await openPage(browser, corvida.url);
    assert.equal(await corvida.call('AppService', 'HasDesktop'), false);
    const choose = page.getByRole('button', { name: 'Choose…' });
    await choose.and(page.locator(':disabled')).waitFor();
    const note = page.locator(`#${await choose.getAttribute('aria-describedby')}`);
    assert.equal(await note.textContent(), 'Not available without a desktop window: type the path instead.');

    const refused = await corvida.call('DialogService', 'PickDirectory', 'x', '').then(
      () => null,
      (e) => e.bridgeError,
    );
    assert.equal(refused?.clientCode, 'noDesktopError');
    const shown = await corvida.call('AppService', 'OpenFileLocation', corvida.home).then(
      () => null,
      (e) => e.bridgeError,
    );
    assert.equal(shown?.clientCode, 'noDesktopError');
    await page.context().close();
  });

  test('an unread announcement shows until it is marked read', async () => {
    await corvida.call('PreferencesService', 'PutKV', 'announcement', JSON.stringify({ en: 'Version 2 is out.', zh: '第二版已发布。' }));
    const page = await openPage(browser, corvida.url);
    const banner = page.getByRole('region', { name: 'Announcement' });
    await banner.getByText('Version 2 is out.').waitFor();

    await banner.getByRole('button', { name: 'Mark as read' }).click();
    await banner.waitFor({ state: 'detached' });
    assert.equal((await corvida.call('AppService', 'GetAnnouncement')).read, true);

    await page.reload();
    await folderField(page).waitFor();
    assert.equal(await page.getByRole('region', { name: 'Announcement' }).count(), 0);
    await page.context().close();
  });

  test('the first start says links may go to the extraction service; "on this computer only" is the setting; closed, it stays closed', async () => {
    const page = await openPage(browser, corvida.url);
    const notice = page.getByRole('region', { name: 'About links' });
    await notice.getByText("links you paste may be sent to Corvida's extraction service").waitFor();
    const inForm = page.locator('form.settings').getByRole('checkbox', { name: 'Extract on this computer only' });
    assert.equal(await inForm.isChecked(), false);

    await notice.getByRole('checkbox', { name: 'Extract on this computer only' }).check();
    await page.waitForFunction(() => document.querySelector('form.settings input[name="extractLocalOnly"]')?.checked === true);
    assert.equal((await corvida.call('PreferencesService', 'GetPreferences')).general.extractLocalOnly, true);
    assert.match(await corvida.preferencesFile(), /extract-local-only: true/);

    await notice.getByRole('button', { name: 'Close' }).click();
    await notice.waitFor({ state: 'detached' });
    await page.reload();
    await waitForValue(folderField(page), (await corvida.call('PreferencesService', 'GetPreferences')).general.downloadDir);
    await page.locator('html[data-bridge="open"]').waitFor({ state: 'attached' });
    assert.equal(await corvida.call('PreferencesService', 'GetKV', 'notice.extractService'), 'closed');
    assert.equal(await page.getByRole('region', { name: 'About links' }).count(), 0);

    await inForm.uncheck();
    await saveButton(page).click();
    await saved(page).waitFor();
    assert.equal((await corvida.call('PreferencesService', 'GetPreferences')).general.extractLocalOnly, false);
    await page.context().close();
  });

  test('the bridge refuses calls without the right token', async () => {
    const body = JSON.stringify({ service: 'PreferencesService', method: 'GetPreferences', args: [] });
    const headers = { 'Content-Type': 'application/json' };
    const none = await fetch(`${corvida.origin}/bridge/call`, { method: 'POST', headers, body });
    assert.equal(none.status, 401);
    const wrong = await fetch(`${corvida.origin}/bridge/call`, { method: 'POST', headers: { ...headers, 'X-Corvida-Token': 'x'.repeat(32) }, body });
    assert.equal(wrong.status, 401);

    const constants = await fetch(`${corvida.origin}/bridge/constants`, { headers: { 'X-Corvida-Token': corvida.token } });
    assert.equal(constants.status, 200);
    assert.deepEqual((await constants.json()).NetworkRule, { SYSTEM: 'system', DIRECT: 'direct', HTTP: 'http', SOCKS5: 'socks5' });
  });
});

async function waitForValue(locator, expected, timeout = 10_000) {
  const deadline = Date.now() + timeout;
  let last;
  while (Date.now() < deadline) {
    last = await locator.inputValue().catch(() => undefined);
    if (last === expected) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`expected value ${JSON.stringify(expected)}, last seen ${JSON.stringify(last)}`);
}

/** Waits until the page's event WebSocket is open (the page marks it on <html>). */
function waitForEventStream(page) {
  return page.locator('html[data-bridge="open"]').waitFor({ state: 'attached' });
}

function escapeRegExp(s) {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}
