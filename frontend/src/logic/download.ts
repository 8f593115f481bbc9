// What a post offers for download and the download requests for a choice.
// One request per output file: a video variant with separate video and audio
// streams is one request with two URLs (the pipeline merges them), a
// subtitle is a request of its own, and so on.

import type { DownloadReq, FileURL, Media, MediaVariant, Post } from '../bridge/types';
import type { TaskError } from './errors';

/** The kinds of output a card groups its options by, in display order. */
export type OptionKind = 'video' | 'audio' | 'image' | 'file' | 'subtitle';
export const KIND_ORDER: OptionKind[] = ['video', 'audio', 'image', 'file', 'subtitle'];

/** One downloadable output of a post. */
export interface DownloadOption {
  /** Stable within the post: "m<media>", "m<media>v<variant>", "m<media>s<subtitle>". */
  key: string;
  kind: OptionKind;
  mediaIndex: number;
  /** Options with the same group are alternatives (variants of one media): at most one is chosen. */
  group: string;
  variantIndex: number | null;
  subtitleIndex: number | null;
  live: boolean;
  isDefault: boolean;
  /** Quality label ("1080p", "4K"), language name, or empty. */
  label: string;
  videoCodec: string;
  audioCodec: string;
  /** Sum of the known stream sizes, 0 when unknown. */
  size: number;
  language: string;
  /** File format (extension without dot) when known. */
  format: string;
  /** Length of the media in seconds, when known (not for subtitles or pictures). */
  duration?: number;
}

function qualityText(q: number | undefined): string {
  if (!q) return '';
  if (q === 1440) return '2K';
  if (q === 2160) return '4K';
  if (q === 4320) return '8K';
  return `${q}p`;
}

function kindOfMedia(m: Media): OptionKind {
  switch (m.media_type) {
    case 'video':
    case 'live':
      return 'video';
    case 'audio':
      return 'audio';
    case 'image':
      return 'image';
    default:
      return 'file';
  }
}

function extOf(s: string | undefined): string {
  return (s ?? '').replace(/^\./, '').toLowerCase();
}

/** The options of a post, grouped and ordered by kind, variants in the order the post lists them. */
export function optionsOf(post: Post): DownloadOption[] {
  const out: DownloadOption[] = [];
  (post.medias ?? []).forEach((m, mi) => {
    const live = m.media_type === 'live';
    const variants = m.variants ?? [];
    const mediaKind = kindOfMedia(m);
    const usable = variants
      .map((v, vi) => ({ v, vi }))
      .filter(({ v }) => v.video_url || v.audio_url);
    if (usable.length > 0) {
      const anyDefault = usable.some(({ v }) => v.is_default);
      for (const { v, vi } of usable) {
        // A variant with only an audio stream is an audio output even inside a video media.
        const kind: OptionKind = mediaKind === 'video' && !v.video_url ? 'audio' : mediaKind;
        const lang = v.language_name || v.language_tag || '';
        out.push({
          key: `m${mi}v${vi}`,
          kind,
          mediaIndex: mi,
          group: `m${mi}`,
          variantIndex: vi,
          subtitleIndex: null,
          live,
          isDefault: anyDefault ? v.is_default === true : vi === usable[0].vi,
          label: kind === 'audio' ? lang : v.quality_label || qualityText(v.quality),
          videoCodec: kind === 'audio' ? '' : (v.video_codec ?? ''),
          audioCodec: v.audio_codec ?? '',
          size: (kind === 'audio' ? 0 : (v.video_filesize ?? 0)) + (v.audio_url ? (v.audio_filesize ?? 0) : 0),
          language: lang,
          format: kind === 'audio' ? extOf(v.audio_ext || v.video_ext) : extOf(v.video_ext),
          duration: live ? 0 : (m.duration ?? 0),
        });
      }
    } else if (m.resource_url) {
      out.push({
        key: `m${mi}`,
        kind: mediaKind,
        mediaIndex: mi,
        group: `m${mi}`,
        variantIndex: null,
        subtitleIndex: null,
        live,
        isDefault: true,
        label: '',
        videoCodec: '',
        audioCodec: '',
        size: 0,
        language: '',
        format: '',
        duration: live || mediaKind === 'image' ? 0 : (m.duration ?? 0),
      });
    }
    (m.subtitles ?? []).forEach((s, si) => {
      const u = (s.urls ?? []).find((x) => x.url && x.url.trim());
      if (!u) return;
      out.push({
        key: `m${mi}s${si}`,
        kind: 'subtitle',
        mediaIndex: mi,
        group: `m${mi}s${si}`,
        variantIndex: null,
        subtitleIndex: si,
        live: false,
        isDefault: false,
        label: s.language_name || s.language_tag || '',
        videoCodec: '',
        audioCodec: '',
        size: 0,
        language: s.language_name || s.language_tag || '',
        format: extOf(u.format),
      });
    });
  });
  const rank = (k: OptionKind) => KIND_ORDER.indexOf(k);
  return out.map((o, i) => ({ o, i })).sort((a, b) => rank(a.o.kind) - rank(b.o.kind) || a.i - b.i).map(({ o }) => o);
}

