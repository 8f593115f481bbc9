// The downloads this extension started, kept for the browser session so that
// the popup shows them again when reopened. Updated from the desktop
// program's events ("on-progress", "on-task-status", "on-download-live").

const KEY = 'tasks';
const MAX_TASKS = 50;

export async function loadTasks() {
  const got = await chrome.storage.session.get(KEY);
  return Array.isArray(got[KEY]) ? got[KEY] : [];
}

let chain = Promise.resolve();

/** Applies `change(tasks)` (which edits the list in place) under one queue, then stores the list. */
export function updateTasks(change) {
  chain = chain.then(async () => {
    const tasks = await loadTasks();
    change(tasks);
    await chrome.storage.session.set({ [KEY]: tasks.slice(-MAX_TASKS) });
    return tasks;
  });
  return chain;
}

export function addTask(task) {
  return updateTasks((tasks) => {
    if (!tasks.some((t) => t.id === task.id)) tasks.push(task);
  });
}

const FINAL = new Set(['completed', 'failed', 'cancelled']);

/** The task after one event of the desktop program; `kind` is the event name. */
export function applyEvent(task, kind, p) {
  if (!task || !p) return task;
  if (kind === 'on-download-live') return { ...task, live: true };
  if (FINAL.has(task.status)) return task;
  if (kind === 'on-progress') {
    return { ...task, done: p.done ?? task.done, total: p.total ?? task.total, speed: p.speed ?? 0, status: task.status === 'pending' ? 'downloading' : task.status };
  }
  if (kind === 'on-task-status') {
    const next = { ...task, status: p.status || task.status };
    if (p.error) next.error = p.error;
    // A download cancelled from here ends as a failure whose code says so.
    if (next.status === 'failed' && /cancel/i.test(String(p.error || ''))) next.status = 'cancelled';
    if (p.downloadFilePath) next.path = p.downloadFilePath;
    return next;
  }
  return task;
}

/** Follows the desktop program's events on `link` into the stored tasks; `onChange` gets the new list. */
export function followTasks(link, onChange) {
  for (const kind of ['on-progress', 'on-task-status', 'on-download-live']) {
    link.on(kind, (p) => {
      if (!p || typeof p.id !== 'string') return;
      updateTasks((tasks) => {
        const i = tasks.findIndex((t) => t.id === p.id);
        if (i >= 0) tasks[i] = applyEvent(tasks[i], kind, p);
      }).then((tasks) => onChange?.(tasks));
    });
  }
}
