// The task list shared by the screens: downloads and conversions, fed by
// the task events for as long as the page is open.

import { createContext } from 'preact';
import { useContext } from 'preact/hooks';
import type { TaskAction, TasksState } from '../logic/tasks';
import { emptyTasks } from '../logic/tasks';

export const TASK_EVENTS = ['task:download:status', 'task:download:progress', 'task:download:outputFile', 'task:download:live', 'task:converter:added', 'task:converter:progress', 'task:extension:download:add'] as const;

/** Whether Corvida has a desktop behind it (false under --headless). */
export const Desktop = createContext(true);

export function useDesktop() {
  return useContext(Desktop);
}

export const Tasks = createContext<{ state: TasksState; dispatch: (a: TaskAction) => void }>({ state: emptyTasks, dispatch: () => {} });

export function useTasks() {
  return useContext(Tasks);
}

/** The screens of the window, as they appear in the address ("#tasks"). */
export type Route = 'home' | 'tasks' | 'convert' | 'editor' | 'transcribe' | 'tools' | 'browsers' | 'settings';
export const ROUTES: Route[] = ['home', 'tasks', 'convert', 'editor', 'transcribe', 'tools', 'browsers', 'settings'];

export function routeOf(hash: string): Route {
  const h = hash.replace(/^#\/?/, '');
  return (ROUTES as string[]).includes(h) ? (h as Route) : 'home';
}

/** Short random identifier for local keys. */
export function newID(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  // Insecure origins have no randomUUID; getRandomValues is always there.
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}
