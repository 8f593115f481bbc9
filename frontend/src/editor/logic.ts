// The editor's pure decisions: the settings form and the record it sends,
// and the batch list fed by the edit events.

/** A video as Corvida describes it for the editor ("hasVideo" carries "has audio"). */
export interface VideoInfo {
  filePath: string;
  format: string;
  duration: number;
  size: number;
  width: number;
  height: number;
  thumbnail: string;
  hasVideo: boolean;
}

export interface LutInfo {
  id: string;
  name: string;
  thumbnail: string;
  installed: boolean;
  download_url: string;
  filename: string;
  fileDir: string;
  filepath: string;
}

export const RATIOS = ['origin', '9:16', '16:9', '1:1', '3:4', '4:3'] as const;
export const SPEEDS = [0.5, 0.75, 1, 1.25, 1.5, 2, 3, 4] as const;

/** What the settings groups hold. */
export interface EditForm {
  ratio: string; // one of RATIOS or 'custom'
  customRatio: string;
  fill: 1 | 2 | 3;
  color: string;
  blur: number;
  fillImage: string;
  mirror: boolean;
  lutPath: string;
  mute: boolean;
  removeSilence: boolean;
  minSilence: number;
  trim: boolean;
  trimStart: number;
  trimEnd: number;
  speed: number;
  opening: VideoInfo | null;
  ending: VideoInfo | null;
  element: string;
  elementWidth: number;
  elementHeight: number;
  elementX: number;
  elementY: number;
  elementSize: number;
  elementOpacity: number;
}

export const defaultForm: EditForm = {
  ratio: 'origin',
  customRatio: '21:9',
  fill: 2,
  color: '#000000',
  blur: 20,
  fillImage: '',
  mirror: false,
  lutPath: '',
  mute: false,
  removeSilence: false,
  minSilence: 1,
  trim: false,
  trimStart: 0,
  trimEnd: 0,
  speed: 1,
  opening: null,
  ending: null,
  element: '',
  elementWidth: 0,
  elementHeight: 0,
  elementX: 85,
  elementY: 10,
  elementSize: 15,
  elementOpacity: 100,
};

/** True for "w:h" with two positive numbers whose ratio is between 0.1 and 10. */
export function ratioValid(text: string): boolean {
  const m = /^\s*(\d+(?:\.\d+)?)\s*:\s*(\d+(?:\.\d+)?)\s*$/.exec(text);
  if (!m) return false;
  const w = Number(m[1]);
  const h = Number(m[2]);
  if (!(w > 0 && h > 0)) return false;
  const r = w / h;
  return r >= 0.1 && r <= 10;
}

/** The scale the settings carry: "origin", a listed ratio or the custom one (spaces removed). */
export function scaleOf(f: EditForm): string {
  if (f.ratio !== 'custom') return f.ratio;
  return f.customRatio.replace(/\s+/g, '');
}

const clamp = (v: number, lo: number, hi: number) => (Number.isFinite(v) ? Math.min(hi, Math.max(lo, v)) : lo);

/** The settings record Corvida expects. */
export function settingsOf(f: EditForm) {
  const scale = scaleOf(f);
  const arg = f.fill === 1 ? f.color : f.fill === 2 ? String(Math.round(clamp(f.blur, 1, 100))) : f.fillImage;
  return {
    scene: { horizontalMirror: f.mirror, scale, fill: { type: scale === 'origin' ? 0 : f.fill, arg: scale === 'origin' ? '' : arg } },
    filter: { lutsPath: f.lutPath },
    audio: { mute: f.mute, removeSilence: f.removeSilence, minSilenceTime: clamp(f.minSilence, 0.1, 3600) },
    videoEditOpeningEndingSettings: {
      trim: f.trim,
      startDuration: f.trim ? clamp(f.trimStart, 0, 86400) : 0,
      endDuration: f.trim ? clamp(f.trimEnd, 0, 86400) : 0,
      openingFileinfo: f.opening ? { ...f.opening, thumbnail: '' } : null,
      endingFileinfo: f.ending ? { ...f.ending, thumbnail: '' } : null,
    },
    videoEditElementSettings: {
      elementFilePath: f.element,
      positionX: clamp(f.elementX, 0, 100),
      positionY: clamp(f.elementY, 0, 100),
      size: clamp(f.elementSize, 1, 100),
      transparency: clamp(f.elementOpacity, 0, 100),
      width: f.elementWidth,
      height: f.elementHeight,
    },
    videoEditSpeedSettings: { speed: f.speed },
  };
}

