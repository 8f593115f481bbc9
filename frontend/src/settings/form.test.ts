import assert from 'node:assert/strict';
import { test } from 'node:test';
import type { Preferences } from '../bridge/types';
import { translator } from '../i18n';
import { en as privacyEn, zh as privacyZh } from '../privacy/texts';
import { applyDraft, dirCheckOf, dirProblemError, draftOf, networkOf, sameDraft, systemProxyLines, testOutcome, validate } from './form';

const base: Preferences = {
  user: { id: '', username: '', email: '', sessionID: '', preferredLanguageTag: '', profilePicture: '', hasPassword: false },
  general: {
    useSystemLanguage: true,
    language: 'en-US',
    downloadDir: '/home/me/Downloads',
    audioTrackIsOriginal: true,
    audioTrackDefaultLanguage: '',
    videoDefaultResolution: 1080,
    authorNameCreateDirectory: false,
    PostTitleCreateDirectory: false,
    postTextSaveDirectory: false,
    addSerialNumber: false,
    saveAutoAlterMD5: true,
    lastSwitchTab: 'x',
    filenameMaxLength: 200,
    maxDownloadTaskNumber: 20,
  },
  network: { rule: 'system' },
  app: { name: 'Corvida', appVersion: '1', officialWebsite: '', extractRule: { routeRules: [] } },
  server: {},
};

test('the stored record reads back as the same form', () => {
  const d = draftOf(base);
  assert.ok(sameDraft(draftOf(applyDraft(base, d)), d));
  assert.equal(d.audioTrack, 'original');
  assert.equal(d.videoDefaultResolution, '1080');
});

test('new choices are written to their fields; untouched fields travel back unchanged', () => {
  const d = { ...draftOf(base), videoDefaultResolution: '2160', audioTrack: 'ja', PostTitleCreateDirectory: true, postTextSaveDirectory: true, addSerialNumber: true, extractLocalOnly: true };
  assert.equal(draftOf(base).extractLocalOnly, false, 'links may go to the extraction service unless chosen otherwise');
  const p = applyDraft(base, d);
  assert.equal(p.general.extractLocalOnly, true);
  assert.equal(p.general.videoDefaultResolution, 2160);
  assert.equal(p.general.audioTrackIsOriginal, false);
  assert.equal(p.general.audioTrackDefaultLanguage, 'ja');
  assert.equal(p.general.PostTitleCreateDirectory, true);
  assert.equal(p.general.postTextSaveDirectory, true);
  assert.equal(p.general.addSerialNumber, true);
  assert.equal(p.general.saveAutoAlterMD5, true);
  assert.equal(p.general.lastSwitchTab, 'x');
  assert.deepEqual(p.app, base.app);
  assert.ok(sameDraft(draftOf(p), d));

  const back = applyDraft(p, { ...draftOf(p), audioTrack: 'original' });
  assert.equal(back.general.audioTrackIsOriginal, true);
  assert.equal(back.general.audioTrackDefaultLanguage, 'ja', 'the last language is kept for next time');
  assert.equal(draftOf(back).audioTrack, 'original');
});

test('the connection under test is the one on screen', () => {
  const d = { ...draftOf(base), rule: 'socks5', host: ' 127.0.0.1 ', port: '1080', username: 'a', password: 'b' };
  assert.deepEqual(networkOf(d), { rule: 'socks5', host: '127.0.0.1', port: '1080', username: 'a', password: 'b' });
  assert.deepEqual(networkOf({ ...d, rule: 'direct' }), { rule: 'direct' });
  assert.deepEqual(validate(d), {});
});

test('a download folder: "~/" counts as a full path; Corvida\'s objections read as reasons next to the field', () => {
  const d = draftOf(base);
  assert.deepEqual(validate({ ...d, downloadDir: '~/Videos' }), {});
  assert.equal(validate({ ...d, downloadDir: 'Videos' }).downloadDir?.key, 'error.absolute');

  const en = translator('en');
  const text = (problem: string) => {
    const e = dirProblemError({ path: '/srv/x', problem });
    return e && en(e.key, e.params);
  };
  assert.equal(text(''), null);
  assert.equal(text('missing'), null, 'a missing folder is offered to be created instead');
  assert.equal(text('notFolder'), '/srv/x is a file, not a folder.');
  assert.match(text('notWritable') ?? '', /cannot save files in \/srv\/x/);
  assert.match(text('notAbsolute') ?? '', /full path/);
  assert.match(text('somethingNew') ?? '', /\/srv\/x/);

  assert.deepEqual(dirCheckOf({ path: '/proc/1', problem: 'notWritable' }), { path: '/proc/1', problem: 'notWritable' });
  assert.equal(dirCheckOf('/proc/1'), null);
  assert.equal(dirCheckOf(null), null);
});

