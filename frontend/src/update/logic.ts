// What the page shows of Corvida's own update, from the "on:app-update"
// events: one unclosable dialog (download progress, install, go to the
// website) or a quiet button in the top bar. Pure functions.

/** The payload of "on:app-update". */
export interface AppUpdateData {
  dialogNoClosed?: boolean;
  event?: string;
  optionalData?: unknown;
}

/** The support contacts sent with "jumpWebDialog". */
export interface CustomerService {
  qq?: string;
  qqGroup?: string;
  telegram?: string;
  discord?: string;
  email?: string;
}

export type UpdateView =
  | { kind: 'none' }
  | { kind: 'progress'; taskID: string; done: number; total: number; speed: number }
  | { kind: 'install'; path: string }
  | { kind: 'website'; contacts: CustomerService }
  | { kind: 'installButton'; path: string }
  | { kind: 'websiteButton' };

export const noUpdate: UpdateView = { kind: 'none' };

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

function contactsOf(v: unknown): CustomerService {
  const out: CustomerService = {};
  if (!isRecord(v)) return out;
  for (const k of ['qq', 'qqGroup', 'telegram', 'discord', 'email'] as const) {
    if (typeof v[k] === 'string' && v[k]) out[k] = v[k] as string;
  }
  return out;
}

/** The view after an "on:app-update" payload; an unknown or malformed one changes nothing. */
export function applyUpdateEvent(view: UpdateView, payload: unknown): UpdateView {
  if (!isRecord(payload) || !isRecord(payload.data)) return view;
  const data = payload.data as AppUpdateData;
  const taskID = typeof payload.taskID === 'string' ? payload.taskID : '';
  const path = typeof data.optionalData === 'string' ? data.optionalData : '';
  switch (data.event) {
    case 'progressDialog':
      return { kind: 'progress', taskID, done: 0, total: 0, speed: 0 };
    case 'installDialog':
      return path ? { kind: 'install', path } : view;
    case 'jumpWebDialog':
      return { kind: 'website', contacts: contactsOf(data.optionalData) };
    case 'installButton':
      // An unclosable dialog is never replaced by the quiet button.
      return path && !isDialog(view) ? { kind: 'installButton', path } : view;
    case 'jumpWebButton':
      return isDialog(view) ? view : { kind: 'websiteButton' };
    default:
      return view;
  }
}

/** The view after a "task:download:progress" payload: only the update's own task moves the bar. */
export function applyProgress(view: UpdateView, payload: unknown): UpdateView {
  if (view.kind !== 'progress' || !isRecord(payload) || payload.taskID !== view.taskID || !isRecord(payload.data)) return view;
  const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : 0);
  return { ...view, done: num(payload.data.done), total: num(payload.data.total), speed: num(payload.data.speed) };
}

/** Whether the view is an unclosable dialog. */
export function isDialog(view: UpdateView): boolean {
  return view.kind === 'progress' || view.kind === 'install' || view.kind === 'website';
}
