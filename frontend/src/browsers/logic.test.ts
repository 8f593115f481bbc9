import assert from 'node:assert/strict';
import { test } from 'node:test';
import type { BrowserInfo } from './api';
import { badgesOf, canInstall, confinementName, isWebLink } from './logic';

const base: BrowserInfo = { key: 'Chromium', name: 'Chromium', installed: true, extension_installed: false, host_registered: true };

test('badges follow the browser state', () => {
  const cases: [Partial<BrowserInfo>, string[], boolean][] = [
    [{ installed: false }, ['notInstalled'], false],
    [{}, ['installed', 'extensionMissing', 'hostRegistered'], true],
    [{ extension_installed: true, host_registered: false }, ['installed', 'extensionInstalled', 'hostMissing'], false],
    [{ confined: 'snap' }, ['installed', 'confined'], false],
  ];
  for (const [change, keys, install] of cases) {
    const b = { ...base, ...change };
    assert.deepEqual(badgesOf(b).map((x) => x.key), keys, JSON.stringify(change));
    assert.equal(canInstall(b), install, JSON.stringify(change));
  }
});

test('names and links', () => {
  assert.equal(confinementName('snap'), 'Snap');
  assert.equal(confinementName('flatpak'), 'Flatpak');
  for (const ok of ['https://example.org/a', 'http://127.0.0.1:8080/']) assert.ok(isWebLink(ok), ok);
  for (const bad of ['', 'example.org', '--no-sandbox', 'file:///etc/passwd', 'javascript:alert(1)']) assert.ok(!isWebLink(bad), bad);
});