test('a connection test says whether the proxy or the site failed', () => {
  const en = translator('en');
  const proxy = { rule: 'http', host: '127.0.0.1', port: '3128' };
  const line = (r: { success: boolean; time: number; failure?: string }, n: typeof proxy | { rule: string } = proxy) => {
    const o = testOutcome({ url: 'http://a/', ...r }, n);
    return [o.ok, en(o.key, o.params)];
  };
  assert.deepEqual(line({ success: true, time: 4 }), [true, 'Reached in 4 ms']);
  assert.deepEqual(line({ success: false, time: 0, failure: 'proxy' }), [false, 'The proxy server 127.0.0.1:3128 could not be reached. Check its address and whether it is running.']);
  assert.deepEqual(line({ success: false, time: 9, failure: 'site' }), [false, 'The proxy answered, but the site could not be reached through it.']);
  assert.deepEqual(line({ success: false, time: 9, failure: 'site' }, { rule: 'direct' }), [false, 'The site could not be reached.']);
  assert.deepEqual(line({ success: false, time: 9 }), [false, 'Not reachable']);
});

const withGeneral = (extra: Partial<Preferences['general']>): Preferences => ({ ...base, general: { ...base.general, ...extra } });

test('the speed limit reads as Off or a number with its unit (1 KB = 1024 bytes)', () => {
  const cases: [number | undefined, string, string][] = [
    [undefined, 'off', ''],
    [0, 'off', ''],
    [-5, 'off', ''],
    [512 * 1024, 'KB', '512'],
    [1000, 'KB', '0.98'],
    [2 * 1024 * 1024, 'MB', '2'],
    [1.5 * 1024 * 1024, 'MB', '1.5'],
    [1024 ** 4, 'MB', '1024'], // more than the form allows reads as its highest value
  ];
  for (const [stored, unit, number] of cases) {
    const d = draftOf(withGeneral({ downloadSpeedLimit: stored }));
    assert.deepEqual([d.speedUnit, d.speedLimit], [unit, number], String(stored));
  }
});

test('the speed limit is written in bytes per second, checked against its range', () => {
  const d = draftOf(base);
  const cases: [string, string, number | null][] = [
    ['off', 'anything', 0],
    ['KB', '300', 300 * 1024],
    ['MB', '2', 2 * 1024 * 1024],
    ['MB', '1.25', 1.25 * 1024 * 1024],
    ['KB', '1', 1024],
    ['MB', '1024', 1024 ** 3],
    ['KB', '0', null],
    ['KB', '0.5', null], // below 1 KB/s
    ['MB', '1025', null],
    ['MB', '1.234', null],
    ['KB', '', null],
    ['KB', '-3', null],
    ['KB', '1e3', null],
  ];
  for (const [speedUnit, speedLimit, want] of cases) {
    const dd = { ...d, speedUnit: speedUnit as 'off' | 'KB' | 'MB', speedLimit };
    const label = `${speedLimit} ${speedUnit}`;
    if (want === null) {
      assert.equal(validate(dd).speedLimit?.key, 'error.speed', label);
      assert.equal(applyDraft(base, dd).general.downloadSpeedLimit, 0, `${label}: an unusable number never becomes a limit`);
    } else {
      assert.equal(validate(dd).speedLimit, undefined, label);
      assert.equal(applyDraft(base, dd).general.downloadSpeedLimit, want, label);
      assert.ok(sameDraft(draftOf(applyDraft(base, dd)), speedUnit === 'off' ? { ...dd, speedLimit: '' } : dd), `${label} reads back the same`);
    }
  }
});

