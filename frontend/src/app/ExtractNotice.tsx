import { useEffect, useState } from 'preact/hooks';
import { PreferencesService } from '../bridge/services';
import type { Preferences } from '../bridge/types';
import { useI18n } from '../i18n';
import { describeError } from './errors';

/** The key/value entry that remembers the notice was closed. */
export const EXTRACT_NOTICE_KEY = 'notice.extractService';

/**
 * One line, shown until closed once: links may be sent to the extraction
 * service, with the choice to read them on this computer only.
 */
export function ExtractNotice({ prefs, onChanged }: { prefs: Preferences | null; onChanged: () => Promise<unknown> }) {
  const { t } = useI18n();
  // Unknown until the stored answer arrives: nothing flashes up for those who closed it.
  const [closed, setClosed] = useState<boolean | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // The choice shows at once; the stored value takes over once it is back.
  const [pending, setPending] = useState<boolean | null>(null);
  const stored = prefs?.general.extractLocalOnly === true;
  useEffect(() => setPending(null), [stored]);

  useEffect(() => {
    PreferencesService.GetKV(EXTRACT_NOTICE_KEY).then(
      (v) => setClosed(v === 'closed'),
      () => setClosed(true),
    );
  }, []);

  if (closed !== false || !prefs) return null;

  async function setLocalOnly(on: boolean) {
    setBusy(true);
    setError(null);
    setPending(on);
    try {
      const p = await PreferencesService.GetPreferences();
      p.general.extractLocalOnly = on;
      await PreferencesService.SetPreferences(p);
      await onChanged();
    } catch (e) {
      setPending(null);
      setError(describeError(e, t));
    } finally {
      setBusy(false);
    }
  }

  function close() {
    setClosed(true);
    PreferencesService.PutKV(EXTRACT_NOTICE_KEY, 'closed').catch((e) => console.warn('the notice will show again', e));
  }

  return (
    <section class="notice notice--info firstrun" role="region" aria-label={t('notice.label')}>
      <p>
        {t('notice.extract')}
        {error && <span class="field-error"> {error}</span>}
      </p>
      <label class="check">
        <input type="checkbox" checked={pending ?? stored} disabled={busy} onChange={(e) => void setLocalOnly(e.currentTarget.checked)} />
        <span>{t('field.extractLocalOnly')}</span>
      </label>
      <button type="button" class="btn btn--ghost btn--small" onClick={close}>
        {t('notice.close')}
      </button>
    </section>
  );
}