/** Whether anything changes a video: an unchanged batch is not offered. */
export function changesSomething(f: EditForm): boolean {
  const s = settingsOf(f);
  return (
    s.scene.horizontalMirror ||
    s.scene.scale !== 'origin' ||
    s.filter.lutsPath !== '' ||
    f.mute ||
    f.removeSilence ||
    f.trim ||
    !!f.opening ||
    !!f.ending ||
    f.element !== '' ||
    f.speed !== 1
  );
}

/** The form cannot be sent as it is: the reason's text key, or null. */
export function formProblem(f: EditForm): 'editor.ratio.customInvalid' | null {
  if (f.ratio === 'custom' && !ratioValid(f.customRatio)) return 'editor.ratio.customInvalid';
  return null;
}

/** Only what the still shows: shape, fill, mirror, look and watermark. */
export function previewKey(video: string, f: EditForm, at: number): string {
  const s = settingsOf(f);
  return JSON.stringify([video, at, s.scene, s.filter, s.videoEditElementSettings]);
}

export type JobStatus = 'pending' | 'processing' | 'complete' | 'failed' | 'cancelled';

export interface EditJob {
  id: string;
  input: string;
  status: JobStatus;
  total: number;
  done: number;
  remaining: number;
  output: VideoInfo | null;
  error: string;
}

export type JobsState = Record<string, EditJob>;

export type JobAction =
  | { type: 'submitted'; jobs: { id: string; input: string }[] }
  | { type: 'status'; payload: unknown }
  | { type: 'output'; payload: unknown }
  | { type: 'remove'; ids: string[] };

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null;

export function jobsReducer(s: JobsState, a: JobAction): JobsState {
  switch (a.type) {
    case 'submitted': {
      const next = { ...s };
      for (const j of a.jobs) next[j.id] = { id: j.id, input: j.input, status: 'pending', total: 0, done: 0, remaining: 0, output: null, error: '' };
      return next;
    }
    case 'status': {
      if (!isRecord(a.payload)) return s;
      const id = String(a.payload.taskId ?? '');
      const job = s[id];
      // A late status never reopens a finished job.
      if (!job || job.status === 'complete' || job.status === 'failed' || job.status === 'cancelled') return s;
      const status = a.payload.status;
      const p = isRecord(a.payload.progress) ? a.payload.progress : null;
      const next: EditJob = { ...job };
      if (status === 'pending' || status === 'processing') next.status = status;
      if (p) {
        next.total = Number(p.total) || 0;
        next.done = Number(p.done) || 0;
        next.remaining = Number(p.remainingTime) || 0;
      }
      return { ...s, [id]: next };
    }
    case 'output': {
      if (!isRecord(a.payload)) return s;
      const id = String(a.payload.taskID ?? '');
      const job = s[id];
      if (!job) return s;
      const error = typeof a.payload.error === 'string' ? a.payload.error : '';
      if (error) {
        const cancelled = error.includes('videoEditCancelError');
        return { ...s, [id]: { ...job, status: cancelled ? 'cancelled' : 'failed', error } };
      }
      const data = isRecord(a.payload.data) ? (a.payload.data as unknown as VideoInfo) : null;
      return { ...s, [id]: { ...job, status: 'complete', output: data, done: job.total } };
    }
    case 'remove': {
      const next = { ...s };
      for (const id of a.ids) delete next[id];
      return next;
    }
  }
}
