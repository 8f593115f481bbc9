// Screenshots of the four screens at 1280×800 against the real
// `Corvida --headless`, written to docs/screenshots/. Run from tests/e2e:
//   CORVIDA_BIN=../../build-asan/bin/Corvida node screenshots.mjs
// States that need no download service are shown as they are: the empty
// download and task lists, a clip waiting to be converted, the settings.

import { spawnSync } from 'node:child_process';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { launchBrowser } from './support/browser.mjs';
import { repoRoot, startCorvida } from './support/corvida.mjs';
import { openScreen } from './support/screens.mjs';

const out = process.env.CORVIDA_SCREENSHOTS || join(repoRoot, 'docs', 'screenshots');
await mkdir(out, { recursive: true });

const corvida = await startCorvida();
const browser = await launchBrowser();
try {
  const videos = join(corvida.home, 'Videos');
  await mkdir(join(videos, 'Corvida'), { recursive: true });
  const prefs = await corvida.call('PreferencesService', 'GetPreferences');
  prefs.general.downloadDir = join(videos, 'Corvida');
  await corvida.call('PreferencesService', 'SetPreferences', prefs);
  const clip = join(videos, 'Harbour at dusk.mp4');
  const r = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=25', '-t', '2', '-pix_fmt', 'yuv420p', clip]);
  if (r.status !== 0) throw new Error(`ffmpeg failed: ${r.stderr}`);

  const page = await openScreen(browser, corvida);
  await page.getByRole('heading', { name: 'Download', level: 1 }).waitFor();
  await page.screenshot({ path: join(out, 'home.png') });

  await page.goto(`${corvida.origin}/#tasks`);
  await page.getByRole('heading', { name: 'Tasks', level: 1 }).waitFor();
  await page.screenshot({ path: join(out, 'tasks.png') });

  await page.goto(`${corvida.origin}/#convert`);
  await page.getByLabel('Add by path').fill(clip);
  await page.getByRole('button', { name: 'Add', exact: true }).click();
  await page.getByLabel('Convert to').selectOption('.webm');
  await page.mouse.move(0, 0);
  await page.screenshot({ path: join(out, 'convert.png') });

  await page.goto(`${corvida.origin}/#settings`);
  await page.getByLabel('Download folder', { exact: true }).waitFor();
  await page.screenshot({ path: join(out, 'settings.png') });
  if (page.problems.length) console.error(page.problems.join('\n'));
  console.log(`screenshots in ${out}`);
} finally {
  await browser.close();
  await corvida.stop();
}
