import assert from 'node:assert/strict';
import { test } from 'node:test';
import { applyProgress, applyUpdateEvent, noUpdate, type UpdateView } from './logic';

const ev = (event: string, extra: Record<string, unknown> = {}, taskID = '') => ({ taskID, data: { event, ...extra } });

test('each update event gives its view', () => {
  const cases: [unknown, UpdateView][] = [
    [ev('progressDialog', { dialogNoClosed: true }, 'T'), { kind: 'progress', taskID: 'T', done: 0, total: 0, speed: 0 }],
    [ev('installDialog', { dialogNoClosed: true, optionalData: '/tmp/c.deb' }), { kind: 'install', path: '/tmp/c.deb' }],
    [ev('jumpWebDialog', { optionalData: { qq: '1', email: 'a@b', evil: 3, telegram: 5 } }), { kind: 'website', contacts: { qq: '1', email: 'a@b' } }],
    [ev('installButton', { optionalData: '/tmp/c.deb' }), { kind: 'installButton', path: '/tmp/c.deb' }],
    [ev('jumpWebButton'), { kind: 'websiteButton' }],
    [ev('installButton'), noUpdate], // no path: nothing to install
    [ev('somethingElse'), noUpdate],
    [null, noUpdate],
    [{ data: 'x' }, noUpdate],
  ];
  for (const [payload, want] of cases) assert.deepEqual(applyUpdateEvent(noUpdate, payload), want, JSON.stringify(payload));
});

test('a dialog is not replaced by a quiet button', () => {
  const dialog = applyUpdateEvent(noUpdate, ev('progressDialog', {}, 'T'));
  assert.equal(applyUpdateEvent(dialog, ev('installButton', { optionalData: '/p' })), dialog);
  assert.equal(applyUpdateEvent(dialog, ev('jumpWebButton')), dialog);
  assert.equal(applyUpdateEvent(dialog, ev('jumpWebDialog')).kind, 'website');
});

test('progress of the update task moves the bar, other tasks do not', () => {
  const dialog = applyUpdateEvent(noUpdate, ev('progressDialog', {}, 'T'));
  assert.deepEqual(applyProgress(dialog, { taskID: 'T', data: { total: 100, done: 40, speed: 10 } }), {
    kind: 'progress', taskID: 'T', done: 40, total: 100, speed: 10,
  });
  assert.equal(applyProgress(dialog, { taskID: 'other', data: { total: 100, done: 40 } }), dialog);
  assert.deepEqual(applyProgress(dialog, { taskID: 'T', data: { total: -1, done: 'x', speed: Infinity } }), dialog);
  assert.equal(applyProgress(noUpdate, { taskID: 'T', data: { total: 1, done: 1 } }), noUpdate);
});
