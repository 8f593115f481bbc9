import { BridgeError } from '../bridge/client';
import type { TextKey, Translate } from '../i18n';

/** A short text for a failed call, in the interface language where the error is known. */
export function describeError(e: unknown, t: Translate): string {
  if (e instanceof BridgeError) {
    if (e.kind === 'network') return t('error.network');
    if (e.kind === 'unauthorized') return t('error.unauthorized');
    const code = e.clientCode;
    if (code) {
      const key = `code.${code}` as TextKey;
      const text = t(key);
      if (text !== key) return e.jsError?.detail && typeof e.jsError.detail === 'string' ? `${text} (${e.jsError.detail})` : text;
    }
    return e.message;
  }
  return e instanceof Error ? e.message : String(e);
}
