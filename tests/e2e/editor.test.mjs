// The Editor screen against the real program: a generated clip re-framed to
// 9:16 with a blurred fill, the still following the settings, the batch run
// and its new file beside the clip; the screen in Chinese.
// CORVIDA_E2E_SCREENSHOT=<folder> also writes editor.png there at 1280×800.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { startCorvida } from './support/corvida.mjs';
import { ffmpeg } from './support/origin.mjs';
import { openScreen } from './support/screens.mjs';

function size(path) {
  const r = spawnSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries', 'stream=width,height', '-of', 'json', path], { encoding: 'utf8' });
  if (r.status !== 0) return `ffprobe failed: ${r.stderr}`;
  const s = JSON.parse(r.stdout).streams[0];
  return `${s.width}x${s.height}`;
}

// The size of the picture the preview shows once it is current.
async function previewSize(page) {
  const img = await page.waitForFunction(() => {
    const i = document.querySelector('figure[data-state="ready"] img');
    return i && i.complete && i.naturalWidth > 0 ? i : null;
  });
  return img.evaluate((i) => `${i.naturalWidth}x${i.naturalHeight}`);
}

describe('editor', { timeout: 240_000 }, () => {
  let corvida;
  let browser;

  before(async () => {
    // Look-up-table thumbnails come from the product site: a closed local port here.
    corvida = await startCorvida({ env: { CORVIDA_WEBSITE: 'http://127.0.0.1:65530' } });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await corvida?.stop();
  });

  test('a clip re-framed to 9:16 with a blurred fill: the preview follows, the new file appears', async () => {
    const clip = join(corvida.home, "Harbour, [dusk] l'été.mp4");
    ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=30', '-f', 'lavfi', '-i', 'sine', '-t', '2', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', clip]);

    const page = await openScreen(browser, corvida, '#editor');
    await page.getByRole('heading', { name: 'Video editor', level: 1 }).waitFor();
    await page.getByLabel('Add a video by its path').fill(clip);
    await page.getByRole('button', { name: 'Add', exact: true }).click();
    // This wait once timed out in a clean-clone run: say what the page and the program said.
    await page.getByRole('button', { name: `Preview ${"Harbour, [dusk] l'été.mp4"}` }).waitFor().catch(async (e) => {
      const shown = await page.locator('main').innerText().catch(() => '');
      throw new Error(`${e.message}\npage: ${shown.slice(0, 2000)}\nCorvida's log:\n${corvida.stderrTail(60)}`);
    });
    assert.equal(await previewSize(page), '320x180', 'the untouched picture');
    assert.equal(await page.getByRole('button', { name: 'Edit 1 video' }).isDisabled(), true, 'nothing to change yet');

    await page.getByLabel('Shape').selectOption('9:16');
    await page.getByRole('radio', { name: 'A blurred copy' }).check();
    await page.waitForFunction(() => {
      const img = document.querySelector('figure[data-state="ready"] img');
      return img && img.complete && img.naturalWidth === 1080 && img.naturalHeight === 1920;
    });
    assert.equal(await previewSize(page), '1080x1920');

    if (process.env.CORVIDA_E2E_SCREENSHOT) {
      await page.mouse.move(0, 0);
      await page.screenshot({ path: join(process.env.CORVIDA_E2E_SCREENSHOT, 'editor.png') });
    }

    await page.getByRole('button', { name: 'Edit 1 video' }).click();
    const job = page.getByRole('article', { name: "Harbour, [dusk] l'été.mp4" });
    await job.and(page.locator('[data-status="complete"]')).waitFor({ timeout: 180_000 }).catch(async (e) => {
      throw new Error(`${e.message}\njob: ${await job.innerText().catch(() => '')}\n${corvida.stderrTail()}`);
    });
    await job.getByText("Saved as [new]Harbour, [dusk] l'été.mp4").waitFor();
    const out = join(corvida.home, "[new]Harbour, [dusk] l'été.mp4");
    assert.ok(existsSync(out), 'the new file is beside the clip');
    assert.equal(size(out), '1080x1920');
    assert.deepEqual(page.problems.filter((p) => p.startsWith('pageerror')), []);
    await page.context().close();
  });

  test('the screen in Chinese', async () => {
    const prefs = await corvida.call('PreferencesService', 'GetPreferences');
    prefs.general.language = 'zh-CN';
    prefs.general.useSystemLanguage = false;
    await corvida.call('PreferencesService', 'SetPreferences', prefs);
    const page = await openScreen(browser, corvida, '#editor');
    await page.getByRole('heading', { name: '视频剪辑', level: 1 }).waitFor();
    await page.getByRole('navigation').getByRole('link', { name: '剪辑' }).waitFor();
    await page.getByRole('group', { name: '滤镜' }).getByRole('radio', { name: '无滤镜' }).waitFor();
    assert.equal(await page.getByRole('radio', { name: '自然原色' }).count(), 1, 'the catalogue names');
    prefs.general.language = 'en-US';
    prefs.general.useSystemLanguage = true;
    await corvida.call('PreferencesService', 'SetPreferences', prefs);
    await page.context().close();
  });
});
