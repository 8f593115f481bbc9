// The formats the convert screen offers, and the conversion request for a file.

import type { ConverterTask } from '../bridge/types';

export interface Format {
  name: string;
  /** Extension with its dot. */
  ext: string;
}

export type FormatKind = 'video' | 'audio' | 'image';

const fmt = (name: string, ext = `.${name.toLowerCase()}`): Format => ({ name, ext });

export const VIDEO_FORMATS: Format[] = ['MP4', 'MKV', 'MOV', 'WEBM', 'AVI', 'FLV', 'TS', 'MPG', 'MPEG', 'WMV', 'OGV', '3GP', 'SWF', 'VOB', '3G2'].map((n) => fmt(n));
export const AUDIO_FORMATS: Format[] = [
  ...['MP3', 'AAC', 'M4A', 'WAV', 'FLAC', 'OPUS', 'OGG', 'OGA', 'AIF', 'AIFF', 'WMA', 'ALAC'].map((n) => fmt(n)),
  fmt('iPhone Ringtone', '.m4r'),
  ...['MP2', 'AMR', 'MMF'].map((n) => fmt(n)),
];
export const IMAGE_FORMATS: Format[] = ['JPEG', 'JPG', 'PNG', 'BMP', 'TIFF', 'WEBP', 'GIF', 'TGA', 'AVIF', 'EXR', 'ICO', 'HEIC', 'HEICS', 'HEIF', 'HEIFS', 'HIF'].map((n) => fmt(n));

export const FORMATS: Record<FormatKind, Format[]> = { video: VIDEO_FORMATS, audio: AUDIO_FORMATS, image: IMAGE_FORMATS };

/** The kind of a file by its extension, or null for an extension none of the lists has. */
export function kindOfPath(path: string): FormatKind | null {
  const ext = extensionOf(path);
  if (!ext) return null;
  for (const kind of ['video', 'audio', 'image'] as FormatKind[]) {
    if (FORMATS[kind].some((f) => f.ext === ext)) return kind;
  }
  return null;
}

/** The lower-case extension of a path with its dot, or empty. */
export function extensionOf(path: string): string {
  const name = path.split(/[\\/]/).pop() ?? '';
  const i = name.lastIndexOf('.');
  return i > 0 ? name.slice(i).toLowerCase() : '';
}

/**
 * The target kinds that make sense for a source kind: a video can become a
 * video, its sound, or an animation; audio stays audio; images stay images.
 */
export function targetKindsFor(kind: FormatKind | null): FormatKind[] {
  if (kind === 'video') return ['video', 'audio', 'image'];
  if (kind === 'audio') return ['audio'];
  if (kind === 'image') return ['image'];
  return ['video', 'audio', 'image'];
}

/** Formats offered for a set of sources: those every source can become. */
export function formatsFor(kinds: (FormatKind | null)[]): Record<FormatKind, Format[]> {
  const allowed = new Set<FormatKind>(['video', 'audio', 'image']);
  for (const k of kinds) {
    const t = new Set(targetKindsFor(k));
    for (const a of [...allowed]) if (!t.has(a)) allowed.delete(a);
  }
  return {
    video: allowed.has('video') ? VIDEO_FORMATS : [],
    audio: allowed.has('audio') ? AUDIO_FORMATS : [],
    image: allowed.has('image') ? (kinds.every((k) => k === 'image') ? IMAGE_FORMATS : IMAGE_FORMATS.filter((f) => f.ext === '.gif')) : [],
  };
}

/** The conversion request: the result goes next to the source under the source's name with the new extension. */
export function converterTask(id: string, input: string, targetExt: string, kind: FormatKind): ConverterTask {
  const i = Math.max(input.lastIndexOf('/'), input.lastIndexOf('\\'));
  const dir = i < 0 ? '' : i === 0 ? input.slice(0, 1) : input.slice(0, i);
  const name = input.slice(i + 1);
  const dot = name.lastIndexOf('.');
  const stem = dot > 0 ? name.slice(0, dot) : name;
  return { task_id: id, type: kind, inputFilePath: input, outputDir: dir, outputName: `${stem}${targetExt}` };
}
