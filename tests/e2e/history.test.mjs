// The task list outlives the program: a download finished before a restart
// is listed after it with its size and "Show file"; a download the
// command-line client started before the page opened is there when it opens;
// a file deleted since shows "File missing".

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtemp, rm, stat, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { corvidaBinary, startCorvida } from './support/corvida.mjs';
import { ffmpeg, startRoutes } from './support/origin.mjs';
import { openScreen } from './support/screens.mjs';

const cliBinary = () => join(corvidaBinary(), '..', 'cli', 'corvida');

/** Calls `probe` until it returns something truthy (bridge state changes have no event outside the page). */
async function until(what, probe, ms = 60_000) {
  const give_up = Date.now() + ms;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > give_up) assert.fail(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/** Runs the command-line client against the running program; resolves with { code, out, err }. */
function runCli(corvida, args) {
  const env = {
    ...process.env,
    HOME: corvida.home,
    XDG_CONFIG_HOME: corvida.configDir,
    XDG_RUNTIME_DIR: corvida.runtimeDir,
    XDG_CACHE_HOME: join(corvida.home, '.cache'),
    XDG_DATA_HOME: join(corvida.home, '.local', 'share'),
    LANG: 'en_US.UTF-8',
    CORVIDA_WRENFETCH_API: 'http://127.0.0.1:9',
  };
  return new Promise((resolve) => {
    const p = spawn(cliBinary(), args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    p.stdout.on('data', (d) => (out += d));
    p.stderr.on('data', (d) => (err += d));
    p.on('exit', (code) => resolve({ code, out, err }));
  });
}

describe('the task list survives restarts', { timeout: 300_000 }, () => {
  let root;
  let fixtures;
  let origin;
  let base;
  let browser;
  let corvida;
  let downloads;

  before(async () => {
    fixtures = await mkdtemp(join(tmpdir(), 'corvida-history-'));
    ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=160x120:rate=10', '-t', '1', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', join(fixtures, 'clip.mp4')]);
    await writeFile(join(fixtures, 'notes.bin'), Buffer.alloc(48 * 1024, 7));
    ({ server: origin, base } = await startRoutes({
      '/media/clip.mp4': [join(fixtures, 'clip.mp4'), 'video/mp4'],
      '/media/notes.bin': [join(fixtures, 'notes.bin'), 'application/octet-stream'],
    }));
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await corvida?.stop();
    origin?.close();
    if (fixtures && !process.env.CORVIDA_E2E_KEEP) await rm(fixtures, { recursive: true, force: true });
  });

  test('a finished download, one from the command line and a deleted file after a restart', async () => {
    // First run: one download finishes, then the program ends.
    corvida = await startCorvida();
    root = corvida.root;
    downloads = join(corvida.home, 'Downloads here');
    await corvida.useDownloadDir(downloads);
    const req = (id, path, title) => ({ taskID: id, fileURLs: [{ url: `${base}${path}`, fallbackURL: '', header: {}, size: 0 }], outputType: 'file', FileExt: '', playlistName: '', postText: title, scene: 'post' });
    await corvida.call('Downloader', 'Submit', [req('kept-1', '/media/notes.bin', 'Harbour notes'), req('lost-1', '/media/notes.bin', 'Notes to delete')]);
    const first = await until('both downloads to finish', async () => {
      const list = await corvida.call('Downloader', 'ListTasks');
      return list.length === 2 && list.every((t) => t.status === 'completed') && list;
    });
    const kept = first.find((t) => t.taskID === 'kept-1');
    assert.equal(kept.size, 48 * 1024);
    await corvida.stop({ keep: true });

    // Second run: the command-line client downloads before any page is open.
    corvida = await startCorvida({ root });
    const cliOut = join(corvida.home, 'From the command line');
    const cli = await runCli(corvida, ['download', `${base}/media/clip.mp4`, '--media-type', 'video', '-o', cliOut]);
    assert.equal(cli.code, 0, `corvida download failed:\n${cli.out}\n${cli.err}`);
    await rm(first.find((t) => t.taskID === 'lost-1').path);

    const page = await openScreen(browser, corvida, '#tasks');
    // Without a desktop (--headless) there is no file manager: the call the
    // button makes is recorded instead.
    const shown = [];
    await page.route('**/bridge/call', async (route) => {
      const body = route.request().postDataJSON();
      if (body?.service !== 'AppService' || body.method !== 'OpenFileLocation') return route.continue();
      shown.push(body.args[0]);
      return route.fulfill({ json: { result: null } });
    });
    const rows = page.locator('article.task');
    const row = (name) => page.getByRole('article', { name, exact: true });
    await row('Harbour notes').waitFor();
    await row('Notes to delete').waitFor();
    await page.locator('article.task[data-status="completed"]').nth(2).waitFor();
    assert.equal(await rows.count(), 3);
    // The command-line download, newest, on top.
    const cliRow = rows.first();
    assert.match(await cliRow.innerText(), /clip/);
    assert.match(await cliRow.innerText(), /Command line/);

    const keptRow = row('Harbour notes');
    assert.match(await keptRow.innerText(), /48(\.0)? KB/);
    await keptRow.getByRole('button', { name: 'Show file' }).click();
    await until('the file to be shown', () => shown.length > 0);
    assert.deepEqual(shown, [kept.path]);

    const lostRow = row('Notes to delete');
    await lostRow.getByText('File missing').waitFor();
    assert.equal(await lostRow.getByRole('button', { name: 'Show file' }).count(), 0);

    // Taking it off the list is remembered; the file of another stays.
    await lostRow.getByRole('button', { name: 'Remove' }).click();
    await lostRow.waitFor({ state: 'detached' });
    await until('Corvida to forget it', async () => !(await corvida.call('Downloader', 'ListTasks')).some((t) => t.taskID === 'lost-1'));
    assert.ok((await stat(kept.path)).size > 0);
    assert.deepEqual(page.problems, []);
  });
});