/**
 * The keys chosen before the user changes anything: the default variant of
 * the first video; without a video, that of the first audio; every image and
 * file. Subtitles are opt-in.
 */
export function defaultSelection(options: DownloadOption[]): Set<string> {
  const chosen = new Set<string>();
  const firstOf = (kind: OptionKind) => options.find((o) => o.kind === kind)?.group;
  const pickGroup = (group: string | undefined) => {
    if (!group) return;
    const members = options.filter((o) => o.group === group);
    const d = members.find((o) => o.isDefault) ?? members[0];
    if (d) chosen.add(d.key);
  };
  const video = firstOf('video');
  if (video) pickGroup(video);
  else pickGroup(firstOf('audio'));
  const groups = new Set(options.filter((o) => o.kind === 'image' || o.kind === 'file').map((o) => o.group));
  for (const g of groups) pickGroup(g);
  return chosen;
}

/**
 * Chooses `key`. Variants of one media are a single choice: choosing one
 * drops the others and choosing the chosen one again keeps it, so a choice
 * never becomes empty that way. An option without alternatives (an image, a
 * subtitle) is switched on and off.
 */
export function toggleOption(options: DownloadOption[], chosen: ReadonlySet<string>, key: string): Set<string> {
  const next = new Set(chosen);
  const opt = options.find((o) => o.key === key);
  if (!opt) return next;
  const members = options.filter((o) => o.group === opt.group);
  if (members.length === 1) {
    if (next.has(key)) next.delete(key);
    else next.add(key);
    return next;
  }
  for (const o of members) next.delete(o.key);
  next.add(key);
  return next;
}

/** Leaves out a whole media (the "none" choice offered for media not chosen at first). */
export function skipGroup(options: DownloadOption[], chosen: ReadonlySet<string>, group: string): Set<string> {
  const next = new Set(chosen);
  for (const o of options) if (o.group === group) next.delete(o.key);
  return next;
}

export interface RequestContext {
  /** "post" for a single link, "bulk" when several were extracted together. */
  scene: string;
  /** The localised word per output type, used as the file name when the post has no title. */
  typeWords: Record<string, string>;
  newID: () => string;
  /** The page the post was extracted from. */
  pageURL?: string;
}

function file(url: string, fallback: string | undefined, headers: Record<string, string> | undefined, size: number | undefined, language?: string): FileURL {
  const f: FileURL = { url, fallbackURL: fallback ?? '', header: { ...(headers ?? {}) }, size: size && size > 0 ? size : 0 };
  if (language) f.language = language;
  return f;
}

/** `f` marked as the variant's video or audio stream. */
function stream(f: FileURL, kind: 'video' | 'audio', v: MediaVariant): FileURL {
  f.kind = kind;
  if (v.quality && v.quality > 0) f.quality = v.quality;
  const codec = kind === 'video' ? v.video_codec : v.audio_codec;
  if (codec) f.codec = codec;
  return f;
}

function dotted(ext: string): string {
  return ext ? `.${ext}` : '';
}

/** The output type the pipeline understands for an option. */
export function outputTypeOf(o: DownloadOption): string {
  if (o.kind === 'video') return o.live ? 'live' : 'video';
  return o.kind;
}

