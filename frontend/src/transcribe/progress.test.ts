import assert from 'node:assert/strict';
import { test } from 'node:test';
import { nextProgress, percentDone, progressOf } from './progress';
import { en, zh } from './texts';

test('progress events of the task are read, others ignored', () => {
  const ev = { taskID: 't1', data: { stage: 'uploading', total: 200, done: 50, speed: 10, remainingTime: 15 } };
  assert.deepEqual(progressOf(ev, 't1'), { stage: 'uploading', total: 200, done: 50, speed: 10, remainingTime: 15 });
  assert.equal(progressOf(ev, 't2'), null);
  assert.equal(progressOf({ taskID: 't1', data: { stage: 'sleeping' } }, 't1'), null);
  assert.deepEqual(progressOf({ taskID: 't1', data: { stage: 'hashing', total: -1, done: 'x' } }, 't1'), {
    stage: 'hashing',
    total: 0,
    done: 0,
    speed: 0,
    remainingTime: 0,
  });
});

test('percent and stage order', () => {
  const p = (stage: 'preparing' | 'uploading' | 'validating', total: number, done: number) => ({ stage, total, done, speed: 0, remainingTime: 0 });
  assert.equal(percentDone(p('preparing', 0, 0)), null);
  assert.equal(percentDone(p('uploading', 200, 50)), 25);
  assert.equal(percentDone(p('uploading', 200, 300)), 100);
  assert.equal(nextProgress(p('validating', 1, 1), p('uploading', 1, 1)).stage, 'validating');
  assert.equal(nextProgress(p('uploading', 1, 1), p('validating', 1, 1)).stage, 'validating');
});

test('both languages have every text', () => {
  assert.deepEqual(Object.keys(zh).sort(), Object.keys(en).sort());
  for (const v of Object.values(zh)) assert.ok(v.trim().length > 0);
});
