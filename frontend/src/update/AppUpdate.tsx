import { useEffect, useRef, useState } from 'preact/hooks';
import { AppService, PreferencesService, UpdateEvents, UpdateService } from '../bridge/services';
import type { ToolInfo } from '../bridge/types';
import { useI18n, type TextKey } from '../i18n';
import { describeError } from '../app/errors';
import { useBridgeEvent } from '../app/hooks';
import { formatBytes, formatSpeed, percentOf } from '../logic/format';
import { applyProgress, applyUpdateEvent, isDialog, noUpdate, type CustomerService, type UpdateView } from './logic';

/** The update's current view, shared by the dialogs, the top-bar button and the About panel. */
let shared: UpdateView = noUpdate;
const listeners = new Set<(v: UpdateView) => void>();
function publish(v: UpdateView) {
  if (v === shared) return;
  shared = v;
  listeners.forEach((l) => l(v));
}
function useUpdateView(): UpdateView {
  const [view, setView] = useState(shared);
  useEffect(() => {
    listeners.add(setView);
    setView(shared);
    return () => void listeners.delete(setView);
  }, []);
  return view;
}

function useWebsite(): string {
  const [site, setSite] = useState('');
  useEffect(() => {
    PreferencesService.GetPreferences()
      .then((p) => setSite(typeof p?.app?.officialWebsite === 'string' ? p.app.officialWebsite : ''))
      .catch(() => setSite(''));
  }, []);
  return site;
}

/**
 * Corvida's own update: asks for the check once the page has loaded, then
 * shows what the program reports — an unclosable dialog for a required
 * version (download progress, install, or go to the website) or a quiet
 * install button in the top bar for an optional one.
 */
export function AppUpdate() {
  const { t } = useI18n();
  const view = useUpdateView();
  const site = useWebsite();
  const ref = useRef<HTMLDialogElement>(null);
  const [installing, setInstalling] = useState(false);
  const [installed, setInstalled] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useBridgeEvent(UpdateEvents.AppUpdate, (payload) => publish(applyUpdateEvent(shared, payload)));
  useBridgeEvent(UpdateEvents.Progress, (payload) => publish(applyProgress(shared, payload)));
  useEffect(() => {
    UpdateService.CheckUpdate().catch((e) => console.warn('update check failed to start', e));
  }, []);

  const dialog = isDialog(view);
  useEffect(() => {
    const d = ref.current;
    if (!d) return;
    if (dialog && !d.open) d.showModal();
    else if (!dialog && d.open) d.close();
  }, [dialog]);

  async function install(path: string) {
    setInstalling(true);
    setError(null);
    try {
      await UpdateService.InstallSoftware(path);
      setInstalled(true);
    } catch (e) {
      setError(describeError(e, t));
    } finally {
      setInstalling(false);
    }
  }

  const title: TextKey =
    view.kind === 'install' ? 'update.install.title' : view.kind === 'website' ? 'update.jump.title' : 'update.progress.title';
  const body: TextKey =
    view.kind === 'install' ? 'update.install.body' : view.kind === 'website' ? 'update.jump.body' : 'update.progress.body';

  return (
    <>
      <dialog
        ref={ref}
        class="dialog"
        aria-labelledby="app-update-title"
        aria-describedby="app-update-body"
        data-step={dialog ? view.kind : undefined}
        onCancel={(e) => e.preventDefault()}
      >
        <h2 id="app-update-title" class="dialog__title">
          {t(title)}
        </h2>
        <p id="app-update-body">{t(body)}</p>
        {view.kind === 'progress' && <Progress done={view.done} total={view.total} speed={view.speed} />}
        {view.kind === 'install' && (
          <div class="dialog__actions">
            <button type="button" class="btn btn--primary" onClick={() => install(view.path)} disabled={installing} aria-busy={installing}>
              {installing ? t('update.install.working') : t('update.install.action')}
            </button>
          </div>
        )}
        {view.kind === 'website' && <Website site={site} contacts={view.contacts} />}
        {error && dialog && (
          <p class="field-error" role="alert">
            {t('update.install.failed', { message: error })}
          </p>
        )}
        {error && view.kind === 'install' && <Website site={site} contacts={{}} />}
      </dialog>
      {view.kind === 'installButton' && (
        <div class="update-bar" role="status">
          {installed ? (
            <span class="ok">{t('update.button.installed')}</span>
          ) : (
            <>
              <span class="muted">{t('update.button.installHint')}</span>{' '}
              <button type="button" class="btn btn--primary" onClick={() => install(view.path)} disabled={installing} aria-busy={installing}>
                {installing ? t('update.install.working') : t('update.button.install')}
              </button>
              {error && (
                <span class="field-error" role="alert">
                  {' '}
                  {t('update.install.failed', { message: error })}
                </span>
              )}
            </>
          )}
        </div>
      )}
      {view.kind === 'websiteButton' && (
        <div class="update-bar" role="status">
          {site ? (
            <a class="btn" href={site} target="_blank" rel="noopener noreferrer">
              {t('update.button.failed')}
            </a>
          ) : (
            <span class="field-error">{t('update.button.failed')}</span>
          )}
        </div>
      )}
    </>
  );
}

