import assert from 'node:assert/strict';
import { test } from 'node:test';
import { translator } from '../i18n';
import { progressLine, statusText } from './progress';
import type { DownloadTask } from './tasks';

const t = translator('en');
const zh = translator('zh');
const task = (over: Partial<DownloadTask>): DownloadTask => ({
  id: 'a',
  outputType: 'video',
  title: 'Clip',
  request: null,
  scene: '',
  status: 'downloading',
  progress: null,
  convert: null,
  live: false,
  stopping: false,
  outputFile: '',
  error: null,
  cancelled: false,
  interrupted: false,
  size: 0,
  fileMissing: false,
  retryable: false,
  createdAt: 0,
  seq: 1,
  ...over,
});
const MB = 1024 * 1024;

test('bytes: share, amounts, speed and time left', () => {
  const line = progressLine(task({ progress: { total: 100 * MB, done: 25 * MB, speed: 2 * MB, remainingTime: 38, doneBytes: 0, dateType: 'byte' } }), t);
  assert.equal(line.percent, 25);
  assert.equal(line.text, '25.0 MB of 100.0 MB · 2.0 MB/s · 0:38 left');
  assert.equal(progressLine(task({ progress: { total: 0, done: 3 * MB, speed: 0, remainingTime: 0, doneBytes: 0, dateType: 'byte' } }), t).text, '3.0 MB received');
});

test('media time: seconds of media with the bytes received; no percentage for a live stream', () => {
  const line = progressLine(task({ progress: { total: 600, done: 90, speed: MB, remainingTime: 0, doneBytes: 12 * MB, dateType: 'time' } }), t);
  assert.equal(line.percent, 15);
  assert.equal(line.text, '1:30 of 10:00 · 12.0 MB · 1.0 MB/s');
  const live = progressLine(task({ live: true, progress: { total: 0, done: 5 * MB, speed: MB, remainingTime: 9, doneBytes: 0, dateType: 'byte' } }), t);
  assert.equal(live.percent, null);
  assert.equal(live.text, '5.0 MB received · 1.0 MB/s', 'a recording has no end to count down to');
});

test('converting shows the conversion, in the chosen language', () => {
  const c = task({ status: 'converting', convert: { total: 200_000_000, done: 50_000_000, speed: 2_000_000, remainingTime: 75 } });
  assert.deepEqual(progressLine(c, t), { percent: 25, text: '25% · 2.0× real time · 1:15 left' });
  assert.equal(progressLine(c, zh).text, '25% · 2.0× 实时速度 · 剩余 1:15');
  assert.deepEqual(progressLine(task({ progress: null }), t), { percent: null, text: '' });
});

test('status words: recording, stopping, cancelled, unknown', () => {
  assert.equal(statusText(task({ live: true }), t), 'Recording');
  assert.equal(statusText(task({ live: true, stopping: true }), t), 'Finishing the recording…');
  assert.equal(statusText(task({ status: 'failed', cancelled: true }), t), 'Cancelled');
  assert.equal(statusText(task({ status: 'failed' }), zh), '失败');
  assert.equal(statusText(task({ status: 'somethingNew' }), t), 'somethingNew');
});
