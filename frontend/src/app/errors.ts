import { BridgeError } from '../bridge/client';
import type { Translate } from '../i18n';
import { errorSentence, parseError, type TaskError } from '../logic/errors';

/** The text for a failure: the client code's sentence, with the detail that helps; else the raw message. */
export function errorText(err: TaskError, t: Translate): string {
  const s = errorSentence(err);
  if (s) {
    const text = t(s.key, s.params);
    return s.detail ? `${text} (${s.detail})` : text;
  }
  const message = err.message.trim();
  return t('error.unknown', { message: message.length > 300 ? `${message.slice(0, 300)}…` : message || err.code || err.serverCode || '?' });
}

/** A short text for a failed call, in the interface language where the error is known. */
export function describeError(e: unknown, t: Translate): string {
  if (e instanceof BridgeError) {
    if (e.kind === 'network') return t('error.network');
    if (e.kind === 'unauthorized') return t('error.unauthorized');
    if (e.jsError) return errorText(parseError(e.jsError), t);
    return errorText(parseError(e.message), t);
  }
  return errorText(parseError(e), t);
}
