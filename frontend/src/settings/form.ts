// The settings form as plain data: what the inputs hold, how it is checked,
// and how it is written back into the preferences record.

import type { DirCheck, Preferences, SystemProxy, TestResult } from '../bridge/types';
import { langOf, type Lang, type Params, type TextKey } from '../i18n';

export type LanguageChoice = 'system' | Lang;
export type SpeedUnit = 'off' | 'KB' | 'MB';

/** Bytes per unit: 1 KB = 1024 bytes. */
export const UNIT_BYTES = { KB: 1024, MB: 1024 * 1024 } as const;

export interface Draft {
  downloadDir: string;
  language: LanguageChoice;
  filenameMaxLength: string;
  maxDownloadTaskNumber: string;
  /** The speed limit's number ("" while off). */
  speedLimit: string;
  /** "off", or the unit of speedLimit. */
  speedUnit: SpeedUnit;
  /** Connections per download, as shown (16 when the stored value means the default). */
  connections: string;
  rule: string;
  host: string;
  port: string;
  username: string;
  password: string;
  videoDefaultResolution: string;
  /** "original", or the language tag of the preferred track. */
  audioTrack: string;
  authorNameCreateDirectory: boolean;
  PostTitleCreateDirectory: boolean;
  postTextSaveDirectory: boolean;
  addSerialNumber: boolean;
  extractLocalOnly: boolean;
  shareUsageData: boolean;
}

export type Field = keyof Draft;

/** The video qualities offered as the preferred one, best first. */
export const RESOLUTIONS = [4320, 2160, 1440, 1080, 720, 480, 360];
export type FieldErrors = Partial<Record<Field, { key: TextKey; params?: Params }>>;

export const LIMITS = {
  filenameMaxLength: { min: 10, max: 255 },
  maxDownloadTaskNumber: { min: 1, max: 20 },
  /** Connections per download; a stored 0 means DEFAULT_CONNECTIONS. */
  connections: { min: 1, max: 32 },
  /** The speed limit in bytes per second: 1 KB/s to 1024 MB/s. */
  speedLimit: { min: 1024, max: 1024 * 1024 * 1024 },
} as const;

export const DEFAULT_CONNECTIONS = 16;

/** A number as the form shows it: at most two decimals, no trailing zeros. */
function numberText(v: number): string {
  return String(Math.round(v * 100) / 100);
}

/** The speed limit's fields for a stored limit (bytes per second; 0 or less: off). */
export function speedOf(limit: number | undefined): { speedLimit: string; speedUnit: SpeedUnit } {
  const v = Math.min(Number(limit) || 0, LIMITS.speedLimit.max);
  if (!(v > 0)) return { speedLimit: '', speedUnit: 'off' };
  if (v >= UNIT_BYTES.MB && v % (UNIT_BYTES.MB / 4) === 0) return { speedLimit: numberText(v / UNIT_BYTES.MB), speedUnit: 'MB' };
  return { speedLimit: numberText(v / UNIT_BYTES.KB), speedUnit: 'KB' };
}

/** Bytes per second for the speed fields: 0 when off, null when the number is not usable. */
export function speedBytes(d: Pick<Draft, 'speedLimit' | 'speedUnit'>): number | null {
  if (d.speedUnit === 'off') return 0;
  const s = d.speedLimit.trim();
  if (!/^\d+(\.\d{1,2})?$/.test(s)) return null;
  const bytes = Math.round(Number(s) * UNIT_BYTES[d.speedUnit]);
  return bytes >= LIMITS.speedLimit.min && bytes <= LIMITS.speedLimit.max ? bytes : null;
}

/** Connections per download as shown: the default for 0 (or nothing), clamped to the limits. */
export function connectionsOf(n: number | undefined): string {
  const v = Math.trunc(Number(n) || 0);
  if (v <= 0) return String(DEFAULT_CONNECTIONS);
  return String(Math.min(Math.max(v, LIMITS.connections.min), LIMITS.connections.max));
}

/** The tag stored for a chosen language where it is not the language's own code. */
const STORED_TAG: Partial<Record<Lang, string>> = { en: 'en-US', zh: 'zh-CN' };

/** Rules that need a proxy server address. */
export const PROXY_RULES = new Set(['http', 'socks5']);

