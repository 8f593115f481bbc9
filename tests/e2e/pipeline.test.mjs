// The main road through the window, end to end: a page on a local origin
// becomes a card with variants, the chosen variant downloads to a file; a
// live stream records until "Stop recording"; a generated clip is
// converted. These need the download, extraction and conversion services,
// so they run only with CORVIDA_E2E_PIPELINE=1.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdir, mkdtemp, readFile, rm, stat } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { startCorvida } from './support/corvida.mjs';
import { ffmpeg, makeFixtures, startOrigin } from './support/origin.mjs';
import { openScreen } from './support/screens.mjs';

const enabled = process.env.CORVIDA_E2E_PIPELINE === '1';

// The first sheet of a workbook as JSON: header row, data rows, hyperlink targets.
const READ_SHEET = `
import json, sys, openpyxl
ws = openpyxl.load_workbook(sys.argv[1]).worksheets[0]
rows = [[c.value for c in r] for r in ws.iter_rows()]
print(json.dumps({"header": rows[0], "rows": rows[1:], "links": [c.hyperlink.target for r in ws.iter_rows() for c in r if c.hyperlink]}))
`;

async function fileSize(path) {
  try {
    return (await stat(path)).size;
  } catch {
    return -1;
  }
}

describe('download, record and convert through the window', { skip: !enabled && 'set CORVIDA_E2E_PIPELINE=1 (needs the download pipeline)', timeout: 600_000 }, () => {
  let corvida;
  let browser;
  let origin;
  let fixtures;
  let downloads;

  before(async () => {
    fixtures = await mkdtemp(join(tmpdir(), 'corvida-page-fixtures-'));
    await makeFixtures(fixtures);
    origin = await startOrigin(fixtures);

    corvida = await startCorvida();
    downloads = join(corvida.home, 'Corvida downloads');
    await corvida.useDownloadDir(downloads);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await corvida?.stop();
    origin?.server.close();
    if (fixtures && !process.env.CORVIDA_E2E_KEEP) await rm(fixtures, { recursive: true, force: true });
  });

  const nav = (page) => page.getByRole('navigation');

  async function findMedia(page, link) {
    await nav(page).getByRole('link', { name: 'Download' }).click();
    await page.getByLabel('Links to download').fill(link);
    await page.getByRole('button', { name: 'Find media' }).click();
    const card = page.locator('article.post').filter({ has: page.getByRole('button', { name: /^Download/ }) }).first();
    const failed = page.locator('article.post').filter({ hasText: 'This page could not be read' }).first();
    await Promise.race([card.waitFor({ timeout: 120_000 }), failed.waitFor({ timeout: 120_000 }).then(async () => assert.fail(`extraction failed: ${await failed.innerText()}`))]);
    return card;
  }

  test('a page link becomes a card with variants; the chosen one downloads to a file', async () => {
    const page = await openScreen(browser, corvida);
    const card = await findMedia(page, `${origin.base}/watch/harbour`);
    const boxes = card.getByRole('checkbox');
    assert.ok((await boxes.count()) >= 1, 'the card offers at least one variant');
    // The default variant is chosen already.
    assert.ok(await card.getByRole('checkbox', { checked: true }).count() >= 1);

    await card.getByRole('button', { name: /^Download/ }).click();
    await card.getByRole('status').filter({ hasText: 'added to Tasks' }).waitFor();
    await card.getByRole('button', { name: 'Show tasks' }).click();

    const task = page.locator('article.task').first();
    await page.locator('article.task[data-status="completed"]').first().waitFor({ timeout: 180_000 }).catch(async (e) => {
      throw new Error(`${e.message}\ntask: ${await task.innerText()}\n${corvida.stderrTail()}`);
    });
    const saved = await page.locator('article.task[data-status="completed"] .task__file').first().getAttribute('title');
    assert.ok(saved.startsWith(downloads), `saved outside the download folder: ${saved}`);
    assert.ok((await fileSize(saved)) > 10_000, `no file at ${saved}`);
    await page.getByRole('button', { name: 'Open folder' }).first().waitFor();
    // Without a desktop there is no file manager: the row says so instead of pretending.
    await page.getByRole('button', { name: 'Show file' }).first().click();
    await page.locator('article.task[data-status="completed"]').first().getByRole('alert').filter({ hasText: 'Not available without a desktop window.' }).waitFor();
    // A thumbnail the origin does not have is logged by the browser; script errors are what count.
    assert.deepEqual(page.problems.filter((p) => p.startsWith('pageerror')), []);
    await page.context().close();
  });

  test('a found post exports to a spreadsheet in the download folder', async () => {
    const page = await openScreen(browser, corvida);
    const card = await findMedia(page, `${origin.base}/watch/harbour`);
    await card.getByRole('button', { name: 'Export to spreadsheet' }).click();
    const saved = card.getByRole('status', { name: 'Export to spreadsheet' });
    await saved.getByText(/^Saved as .+\.xlsx$/).waitFor();
    const path = await saved.locator('span[title]').getAttribute('title');
    assert.ok(path.startsWith(downloads), `saved outside the download folder: ${path}`);
    // Read back with openpyxl: the titles, and one row per media with its link.
    const r = spawnSync('/usr/bin/python3', ['-c', READ_SHEET, path], { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    const sheet = JSON.parse(r.stdout);
    assert.deepEqual(sheet.header, ['No.', 'Caption', 'Post link', 'File type', 'File link']);
    assert.equal(sheet.rows[0][0], 1);
    assert.equal(sheet.rows[0][2], `${origin.base}/watch/harbour`);
    assert.ok(sheet.links.some((l) => l.startsWith(origin.base)), `no file link in ${JSON.stringify(sheet.links)}`);
    await card.getByRole('button', { name: 'Open folder' }).waitFor();
    assert.deepEqual(page.problems.filter((p) => p.startsWith('pageerror')), []);
    await page.context().close();
  });

  test('the quality is a single choice that clicking cannot empty, with codecs by name', async () => {
    const page = await openScreen(browser, corvida);
    const card = await findMedia(page, `${origin.base}/vod/master.m3u8`);
    const video = card.getByRole('group', { name: 'Video' });
    const radios = video.getByRole('radio');
    assert.ok((await radios.count()) >= 2, await card.innerText());
    assert.equal(await video.getByRole('checkbox').count(), 0, 'qualities are not check boxes');
    assert.equal(await video.getByRole('radio', { checked: true }).count(), 1);

    const other = video.locator('input[type="radio"]:not(:checked)').first();
    const otherName = await other.evaluate((el) => el.closest('label').querySelector('.opt__name').textContent);
    await other.check();
    const chosen = video.getByRole('radio', { checked: true });
    assert.equal(await chosen.count(), 1);
    await chosen.click();
    assert.equal(await video.getByRole('radio', { checked: true }).count(), 1, 'clicking the chosen one keeps it');
    assert.equal(await video.locator('label.opt--on .opt__name').textContent(), otherName);

    const text = await video.innerText();
    assert.match(text, /H\.264/);
    assert.doesNotMatch(text, /avc1\./);
    await card.getByRole('button', { name: /^Download/ }).and(page.locator(':enabled')).waitFor();
    await page.context().close();
  });

  test('a live stream records until "Stop recording" and then completes', async () => {
    const page = await openScreen(browser, corvida);
    const card = await findMedia(page, `${origin.base}/live/index.m3u8`);
    await card.getByRole('button', { name: /^Download/ }).click();
    await card.getByRole('button', { name: 'Show tasks' }).click();

    const task = page.locator('article.task').filter({ has: page.locator('.badge--live') }).first();
    await task.waitFor({ timeout: 120_000 });
    const stop = task.getByRole('button', { name: 'Stop recording' });
    await stop.waitFor({ timeout: 120_000 });
    // Stopping keeps the recording: it is the main action, not a destructive one.
    assert.equal(await stop.evaluate((el) => el.classList.contains('btn--danger')), false);
    // Let a few segments arrive before stopping.
    await task.getByText(/received|recorded/).waitFor({ timeout: 60_000 });
    await page.waitForFunction(() => {
      const el = document.querySelector('article.task .task__progress-text');
      return el && /[1-9]\d*(\.\d)? (KB|MB)/.test(el.textContent ?? '');
    }, null, { timeout: 60_000 });
    await stop.click();

    const id = await task.getAttribute('data-task-id');
    const done = page.locator(`article.task[data-task-id="${id}"][data-status="completed"]`);
    await done.waitFor({ timeout: 180_000 }).catch(async (e) => {
      throw new Error(`${e.message}\ntask: ${await page.locator(`article.task[data-task-id="${id}"]`).innerText()}\n${corvida.stderrTail()}`);
    });
    const saved = await done.locator('.task__file').getAttribute('title');
    assert.ok((await fileSize(saved)) > 10_000, `no recording at ${saved}`);
    await page.context().close();
  });

  test('a generated clip converts to another format', async () => {
    const clip = join(corvida.home, 'Clips', 'sample clip.mp4');
    await mkdir(join(corvida.home, 'Clips'), { recursive: true });
    ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=25', '-f', 'lavfi', '-i', 'sine', '-t', '2', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', clip]);
    const page = await openScreen(browser, corvida, '#convert');
    await page.getByLabel('Add by path').fill(clip);
    await page.getByRole('button', { name: 'Add', exact: true }).click();
    await page.getByLabel('Convert to').selectOption('.mkv');
    await page.getByRole('button', { name: 'Convert', exact: true }).click();

    const row = page.getByRole('article', { name: 'sample clip.mp4' });
    await page.locator('article.file[data-status="completed"]').waitFor({ timeout: 120_000 }).catch(async (e) => {
      throw new Error(`${e.message}\nrow: ${await row.innerText()}\n${corvida.stderrTail()}`);
    });
    const out = join(corvida.home, 'Clips', 'sample clip.mkv');
    assert.ok((await fileSize(out)) > 1000, `no converted file at ${out}`);
    const head = await readFile(out);
    assert.deepEqual([...head.subarray(0, 4)], [0x1a, 0x45, 0xdf, 0xa3], 'a Matroska file');
    await row.getByRole('button', { name: 'Show file' }).waitFor();
    assert.deepEqual(page.problems.filter((p) => p.startsWith('pageerror')), []);
    await page.context().close();
  });
});
