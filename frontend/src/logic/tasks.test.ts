import assert from 'node:assert/strict';
import { test } from 'node:test';
import type { DownloadReq } from '../bridge/types';
import { activeCount, downloadList, emptyTasks, tasksReducer, waitingCount, type HistoryItem, type TaskAction, type TasksState } from './tasks';

const req = (id: string, outputType = 'video'): DownloadReq => ({ taskID: id, fileURLs: [{ url: 'https://a/b.mp4', fallbackURL: '', header: {}, size: 0 }], outputType, FileExt: '.mp4', playlistName: '', postText: 'Clip', scene: 'post' });
const ev = (event: string, payload: unknown): TaskAction => ({ type: 'event', event, payload });
const status = (id: string, s: string, error?: string) => ev('task:download:status', { taskID: id, scene: 'post', data: { status: s }, ...(error ? { error } : {}) });
const progress = (id: string, data: object | undefined, extra: object = {}) => ev('task:download:progress', { taskID: id, data, ...extra });
const run = (actions: TaskAction[], from: TasksState = emptyTasks) => actions.reduce(tasksReducer, from);
const canceled = JSON.stringify({ message: '', httpCode: 0, serverCode: '', clientCode: 'downloadCanceledError', needCookie: false });
const diskFull = JSON.stringify({ message: 'no space', httpCode: 0, serverCode: '', clientCode: 'diskFullError', needCookie: false });

const normalRun: TaskAction[] = [
  status('t', 'pending'),
  status('t', 'preparing'),
  status('t', 'downloading'),
  progress('t', { total: 100, done: 40, speed: 10, remainingTime: 6, doneBytes: 0, dateType: 'byte' }),
  status('t', 'waitingConvert'),
  status('t', 'converting'),
  ev('task:converter:progress', { taskID: 't', data: { total: 10, done: 5, speed: 1, remainingTime: 5 } }),
  status('t', 'moving'),
  status('t', 'completed'),
  ev('task:download:outputFile', { taskID: 't', data: '/dl/Clip.mp4' }),
  progress('t', undefined, { done: true }),
];

test('a normal run ends completed with its file, in order and in reverse order', () => {
  for (const actions of [normalRun, [...normalRun].reverse()]) {
    const s = run([{ type: 'submitted', requests: [req('t')] }, ...actions]);
    const t = s.downloads.t;
    assert.equal(t.status, 'completed');
    assert.equal(t.outputFile, '/dl/Clip.mp4');
    assert.equal(t.error, null);
    assert.equal(activeCount(s), 0);
  }
});

test('every order of a short run ends in the same state', () => {
  const events = [status('t', 'downloading'), progress('t', { total: 10, done: 10, speed: 0, remainingTime: 0, doneBytes: 0, dateType: 'byte' }), status('t', 'completed'), ev('task:download:outputFile', { taskID: 't', data: '/x.mp4' }), progress('t', undefined, { done: true })];
  const perms = (xs: TaskAction[]): TaskAction[][] => (xs.length <= 1 ? [xs] : xs.flatMap((x, i) => perms([...xs.slice(0, i), ...xs.slice(i + 1)]).map((p) => [x, ...p])));
  for (const p of perms(events)) {
    const t = run([{ type: 'submitted', requests: [req('t')] }, ...p]).downloads.t;
    assert.equal(t.status, 'completed', JSON.stringify(p));
    assert.equal(t.outputFile, '/x.mp4');
  }
});

test('stale progress after the end does not bring a task back', () => {
  const s = run([status('t', 'completed'), status('t', 'downloading'), progress('t', { total: 10, done: 1, speed: 1, remainingTime: 9, doneBytes: 0, dateType: 'byte' })]);
  assert.equal(s.downloads.t.status, 'completed');
  assert.equal(s.downloads.t.progress, null);
});

