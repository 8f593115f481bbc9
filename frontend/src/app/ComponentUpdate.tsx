import { useEffect, useRef, useState } from 'preact/hooks';
import { UpdateEvents, UpdateService } from '../bridge/services';
import type { ComponentUpdateData, DownloadProgress, JSStreamResp, ToolInfo } from '../bridge/types';
import { useI18n, type TextKey } from '../i18n';
import { describeError } from './errors';
import { useBridgeEvent } from './hooks';

type DialogStep = 'downloadDialog' | 'installingDialog' | 'contactDialog';
const DIALOG_STEPS = new Set<string>(['downloadDialog', 'installingDialog', 'contactDialog']);

function stepOf(payload: unknown): { step: string; error?: string } | null {
  const r = payload as JSStreamResp<ComponentUpdateData>;
  if (!r || typeof r !== 'object' || !r.data || typeof r.data.event !== 'string') return null;
  return { step: r.data.event, error: r.error };
}

/**
 * The dialogs of a required tools install: downloading (with progress),
 * installing, and the failure that asks the user to try again or get help.
 * They cannot be dismissed: Corvida cannot work without the tools.
 */
export function ComponentUpdateDialogs() {
  const { t } = useI18n();
  const ref = useRef<HTMLDialogElement>(null);
  const [step, setStep] = useState<DialogStep | null>(null);
  const [percent, setPercent] = useState(0);
  const [error, setError] = useState<string | undefined>(undefined);
  const [retrying, setRetrying] = useState(false);

  useBridgeEvent(UpdateEvents.ComponentUpdate, (payload) => {
    const s = stepOf(payload);
    if (!s) return;
    if (DIALOG_STEPS.has(s.step)) {
      if (s.step === 'downloadDialog') setPercent(0);
      setStep(s.step as DialogStep);
      setError(s.error);
      setRetrying(false);
    } else if (s.step === 'success') {
      setStep(null);
    }
  });
  useBridgeEvent(UpdateEvents.Progress, (payload) => {
    const r = payload as JSStreamResp<DownloadProgress>;
    const p = r?.data;
    if (!p || typeof p.done !== 'number' || typeof p.total !== 'number' || p.total <= 0) return;
    setPercent(Math.max(0, Math.min(100, Math.round((p.done * 100) / p.total))));
  });

  useEffect(() => {
    const d = ref.current;
    if (!d) return;
    if (step && !d.open) d.showModal();
    else if (!step && d.open) d.close();
  }, [step]);

  async function retry() {
    setRetrying(true);
    try {
      await UpdateService.CheckComponentUpdate();
    } catch (e) {
      setError(describeError(e, t));
      setRetrying(false);
    }
  }

  const title: TextKey =
    step === 'installingDialog' ? 'tools.install.title' : step === 'contactDialog' ? 'tools.contact.title' : 'tools.download.title';
  const body: TextKey =
    step === 'installingDialog' ? 'tools.install.body' : step === 'contactDialog' ? 'tools.contact.body' : 'tools.download.body';

  return (
    <dialog
      ref={ref}
      class="dialog"
      aria-labelledby="tools-dialog-title"
      aria-describedby="tools-dialog-body"
      data-step={step ?? undefined}
      onCancel={(e) => e.preventDefault()}
    >
      <h2 id="tools-dialog-title" class="dialog__title">
        {t(title)}
      </h2>
      <p id="tools-dialog-body">{t(body)}</p>
      {step === 'downloadDialog' && (
        <div class="bar" role="progressbar" aria-label={t('tools.download.title')} aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
          <div class="bar__fill" style={{ width: `${percent}%` }} />
        </div>
      )}
      {step === 'installingDialog' && <div class="bar bar--busy" role="progressbar" aria-label={t('tools.install.title')} />}
      {step === 'contactDialog' && (
        <>
          {error && (
            <p class="field-error" role="alert">
              {describeError(error, t)}
            </p>
          )}
          <div class="dialog__actions">
            <button type="button" class="btn btn--primary" onClick={retry} disabled={retrying} aria-busy={retrying}>
              {t('tools.retry')}
            </button>
          </div>
        </>
      )}
    </dialog>
  );
}

/** The Tools section of the settings: each tool, its version and source, and a check for updates. */
export function ToolsSection() {
  const { t } = useI18n();
  const [tools, setTools] = useState<ToolInfo[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [status, setStatus] = useState<{ step: string; error?: string } | null>(null);
  const [checking, setChecking] = useState(false);
  const [reload, setReload] = useState(0);

  useEffect(() => {
    let live = true;
    UpdateService.GetComponents().then(
      (list) => {
        if (!live) return;
        setTools(Array.isArray(list) ? list : []);
        setLoadError(null);
      },
      (e) => live && setLoadError(describeError(e, t)),
    );
    return () => {
      live = false;
    };
  }, [reload]);

  useBridgeEvent(UpdateEvents.Config, () => setReload((n) => n + 1));
  useBridgeEvent(UpdateEvents.ComponentUpdate, (payload) => {
    const s = stepOf(payload);
    if (!s) return;
    setStatus(s);
    if (s.step === 'success' || s.step === 'failed' || s.step === 'contactDialog') {
      setChecking(false);
      setReload((n) => n + 1);
    }
  });

  async function check() {
    setChecking(true);
    setStatus(null);
    try {
      await UpdateService.CheckComponentUpdate();
      // A check that finds nothing to do sends no event: list again shortly.
      window.setTimeout(() => {
        setChecking(false);
        setReload((n) => n + 1);
      }, 3000);
    } catch (e) {
      setChecking(false);
      setStatus({ step: 'failed', error: describeError(e, t) });
    }
  }

  return (
    <section class="card" aria-labelledby="components-title">
      <h2 id="components-title" class="card__title">
        {t('section.tools')}
      </h2>
      <p class="field__hint">{t('tools.hint')}</p>
      {loadError && (
        <p class="field-error" role="alert">
          {t('tools.loadFailed', { message: loadError })}
        </p>
      )}
      {tools && (
        <ul class="tools" aria-label={t('section.tools')}>
          {tools.map((tool) => (
            <li key={tool.name} class="tools__item" data-tool={tool.name} data-source={tool.source}>
              <strong>{tool.name}</strong>{' '}
              {tool.version && <span>{t('tools.version', { version: tool.version })}</span>}{' '}
              <span class="muted">{t(sourceKey(tool.source))}</span>
            </li>
          ))}
        </ul>
      )}
      <div class="actions">
        <div class="actions__status" role="status" aria-live="polite">
          {status?.step === 'updating' && <span class="muted">{t('tools.updating')}</span>}
          {status?.step === 'success' && <span class="ok">{t('tools.success')}</span>}
          {status?.step === 'failed' && <span class="field-error">{t('tools.failed', { message: describeError(status.error ?? '', t) })}</span>}
        </div>
        <button type="button" class="btn" onClick={check} disabled={checking} aria-busy={checking}>
          {checking ? t('tools.checking') : t('tools.check')}
        </button>
      </div>
    </section>
  );
}

function sourceKey(source: string): TextKey {
  if (source === 'corvida') return 'tools.source.corvida';
  if (source === 'system') return 'tools.source.system';
  return 'tools.source.missing';
}
