// Download and conversion tasks as the page shows them, rebuilt from task
// events. Events may come in any order and more than once (a reconnecting
// stream, several senders): the status never steps back within one run, a
// finished task ignores stale progress, and a retry starts a new run.

import type { ConverterProgress, DownloadProgress, DownloadReq, JSStreamResp } from '../bridge/types';
import { isCancellation, parseError, type TaskError } from './errors';

export const STATUS_ORDER = ['pending', 'preparing', 'waitingDownload', 'downloading', 'waitingConvert', 'converting', 'moving', 'completed', 'failed'] as const;

function rank(status: string): number {
  if (status === 'failed') return STATUS_ORDER.indexOf('completed');
  const i = STATUS_ORDER.indexOf(status as (typeof STATUS_ORDER)[number]);
  return i < 0 ? 0 : i;
}

export function isFinal(status: string): boolean {
  return status === 'completed' || status === 'failed';
}

export interface DownloadTask {
  id: string;
  /** What the user chose it as ("video", "audio", …); empty for tasks the page did not submit. */
  outputType: string;
  title: string;
  /** The request the page submitted; a retry submits it again under the same ID. */
  request: DownloadReq | null;
  scene: string;
  status: string;
  progress: DownloadProgress | null;
  convert: ConverterProgress | null;
  live: boolean;
  /** Set once "stop recording" was pressed. */
  stopping: boolean;
  outputFile: string;
  error: TaskError | null;
  cancelled: boolean;
  /** Running when Corvida last ended: it can go on from where it stopped. */
  interrupted: boolean;
  /** Bytes of the finished file (0: not known). */
  size: number;
  /** Finished, but its file is no longer where it was saved. */
  fileMissing: boolean;
  /** Corvida can start it again under its ID without the page's request. */
  retryable: boolean;
  /** When it was first started (Unix ms) for tasks from the history; 0 for those seen only in this page. */
  createdAt: number;
  /** Order of arrival, for a stable list. */
  seq: number;
}

/** A download as Corvida's task list holds it ("Downloader.ListTasks"). */
export interface HistoryItem {
  taskID: string;
  title: string;
  pageURL?: string;
  outputType: string;
  scene?: string;
  /** A download status while running, else "completed", "failed", "cancelled" or "interrupted". */
  status: string;
  path?: string;
  size?: number;
  createdAt: number;
  updatedAt: number;
  errorCode?: string;
  error?: string;
  running: boolean;
  fileMissing: boolean;
  retryable: boolean;
  progress: DownloadProgress | null;
}

export interface ConvertJob {
  id: string;
  input: string;
  target: string;
  status: 'waiting' | 'converting' | 'completed' | 'failed' | 'cancelled';
  progress: ConverterProgress | null;
  output: string;
  /** Where the result goes, when the task said so ("task:converter:added"). */
  outputDir: string;
  outputName: string;
  /** Started elsewhere (the command-line client), not from this page. */
  external: boolean;
  error: TaskError | null;
  seq: number;
}

export interface TasksState {
  downloads: Record<string, DownloadTask>;
  conversions: Record<string, ConvertJob>;
  seq: number;
}

export const emptyTasks: TasksState = { downloads: {}, conversions: {}, seq: 0 };

export type TaskAction =
  | { type: 'submitted'; requests: DownloadReq[]; titles?: Record<string, string> }
  | { type: 'retry'; id: string }
  | { type: 'stopping'; id: string }
  | { type: 'remove'; ids: string[] }
  | { type: 'history'; items: HistoryItem[] }
  | { type: 'convertSubmitted'; id: string; input: string; target: string }
  | { type: 'convertRemove'; ids: string[] }
  | { type: 'event'; event: string; payload: unknown };

function newDownload(id: string, seq: number): DownloadTask {
  return {
    id,
    outputType: '',
    title: '',
    request: null,
    scene: '',
    status: 'pending',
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
    seq,
  };
}

function asResp(payload: unknown): JSStreamResp | null {
  if (typeof payload !== 'object' || payload === null) return null;
  const p = payload as JSStreamResp;
  return typeof p.taskID === 'string' && p.taskID !== '' ? p : null;
}

