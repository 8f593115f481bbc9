// The state of one transcription upload as the screen shows it. Pure
// functions over the progress events of Corvida.

export type UploadStage = 'preparing' | 'converting' | 'hashing' | 'uploading' | 'validating';

export interface UploadProgress {
  stage: UploadStage;
  total: number;
  done: number;
  speed: number;
  remainingTime: number;
}

export interface TranscriptionResult {
  assetId: string;
  assetStatus: string;
  durationSeconds: number;
  fileURL: string;
  duration: number;
  title: string;
}

const STAGES: UploadStage[] = ['preparing', 'converting', 'hashing', 'uploading', 'validating'];

/** The progress carried by a "task:transcription:upload:file:progress" event of task `taskID`, else null. */
export function progressOf(payload: unknown, taskID: string): UploadProgress | null {
  if (!payload || typeof payload !== 'object') return null;
  const p = payload as { taskID?: unknown; data?: unknown };
  if (p.taskID !== taskID || !p.data || typeof p.data !== 'object') return null;
  const d = p.data as Record<string, unknown>;
  const stage = d.stage as UploadStage;
  if (!STAGES.includes(stage)) return null;
  const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 0);
  return { stage, total: num(d.total), done: num(d.done), speed: num(d.speed), remainingTime: num(d.remainingTime) };
}

/** The share done in percent, or null while the stage has no byte count (a busy bar). */
export function percentDone(p: UploadProgress): number | null {
  if (p.total <= 0) return null;
  return Math.min(100, Math.floor((p.done / p.total) * 100));
}

/** Events may arrive out of order across stages: a later stage is never replaced by an earlier one. */
export function nextProgress(cur: UploadProgress | null, next: UploadProgress): UploadProgress {
  if (!cur) return next;
  return STAGES.indexOf(next.stage) < STAGES.indexOf(cur.stage) ? cur : next;
}
