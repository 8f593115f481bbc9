import assert from 'node:assert/strict';
import { test } from 'node:test';
import type { Preferences } from '../bridge/types';
import { translator } from '../i18n';
import { applyDraft, dirCheckOf, dirProblemError, draftOf, networkOf, sameDraft, testOutcome, validate } from './form';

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