export function draftOf(p: Preferences): Draft {
  const g = p.general;
  const n = p.network ?? { rule: 'system' };
  let language: LanguageChoice = 'system';
  if (!g.useSystemLanguage && g.language && g.language !== 'system') {
    language = langOf(g.language);
  }
  return {
    downloadDir: g.downloadDir ?? '',
    language,
    filenameMaxLength: String(g.filenameMaxLength ?? ''),
    maxDownloadTaskNumber: String(g.maxDownloadTaskNumber ?? ''),
    ...speedOf(g.downloadSpeedLimit),
    connections: connectionsOf(g.maxConnectionsPerDownload),
    rule: n.rule || 'system',
    host: n.host ?? '',
    port: n.port ?? '',
    username: n.username ?? '',
    password: n.password ?? '',
    videoDefaultResolution: String(g.videoDefaultResolution || 1080),
    audioTrack: g.audioTrackIsOriginal !== false || !g.audioTrackDefaultLanguage ? 'original' : g.audioTrackDefaultLanguage,
    authorNameCreateDirectory: g.authorNameCreateDirectory === true,
    PostTitleCreateDirectory: g.PostTitleCreateDirectory === true,
    postTextSaveDirectory: g.postTextSaveDirectory === true,
    addSerialNumber: g.addSerialNumber === true,
    extractLocalOnly: g.extractLocalOnly === true,
    // On unless the user turned it off.
    shareUsageData: g.shareUsageData !== false,
  };
}

/** The network settings the draft describes, for testing them before they are saved. */
export function networkOf(d: Draft): Preferences['network'] {
  const network: Preferences['network'] = { rule: d.rule };
  if (PROXY_RULES.has(d.rule)) {
    if (d.host.trim()) network.host = d.host.trim();
    if (d.port.trim()) network.port = d.port.trim();
    if (d.username) network.username = d.username;
    if (d.password) network.password = d.password;
  }
  return network;
}

export function sameDraft(a: Draft, b: Draft): boolean {
  return (Object.keys(a) as Field[]).every((k) => a[k] === b[k]);
}

function isAbsolutePath(path: string): boolean {
  // POSIX (with "~/" for the home folder), drive-letter and UNC forms: the same page runs on every platform.
  return path.startsWith('/') || path === '~' || path.startsWith('~/') || /^[A-Za-z]:[\\/]/.test(path) || path.startsWith('\\\\');
}

/** Why a folder is refused, as the text shown next to the field; null when it is usable or only missing (then the page offers to create it). */
export function dirProblemError(c: DirCheck): { key: TextKey; params?: Params } | null {
  switch (c.problem) {
    case '':
    case 'missing':
      return null;
    case 'empty':
      return { key: 'error.required' };
    case 'notAbsolute':
      return { key: 'error.absolute', params: { example: '/home/me/Videos' } };
    case 'notFolder':
      return { key: 'error.notFolder', params: { path: c.path } };
    case 'notWritable':
      return { key: 'error.notWritable', params: { path: c.path } };
    default:
      return { key: 'error.dirUnusable', params: { path: c.path } };
  }
}

/** The line a connection test result shows. */
export function testOutcome(r: TestResult, network: Preferences['network']): { ok: boolean; key: TextKey; params?: Params } {
  if (r.success) return { ok: true, key: 'test.ok', params: { ms: r.time } };
  if (r.failure === 'proxy') return { ok: false, key: 'test.proxyFail', params: { proxy: `${network.host ?? ''}:${network.port ?? ''}` } };
  if (r.failure === 'site') return { ok: false, key: PROXY_RULES.has(network.rule) ? 'test.siteFailProxy' : 'test.siteFail' };
  return { ok: false, key: 'test.fail' };
}

/** The lines that tell what the "system" proxy rule uses (null: still being read). */
export function systemProxyLines(info: SystemProxy | null, failure?: string): { key: TextKey; params?: Params }[] {
  if (failure !== undefined) return [{ key: 'proxy.system.error', params: { message: failure } }];
  if (!info) return [{ key: 'proxy.system.loading' }];
  if (info.error) return [{ key: 'proxy.system.error', params: { message: info.error } }];
  if (info.source === 'none' || (!info.pac && !info.proxy)) return [{ key: 'proxy.system.none' }];
  const from = info.source === 'environment' ? 'proxy.system.environment' : 'proxy.system.gnome';
  if (info.pac) return [{ key: 'proxy.system.pac', params: { pac: info.pac } }];
  const lines: { key: TextKey; params?: Params }[] = [{ key: from, params: { proxy: info.proxy ?? '' } }];
  if (info.noProxy) lines.push({ key: 'proxy.system.noProxy', params: { hosts: info.noProxy.split(',').map((h) => h.trim()).filter(Boolean).join(', ') } });
  return lines;
}

