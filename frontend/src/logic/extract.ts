// The links on the home screen and what their extraction returned. The
// extraction IDs come back from the call while results come as events, and
// an event may arrive before the call returns: such results wait in
// `early` until their link is known.

import type { JSStreamResp, Post } from '../bridge/types';
import { defaultSelection, optionsOf, skipGroup, toggleOption, type DownloadOption } from './download';
import { parseError, type TaskError } from './errors';

export interface LinkEntry {
  /** Local key, stable for the life of the entry. */
  key: string;
  url: string;
  /** "post" for a link given alone, "bulk" for links given together. */
  scene: string;
  taskID: string;
  status: 'extracting' | 'ready' | 'failed' | 'cancelled';
  post: Post | null;
  error: TaskError | null;
  options: DownloadOption[];
  chosen: Set<string>;
  /** Task IDs of the downloads started from this card. */
  downloads: string[];
}

export interface ExtractState {
  entries: LinkEntry[];
  early: Record<string, JSStreamResp[]>;
}

export const emptyExtract: ExtractState = { entries: [], early: {} };

export type ExtractAction =
  | { type: 'start'; items: { key: string; url: string }[]; scene: string }
  /** Extracts an entry again (after cookies were supplied, or a retry); its new ID follows with 'ids'. */
  | { type: 'restart'; key: string }
  /** The extraction task IDs of entries, by key. */
  | { type: 'ids'; ids: Record<string, string> }
  | { type: 'callFailed'; keys: string[]; error: TaskError }
  | { type: 'event'; payload: unknown }
  | { type: 'toggle'; key: string; option: string }
  | { type: 'skip'; key: string; group: string }
  | { type: 'downloaded'; key: string; taskIDs: string[] }
  | { type: 'remove'; key: string }
  | { type: 'clear' };

function applyResp(e: LinkEntry, r: JSStreamResp): LinkEntry {
  if (e.status !== 'extracting') return e;
  if (r.error) return { ...e, status: 'failed', error: parseError(r.error) };
  if (r.data && typeof r.data === 'object') {
    const post = r.data as Post;
    if (!Array.isArray(post.medias)) post.medias = [];
    const options = optionsOf(post);
    return { ...e, status: 'ready', post, options, chosen: defaultSelection(options) };
  }
  if (r.done) return { ...e, status: 'cancelled' };
  return e;
}

function mapEntry(s: ExtractState, key: string, f: (e: LinkEntry) => LinkEntry): ExtractState {
  return { ...s, entries: s.entries.map((e) => (e.key === key ? f(e) : e)) };
}

export function extractReducer(s: ExtractState, a: ExtractAction): ExtractState {
  switch (a.type) {
    case 'start': {
      const fresh: LinkEntry[] = a.items.map(({ key, url }) => ({
        key,
        url,
        scene: a.scene,
        taskID: '',
        status: 'extracting',
        post: null,
        error: null,
        options: [],
        chosen: new Set(),
        downloads: [],
      }));
      return { ...s, entries: [...fresh, ...s.entries] };
    }
    case 'ids': {
      const early = { ...s.early };
      const entries = s.entries.map((e) => {
        const id = a.ids[e.key];
        if (!id) return e;
        let next: LinkEntry = { ...e, taskID: id };
        for (const r of early[id] ?? []) next = applyResp(next, r);
        delete early[id];
        return next;
      });
      // Results nobody here waits for belong to other windows.
      return { entries, early: entries.some((e) => e.taskID === '' && e.status === 'extracting') ? early : {} };
    }
    case 'restart':
      return mapEntry(s, a.key, (e) => ({ ...e, taskID: '', status: 'extracting', post: null, error: null, options: [], chosen: new Set(), downloads: [] }));
    case 'callFailed':
      return { ...s, entries: s.entries.map((e) => (a.keys.includes(e.key) ? { ...e, status: 'failed', error: a.error } : e)) };
    case 'event': {
      if (typeof a.payload !== 'object' || a.payload === null) return s;
      const r = a.payload as JSStreamResp;
      if (typeof r.taskID !== 'string' || !r.taskID) return s;
      const target = s.entries.find((e) => e.taskID === r.taskID);
      if (!target) {
        // Keep it for a link whose ID is not known yet, but only while some link waits for one.
        if (!s.entries.some((e) => e.taskID === '' && e.status === 'extracting')) return s;
        return { ...s, early: { ...s.early, [r.taskID]: [...(s.early[r.taskID] ?? []), r] } };
      }
      return mapEntry(s, target.key, (e) => applyResp(e, r));
    }
    case 'toggle':
      return mapEntry(s, a.key, (e) => ({ ...e, chosen: toggleOption(e.options, e.chosen, a.option) }));
    case 'skip':
      return mapEntry(s, a.key, (e) => ({ ...e, chosen: skipGroup(e.options, e.chosen, a.group) }));
    case 'downloaded':
      return mapEntry(s, a.key, (e) => ({ ...e, downloads: [...e.downloads, ...a.taskIDs] }));
    case 'remove':
      return { ...s, entries: s.entries.filter((e) => e.key !== a.key) };
    case 'clear':
      return { ...s, entries: s.entries.filter((e) => e.status === 'extracting') };
  }
}