function num(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

function asDownloadProgress(d: unknown): DownloadProgress | null {
  if (typeof d !== 'object' || d === null) return null;
  const r = d as Record<string, unknown>;
  return { total: num(r.total), done: num(r.done), speed: num(r.speed), remainingTime: num(r.remainingTime), doneBytes: num(r.doneBytes), dateType: r.dateType === 'time' ? 'time' : 'byte' };
}

function asConverterProgress(d: unknown): ConverterProgress | null {
  if (typeof d !== 'object' || d === null) return null;
  const r = d as Record<string, unknown>;
  return { total: num(r.total), done: num(r.done), speed: num(r.speed), remainingTime: num(r.remainingTime) };
}

function withError(t: DownloadTask, text: string): DownloadTask {
  const error = parseError(text);
  return { ...t, error, cancelled: isCancellation(error) };
}

/** The download task after one event (the same task when the event changes nothing). */
function applyDownload(t: DownloadTask, event: string, r: JSStreamResp): DownloadTask {
  const final = isFinal(t.status);
  switch (event) {
    case 'task:download:status': {
      const status = typeof (r.data as { status?: unknown } | undefined)?.status === 'string' ? (r.data as { status: string }).status : '';
      let next = t;
      if (r.scene && !t.scene) next = { ...next, scene: r.scene };
      if (!status) return next;
      // Within one run the status only moves forward; the first final word stays.
      if (final || rank(status) < rank(t.status)) return next;
      next = { ...next, status };
      if (status === 'failed') next = r.error ? withError(next, r.error) : next;
      return next;
    }
    case 'task:download:progress': {
      let next = t;
      if (r.error && !t.error && t.status !== 'completed') next = withError(next, r.error);
      const p = asDownloadProgress(r.data);
      if (p && !final && !r.done) {
        next = { ...next, progress: p };
        if (rank(next.status) < rank('downloading')) next = { ...next, status: 'downloading' };
      }
      if (r.done && !isFinal(next.status)) {
        if (next.error) next = { ...next, status: 'failed' };
        else if (next.outputFile) next = { ...next, status: 'completed' };
      }
      return next;
    }
    case 'task:converter:progress': {
      const p = asConverterProgress(r.data);
      if (!p || final) return t;
      const next = { ...t, convert: p };
      return rank(next.status) < rank('converting') ? { ...next, status: 'converting' } : next;
    }
    case 'task:download:outputFile':
      return typeof r.data === 'string' && r.data ? { ...t, outputFile: r.data } : t;
    case 'task:download:live':
      return t.live ? t : { ...t, live: true };
    default:
      return t;
  }
}

function newConversion(id: string, seq: number): ConvertJob {
  return { id, input: '', target: '', status: 'waiting', progress: null, output: '', outputDir: '', outputName: '', external: false, error: null, seq };
}

function str(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

/** A conversion announced by "task:converter:added"; one this page submitted keeps what it knows. */
function addConversion(state: TasksState, r: JSStreamResp): TasksState {
  const d = (typeof r.data === 'object' && r.data !== null ? r.data : {}) as Record<string, unknown>;
  const id = str(d.taskID) || r.taskID;
  const input = str(d.inputPath);
  if (!id || !input) return state;
  const to = str(d.to);
  const target = to && !to.startsWith('.') ? `.${to}` : to;
  const prev = state.conversions[id];
  if (prev) {
    const next = { ...prev, outputDir: prev.outputDir || str(d.outputDir), outputName: prev.outputName || str(d.outputName), target: prev.target || target };
    return { ...state, conversions: { ...state.conversions, [id]: next } };
  }
  const seq = state.seq + 1;
  const job: ConvertJob = { ...newConversion(id, seq), input, target, outputDir: str(d.outputDir), outputName: str(d.outputName), external: true };
  return { ...state, conversions: { ...state.conversions, [id]: job }, seq };
}

function applyConversion(j: ConvertJob, r: JSStreamResp): ConvertJob {
  if (j.status === 'completed' || j.status === 'failed' || j.status === 'cancelled') return j;
  if (r.error) {
    const error = parseError(r.error);
    return { ...j, status: isCancellation(error) ? 'cancelled' : 'failed', error };
  }
  if (r.done) {
    if (typeof r.data === 'string' && r.data) return { ...j, status: 'completed', output: r.data };
    // Ended without a result and without an error: the conversion was cancelled.
    return { ...j, status: 'cancelled' };
  }
  const p = asConverterProgress(r.data);
  return p ? { ...j, status: 'converting', progress: p } : j;
}

/** A download the browser extension started ("task:extension:download:add"): listed with its name and type before its first event. */
function addExtensionDownload(state: TasksState, payload: unknown): TasksState {
  if (typeof payload !== 'object' || payload === null) return state;
  const d = payload as Record<string, unknown>;
  const id = str(d.id);
  if (!id) return state;
  const fileURLs = Array.isArray(d.fileURLs) ? (d.fileURLs as DownloadReq['fileURLs']) : [];
  const outputType = str(d.fileType) as DownloadReq['outputType'];
  const request: DownloadReq = {
    taskID: id,
    fileURLs,
    resource_url_type: 'resource',
    outputType,
    FileExt: str(d.fileExt),
    playlistName: '',
    postText: str(d.filename),
    scene: 'browser-extension',
    saveDir: str(d.saveDir),
    ...(str(d.pageURL) ? { pageURL: str(d.pageURL) } : {}),
  };
  let seq = state.seq;
  const base = state.downloads[id] ?? newDownload(id, ++seq);
  const next: DownloadTask = {
    ...base,
    outputType: base.outputType || outputType,
    title: base.title || request.postText,
    request: base.request ?? request,
    scene: 'browser-extension',
    live: base.live || outputType === 'live',
  };
  return { ...state, downloads: { ...state.downloads, [id]: next }, seq };
}

/** The task a history item describes, on top of what the page knows of it already. */
function fromHistory(base: DownloadTask, item: HistoryItem, known: boolean): DownloadTask {
  const facts = {
    title: base.title || item.title,
    outputType: base.outputType || item.outputType,
    scene: base.scene || item.scene || '',
    size: num(item.size),
    fileMissing: item.fileMissing === true,
    retryable: item.retryable === true,
  };
  // Events seen by this page are newer than the list while the task runs.
  if (item.running && known && !isFinal(base.status)) {
    return { ...base, ...facts, progress: base.progress ?? asDownloadProgress(item.progress) };
  }
  if (item.running) {
    return { ...base, ...facts, status: item.status || 'pending', progress: asDownloadProgress(item.progress) ?? base.progress, error: null, cancelled: false, interrupted: false };
  }
  const path = str(item.path);
  const ended = { ...base, ...facts, outputFile: path || base.outputFile };
  switch (item.status) {
    case 'completed':
      return { ...ended, status: 'completed', error: null, cancelled: false, interrupted: false };
    case 'cancelled':
      return { ...ended, status: 'failed', cancelled: true, interrupted: false };
    case 'interrupted':
      return { ...ended, status: 'failed', cancelled: false, interrupted: true, error: null };
    default: {
      const error = item.error ? parseError(item.error) : base.error;
      return { ...ended, status: 'failed', error, cancelled: error !== null && isCancellation(error), interrupted: false };
    }
  }
}

function mergeHistory(state: TasksState, items: HistoryItem[]): TasksState {
  if (!Array.isArray(items)) return state;
  let seq = state.seq;
  const downloads = { ...state.downloads };
  // Oldest first, so that arrival order agrees with the list's.
  for (const item of [...items].reverse()) {
    if (typeof item !== 'object' || item === null || typeof item.taskID !== 'string' || !item.taskID) continue;
    const prev = downloads[item.taskID];
    const base = prev ?? { ...newDownload(item.taskID, ++seq), createdAt: num(item.createdAt) };
    downloads[item.taskID] = fromHistory(base, item, prev !== undefined);
  }
  return { ...state, downloads, seq };
}

const DOWNLOAD_EVENTS = new Set(['task:download:status', 'task:download:progress', 'task:download:outputFile', 'task:download:live']);

export function tasksReducer(state: TasksState, action: TaskAction): TasksState {
  switch (action.type) {
    case 'submitted': {
      let seq = state.seq;
      const downloads = { ...state.downloads };
      for (const req of action.requests) {
        const prev = downloads[req.taskID];
        const base = prev ?? newDownload(req.taskID, ++seq);
        downloads[req.taskID] = {
          ...base,
          outputType: req.outputType,
          title: action.titles?.[req.taskID] ?? (req.postText || base.title),
          request: req,
          scene: req.scene ?? base.scene,
          live: base.live || req.outputType === 'live',
        };
      }
      return { ...state, downloads, seq };
    }
    case 'retry': {
      const t = state.downloads[action.id];
      if (!t) return state;
      const fresh = newDownload(t.id, t.seq);
      return {
        ...state,
        downloads: { ...state.downloads, [t.id]: { ...fresh, outputType: t.outputType, title: t.title, request: t.request, scene: t.scene, live: t.request?.outputType === 'live', createdAt: t.createdAt } },
      };
    }
    case 'history':
      return mergeHistory(state, action.items);
    case 'stopping': {
      const t = state.downloads[action.id];
      return t ? { ...state, downloads: { ...state.downloads, [t.id]: { ...t, stopping: true } } } : state;
    }
    case 'remove': {
      const downloads = { ...state.downloads };
      for (const id of action.ids) delete downloads[id];
      return { ...state, downloads };
    }
    case 'convertSubmitted': {
      const seq = state.seq + 1;
      const prev = state.conversions[action.id];
      const job: ConvertJob = prev
        ? { ...prev, input: action.input, target: action.target }
        : { ...newConversion(action.id, seq), input: action.input, target: action.target };
      return { ...state, conversions: { ...state.conversions, [action.id]: job }, seq };
    }
    case 'convertRemove': {
      const conversions = { ...state.conversions };
      for (const id of action.ids) delete conversions[id];
      return { ...state, conversions };
    }
    case 'event': {
      if (action.event === 'task:extension:download:add') return addExtensionDownload(state, action.payload);
      const r = asResp(action.payload);
      if (!r) return state;
      const id = r.taskID;
      if (action.event === 'task:converter:added') return addConversion(state, r);
      if (action.event === 'task:converter:progress') {
        // The same event name serves the converting phase of a download and
        // the conversions of the convert screen; the task ID tells them apart.
        const job = state.conversions[id];
        if (job) {
          const next = applyConversion(job, r);
          return next === job ? state : { ...state, conversions: { ...state.conversions, [id]: next } };
        }
        const t = state.downloads[id];
        if (!t) return state;
        const next = applyDownload(t, action.event, r);
        return next === t ? state : { ...state, downloads: { ...state.downloads, [id]: next } };
      }
      if (!DOWNLOAD_EVENTS.has(action.event)) return state;
      let seq = state.seq;
      // Tasks submitted elsewhere (the command-line client, the browser) appear on their first event.
      const t = state.downloads[id] ?? newDownload(id, ++seq);
      const next = applyDownload(t, action.event, r);
      if (next === t && state.downloads[id]) return state;
      return { ...state, downloads: { ...state.downloads, [id]: next }, seq };
    }
  }
}

/** Downloads, newest first: those of this page's session, then the history by start time. */
export function downloadList(s: TasksState): DownloadTask[] {
  const when = (t: DownloadTask) => t.createdAt || Number.POSITIVE_INFINITY;
  return Object.values(s.downloads).sort((a, b) => (when(a) === when(b) ? b.seq - a.seq : when(b) > when(a) ? 1 : -1));
}

/** Conversions, in the order they were added. */
export function conversionList(s: TasksState): ConvertJob[] {
  return Object.values(s.conversions).sort((a, b) => a.seq - b.seq);
}

/** Queued states: the task waits for a free slot and does no work yet. */
export function isWaiting(status: string): boolean {
  return status === 'pending' || status === 'waitingDownload' || status === 'waitingConvert';
}

/** Number of downloads at work: neither finished nor waiting in a queue. */
export function activeCount(s: TasksState): number {
  return Object.values(s.downloads).filter((t) => !isFinal(t.status) && !isWaiting(t.status)).length;
}

/** Number of downloads waiting in a queue. */
export function waitingCount(s: TasksState): number {
  return Object.values(s.downloads).filter((t) => isWaiting(t.status)).length;
}

/** The file name at the end of a path. */
export function baseName(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] || path;
}

/** The folder of a path ("/a/b/c.mp4" → "/a/b"). */
export function dirName(path: string): string {
  const i = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  if (i < 0) return '';
  return i === 0 ? path.slice(0, 1) : path.slice(0, i);
}
