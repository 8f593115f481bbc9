// The window's screens against the real program, without downloads: the
// start screen, navigation, empty states, the language switch, links that
// are not links, adding files to convert, and a link handed over from
// outside landing on the download screen.

import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { writeFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, sendEvent } from './support/browser.mjs';
import { openScreen } from './support/screens.mjs';
import { startCorvida } from './support/corvida.mjs';

describe('screens', { timeout: 180_000 }, () => {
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

  const nav = (page) => page.getByRole('navigation');

  test('opens on the download screen; every screen is one click away and survives a reload', async () => {
    const page = await openScreen(browser, corvida);
    await page.getByRole('heading', { name: 'Download', level: 1 }).waitFor();
    await page.getByText('Nothing here yet').waitFor();
    assert.equal(await nav(page).getByRole('link', { name: 'Download' }).getAttribute('aria-current'), 'page');

    await nav(page).getByRole('link', { name: 'Tasks' }).click();
    await page.getByRole('heading', { name: 'Tasks', level: 1 }).waitFor();
    await page.getByText('No downloads yet').waitFor();
    await page.getByRole('button', { name: 'Find something to download' }).click();
    await page.getByRole('heading', { name: 'Download', level: 1 }).waitFor();

    await nav(page).getByRole('link', { name: 'Convert' }).click();
    await page.getByRole('heading', { name: 'Convert', level: 1 }).waitFor();
    await nav(page).getByRole('link', { name: 'Settings' }).click();
    await page.getByLabel('Download folder', { exact: true }).waitFor();
    assert.match(await page.title(), /^Settings · Corvida$/);

    await page.reload();
    await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
    await page.goBack();
    await page.getByRole('heading', { name: 'Convert', level: 1 }).waitFor();
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('switching to Chinese changes every screen, and back to English', async () => {
    const page = await openScreen(browser, corvida, '#settings');
    await page.getByLabel('Language').selectOption('zh');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByRole('heading', { name: '设置', level: 1 }).waitFor();
    assert.equal(await page.locator('html').getAttribute('lang'), 'zh-CN');

    for (const [link, heading] of [
      ['下载', '下载'],
      ['任务', '任务'],
      ['格式转换', '格式转换'],
    ]) {
      await nav(page).getByRole('link', { name: link, exact: true }).click();
      await page.getByRole('heading', { name: heading, level: 1 }).waitFor();
    }
    await page.getByText('还没有文件').waitFor();

    await nav(page).getByRole('link', { name: '设置' }).click();
    await page.getByLabel('语言').selectOption('en');
    await page.getByRole('button', { name: '保存', exact: true }).click();
    await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
    await nav(page).getByRole('link', { name: 'Download' }).click();
    await page.getByRole('heading', { name: 'Download', level: 1 }).waitFor();
    assert.equal(await page.locator('html').getAttribute('lang'), 'en');
    const stored = await corvida.call('PreferencesService', 'GetPreferences');
    assert.match(stored.general.language, /^en/);
    await page.context().close();
  });

  test('text without a link is refused where it was typed', async () => {
    const page = await openScreen(browser, corvida);
    const box = page.getByLabel('Links to download');
    await box.fill('just some words');
    await page.getByRole('button', { name: 'Find media' }).click();
    await page.getByRole('alert').filter({ hasText: 'No web link found' }).waitFor();
    assert.equal(await box.getAttribute('aria-invalid'), 'true');
    assert.equal(await page.locator('article.post').count(), 0);
    await page.context().close();
  });

  test('files to convert are checked before they are listed', async () => {
    const clip = join(corvida.home, 'clip one.mp4');
    await writeFile(clip, 'not really a video');
    const page = await openScreen(browser, corvida, '#convert');
    const pathBox = page.getByLabel('Add by path');

    await pathBox.fill('relative/clip.mp4');
    await page.getByRole('button', { name: 'Add', exact: true }).click();
    await page.getByRole('alert').filter({ hasText: 'Enter the full path of a file' }).waitFor();

    await pathBox.fill(join(corvida.home, 'missing.mp4'));
    await page.getByRole('button', { name: 'Add', exact: true }).click();
    await page.getByRole('alert').filter({ hasText: 'There is no file at' }).waitFor();

    await pathBox.fill(clip);
    await page.getByRole('button', { name: 'Add', exact: true }).click();
    const row = page.getByRole('article', { name: 'clip one.mp4' });
    await row.waitFor();
    assert.equal(await row.getAttribute('data-status'), 'ready');
    const target = page.getByLabel('Convert to');
    const offered = await target.locator('option').allTextContents();
    assert.ok(offered.includes('MKV') && offered.includes('MP3') && offered.includes('GIF'), offered.join(','));
    assert.ok(!offered.includes('PNG'), 'a video converts to an animation, not to a still format');
    const start = page.getByRole('button', { name: 'Convert', exact: true });
    assert.equal(await start.isDisabled(), true, 'no format chosen yet');
    await target.selectOption('.mkv');
    assert.equal(await start.isDisabled(), false);

    await pathBox.fill(clip);
    await page.getByRole('button', { name: 'Add', exact: true }).click();
    await page.getByRole('alert').filter({ hasText: 'already in the list' }).waitFor();
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('a folder or a text file is never ready to convert and never counted', async () => {
    const notes = join(corvida.home, 'notes.txt');
    const clip = join(corvida.home, 'clip two.mp4');
    await writeFile(notes, 'just text');
    await writeFile(clip, 'not really a video');
    const page = await openScreen(browser, corvida, '#convert');

    for (const p of [corvida.home, notes]) {
      await page.getByLabel('Add by path').fill(p);
      await page.getByRole('button', { name: 'Add', exact: true }).click();
      await page.getByRole('alert').filter({ hasText: 'Not a video, audio or picture file Corvida knows.' }).waitFor();
      assert.equal(await page.locator('article.file').count(), 0, `${p} is not listed`);
    }

    // Dropped files are listed as they come, but only media files are ready.
    const dataTransfer = await page.evaluateHandle((paths) => {
      const dt = new DataTransfer();
      dt.setData('text/uri-list', paths.map((p) => `file://${encodeURI(p)}`).join('\r\n'));
      return dt;
    }, [notes, corvida.home, clip]);
    await page.locator('.dropzone:visible').dispatchEvent('drop', { dataTransfer });
    await page.locator('article.file').nth(2).waitFor();
    assert.equal(await page.getByRole('article', { name: 'notes.txt' }).getAttribute('data-status'), 'unsupported');
    assert.equal(await page.getByRole('article', { name: 'home' }).getAttribute('data-status'), 'unsupported');
    assert.equal(await page.getByRole('article', { name: 'clip two.mp4' }).getAttribute('data-status'), 'ready');
    assert.equal(await page.getByText('Ready', { exact: true }).count(), 1);
    await page.getByLabel('Convert to').selectOption('.mkv');
    await page.getByRole('button', { name: 'Convert', exact: true }).waitFor();
    assert.equal(await page.getByRole('button', { name: /^Convert \d+ files$/ }).count(), 0);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('switching screens starts the new one at its top; the Tasks badge does not move the navigation', async () => {
    const page = await openScreen(browser, corvida, '#settings');
    await page.setViewportSize({ width: 1280, height: 400 });
    await page.getByLabel('Download folder', { exact: true }).waitFor();
    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    assert.ok((await page.evaluate(() => window.scrollY)) > 100, 'the settings screen scrolls');
    await nav(page).getByRole('link', { name: 'Convert' }).click();
    await page.getByRole('heading', { name: 'Convert', level: 1 }).waitFor();
    await page.waitForFunction(() => window.scrollY === 0);

    const before = await nav(page).getByRole('link', { name: 'Settings' }).boundingBox();
    // A download from a server that never answers stays at work: the badge appears.
    const silent = createServer(() => {});
    await new Promise((r) => silent.listen(0, '127.0.0.1', r));
    const taskID = randomUUID();
    await corvida.call('Downloader', 'Submit', [
      { taskID, fileURLs: [{ url: `http://127.0.0.1:${silent.address().port}/clip.mp4`, fallbackURL: '', header: {}, size: 0 }], outputType: 'video', FileExt: '.mp4', playlistName: '', postText: 'Badge', scene: 'cli' },
    ]);
    await nav(page).locator('.nav-badge').filter({ hasText: '1' }).waitFor({ timeout: 30_000 });
    assert.deepEqual(await nav(page).getByRole('link', { name: 'Settings' }).boundingBox(), before);
    await corvida.call('Downloader', 'Cancel', [taskID]);
    silent.closeAllConnections();
    silent.close();
    await page.context().close();
  });

  test('a link handed over from outside opens on the download screen', async () => {
    const page = await openScreen(browser, corvida, '#tasks');
    const link = 'http://127.0.0.1:9/handed-over';
    // The program emits "app:open:url" when a second start or the browser hands over a link.
    await corvida.call('AppService', 'OpenAppURL', link);
    await page.getByRole('heading', { name: 'Download', level: 1 }).waitFor();
    await page.locator('article.post').filter({ hasText: link }).waitFor();
    await page.context().close();
  });

  test('the close question still works from another screen', async () => {
    const page = await openScreen(browser, corvida, '#convert');
    await sendEvent(page, corvida.token, 'app:requestClose');
    const dialog = page.getByRole('dialog', { name: 'Quit Corvida?' });
    await dialog.waitFor();
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'hidden' });
    assert.ok(corvida.running);
    await page.context().close();
  });
});
