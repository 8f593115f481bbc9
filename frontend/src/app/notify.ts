// Desktop notifications when a download finishes or fails while the window
// is in the background. The switch is kept in Corvida's key/value store (the
// page's own storage does not outlive its address, which changes each run).

import { useEffect, useRef, useState } from 'preact/hooks';
import { Downloader, PreferencesService } from '../bridge/services';
import type { Translate } from '../i18n';
import { baseName, isFinal, type DownloadTask, type TasksState } from '../logic/tasks';

export const NOTIFY_KEY = 'page.notifyWhenDone';

/** A download that reached its end since the last look: what a notification says. */
export interface Ended {
  id: string;
  title: string;
  ok: boolean;
}

/**
 * Downloads that were running at the last look (`seen`: id → status) and
 * have now completed or failed. Cancelled ones, and tasks first seen already
 * ended (from the history, or reported late), are not news. `seen` is
 * brought up to date.
 */
export function newlyEnded(seen: Map<string, string>, downloads: Record<string, DownloadTask>): Ended[] {
  const out: Ended[] = [];
  for (const d of Object.values(downloads)) {
    const before = seen.get(d.id);
    seen.set(d.id, d.status);
    if (before === undefined || isFinal(before) || !isFinal(d.status) || d.cancelled) continue;
    out.push({ id: d.id, title: d.title || (d.outputFile ? baseName(d.outputFile) : ''), ok: d.status === 'completed' });
  }
  return out;
}

function supported(): boolean {
  return typeof window !== 'undefined' && 'Notification' in window;
}

/** Asks for the permission once, while the user is doing something (a click). */
export function askNotifyPermission(): void {
  if (supported() && Notification.permission === 'default') void Notification.requestPermission().catch(() => undefined);
}

/** The switch: on unless turned off, read once from Corvida. */
export function useNotifySetting(): [boolean, (on: boolean) => void] {
  const [on, setOn] = useState(true);
  useEffect(() => {
    PreferencesService.GetKV(NOTIFY_KEY)
      .then((v) => setOn(v !== 'off'))
      .catch(() => undefined);
  }, []);
  const set = (value: boolean) => {
    setOn(value);
    if (value) askNotifyPermission();
    void PreferencesService.PutKV(NOTIFY_KEY, value ? 'on' : 'off').catch(() => undefined);
  };
  return [on, set];
}

/** Shows a notification for each download that ends while the window is not in front. */
export function useEndNotifications(tasks: TasksState, enabled: boolean, t: Translate): void {
  const seen = useRef(new Map<string, string>());
  useEffect(() => {
    const ended = newlyEnded(seen.current, tasks.downloads);
    if (!enabled || ended.length === 0 || !supported() || Notification.permission !== 'granted') return;
    if (document.visibilityState === 'visible' && document.hasFocus()) return;
    void (async () => {
      // A download started elsewhere (the command line, the browser) has its
      // title only in Corvida's list.
      let listed: Map<string, string> | null = null;
      if (ended.some((e) => !e.title)) {
        listed = new Map((await Downloader.ListTasks().catch(() => [])).map((h) => [h.taskID, h.title]));
      }
      for (const e of ended) {
        const body = e.title || listed?.get(e.id) || t('task.untitled', { id: e.id.slice(0, 8) });
        try {
          const n = new Notification(t(e.ok ? 'notify.completed' : 'notify.failed'), { body, tag: e.id });
          n.onclick = () => {
            window.focus();
            window.location.hash = '#/tasks';
            n.close();
          };
        } catch {
          // A page without notification support (some WebViews) only shows the list.
        }
      }
    })();
  }, [tasks.downloads, enabled]);
}