/** The download requests for the chosen options of a post, in option order. */
export function buildRequests(post: Post, options: DownloadOption[], chosen: ReadonlySet<string>, ctx: RequestContext): DownloadReq[] {
  const title = (post.title || post.text || '').trim();
  const author = post.author ? (post.author.display_name || post.author.username || '').trim() : '';
  const reqs: DownloadReq[] = [];
  for (const o of options) {
    if (!chosen.has(o.key)) continue;
    const m = post.medias[o.mediaIndex];
    if (!m) continue;
    const urls: FileURL[] = [];
    let ext = o.format;
    if (o.kind === 'subtitle' && o.subtitleIndex !== null) {
      const s = m.subtitles?.[o.subtitleIndex];
      const u = s?.urls.find((x) => x.url && x.url.trim());
      if (!s || !u) continue;
      urls.push(file(u.url, '', m.headers, 0, s.language_tag));
    } else if (o.variantIndex !== null) {
      const v: MediaVariant | undefined = m.variants?.[o.variantIndex];
      if (!v) continue;
      const video = () => stream(file(v.video_url!, v.video_proxy_url, m.headers, v.video_filesize, v.language_tag), 'video', v);
      const audio = () => stream(file(v.audio_url!, v.audio_proxy_url, m.headers, v.audio_filesize, v.language_tag), 'audio', v);
      if (o.kind === 'audio') {
        if (v.audio_url) urls.push(audio());
        else if (v.video_url) urls.push(video());
      } else {
        if (v.video_url) urls.push(video());
        if (v.audio_url) urls.push(audio());
      }
    } else {
      urls.push(file(m.resource_url, m.resource_proxy_url, m.headers, 0));
      ext = '';
    }
    if (urls.length === 0) continue;
    const outputType = outputTypeOf(o);
    const req: DownloadReq = {
      taskID: ctx.newID(),
      fileURLs: urls,
      outputType,
      FileExt: dotted(ext),
      playlistName: author,
      postText: title,
      scene: ctx.scene,
    };
    if (ctx.pageURL) req.pageURL = ctx.pageURL;
    if (m.resource_url_type === 'post' && o.variantIndex === null && o.subtitleIndex === null) req.resource_url_type = 'post';
    const word = ctx.typeWords[outputType === 'live' ? 'video' : outputType];
    if (word) req.OutputTypeCopywriting = word;
    reqs.push(req);
  }
  return reqs;
}

/** Where the card's picture comes from: the relay address as it is, else the picture itself with the headers its host asks for. */
export function pictureOf(post: Post): { url: string; headers: Record<string, string> } | null {
  const abs = (u: string) => (u.startsWith('//') ? `https:${u}` : u);
  for (const m of post.medias ?? []) {
    if (m.preview_proxy_url) return { url: abs(m.preview_proxy_url), headers: {} };
    if (m.preview_url) return { url: abs(m.preview_url), headers: m.headers ?? {} };
  }
  for (const m of post.medias ?? []) {
    if (m.media_type !== 'image') continue;
    if (m.resource_proxy_url) return { url: abs(m.resource_proxy_url), headers: {} };
    if (m.resource_url) return { url: abs(m.resource_url), headers: m.headers ?? {} };
  }
  return null;
}

/** The longest duration among the medias, in seconds (0 when none is known). */
export function durationOf(post: Post): number {
  return Math.max(0, ...(post.medias ?? []).map((m) => m.duration ?? 0));
}

/** True when the post is a running live stream. */
export function isLivePost(post: Post): boolean {
  return (post.medias ?? []).some((m) => m.media_type === 'live');
}

/** The existing file a refused start names when the same download is already there; null for other failures. */
export function duplicatePathOf(err: TaskError | null | undefined): string | null {
  if (!err || err.code !== 'duplicateDownloadError') return null;
  return typeof err.detail === 'string' && err.detail.trim() ? err.detail.trim() : '';
}

/** The same requests, asking to download again what is already there. */
export function allowingDuplicates(requests: DownloadReq[]): DownloadReq[] {
  return requests.map((r) => ({ ...r, allowDuplicate: true }));
}
