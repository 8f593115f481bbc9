// The "share anonymous usage data" switch in Settings against the real
// program and a local usage-analytics collector (Aptabase event API): events
// arrive while it is on, none while it is off, and the choice is stored.

import assert from 'node:assert/strict';
import { once } from 'node:events';
import { createServer } from 'node:http';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, openPage } from './support/browser.mjs';
import { startCorvida } from './support/corvida.mjs';

/** A collector on 127.0.0.1 that records event names and can wait for one. */
async function startCollector() {
  const names = [];
  const waiters = [];
  const server = createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => {
      if (body.length < 1_000_000) body += chunk;
    });
    req.on('end', () => {
      if (req.method === 'POST' && req.url === '/api/v0/events') {
        try {
          for (const e of JSON.parse(body)) names.push(e.eventName);
        } catch {
          // not a batch: ignored
        }
        for (const w of waiters.splice(0)) w();
      }
      res.writeHead(200).end();
    });
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    names,
    async waitFor(name) {
      while (!names.includes(name)) await new Promise((resolve) => waiters.push(resolve));
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

describe('usage sharing switch', { timeout: 120_000 }, () => {
  let collector;
  let corvida;
  let browser;

  before(async () => {
    collector = await startCollector();
    corvida = await startCorvida({ env: { CORVIDA_APTABASE_URL: collector.url } });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await corvida?.stop();
    await collector?.close();
  });

  const track = (name) => corvida.call('AppService', 'TrackEvent', { eventName: name, props: { from: 'page test' } });
  const shareSwitch = (page) => page.getByRole('checkbox', { name: 'Share anonymous usage data' });
  const save = async (page) => {
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByRole('status').filter({ hasText: 'Settings saved.' }).waitFor();
  };

  test('on by default; off stops usage events at once, on again resumes them', async () => {
    await track('before');
    await collector.waitFor('before');
    assert.equal(collector.names[0], '用户设备信息', 'the first event of the day is the device event');

    const page = await openPage(browser, corvida.url);
    const box = shareSwitch(page);
    await box.waitFor();
    assert.equal(await box.isChecked(), true);

    await box.uncheck();
    await save(page);
    assert.match(await corvida.preferencesFile(), /share-usage-data: false/);
    assert.equal((await corvida.call('PreferencesService', 'GetPreferences')).general.shareUsageData, false);
    await track('while off');

    await box.check();
    await save(page);
    await track('after');
    await collector.waitFor('after');
    assert.ok(!collector.names.includes('while off'), `sent while off: ${collector.names.join(', ')}`);

    await page.reload();
    await shareSwitch(page).waitFor();
    assert.equal(await shareSwitch(page).isChecked(), true);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
});
