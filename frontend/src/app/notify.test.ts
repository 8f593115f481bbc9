import assert from 'node:assert/strict';
import { test } from 'node:test';
import type { DownloadTask } from '../logic/tasks';
import { newlyEnded } from './notify';

const task = (id: string, status: string, extra: Partial<DownloadTask> = {}) => ({ id, title: `Clip ${id}`, status, cancelled: false, ...extra }) as DownloadTask;
const list = (...ts: DownloadTask[]) => Object.fromEntries(ts.map((t) => [t.id, t]));

test('only downloads seen running and now completed or failed are news, each once', () => {
  const seen = new Map<string, string>();
  // From the history, already ended: nothing to say.
  assert.deepEqual(newlyEnded(seen, list(task('old', 'completed'), task('a', 'downloading'), task('b', 'converting'), task('c', 'pending'))), []);
  assert.deepEqual(newlyEnded(seen, list(task('old', 'completed'), task('a', 'completed'), task('b', 'failed'), task('c', 'failed', { cancelled: true }))), [
    { id: 'a', title: 'Clip a', ok: true },
    { id: 'b', title: 'Clip b', ok: false },
  ]);
  assert.deepEqual(newlyEnded(seen, list(task('a', 'completed'), task('b', 'failed'))), [], 'not again');
  // A task first seen when it has already ended (reported late) is not news either.
  assert.deepEqual(newlyEnded(seen, list(task('late', 'completed'))), []);
  // A retried task that ends again is.
  newlyEnded(seen, list(task('b', 'downloading')));
  assert.deepEqual(newlyEnded(seen, list(task('b', 'completed'))), [{ id: 'b', title: 'Clip b', ok: true }]);
});