function Progress({ done, total, speed }: { done: number; total: number; speed: number }) {
  const { t } = useI18n();
  const pct = percentOf(done, total);
  return (
    <>
      <div
        class={pct === null ? 'bar bar--busy' : 'bar'}
        role="progressbar"
        aria-label={t('update.progress.title')}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={pct ?? undefined}
      >
        {pct !== null && <div class="bar__fill" style={{ width: `${pct}%` }} />}
      </div>
      <p class="muted">
        {total > 0
          ? t('update.progress.bytes', { done: formatBytes(done), total: formatBytes(total) })
          : t('update.progress.bytesUnknown', { done: formatBytes(done) })}
        {speed > 0 && ` · ${t('update.progress.speed', { speed: formatSpeed(speed) })}`}
      </p>
    </>
  );
}

const CONTACT_TEXT = {
  qq: 'update.contact.qq',
  qqGroup: 'update.contact.qqGroup',
  telegram: 'update.contact.telegram',
  discord: 'update.contact.discord',
  email: 'update.contact.email',
} as const;

function Website({ site, contacts }: { site: string; contacts: CustomerService }) {
  const { t } = useI18n();
  const entries = (Object.keys(CONTACT_TEXT) as (keyof CustomerService)[]).filter((k) => contacts[k]);
  return (
    <>
      {entries.length > 0 && (
        <>
          <p>{t('update.jump.contacts')}</p>
          <ul class="contacts">
            {entries.map((k) => (
              <li key={k}>
                {t(CONTACT_TEXT[k])}: {contacts[k]}
              </li>
            ))}
          </ul>
        </>
      )}
      {site && (
        <div class="dialog__actions">
          <a class="btn btn--primary" href={site} target="_blank" rel="noopener noreferrer">
            {t('update.jump.website')}
          </a>
        </div>
      )}
    </>
  );
}

/** The About panel: version, the tools' versions, the log folder and a manual update check. */
export function AboutPanel() {
  const { t } = useI18n();
  const view = useUpdateView();
  const [version, setVersion] = useState('');
  const [tools, setTools] = useState<ToolInfo[]>([]);
  const [status, setStatus] = useState<'idle' | 'checking' | 'done'>('idle');
  const [error, setError] = useState<string | null>(null);
  const before = useRef<UpdateView>(noUpdate);

  useEffect(() => {
    PreferencesService.GetPreferences()
      .then((p) => setVersion(p?.app?.appVersion ?? ''))
      .catch(() => setVersion(''));
    UpdateService.GetComponents()
      .then((list) => setTools(Array.isArray(list) ? list : []))
      .catch(() => setTools([]));
  }, []);

  // The check reports only what it found: a change of view ends "Checking…".
  useEffect(() => {
    if (status === 'checking' && view !== before.current) setStatus('done');
  }, [view, status]);
  useEffect(() => {
    if (status !== 'checking') return;
    const timer = window.setTimeout(() => setStatus('done'), 5000);
    return () => window.clearTimeout(timer);
  }, [status]);

  async function check() {
    before.current = view;
    setError(null);
    setStatus('checking');
    try {
      await UpdateService.CheckUpdate();
    } catch (e) {
      setStatus('idle');
      setError(describeError(e, t));
    }
  }

  async function openLogs() {
    setError(null);
    try {
      await AppService.OpenLogDirectory();
    } catch (e) {
      setError(describeError(e, t));
    }
  }

  return (
    <section class="card" aria-labelledby="about-title">
      <h2 id="about-title" class="card__title">
        {t('update.about.title')}
      </h2>
      <p>
        <strong>{t('app.name')}</strong> {version && <span data-testid="about-version">{t('update.about.version', { version })}</span>}
      </p>
      {tools.length > 0 && (
        <ul class="tools" aria-label={t('update.about.tools')}>
          {tools.map((tool) => (
            <li key={tool.name} class="tools__item">
              <strong>{tool.name}</strong> <span class="muted">{tool.version || t('update.about.toolMissing')}</span>
            </li>
          ))}
        </ul>
      )}
      <div class="actions">
        <div class="actions__status" role="status" aria-live="polite">
          {status === 'checking' && <span class="muted">{t('update.about.checking')}</span>}
          {status === 'done' && (
            <span class="muted">{view.kind === 'none' ? t('update.about.upToDate') : t('update.about.found')}</span>
          )}
          {error && <span class="field-error">{error}</span>}
        </div>
        <button type="button" class="btn" onClick={openLogs}>
          {t('update.about.logs')}
        </button>
        <button type="button" class="btn" onClick={check} disabled={status === 'checking'} aria-busy={status === 'checking'}>
          {status === 'checking' ? t('update.about.checking') : t('update.about.check')}
        </button>
      </div>
    </section>
  );
}
