import { useEffect, useRef, useState } from 'preact/hooks';
import { BridgeError } from '../bridge/client';
import { AppService } from '../bridge/services';
import { useI18n } from '../i18n';
import { describeError } from './errors';

/** Asks whether to quit after the user closed the window. */
export function CloseDialog({ open, unsaved, onCancel }: { open: boolean; unsaved: boolean; onCancel: () => void }) {
  const { t } = useI18n();
  const ref = useRef<HTMLDialogElement>(null);
  const [quitting, setQuitting] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    const d = ref.current;
    if (!d) return;
    if (open && !d.open) {
      setQuitting(false);
      setError(null);
      d.showModal();
    } else if (!open && d.open) {
      d.close();
    }
  }, [open]);

  async function quit() {
    setQuitting(true);
    setError(null);
    try {
      await AppService.Quit();
    } catch (e) {
      // The connection may drop while Corvida is already going away.
      if (e instanceof BridgeError && e.kind === 'network') return;
      setError(t('close.failed', { message: describeError(e, t) }));
      setQuitting(false);
    }
  }

  return (
    <dialog
      ref={ref}
      class="dialog"
      aria-labelledby="close-title"
      aria-describedby="close-body"
      onClose={() => open && onCancel()}
      onCancel={(e) => {
        if (quitting) e.preventDefault();
      }}
    >
      <h2 id="close-title" class="dialog__title">
        {t('close.title')}
      </h2>
      <div id="close-body">
        <p>{t('close.body')}</p>
        {unsaved && <p class="warn">{t('close.unsaved')}</p>}
      </div>
      {error && (
        <p class="field-error" role="alert">
          {error}
        </p>
      )}
      <div class="dialog__actions">
        <button type="button" class="btn" onClick={() => ref.current?.close()} disabled={quitting}>
          {t('close.cancel')}
        </button>
        <button type="button" class="btn btn--danger" onClick={quit} disabled={quitting} autofocus>
          {quitting ? t('close.quitting') : t('close.quit')}
        </button>
      </div>
    </dialog>
  );
}
