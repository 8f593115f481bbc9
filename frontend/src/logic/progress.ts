// The words and numbers of a task's line on the tasks screen.

import type { TextKey, Translate } from '../i18n';
import { formatBytes, formatClock, formatFactor, formatMicros, formatPercent, formatSpeed, percentOf } from './format';
import type { DownloadTask } from './tasks';

/** The word for a task's state as the user sees it. */
export function statusText(task: DownloadTask, t: Translate): string {
  if (task.status === 'failed' && task.cancelled) return t('status.cancelled');
  if (task.status === 'failed' && task.interrupted) return t('history.interrupted');
  if (task.live && task.status === 'downloading') return task.stopping ? t('status.stopping') : t('status.recording');
  const key = `status.${task.status}` as TextKey;
  const text = t(key);
  return text === key ? task.status : text;
}

/** The progress line: share done, speed and time left, in the units the task reports. */
export function progressLine(task: DownloadTask, t: Translate): { percent: number | null; text: string } {
  if (task.status === 'converting' && task.convert) {
    const c = task.convert;
    const percent = percentOf(c.done, c.total);
    const parts = [percent !== null ? formatPercent(percent) : formatMicros(c.done)];
    const f = formatFactor(c.speed);
    if (f) parts.push(t('convert.speed', { factor: f }));
    if (c.remainingTime > 0) parts.push(t('task.left', { time: formatClock(c.remainingTime) }));
    return { percent, text: parts.join(' · ') };
  }
  const p = task.progress;
  if (!p) return { percent: null, text: '' };
  const parts: string[] = [];
  let percent: number | null;
  if (p.dateType === 'time') {
    percent = percentOf(p.done, p.total);
    parts.push(task.live || p.total <= 0 ? t('task.recorded', { time: formatClock(p.done) }) : t('task.of', { done: formatClock(p.done), total: formatClock(p.total) }));
    if (p.doneBytes > 0) parts.push(formatBytes(p.doneBytes));
  } else {
    percent = task.live ? null : percentOf(p.done, p.total);
    parts.push(p.total > 0 && !task.live ? t('task.of', { done: formatBytes(p.done), total: formatBytes(p.total) }) : t('task.received', { size: formatBytes(p.done || p.doneBytes) }));
  }
  if (p.speed > 0) parts.push(formatSpeed(p.speed));
  if (p.remainingTime > 0 && !task.live) parts.push(t('task.left', { time: formatClock(p.remainingTime) }));
  return { percent, text: parts.join(' · ') };
}
