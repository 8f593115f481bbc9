// The Tools screen against the real program: streams of two generated
// clips merged into one file, MD5-altered copies with their digests, and
// the screen in Chinese.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { startCorvida } from './support/corvida.mjs';
import { ffmpeg } from './support/origin.mjs';
import { openScreen } from './support/screens.mjs';

const md5 = (bytes) => createHash('md5').update(bytes).digest('hex');

function codecs(path) {
  const r = spawnSync('ffprobe', ['-v', 'error', '-show_streams', '-of', 'json', path], { encoding: 'utf8' });
  if (r.status !== 0) return [`ffprobe failed: ${r.stderr}`];
  return JSON.parse(r.stdout).streams.map((s) => s.codec_name);
}

describe('tools', { timeout: 180_000 }, () => {
  let corvida;
  let browser;
  let downloads;

  before(async () => {
    corvida = await startCorvida();
    downloads = join(corvida.home, 'Merged here');
    await corvida.useDownloadDir(downloads);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await corvida?.stop();
  });

  test('the video of one clip and the audio of another become one file', async () => {
    const clip = join(corvida.home, 'clip.mp4');
    const tone = join(corvida.home, 'tone.mka');
    ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=160x120:rate=10', '-f', 'lavfi', '-i', 'sine', '-t', '2', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', clip]);
    ffmpeg(['-f', 'lavfi', '-i', 'sine=frequency=880', '-t', '2', '-c:a', 'libmp3lame', tone]);

    const page = await openScreen(browser, corvida, '#tools');
    await page.getByRole('heading', { name: 'Tools', level: 1 }).waitFor();
    assert.equal(await page.getByRole('tab', { name: 'Merge' }).getAttribute('aria-selected'), 'true');
    for (const p of [clip, tone]) {
      await page.getByLabel('Add a file to merge by its path').fill(p);
      await page.locator('#tools-panel-merge').getByRole('button', { name: 'Add', exact: true }).click();
    }
    const clipStreams = page.getByRole('group', { name: 'clip.mp4' });
    await clipStreams.getByRole('checkbox', { name: /^#0 · Video · h264/ }).check();
    assert.equal(await clipStreams.getByRole('checkbox').count(), 2, 'the clip lists its video and audio streams');
    await page.getByRole('group', { name: 'tone.mka' }).getByRole('checkbox', { name: /^#0 · Audio · mp3/ }).check();
    await page.getByLabel('Name of the new file').fill('together.mkv');
    await page.getByRole('button', { name: 'Merge', exact: true }).click();

    const result = page.getByRole('status', { name: 'Merge' });
    await page.locator('[data-status="completed"]').filter({ hasText: 'Saved as' }).waitFor({ timeout: 120_000 }).catch(async (e) => {
      throw new Error(`${e.message}\nresult: ${await result.innerText().catch(() => '')}\n${corvida.stderrTail()}`);
    });
    await result.getByText('Saved as [Merged]together.mkv').waitFor();
    assert.deepEqual(codecs(join(downloads, '[Merged]together.mkv')), ['h264', 'mp3']);
    assert.deepEqual(page.problems.filter((p) => p.startsWith('pageerror')), []);
    await page.context().close();
  });

  test('MD5 copies show both digests; a missing file is refused where it was typed', async () => {
    const a = join(corvida.home, 'a.bin');
    const body = Buffer.from('some bytes of a video');
    await writeFile(a, body);

    const page = await openScreen(browser, corvida, '#tools');
    await page.getByRole('tab', { name: 'MD5 copies' }).click();
    await page.getByLabel('Add a file to copy by its path').fill(a);
    await page.locator('#tools-panel-md5').getByRole('button', { name: 'Add', exact: true }).click();
    const row = page.getByRole('article', { name: 'a.bin' });
    await page.locator('#tools-panel-md5 article[data-status="completed"]').waitFor({ timeout: 60_000 }).catch(async (e) => {
      throw new Error(`${e.message}\nrow: ${await row.innerText().catch(() => '')}\n${corvida.stderrTail()}`);
    });
    const copy = await readFile(join(corvida.home, '[MD5]a.bin'));
    assert.equal(copy.length, body.length + 1);
    assert.deepEqual(copy.subarray(0, body.length), body);
    await row.getByText(`Old MD5 ${md5(body)}`).waitFor();
    await row.getByText(`New MD5 ${md5(copy)}`).waitFor();
    await row.getByText('Saved as [MD5]a.bin').waitFor();
    await row.getByRole('button', { name: 'Open folder' }).waitFor();

    await page.getByLabel('Add a file to copy by its path').fill(join(corvida.home, 'gone.bin'));
    await page.locator('#tools-panel-md5').getByRole('button', { name: 'Add', exact: true }).click();
    await page.getByRole('alert').filter({ hasText: 'There is no file at' }).waitFor();
    assert.equal(await page.locator('#tools-panel-md5 article').count(), 1);
    assert.deepEqual(page.problems.filter((p) => p.startsWith('pageerror')), []);
    await page.context().close();
  });

  test('in Chinese', async () => {
    const prefs = await corvida.call('PreferencesService', 'GetPreferences');
    prefs.general.language = 'zh-CN';
    prefs.general.useSystemLanguage = false;
    await corvida.call('PreferencesService', 'SetPreferences', prefs);
    try {
      const page = await openScreen(browser, corvida, '#tools');
      await page.getByRole('heading', { name: '工具', level: 1 }).waitFor();
      await page.getByRole('tab', { name: '音视频合并' }).waitFor();
      await page.getByRole('tab', { name: '修改 MD5' }).click();
      await page.getByText('每个文件会在原位置复制为').waitFor();
      await page.context().close();
    } finally {
      prefs.general.language = 'en-US';
      await corvida.call('PreferencesService', 'SetPreferences', prefs);
    }
  });
});