test('failure: the error comes with the status or with the last progress event', () => {
  let t = run([status('t', 'downloading'), status('t', 'failed', diskFull)]).downloads.t;
  assert.equal(t.status, 'failed');
  assert.equal(t.error?.code, 'diskFullError');
  assert.equal(t.cancelled, false);

  t = run([status('t', 'downloading'), progress('t', undefined, { error: canceled }), progress('t', undefined, { done: true })]).downloads.t;
  assert.equal(t.status, 'failed');
  assert.equal(t.cancelled, true);
});

test('retry starts a new run under the same ID', () => {
  let s = run([{ type: 'submitted', requests: [req('t')] }, status('t', 'failed', diskFull)]);
  s = tasksReducer(s, { type: 'retry', id: 't' });
  assert.equal(s.downloads.t.status, 'pending');
  assert.equal(s.downloads.t.error, null);
  assert.equal(s.downloads.t.request?.taskID, 't');
  s = run([status('t', 'downloading'), status('t', 'completed')], s);
  assert.equal(s.downloads.t.status, 'completed');
});

test('live: the badge, then stop recording, then conversion and completion', () => {
  let s = run([{ type: 'submitted', requests: [req('l', 'live')] }]);
  assert.equal(s.downloads.l.live, true);
  s = run([ev('task:download:live', { taskID: 'x' }), progress('x', { total: 0, done: 2048, speed: 512, remainingTime: 0, doneBytes: 0, dateType: 'byte' })], s);
  assert.equal(s.downloads.x.live, true, 'the live event marks a task submitted elsewhere');
  assert.equal(s.downloads.x.status, 'downloading');
  s = tasksReducer(s, { type: 'stopping', id: 'x' });
  s = run([status('x', 'converting'), status('x', 'completed')], s);
  assert.equal(s.downloads.x.status, 'completed');
  assert.equal(s.downloads.x.stopping, true);
});

test('tasks from elsewhere appear; newest first', () => {
  const s = run([status('a', 'pending'), status('b', 'pending')]);
  assert.deepEqual(downloadList(s).map((t) => t.id), ['b', 'a']);
  assert.equal(s.downloads.a.scene, 'post');
  assert.equal(activeCount(s), 0, 'waiting tasks are not running');
  assert.equal(waitingCount(s), 2);
});

test('"running" counts the tasks at work, not those waiting for a slot', () => {
  const s = run([status('a', 'downloading'), status('b', 'pending'), status('c', 'waitingDownload'), status('d', 'converting'), status('e', 'waitingConvert'), status('f', 'preparing'), status('g', 'completed')]);
  assert.equal(activeCount(s), 3);
  assert.equal(waitingCount(s), 3);
});

test('converter progress: conversion jobs by ID, downloads otherwise, unknown IDs ignored', () => {
  let s = run([{ type: 'convertSubmitted', id: 'c', input: '/v/a.mp4', target: '.mkv' }, status('d', 'waitingConvert')]);
  s = run([ev('task:converter:progress', { taskID: 'c', data: { total: 100, done: 50, speed: 2_000_000, remainingTime: 1 } }), ev('task:converter:progress', { taskID: 'd', data: { total: 100, done: 10, speed: 1, remainingTime: 9 } })], s);
  assert.equal(s.conversions.c.status, 'converting');
  assert.equal(s.conversions.c.progress?.done, 50);
  assert.equal(s.downloads.d.status, 'converting');
  assert.equal(s.downloads.d.convert?.done, 10);
  const before = s;
  s = tasksReducer(s, ev('task:converter:progress', { taskID: 'zzz', data: { total: 1, done: 1, speed: 1, remainingTime: 0 } }));
  assert.equal(s, before);

  s = tasksReducer(s, ev('task:converter:progress', { taskID: 'c', done: true, data: '/v/a.mkv' }));
  assert.equal(s.conversions.c.status, 'completed');
  assert.equal(s.conversions.c.output, '/v/a.mkv');
  s = tasksReducer(s, ev('task:converter:progress', { taskID: 'c', data: { total: 100, done: 60, speed: 1, remainingTime: 1 } }));
  assert.equal(s.conversions.c.status, 'completed');

  let f = run([{ type: 'convertSubmitted', id: 'e', input: '/v/b.mp4', target: '.alac' }, ev('task:converter:progress', { taskID: 'e', done: true, error: JSON.stringify({ message: '', httpCode: 0, serverCode: '', clientCode: 'unsupportedConvertType', needCookie: false }) })]);
  assert.equal(f.conversions.e.status, 'failed');
  assert.equal(f.conversions.e.error?.code, 'unsupportedConvertType');
  f = run([{ type: 'convertSubmitted', id: 'g', input: '/v/c.mp4', target: '.mkv' }, ev('task:converter:progress', { taskID: 'g', done: true })]);
  assert.equal(f.conversions.g.status, 'cancelled');
});

