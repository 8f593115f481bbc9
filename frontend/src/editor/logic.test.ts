import assert from 'node:assert/strict';
import { test } from 'node:test';
import { changesSomething, defaultForm, jobsReducer, previewKey, ratioValid, settingsOf, type JobsState } from './logic';

test('custom ratios need two positive numbers of a sensible shape', () => {
  const cases: [string, boolean][] = [
    ['21:9', true],
    [' 2.35 : 1 ', true],
    ['9:16', true],
    ['0:5', false],
    ['a:b', false],
    ['16', false],
    ['100:1', false],
    ['1:-2', false],
    ['', false],
  ];
  for (const [text, want] of cases) assert.equal(ratioValid(text), want, text);
});

test('the settings record follows the form', () => {
  const s = settingsOf({ ...defaultForm, ratio: '9:16', fill: 2, blur: 30, mirror: true, speed: 2 });
  assert.deepEqual(s.scene, { horizontalMirror: true, scale: '9:16', fill: { type: 2, arg: '30' } });
  assert.equal(s.videoEditSpeedSettings.speed, 2);
  // No fill is sent for the original shape; trims are sent only when trimming.
  const o = settingsOf({ ...defaultForm, fill: 1, color: '#ff0000', trimStart: 3 });
  assert.deepEqual(o.scene.fill, { type: 0, arg: '' });
  assert.equal(o.videoEditOpeningEndingSettings.startDuration, 0);
  assert.equal(settingsOf({ ...defaultForm, ratio: 'custom', customRatio: ' 21 : 9' }).scene.scale, '21:9');
  assert.equal(settingsOf({ ...defaultForm, elementX: 150 }).videoEditElementSettings.positionX, 100);
});

test('an untouched form changes nothing; the still ignores sound and time', () => {
  assert.equal(changesSomething(defaultForm), false);
  assert.equal(changesSomething({ ...defaultForm, mute: true }), true);
  assert.equal(previewKey('/v.mp4', defaultForm, 1), previewKey('/v.mp4', { ...defaultForm, mute: true, speed: 2 }, 1));
  assert.notEqual(previewKey('/v.mp4', defaultForm, 1), previewKey('/v.mp4', { ...defaultForm, mirror: true }, 1));
});

test('edit events move a job to its end and never back', () => {
  let s: JobsState = jobsReducer({}, { type: 'submitted', jobs: [{ id: 'a', input: '/v/a.mp4' }, { id: 'b', input: '/v/b.mp4' }] });
  s = jobsReducer(s, { type: 'status', payload: { taskId: 'a', status: 'processing', progress: { total: 10, done: 4, speed: 1, remainingTime: 6 } } });
  assert.equal(s.a.status, 'processing');
  assert.equal(s.a.done, 4);
  s = jobsReducer(s, { type: 'output', payload: { taskID: 'a', done: true, data: { filePath: '/v/[new]a.mp4' } } });
  assert.equal(s.a.status, 'complete');
  assert.equal(s.a.output?.filePath, '/v/[new]a.mp4');
  s = jobsReducer(s, { type: 'status', payload: { taskId: 'a', status: 'failed' } });
  assert.equal(s.a.status, 'complete');
  s = jobsReducer(s, { type: 'output', payload: { taskID: 'b', done: true, error: '{"clientCode":"videoEditCancelError"}' } });
  assert.equal(s.b.status, 'cancelled');
  s = jobsReducer(s, { type: 'output', payload: { taskID: 'zzz', done: true } });
  assert.deepEqual(Object.keys(s), ['a', 'b']);
  s = jobsReducer(s, { type: 'status', payload: null });
  assert.deepEqual(jobsReducer(s, { type: 'remove', ids: ['a'] }).a, undefined);
});
