import assert from 'node:assert/strict';
import { test } from 'node:test';
import { emptyExtract, extractReducer, type ExtractAction, type ExtractState } from './extract';
import { droppedPaths, extractLinks } from './links';

const post = { title: 'T', medias: [{ media_type: 'video', resource_url: 'https://v/1.mp4' }] };
const run = (actions: ExtractAction[], from: ExtractState = emptyExtract) => actions.reduce(extractReducer, from);

test('a result that arrives before the call returned its ID is kept and applied', () => {
  const s = run([
    { type: 'start', items: [{ key: 'k1', url: 'https://a/1' }], scene: 'post' },
    { type: 'event', payload: { taskID: 'x1', data: post } },
    { type: 'event', payload: { taskID: 'x1', done: true } },
    { type: 'ids', ids: { k1: 'x1' } },
  ]);
  assert.equal(s.entries[0].status, 'ready');
  assert.deepEqual([...s.entries[0].chosen], ['m0']);
  assert.deepEqual(s.early, {});
});

test('failure with needCookie; done without a result is a cancellation; other windows are ignored', () => {
  const err = JSON.stringify({ message: 'login', httpCode: 0, serverCode: '', clientCode: 'extractError', needCookie: true });
  let s = run([
    { type: 'start', items: [{ key: 'k1', url: 'https://a/1' }, { key: 'k2', url: 'https://a/2' }], scene: 'bulk' },
    { type: 'ids', ids: { k1: 'x1', k2: 'x2' } },
    { type: 'event', payload: { taskID: 'x1', error: err } },
    { type: 'event', payload: { taskID: 'x1', done: true } },
    { type: 'event', payload: { taskID: 'x2', done: true } },
    { type: 'event', payload: { taskID: 'other', data: post } },
  ]);
  assert.equal(s.entries[0].status, 'failed');
  assert.equal(s.entries[0].error?.needCookie, true);
  assert.equal(s.entries[1].status, 'cancelled');
  assert.deepEqual(s.early, {});
  s = run([{ type: 'restart', key: 'k1' }, { type: 'ids', ids: { k1: 'x3' } }, { type: 'event', payload: { taskID: 'x1', data: post } }], s);
  assert.equal(s.entries[0].status, 'extracting', 'a result of the old extraction does not count');
  s = extractReducer(s, { type: 'event', payload: { taskID: 'x3', data: post } });
  assert.equal(s.entries[0].status, 'ready');
  assert.equal(s.entries[0].scene, 'bulk');
  s = extractReducer(s, { type: 'clear' });
  assert.equal(s.entries.length, 0);
});

test('links are found in pasted text without duplicates or trailing punctuation', () => {
  assert.deepEqual(extractLinks('see https://a.example/v?id=1, and (https://b.example/x). again https://a.example/v?id=1 ftp://no'), [
    'https://a.example/v?id=1',
    'https://b.example/x',
  ]);
  assert.deepEqual(extractLinks('看这个：https://c.example/视频。'), ['https://c.example/%E8%A7%86%E9%A2%91']);
  assert.deepEqual(extractLinks('nothing here'), []);
});

test('dropped files become paths', () => {
  assert.deepEqual(droppedPaths('# comment\r\nfile:///home/me/My%20Clip.mp4\r\nhttps://x/y\n', ''), ['/home/me/My Clip.mp4']);
  assert.deepEqual(droppedPaths('', '/a/b.mp4\nrelative.mp4\n/a/b.mp4'), ['/a/b.mp4']);
});