test('malformed payloads change nothing', () => {
  for (const p of [null, 'x', 42, {}, { taskID: '' }, { taskID: 7 }]) {
    assert.equal(tasksReducer(emptyTasks, ev('task:download:status', p)), emptyTasks);
  }
  assert.equal(tasksReducer(emptyTasks, ev('task:other', { taskID: 'a' })), emptyTasks);
});

test('a conversion started elsewhere appears on its "added" event and follows its progress to the end', () => {
  const added = (id: string, to = 'mp3') => ev('task:converter:added', { taskID: id, data: { taskID: id, inputPath: '/v/talk.mp4', outputDir: '/v/out', outputName: 'talk', to } });
  let s = run([added('x'), ev('task:converter:progress', { taskID: 'x', data: { total: 100, done: 30, speed: 1, remainingTime: 7 } })]);
  const job = s.conversions.x;
  assert.deepEqual([job.input, job.target, job.outputDir, job.outputName, job.external, job.status], ['/v/talk.mp4', '.mp3', '/v/out', 'talk', true, 'converting']);
  assert.equal(job.progress?.done, 30);
  assert.deepEqual(Object.keys(s.downloads), [], 'not a download');
  s = run([added('x'), ev('task:converter:progress', { taskID: 'x', done: true, data: '/v/out/talk.mp3' })], s);
  assert.equal(s.conversions.x.status, 'completed');
  assert.equal(s.conversions.x.output, '/v/out/talk.mp3');
  assert.equal(s.conversions.x.seq, job.seq, 'a repeated announcement adds nothing');

  // The page's own conversions are announced too: they stay the page's.
  const own = run([{ type: 'convertSubmitted', id: 'p', input: '/v/a.mp4', target: '.mkv' }, added('p', '.mkv')]);
  assert.equal(own.conversions.p.external, false);
  assert.equal(own.conversions.p.input, '/v/a.mp4');
  assert.equal(own.conversions.p.outputDir, '/v/out');

  for (const bad of [{ taskID: 'y' }, { taskID: 'y', data: { to: 'mp3' } }]) {
    assert.equal(tasksReducer(emptyTasks, ev('task:converter:added', bad)), emptyTasks);
  }
});

test('a download the browser extension started is listed with its name before its first event', () => {
  const add = ev('task:extension:download:add', { id: 'x1', fileURLs: [{ url: 'http://127.0.0.1/v.mp4' }], fileType: 'video', filename: 'From the browser', fileExt: '.mp4', saveDir: '/dl' });
  for (const actions of [[add, status('x1', 'downloading')], [status('x1', 'downloading'), add]]) {
    const s = run(actions);
    const [t] = downloadList(s);
    assert.equal(downloadList(s).length, 1);
    assert.equal(t.id, 'x1');
    assert.equal(t.title, 'From the browser');
    assert.equal(t.outputType, 'video');
    assert.equal(t.scene, 'browser-extension');
    assert.equal(t.status, 'downloading');
    assert.equal(t.request?.postText, 'From the browser');
    assert.equal(t.request?.saveDir, '/dl');
  }
  assert.equal(run([ev('task:extension:download:add', { fileType: 'video' })]), emptyTasks);
  assert.equal(run([ev('task:extension:download:add', null)]), emptyTasks);
});

