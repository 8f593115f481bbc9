import { useEffect, useRef, useState } from 'preact/hooks';
import { describeError } from '../app/errors';
import { useI18n, type TextKey } from '../i18n';
import { BrowserService, type BrowserInfo, type InstallResult } from './api';
import { badgesOf, canInstall, confinementName, isWebLink } from './logic';
import './browsers.css';

/** The browsers of this machine: which can talk to Corvida, and the extension into each with one button. */
export function BrowsersPage({ active }: { active: boolean }) {
  const { t } = useI18n();
  const [list, setList] = useState<BrowserInfo[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const seq = useRef(0);

  async function load() {
    const mine = ++seq.current;
    setLoading(true);
    try {
      const got = (await BrowserService.GetInstalledBrowsers()) ?? [];
      if (mine !== seq.current) return;
      setList(got);
      setError(null);
    } catch (e) {
      if (mine === seq.current) setError(describeError(e, t));
    } finally {
      if (mine === seq.current) setLoading(false);
    }
  }

  // Looked up each time the screen is shown: browsers come and go, and the
  // connector is registered shortly after start.
  useEffect(() => {
    if (active) void load();
  }, [active]);

  const installed = (list ?? []).filter((b) => b.installed);
  return (
    <section class="page" aria-labelledby="browsers-title">
      <header class="page__header page__header--row">
        <div>
          <h1 id="browsers-title">{t('browsers.title')}</h1>
          <p class="muted">{t('browsers.subtitle')}</p>
        </div>
        <button type="button" class="btn" onClick={() => void load()} disabled={loading}>
          {t('browsers.refresh')}
        </button>
      </header>
      {error && (
        <div class="notice notice--error" role="alert">
          <p>{error}</p>
        </div>
      )}
      {list === null && !error && <p class="muted">{t('browsers.loading')}</p>}
      {list !== null && installed.length === 0 && (
        <div class="notice notice--info">
          <p>{t('browsers.none')}</p>
        </div>
      )}
      {list !== null && (
        <ul class="browsers" aria-label={t('browsers.title')}>
          {list.map((b) => (
            <BrowserCard key={b.key} browser={b} onChanged={() => void load()} />
          ))}
        </ul>
      )}
      {installed.length > 0 && <OpenLink browsers={installed.filter((b) => !b.confined)} />}
    </section>
  );
}

function BrowserCard({ browser: b, onChanged }: { browser: BrowserInfo; onChanged: () => void }) {
  const { t } = useI18n();
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<InstallResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  const kind = confinementName(b.confined);

  async function install() {
    setBusy(true);
    setError(null);
    try {
      setResult(await BrowserService.InstallExtensions(b.key));
      onChanged();
    } catch (e) {
      setResult(null);
      setError(describeError(e, t));
    } finally {
      setBusy(false);
    }
  }

  return (
    <li class={`card browser${b.installed ? '' : ' browser--absent'}`} data-key={b.key} aria-labelledby={`browser-${b.key}`}>
      <div class="browser__head">
        <h2 id={`browser-${b.key}`} class="browser__name">
          {b.name}
        </h2>
        <ul class="browser__badges">
          {badgesOf(b).map((badge) => (
            <li key={badge.key} class={`state state--${badge.status}`} data-state={badge.key}>
              {t(`browsers.${badge.key}` as TextKey, { kind })}
            </li>
          ))}
        </ul>
        {canInstall(b) && (
          <button type="button" class="btn btn--primary browser__install" onClick={() => void install()} disabled={busy}>
            {busy ? t('browsers.installing') : t('browsers.install')}
          </button>
        )}
      </div>
      {b.executable && <p class="muted browser__path">{b.executable}</p>}
      {b.confined && <p class="browser__why">{t('browsers.confinedWhy', { name: b.name, kind })}</p>}
      {b.installed && !b.confined && !b.host_registered && <p class="muted">{t('browsers.hostWhy')}</p>}
      {error && (
        <p class="field-error" role="alert">
          {error}
        </p>
      )}
      {result && <InstallOutcome name={b.name} result={result} />}
    </li>
  );
}

function InstallOutcome({ name, result }: { name: string; result: InstallResult }) {
  const { t } = useI18n();
  if (result.method === 'installed') return <p role="status">{t('browsers.alreadyInstalled', { name })}</p>;
  if (result.method === 'store') return <p role="status">{t('browsers.storeOpened', { name })}</p>;
  const page = result.page;
  return (
    <section class="steps" aria-label={t('browsers.stepsTitle', { name })}>
      <h3 class="steps__title">{t('browsers.stepsTitle', { name })}</h3>
      <p class="muted steps__short">{t('browsers.stepsShort', { folder: result.folder })}</p>
      <ol class="steps__list">
        <li>{t(result.opened ? 'browsers.stepOpened' : 'browsers.stepOpen', { page, name })}</li>
        <li>{t('browsers.stepDeveloper')}</li>
        <li>
          {t('browsers.stepLoad')}
          <CopyField text={result.folder} />
        </li>
      </ol>
    </section>
  );
}

function CopyField({ text }: { text: string }) {
  const { t } = useI18n();
  const [state, setState] = useState<'idle' | 'copied' | 'failed'>('idle');
  const ref = useRef<HTMLInputElement>(null);

  async function copy() {
    try {
      await navigator.clipboard.writeText(text);
      setState('copied');
    } catch {
      // Without clipboard access the text is left selected for the user to copy.
      ref.current?.select();
      setState(document.execCommand?.('copy') ? 'copied' : 'failed');
    }
  }

  return (
    <span class="copy">
      <input ref={ref} class="copy__text" readOnly value={text} aria-label={t('browsers.stepLoad')} onFocus={(e) => e.currentTarget.select()} />
      <button type="button" class="btn btn--small" onClick={() => void copy()}>
        {state === 'copied' ? t('browsers.copied') : t('browsers.copy')}
      </button>
      {state === 'failed' && <span class="muted">{t('browsers.copyFailed')}</span>}
    </span>
  );
}

function OpenLink({ browsers }: { browsers: BrowserInfo[] }) {
  const { t } = useI18n();
  const [link, setLink] = useState('');
  const [target, setTarget] = useState('');
  const [message, setMessage] = useState<{ ok: boolean; text: string } | null>(null);

  async function open(e: Event) {
    e.preventDefault();
    if (!isWebLink(link)) {
      setMessage({ ok: false, text: t('browsers.badLink') });
      return;
    }
    try {
      await BrowserService.OpenUrlByTargetBrowser(link.trim(), target);
      setMessage({ ok: true, text: t('browsers.opened') });
    } catch (err) {
      setMessage({ ok: false, text: describeError(err, t) });
    }
  }

  return (
    <form class="card open-link" onSubmit={(e) => void open(e)} aria-labelledby="open-link-title">
      <h2 id="open-link-title" class="card__title">
        {t('browsers.openTitle')}
      </h2>
      <div class="open-link__row">
        <label class="field open-link__url">
          <span class="field__label">{t('browsers.openLink')}</span>
          <input type="url" value={link} placeholder="https://" onInput={(e) => setLink(e.currentTarget.value)} />
        </label>
        <label class="field">
          <span class="field__label">{t('browsers.openIn')}</span>
          <select value={target} onChange={(e) => setTarget(e.currentTarget.value)}>
            <option value="">{t('browsers.openDefault')}</option>
            {browsers.map((b) => (
              <option key={b.key} value={b.key}>
                {b.name}
              </option>
            ))}
          </select>
        </label>
        <button type="submit" class="btn">
          {t('browsers.open')}
        </button>
      </div>
      {message && (
        <p class={message.ok ? 'muted' : 'field-error'} role={message.ok ? 'status' : 'alert'}>
          {message.text}
        </p>
      )}
    </form>
  );
}
