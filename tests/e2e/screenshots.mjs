// Screenshots of the four screens at 1280×800 against the real
// `Corvida --headless`, written to docs/screenshots/. Run from tests/e2e:
//   CORVIDA_BIN=../../build-asan/bin/Corvida node screenshots.mjs
// Without the download services the download and task lists are empty;
// with CORVIDA_E2E_PIPELINE=1 a local origin fills them: a post card, a
// finished download and a running recording, shown in English, Chinese,
// Japanese and Arabic.

import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser } from './support/browser.mjs';
import { repoRoot, startCorvida } from './support/corvida.mjs';
import { ffmpeg, makeFixtures, startOrigin } from './support/origin.mjs';
import { openScreen } from './support/screens.mjs';

const out = process.env.CORVIDA_SCREENSHOTS || join(repoRoot, 'docs', 'screenshots');
const withPipeline = process.env.CORVIDA_E2E_PIPELINE === '1';
await mkdir(out, { recursive: true });

const corvida = await startCorvida();
const browser = await launchBrowser();
let origin = null;
let fixtures = null;
try {
  const videos = join(corvida.home, 'Videos');
  await mkdir(join(videos, 'Corvida'), { recursive: true });
  const prefs = await corvida.call('PreferencesService', 'GetPreferences');
  prefs.general.downloadDir = join(videos, 'Corvida');
  await corvida.call('PreferencesService', 'SetPreferences', prefs);
  const clip = join(videos, 'Harbour at dusk.mp4');
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=25', '-t', '2', '-pix_fmt', 'yuv420p', clip]);

  const page = await openScreen(browser, corvida);
  const go = (name) => page.getByRole('navigation').getByRole('link', { name }).click();
  await page.getByRole('heading', { name: 'Download', level: 1 }).waitFor();

  if (withPipeline) {
    fixtures = await mkdtemp(join(tmpdir(), 'corvida-shots-'));
    await makeFixtures(fixtures);
    origin = await startOrigin(fixtures);
    const find = async (link) => {
      await page.getByLabel('Links to download').fill(link);
      await page.getByRole('button', { name: 'Find media' }).click();
      await page.locator('article.post').filter({ hasText: link }).waitFor({ state: 'detached', timeout: 120_000 });
      return page.locator('article.post').first();
    };
    // A finished download first, so that the task list shows both ends of the road.
    const card = await find(`${origin.base}/watch/harbour`);
    await card.getByRole('button', { name: /^Download/ }).click();
    await page.locator('article.task[data-status="completed"]').waitFor({ state: 'attached', timeout: 180_000 });
    const live = await find(`${origin.base}/watch/webcam`);
    await live.getByRole('button', { name: /^Download/ }).click();
    await page.mouse.move(0, 0);
    await page.evaluate(() => window.scrollTo(0, 0));
    // The card of the page, as it looks before anything is chosen.
    await page.screenshot({ path: join(out, 'home.png') });
    await go('Tasks');
    await page.getByRole('button', { name: 'Stop recording' }).waitFor({ timeout: 120_000 });
    await page.waitForFunction(() => /\d (KB|MB)/.test(document.querySelector('article.task[data-status="downloading"] .task__progress-text')?.textContent ?? ''), null, { timeout: 60_000 });
    await page.waitForTimeout(2500);
    await page.screenshot({ path: join(out, 'tasks.png') });
    // The same two screens in Chinese, Japanese and Arabic (right to left).
    for (const [code, html] of [
      ['zh', 'zh-CN'],
      ['ja', 'ja'],
      ['ar', 'ar'],
    ]) {
      await corvida.useLanguage(code);
      await page.locator(`html[lang="${html}"]`).waitFor({ state: 'attached' });
      for (const screen of ['home', 'tasks']) {
        await page.evaluate((r) => (window.location.hash = r), screen);
        await page.locator('.screen:not([hidden]) h1').first().waitFor();
        await page.mouse.move(0, 0);
        await page.evaluate(() => window.scrollTo(0, 0));
        await page.waitForTimeout(400);
        await page.screenshot({ path: join(out, `${screen}-${code}.png`) });
      }
    }
    await corvida.useLanguage('en');
    await page.locator('html[lang="en"]').waitFor({ state: 'attached' });
    await page.getByRole('button', { name: 'Stop recording' }).click();
  } else {
    await page.screenshot({ path: join(out, 'home.png') });
    await go('Tasks');
    await page.getByRole('heading', { name: 'Tasks', level: 1 }).waitFor();
    await page.screenshot({ path: join(out, 'tasks.png') });
  }

  await go('Convert');
  await page.getByLabel('Add by path').fill(clip);
  await page.getByRole('button', { name: 'Add', exact: true }).click();
  await page.getByLabel('Convert to').selectOption('.webm');
  await page.mouse.move(0, 0);
  await page.screenshot({ path: join(out, 'convert.png') });

  await go('Browsers');
  const chromiumCard = page.locator('li.browser[data-key="Chromium"]');
  await chromiumCard.getByRole('button', { name: 'Install extension' }).click();
  await chromiumCard.locator('.steps').waitFor();
  await page.mouse.move(0, 0);
  await page.screenshot({ path: join(out, 'browsers.png') });

  await go('Settings');
  await page.getByLabel('Download folder', { exact: true }).waitFor();
  await page.screenshot({ path: join(out, 'settings.png') });
  if (page.problems.length) console.error(page.problems.join('\n'));
  console.log(`screenshots in ${out}`);
} finally {
  await browser.close();
  await corvida.stop();
  origin?.server.close();
  if (fixtures) await rm(fixtures, { recursive: true, force: true });
}