/** The check carried by a refused save (the detail of its error), or null. */
export function dirCheckOf(detail: unknown): DirCheck | null {
  if (typeof detail !== 'object' || detail === null) return null;
  const d = detail as Record<string, unknown>;
  return typeof d.path === 'string' && typeof d.problem === 'string' ? { path: d.path, problem: d.problem } : null;
}

function intIn(text: string, min: number, max: number): boolean {
  const s = text.trim();
  if (!/^\d+$/.test(s)) return false;
  const v = Number(s);
  return v >= min && v <= max;
}

export function validate(d: Draft): FieldErrors {
  const errors: FieldErrors = {};
  const dir = d.downloadDir.trim();
  if (dir === '') errors.downloadDir = { key: 'error.required' };
  else if (!isAbsolutePath(dir)) errors.downloadDir = { key: 'error.absolute', params: { example: '/home/me/Videos' } };

  const fl = LIMITS.filenameMaxLength;
  if (!intIn(d.filenameMaxLength, fl.min, fl.max)) errors.filenameMaxLength = { key: 'error.intRange', params: { ...fl } };
  const tl = LIMITS.maxDownloadTaskNumber;
  if (!intIn(d.maxDownloadTaskNumber, tl.min, tl.max)) errors.maxDownloadTaskNumber = { key: 'error.intRange', params: { ...tl } };
  if (speedBytes(d) === null) errors.speedLimit = { key: 'error.speed' };
  const cl = LIMITS.connections;
  if (!intIn(d.connections, cl.min, cl.max)) errors.connections = { key: 'error.intRange', params: { ...cl } };

  if (PROXY_RULES.has(d.rule)) {
    const host = d.host.trim();
    if (host === '') errors.host = { key: 'error.host' };
    else if (/[\s/]/.test(host) || host.includes('://')) errors.host = { key: 'error.hostForm' };
    if (!intIn(d.port, 1, 65535)) errors.port = { key: 'error.port' };
  }
  return errors;
}

/** The record to store: `base` with the form's fields replaced; every other field travels back unchanged. */
export function applyDraft(base: Preferences, d: Draft): Preferences {
  const p: Preferences = structuredClone(base);
  const g = p.general;
  g.downloadDir = d.downloadDir.trim();
  g.filenameMaxLength = Number(d.filenameMaxLength.trim());
  g.maxDownloadTaskNumber = Number(d.maxDownloadTaskNumber.trim());
  g.videoDefaultResolution = Number(d.videoDefaultResolution) || 1080;
  // Off or unusable: no limit; otherwise clamped to what the form allows.
  g.downloadSpeedLimit = speedBytes(d) ?? 0;
  const connections = Math.min(Math.max(Math.trunc(Number(d.connections.trim())) || DEFAULT_CONNECTIONS, LIMITS.connections.min), LIMITS.connections.max);
  // A stored "default" (0 or nothing) stays so while the form shows the default.
  const storedConnections = base.general.maxConnectionsPerDownload ?? 0;
  if (!(connections === DEFAULT_CONNECTIONS && storedConnections <= 0)) g.maxConnectionsPerDownload = connections;
  if (d.audioTrack === 'original') {
    g.audioTrackIsOriginal = true;
  } else {
    g.audioTrackIsOriginal = false;
    g.audioTrackDefaultLanguage = d.audioTrack;
  }
  g.authorNameCreateDirectory = d.authorNameCreateDirectory;
  g.PostTitleCreateDirectory = d.PostTitleCreateDirectory;
  g.postTextSaveDirectory = d.postTextSaveDirectory;
  g.addSerialNumber = d.addSerialNumber;
  g.extractLocalOnly = d.extractLocalOnly;
  g.shareUsageData = d.shareUsageData;

  if (d.language === 'system') {
    g.useSystemLanguage = true;
  } else {
    g.useSystemLanguage = false;
    // A stored tag of the same language (en-GB for English) is kept.
    if (base.general.useSystemLanguage || !g.language || langOf(g.language) !== d.language) g.language = STORED_TAG[d.language] ?? d.language;
  }

  const network: Preferences['network'] = { rule: d.rule };
  const put = (key: 'host' | 'port' | 'username' | 'password', value: string) => {
    if (value !== '') network[key] = value;
  };
  put('host', d.host.trim());
  put('port', d.port.trim());
  put('username', d.username);
  put('password', d.password);
  p.network = network;
  return p;
}
