import { useEffect, useState } from 'preact/hooks';
import { AppService } from '../bridge/services';
import type { PreferencesAnnouncement } from '../bridge/types';
import { pickLocalized, useI18n } from '../i18n';

/** The maker's announcement, until the user marks it read. `reloadKey` changes whenever it may have changed. */
export function Announcement({ reloadKey }: { reloadKey: number }) {
  const { t, lang } = useI18n();
  const [data, setData] = useState<PreferencesAnnouncement | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let live = true;
    AppService.GetAnnouncement().then(
      (a) => live && setData(a),
      (e) => console.warn('announcement unavailable', e),
    );
    return () => {
      live = false;
    };
  }, [reloadKey]);

  const text = data && !data.read ? pickLocalized(data.announcement, lang) : '';
  if (!text) return null;

  async function markRead() {
    setBusy(true);
    try {
      await AppService.AnnouncementRead();
      setData((d) => (d ? { ...d, read: true } : d));
    } catch (e) {
      console.warn('marking the announcement read failed', e);
    } finally {
      setBusy(false);
    }
  }

  return (
    <section class="announcement" role="region" aria-label={t('announcement.label')}>
      <svg class="announcement__icon" viewBox="0 0 24 24" aria-hidden="true">
        <path d="M3 10v4a1 1 0 0 0 1 1h2l5 4V5L6 9H4a1 1 0 0 0-1 1zm13.5 2a4.5 4.5 0 0 0-2.5-4v8a4.5 4.5 0 0 0 2.5-4z" />
      </svg>
      <p class="announcement__text">{text}</p>
      <button type="button" class="btn btn--small" onClick={markRead} disabled={busy}>
        {t('announcement.markRead')}
      </button>
    </section>
  );
}
