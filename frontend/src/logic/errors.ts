// Errors as the page receives them: a JSError record from a failed call, or
// the error text of a task event (the JSON of a JSError, possibly behind
// "context: " prefixes, or plain text).

import type { JSError } from '../bridge/types';
import type { Params, TextKey } from '../i18n';

/** Failures on the way to a site (the network, a proxy, the host): signing in cannot fix them. */
const CONNECTION_CODES = [
  'networkError',
  'requestTimeoutError',
  'connectTimeoutError',
  'sslHandshakeError',
  'proxyError',
  'proxyTimeoutError',
  'deadHostError',
  'connectionRefusedError',
  'hostNotFoundError',
] as const;

/** Every client code Corvida and its command-line client use. */
export const CLIENT_CODES = [
  'invalidParameterError',
  'jsonParseError',
  ...CONNECTION_CODES,
  'serverError',
  'extractError',
  'noMediaFound',
  'downloadError',
  'downloadCanceledError',
  'downloadDirNotSetError',
  'downloadDirNotExistError',
  'diskFullError',
  'diskPermissionError',
  'drmProtectedError',
  'fileNotFoundError',
  'fileReadFileError',
  'fileWriteFileError',
  'moveFileError',
  'openFileLocationError',
  'corruptedFileError',
  'installComponentError',
  'convertError',
  'convertCancelError',
  'unsupportedConvertType',
  'noAudioError',
  'getMediaInfoError',
  'mergeError',
  'mergeCancelError',
  'videoEditError',
  'videoEditCancelError',
  'videoEditTrimTimeError',
  'videoEditPreviewError',
  'alterMD5Error',
  'getMD5Error',
  'uploadFileError',
  'audioFileTooLarge',
  'exportError',
  'extensionsInstalledError',
  'extensionsRedirectError',
  'extensionsBrowserOpenError',
  'unsupportedLink',
  'writeFileError',
  'noVideoError',
  'convertFormatNotFoundError',
  'duplicateDownloadError',
  'noDesktopError',
] as const;

export type ClientCode = (typeof CLIENT_CODES)[number];

const KNOWN = new Set<string>(CLIENT_CODES);

export function isClientCode(code: string): code is ClientCode {
  return KNOWN.has(code);
}

/** What the page needs to know about a failure. */
export interface TaskError {
  /** The client code; empty when the error carried none. */
  code: string;
  /** The server's code in snake case, when the failure came from the API service. */
  serverCode: string;
  /** The most specific human text found (may be technical). */
  message: string;
  detail: unknown;
  needCookie: boolean;
  httpCode: number;
}

function fromRecord(r: Partial<JSError>, fallback: string): TaskError {
  return {
    code: typeof r.clientCode === 'string' ? r.clientCode : '',
    serverCode: typeof r.serverCode === 'string' ? r.serverCode : '',
    message: typeof r.message === 'string' && r.message ? r.message : fallback,
    detail: r.detail,
    needCookie: r.needCookie === true,
    httpCode: typeof r.httpCode === 'number' ? r.httpCode : 0,
  };
}

function looksLikeRecord(v: unknown): v is Partial<JSError> {
  return typeof v === 'object' && v !== null && ('clientCode' in v || 'serverCode' in v || 'needCookie' in v);
}

/**
 * Reads an error as delivered: a JSError object, or error text. In text, the
 * first JSON object that is a JSError wins, so "download: {…}" and a bare
 * "{…}" read the same. Anything else is kept as plain text.
 */
export function parseError(e: unknown): TaskError {
  if (looksLikeRecord(e)) return fromRecord(e, '');
  const text = typeof e === 'string' ? e.trim() : e instanceof Error ? e.message : e === undefined || e === null ? '' : String(e);
  for (let start = text.indexOf('{'); start >= 0; start = text.indexOf('{', start + 1)) {
    const rec = scanObject(text, start);
    if (rec) return fromRecord(rec, '');
  }
  return { code: '', serverCode: '', message: text, detail: undefined, needCookie: false, httpCode: 0 };
}

// Finds the balanced JSON object that starts at `start` and returns it when it is a JSError.
function scanObject(text: string, start: number): Partial<JSError> | null {
  let depth = 0;
  let inString = false;
  for (let i = start; i < text.length; i++) {
    const c = text[i];
    if (inString) {
      if (c === '\\') i++;
      else if (c === '"') inString = false;
      continue;
    }
    if (c === '"') inString = true;
    else if (c === '{') depth++;
    else if (c === '}') {
      depth--;
      if (depth === 0) {
        try {
          const v: unknown = JSON.parse(text.slice(start, i + 1));
          return looksLikeRecord(v) ? v : null;
        } catch {
          return null;
        }
      }
    }
  }
  return null;
}

/** A sentence of the interface texts with its values. */
export interface Sentence {
  key: TextKey;
  params?: Params;
  /** Shown after the sentence in brackets (a file path). */
  detail?: string;
}

function shortText(v: unknown): string {
  return typeof v === 'string' && v.trim() && v.length < 200 ? v.trim() : '';
}

/** The HTTP status a server error carries: its httpCode, else a numeric detail. */
export function httpStatusOf(err: TaskError): number {
  if (err.httpCode >= 100 && err.httpCode <= 599) return err.httpCode;
  const d = typeof err.detail === 'string' && /^\d{3}$/.test(err.detail.trim()) ? Number(err.detail) : err.detail;
  return typeof d === 'number' && Number.isInteger(d) && d >= 100 && d <= 599 ? d : 0;
}

/** The plain sentence for a failure with a known client code; null for other failures. */
export function errorSentence(err: TaskError): Sentence | null {
  if (!err.code || !isClientCode(err.code)) return null;
  const d = err.detail;
  switch (err.code) {
    case 'serverError': {
      const code = httpStatusOf(err);
      if (code === 403) return { key: 'server.forbidden' };
      if (code === 404) return { key: 'server.notFound' };
      if (code >= 500) return { key: 'server.failed', params: { code } };
      if (code > 0) return { key: 'server.other', params: { code } };
      break;
    }
    case 'connectionRefusedError':
      if (shortText(d)) return { key: 'error.connectionRefused', params: { target: shortText(d) } };
      break;
    case 'hostNotFoundError':
      if (shortText(d)) return { key: 'error.hostNotFound', params: { host: shortText(d) } };
      break;
    case 'fileNotFoundError':
    case 'fileReadFileError':
      if (shortText(d)) return { key: `code.${err.code}`, detail: shortText(d) };
      break;
  }
  return { key: `code.${err.code}` as TextKey };
}

/** Causes that signing in to the site cannot fix, whatever the error says about cookies. */
const NOT_FIXED_BY_SIGN_IN = new Set<string>(['noMediaFound', 'unsupportedLink', ...CONNECTION_CODES]);

/** True when the page should offer to add the site's cookies: the error asks for them and signing in can help. */
export function signInMayHelp(err: TaskError | null | undefined): boolean {
  if (!err || !err.needCookie) return false;
  if (NOT_FIXED_BY_SIGN_IN.has(err.code)) return false;
  return !(err.code === 'serverError' && httpStatusOf(err) >= 500);
}

/** True for the failures a user caused on purpose (cancel), which are not shown as errors. */
export function isCancellation(err: TaskError): boolean {
  return err.code === 'downloadCanceledError' || err.code === 'convertCancelError' || err.code === 'mergeCancelError' || err.code === 'videoEditCancelError';
}