const item = (over: Partial<HistoryItem>): HistoryItem => ({ taskID: 'h', title: 'Old clip', outputType: 'video', status: 'completed', createdAt: 1000, updatedAt: 2000, running: false, fileMissing: false, retryable: false, progress: null, ...over });

test('remembered downloads: each final word becomes the task the screen shows', () => {
  const s = run([
    {
      type: 'history',
      items: [
        item({ taskID: 'done', path: '/dl/Old clip.mp4', size: 5000, createdAt: 4000 }),
        item({ taskID: 'gone', path: '/dl/gone.mp4', fileMissing: true, createdAt: 3000 }),
        item({ taskID: 'broke', status: 'failed', error: diskFull, errorCode: 'diskFullError', retryable: true, createdAt: 2000 }),
        item({ taskID: 'stop', status: 'cancelled', error: canceled, retryable: true, createdAt: 1500 }),
        item({ taskID: 'cut', status: 'interrupted', retryable: true, createdAt: 1000 }),
      ],
    },
  ]);
  const d = s.downloads;
  assert.deepEqual(downloadList(s).map((t) => t.id), ['done', 'gone', 'broke', 'stop', 'cut']);
  assert.equal(d.done.status, 'completed');
  assert.equal(d.done.outputFile, '/dl/Old clip.mp4');
  assert.equal(d.done.size, 5000);
  assert.equal(d.done.title, 'Old clip');
  assert.equal(d.gone.fileMissing, true);
  assert.equal(d.broke.status, 'failed');
  assert.equal(d.broke.error?.code, 'diskFullError');
  assert.equal(d.broke.retryable, true);
  assert.equal(d.stop.cancelled, true);
  assert.equal(d.cut.status, 'failed');
  assert.equal(d.cut.interrupted, true);
  assert.equal(d.cut.cancelled, false);
});

test('a running download from elsewhere shows its progress; this page\'s newer events win', () => {
  const p = { total: 100, done: 30, speed: 10, remainingTime: 7, doneBytes: 30, dateType: 'byte' as const };
  let s = run([{ type: 'history', items: [item({ taskID: 'cli', status: 'downloading', running: true, scene: 'cli', progress: p })] }]);
  assert.equal(s.downloads.cli.status, 'downloading');
  assert.deepEqual(s.downloads.cli.progress, p);
  assert.equal(activeCount(s), 1);
  // Events go on; a list fetched earlier does not bring older progress back.
  s = run([progress('cli', { ...p, done: 60 }), { type: 'history', items: [item({ taskID: 'cli', status: 'downloading', running: true, progress: p })] }], s);
  assert.equal(s.downloads.cli.progress?.done, 60);
  // It ended while the connection was down: the list says so.
  s = run([{ type: 'history', items: [item({ taskID: 'cli', status: 'completed', path: '/dl/x.mp4', size: 100 })] }], s);
  assert.equal(s.downloads.cli.status, 'completed');
  assert.equal(s.downloads.cli.outputFile, '/dl/x.mp4');
});

test('tasks of this page stay above the remembered ones and keep their request', () => {
  let s = run([{ type: 'submitted', requests: [req('new')] }, { type: 'history', items: [item({ taskID: 'old' }), item({ taskID: 'new', status: 'downloading', running: true, createdAt: 9000 })] }]);
  assert.deepEqual(downloadList(s).map((t) => t.id), ['new', 'old']);
  assert.ok(s.downloads.new.request);
  s = run([{ type: 'history', items: [{ bogus: true } as unknown as HistoryItem, item({ taskID: '' })] }], s);
  assert.equal(Object.keys(s.downloads).length, 2, 'malformed items are skipped');
});