test('connections per download: 0 shows the default 16, the range is 1 to 32', () => {
  const shown = (n: number | undefined) => draftOf(withGeneral({ maxConnectionsPerDownload: n })).connections;
  assert.equal(shown(undefined), '16');
  assert.equal(shown(0), '16');
  assert.equal(shown(-1), '16');
  assert.equal(shown(8), '8');
  assert.equal(shown(99), '32');

  const d = draftOf(base);
  for (const [text, ok] of [['1', true], ['32', true], ['0', false], ['33', false], ['4.5', false], ['', false], ['x', false]] as const) {
    assert.equal(validate({ ...d, connections: text }).connections === undefined, ok, text);
  }
  assert.deepEqual(validate({ ...d, connections: '40' }).connections, { key: 'error.intRange', params: { min: 1, max: 32 } });

  assert.equal(applyDraft(base, { ...d, connections: '8' }).general.maxConnectionsPerDownload, 8);
  // The shown default keeps a stored "default" as it is; an explicit value replaces it.
  assert.equal(applyDraft(withGeneral({ maxConnectionsPerDownload: 0 }), d).general.maxConnectionsPerDownload, 0);
  assert.equal(applyDraft(base, d).general.maxConnectionsPerDownload, undefined);
  assert.equal(applyDraft(withGeneral({ maxConnectionsPerDownload: 8 }), { ...d, connections: '16' }).general.maxConnectionsPerDownload, 16);
  // Out of range values are clamped even if they got past the form.
  assert.equal(applyDraft(base, { ...d, connections: '99' }).general.maxConnectionsPerDownload, 32);
  assert.equal(applyDraft(base, { ...d, connections: '-4' }).general.maxConnectionsPerDownload, 1);
});

test('the system proxy rule tells where its proxy comes from', () => {
  const en = translator('en');
  const zh = translator('zh');
  const text = (info: Parameters<typeof systemProxyLines>[0], failure?: string) => systemProxyLines(info, failure).map((l) => en(l.key, l.params));
  assert.deepEqual(text(null), ['Reading the system proxy settings…']);
  assert.deepEqual(text({ source: 'none' }), ['No system proxy is set: connections are direct.']);
  assert.deepEqual(text({ source: 'environment', proxy: 'http://h:8080', noProxy: 'localhost,.corp.lan' }), [
    'From the environment variables: http://h:8080',
    'Not used for: localhost, .corp.lan',
  ]);
  assert.deepEqual(text({ source: 'gnome', proxy: 'socks5://s:1080', noProxy: '' }), ['From the GNOME settings: socks5://s:1080']);
  assert.deepEqual(text({ source: 'gnome', pac: 'http://wpad/proxy.pac' }), ['From the GNOME settings: automatic configuration script http://wpad/proxy.pac']);
  assert.deepEqual(text({ source: 'none', error: 'gsettings hung' }), ['The system proxy settings could not be read: gsettings hung']);
  assert.deepEqual(text(null, 'offline'), ['The system proxy settings could not be read: offline']);
  const l = systemProxyLines({ source: 'environment', proxy: 'http://h:1' })[0];
  assert.equal(zh(l.key, l.params), '来自环境变量：http://h:1');
});

test('usage sharing is on unless it was turned off', () => {
  assert.equal(draftOf(base).shareUsageData, true, 'a record without the field shows it on');
  assert.equal(draftOf({ ...base, general: { ...base.general, shareUsageData: true } }).shareUsageData, true);
  assert.equal(draftOf({ ...base, general: { ...base.general, shareUsageData: false } }).shareUsageData, false);
});

test('turning usage sharing off is written to the record and reads back off', () => {
  const off = applyDraft(base, { ...draftOf(base), shareUsageData: false });
  assert.equal(off.general.shareUsageData, false);
  assert.equal(off.general.downloadDir, base.general.downloadDir, 'other fields travel back unchanged');
  assert.equal(draftOf(off).shareUsageData, false);
  assert.ok(!sameDraft(draftOf(off), draftOf(base)), 'the change makes the form dirty');
  const on = applyDraft(off, { ...draftOf(off), shareUsageData: true });
  assert.equal(on.general.shareUsageData, true);
});

test('the switch reads in English and Chinese', () => {
  assert.deepEqual(Object.keys(privacyZh).sort(), Object.keys(privacyEn).sort());
  assert.equal(translator('en')('privacy.shareUsage'), 'Share anonymous usage data');
  assert.equal(translator('zh')('privacy.shareUsage'), '共享匿名使用数据');
  for (const key of Object.keys(privacyEn) as (keyof typeof privacyEn)[]) assert.notEqual(translator('zh')(key), key);
});
