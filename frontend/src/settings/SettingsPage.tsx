import type { ComponentChildren, TargetedSubmitEvent } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ToolsSection } from '../app/ComponentUpdate';
import { AboutPanel } from '../update/AppUpdate';
import { DialogService, Downloader, PreferencesService, TaskEvents } from '../bridge/services';
import type { AudioTrackLanguage, JSStreamResp, Preferences, SystemProxy, TestResult } from '../bridge/types';
import { useBridgeEvent } from '../app/hooks';
import { describeError } from '../app/errors';
import { InlineConfirm } from '../app/Confirm';
import { useDesktop } from '../app/store';
import { BridgeError } from '../bridge/client';
import { htmlLang, LANGUAGES, useI18n, type TextKey } from '../i18n';
import { orderLanguages } from '../logic/languages';
import {
  applyDraft,
  dirCheckOf,
  dirProblemError,
  draftOf,
  LIMITS,
  testOutcome,
  networkOf,
  PROXY_RULES,
  RESOLUTIONS,
  sameDraft,
  systemProxyLines,
  validate,
  type Draft,
  type Field,
  type SpeedUnit,
} from './form';

interface Props {
  prefs: Preferences | null;
  loadError: string | null;
  onRetry: () => void;
  /** Network rule values in display order. */
  rules: string[];
  /** The operating system's language tag. */
  systemLanguage: string;
  /** Desktop notifications for downloads that end in the background (saved at once). */
  notify: boolean;
  onNotifyChange: (on: boolean) => void;
  /** Called after a successful save; resolves once the stored settings are reloaded. */
  onSaved: () => Promise<unknown>;
  onDirtyChange: (dirty: boolean) => void;
}

type DirError = NonNullable<ReturnType<typeof dirProblemError>>;

type SaveStatus = { kind: 'idle' } | { kind: 'saved' } | { kind: 'invalid' } | { kind: 'failed'; message: string };

const FIELD_ORDER: Field[] = ['downloadDir', 'language', 'filenameMaxLength', 'maxDownloadTaskNumber', 'speedLimit', 'connections', 'rule', 'host', 'port', 'username', 'password'];

export function SettingsPage({ prefs, loadError, onRetry, rules, systemLanguage, onSaved, onDirtyChange, notify, onNotifyChange }: Props) {
  const { t, lang } = useI18n();

  if (!prefs) {
    return (
      <section class="page" aria-labelledby="settings-title">
        <PageHeader />
        {loadError ? (
          <div class="notice notice--error" role="alert">
            <p>{t('settings.loadFailed', { message: loadError })}</p>
            <button type="button" class="btn" onClick={onRetry}>
              {t('settings.retry')}
            </button>
          </div>
        ) : (
          <p class="muted" role="status" aria-busy="true">
            {t('settings.loading')}
          </p>
        )}
      </section>
    );
  }
  return (
    <SettingsForm
      prefs={prefs}
      rules={rules}
      systemLanguage={systemLanguage}
      onSaved={onSaved}
      onDirtyChange={onDirtyChange}
      notify={notify}
      onNotifyChange={onNotifyChange}
      t={t}
      lang={lang}
    />
  );
}

function PageHeader() {
  const { t } = useI18n();
  return (
    <header class="page__header">
      <h1 id="settings-title">{t('settings.title')}</h1>
      <p class="muted">{t('settings.subtitle')}</p>
    </header>
  );
}

type FormProps = Omit<Props, 'prefs' | 'loadError' | 'onRetry'> & { prefs: Preferences } & ReturnType<typeof useI18n>;

function SettingsForm({ prefs, rules, systemLanguage, onSaved, onDirtyChange, notify, onNotifyChange, t, lang }: FormProps) {
  // `origin` is what the form showed before the user edited it; `latest` is
  // the newest stored record, the base every save starts from so that parts
  // this page does not edit are never overwritten with stale values.
  const [latest, setLatest] = useState(prefs);
  const [origin, setOrigin] = useState(() => draftOf(prefs));
  const [draft, setDraft] = useState(origin);
  const [touched, setTouched] = useState<Partial<Record<Field, boolean>>>({});
  const [submitted, setSubmitted] = useState(false);
  const [saving, setSaving] = useState(false);
  const [status, setStatus] = useState<SaveStatus>({ kind: 'idle' });
  const [changedElsewhere, setChangedElsewhere] = useState(false);
  const [picking, setPicking] = useState(false);
  const [pickError, setPickError] = useState<string | null>(null);
  // Corvida's objection to the folder, and the folder it offers to create.
  const [dirIssue, setDirIssue] = useState<DirError | null>(null);
  const [createAsk, setCreateAsk] = useState<string | null>(null);
  const formRef = useRef<HTMLFormElement>(null);
  const desktop = useDesktop();

  const dirty = !sameDraft(draft, origin);
  const errors = useMemo(() => validate(draft), [draft]);
  const shown = (f: Field) => (submitted || touched[f] ? errors[f] : undefined);

  useEffect(() => onDirtyChange(dirty), [dirty]);

  useEffect(() => {
    if (prefs === latest) return;
    setLatest(prefs);
    const incoming = draftOf(prefs);
    if (!dirty) {
      setOrigin(incoming);
      setDraft(incoming);
      setTouched({});
      setSubmitted(false);
      setChangedElsewhere(false);
    } else if (!sameDraft(incoming, origin)) {
      setChangedElsewhere(true);
    }
  }, [prefs]);

  const reset = (d: Draft) => {
    setOrigin(d);
    setDraft(d);
    setTouched({});
    setSubmitted(false);
    setChangedElsewhere(false);
    setStatus({ kind: 'idle' });
  };

  const set = (field: Field, value: string | boolean) => {
    setDraft((d) => ({ ...d, [field]: value }));
    if (field === 'downloadDir') {
      setDirIssue(null);
      setCreateAsk(null);
    }
    if (status.kind === 'saved') setStatus({ kind: 'idle' });
  };
  const [languages, setLanguages] = useState<AudioTrackLanguage[]>([]);
  useEffect(() => {
    PreferencesService.GetAudioTrackLanguages().then(
      (l) => setLanguages(Array.isArray(l) ? l : []),
      (e) => console.warn('audio track languages unavailable', e),
    );
  }, []);
  const blur = (field: Field) => setTouched((tt) => (tt[field] ? tt : { ...tt, [field]: true }));

  async function choose() {
    setPickError(null);
    setPicking(true);
    try {
      const dir = await DialogService.PickDirectory(t('dialog.pickDirectory'), draft.downloadDir.trim());
      if (dir) set('downloadDir', dir);
    } catch (e) {
      setPickError(t('error.pick', { message: describeError(e, t) }));
    } finally {
      setPicking(false);
    }
  }

  const focusField = (f: Field) => formRef.current?.querySelector<HTMLElement>(`[name="${f}"]`)?.focus();

  async function save(ev: TargetedSubmitEvent<HTMLFormElement>) {
    ev.preventDefault();
    if (saving) return;
    setSubmitted(true);
    const errs = validate(draft);
    const first = FIELD_ORDER.find((f) => errs[f]);
    if (first) {
      setStatus({ kind: 'invalid' });
      focusField(first);
      return;
    }
    await store(draft);
  }

  function refuseDir(err: DirError) {
    setDirIssue(err);
    setStatus({ kind: 'invalid' });
    focusField('downloadDir');
  }

  // A new download folder is checked by Corvida first: a missing one is
  // offered to be created, an unusable one is refused next to the field.
  async function store(d: Draft) {
    setSaving(true);
    setStatus({ kind: 'idle' });
    setDirIssue(null);
    setCreateAsk(null);
    try {
      let saved = d;
      if (d.downloadDir.trim() !== origin.downloadDir.trim()) {
        const c = await PreferencesService.CheckDownloadDir(d.downloadDir.trim());
        if (c.problem === 'missing') {
          setCreateAsk(c.path);
          return;
        }
        const err = dirProblemError(c);
        if (err) {
          refuseDir(err);
          return;
        }
        saved = { ...d, downloadDir: c.path };
      }
      await PreferencesService.SetPreferences(applyDraft(latest, saved));
      setOrigin(saved);
      setDraft(saved);
      setSubmitted(false);
      setTouched({});
      setChangedElsewhere(false);
      await onSaved();
      setStatus({ kind: 'saved' });
    } catch (e) {
      const check = e instanceof BridgeError ? dirCheckOf(e.jsError?.detail) : null;
      const err = check && dirProblemError(check);
      if (err) refuseDir(err);
      else setStatus({ kind: 'failed', message: describeError(e, t) });
    } finally {
      setSaving(false);
    }
  }

  async function createDir(path: string) {
    setCreateAsk(null);
    setSaving(true);
    let made = '';
    try {
      made = await PreferencesService.CreateDownloadDir(path);
    } catch (e) {
      const check = e instanceof BridgeError ? dirCheckOf(e.jsError?.detail) : null;
      refuseDir((check && dirProblemError(check)) || { key: 'error.createDir', params: { message: describeError(e, t) } });
      return;
    } finally {
      setSaving(false);
    }
    await store({ ...draft, downloadDir: made });
  }

  const ordered = useMemo(() => orderLanguages(languages, systemLanguage), [languages, systemLanguage]);
  const systemName = useMemo(() => languageName(systemLanguage, htmlLang(lang)), [systemLanguage, lang]);
  const proxy = PROXY_RULES.has(draft.rule);
  const fl = LIMITS.filenameMaxLength;
  const tl = LIMITS.maxDownloadTaskNumber;
  const cl = LIMITS.connections;
  const wholeNumber = (field: 'filenameMaxLength' | 'maxDownloadTaskNumber' | 'connections', limits: { min: number; max: number }) => (a: ControlAttrs) => (
    <input
      {...a}
      type="number"
      name={field}
      inputMode="numeric"
      min={limits.min}
      max={limits.max}
      step={1}
      value={draft[field]}
      onInput={(e) => set(field, e.currentTarget.value)}
      onBlur={() => blur(field)}
    />
  );

  return (
    <section class="page" aria-labelledby="settings-title">
      <PageHeader />
      {changedElsewhere && (
        <div class="notice notice--info" role="status">
          <p>{t('settings.changedElsewhere')}</p>
          <button type="button" class="btn btn--small" onClick={() => reset(draftOf(latest))}>
            {t('settings.loadNew')}
          </button>
        </div>
      )}
      <form ref={formRef} class="settings" onSubmit={save} noValidate aria-describedby="settings-status">
        <fieldset class="card">
          <legend class="card__title">{t('section.downloads')}</legend>

          <FormRow id="downloadDir" label={t('field.downloadDir')} hint={t('field.downloadDir.hint')} error={shown('downloadDir') ?? dirIssue ?? undefined}>
            {(a) => (
              <div class="input-group">
                <input
                  {...a}
                  type="text"
                  name="downloadDir"
                  autocomplete="off"
                  spellcheck={false}
                  value={draft.downloadDir}
                  onInput={(e) => set('downloadDir', e.currentTarget.value)}
                  onBlur={() => blur('downloadDir')}
                />
                <button
                  type="button"
                  class="btn"
                  onClick={choose}
                  disabled={picking || !desktop}
                  aria-describedby={pickError ? 'pick-error' : !desktop ? 'pick-nodesktop' : undefined}
                >
                  {t('field.choose')}
                </button>
              </div>
            )}
          </FormRow>
          {!desktop && (
            <p id="pick-nodesktop" class="field__hint">
              {t('desktop.none')}
            </p>
          )}
          {pickError && (
            <p id="pick-error" class="field-error" role="alert">
              {pickError}
            </p>
          )}
          {createAsk && (
            <InlineConfirm
              text={t('dir.create', { path: createAsk })}
              yes={t('dir.createYes')}
              no={t('confirm.no')}
              busy={saving}
              onYes={() => void createDir(createAsk)}
              onNo={() => {
                setCreateAsk(null);
                focusField('downloadDir');
              }}
            />
          )}

          <div class="row-2">
            <FormRow
              id="filenameMaxLength"
              label={t('field.filenameMaxLength')}
              hint={t('field.filenameMaxLength.hint', { ...fl })}
              error={shown('filenameMaxLength')}
            >
              {wholeNumber('filenameMaxLength', fl)}
            </FormRow>
            <FormRow
              id="maxDownloadTaskNumber"
              label={t('field.parallel')}
              hint={t('field.parallel.hint', { ...tl })}
              error={shown('maxDownloadTaskNumber')}
            >
              {wholeNumber('maxDownloadTaskNumber', tl)}
            </FormRow>
          </div>
          <div class="row-2">
            <FormRow id="speedLimit" label={t('field.speedLimit')} hint={t('field.speedLimit.hint')} error={shown('speedLimit')}>
              {(a) => (
                <div class="input-group">
                  {draft.speedUnit !== 'off' && (
                    <input
                      {...a}
                      type="text"
                      name="speedLimit"
                      inputMode="decimal"
                      autocomplete="off"
                      placeholder={draft.speedUnit === 'MB' ? '2' : '512'}
                      value={draft.speedLimit}
                      onInput={(e) => set('speedLimit', e.currentTarget.value)}
                      onBlur={() => blur('speedLimit')}
                    />
                  )}
                  <select
                    {...(draft.speedUnit === 'off' ? a : { 'aria-label': t('field.speedLimit.unit') })}
                    name="speedUnit"
                    value={draft.speedUnit}
                    onChange={(e) => {
                      const unit = e.currentTarget.value as SpeedUnit;
                      set('speedUnit', unit);
                      if (unit === 'off') set('speedLimit', '');
                    }}
                  >
                    <option value="off">{t('speed.off')}</option>
                    <option value="KB">{t('speed.KB')}</option>
                    <option value="MB">{t('speed.MB')}</option>
                  </select>
                </div>
              )}
            </FormRow>
            <FormRow id="connections" label={t('field.connections')} hint={t('field.connections.hint', { ...cl })} error={shown('connections')}>
              {wholeNumber('connections', cl)}
            </FormRow>
          </div>
        </fieldset>

        <fieldset class="card">
          <legend class="card__title">{t('section.quality')}</legend>
          <div class="row-2">
            <FormRow id="videoDefaultResolution" label={t('field.resolution')} hint={t('field.resolution.hint')}>
              {(a) => (
                <select {...a} name="videoDefaultResolution" value={draft.videoDefaultResolution} onChange={(e) => set('videoDefaultResolution', e.currentTarget.value)}>
                  {RESOLUTIONS.map((r) => (
                    <option key={r} value={String(r)}>
                      {resolutionText(r)}
                    </option>
                  ))}
                </select>
              )}
            </FormRow>
            <FormRow id="audioTrack" label={t('field.audioTrack')} hint={t('field.audioTrack.hint')}>
              {(a) => (
                <select {...a} name="audioTrack" value={draft.audioTrack} onChange={(e) => set('audioTrack', e.currentTarget.value)}>
                  <option value="original">{t('audio.original')}</option>
                  {draft.audioTrack !== 'original' && !languages.some((l) => l.value === draft.audioTrack) && <option value={draft.audioTrack}>{draft.audioTrack}</option>}
                  {([['audio.common', ordered.common], ['audio.all', ordered.rest]] as const).map(([label, list]) => (
                    <optgroup key={label} label={t(label)}>
                      {list.map((l) => (
                        <option key={l.value} value={l.value}>
                          {l.label}
                        </option>
                      ))}
                    </optgroup>
                  ))}
                </select>
              )}
            </FormRow>
          </div>
        </fieldset>

        <fieldset class="card">
          <legend class="card__title">{t('section.naming')}</legend>
          <div class="checks">
            <Check name="authorNameCreateDirectory" label={t('field.authorDir')} checked={draft.authorNameCreateDirectory} onChange={(v) => set('authorNameCreateDirectory', v)} />
            <Check name="PostTitleCreateDirectory" label={t('field.titleDir')} checked={draft.PostTitleCreateDirectory} onChange={(v) => set('PostTitleCreateDirectory', v)} />
            <Check
              name="postTextSaveDirectory"
              label={t('field.textFile')}
              checked={draft.postTextSaveDirectory}
              disabled={!draft.PostTitleCreateDirectory}
              onChange={(v) => set('postTextSaveDirectory', v)}
              indent
            />
            <Check name="addSerialNumber" label={t('field.serial')} checked={draft.addSerialNumber} onChange={(v) => set('addSerialNumber', v)} />
          </div>
        </fieldset>

        <fieldset class="card">
          <legend class="card__title">{t('section.interface')}</legend>
          <FormRow id="language" label={t('field.language')}>
            {(a) => (
              <select {...a} name="language" value={draft.language} onChange={(e) => set('language', e.currentTarget.value)}>
                <option value="system">{t('lang.system', { name: systemName })}</option>
                {LANGUAGES.map((l) => (
                  <option key={l.code} value={l.code} lang={l.html}>
                    {l.name}
                  </option>
                ))}
              </select>
            )}
          </FormRow>
          <div class="checks">
            <Check name="notifyWhenDone" label={t('field.notifyWhenDone')} checked={notify} onChange={onNotifyChange} />
          </div>
        </fieldset>

        <fieldset class="card">
          <legend class="card__title">{t('section.network')}</legend>
          <div class="choices" role="radiogroup" aria-labelledby="rule-label">
            <span id="rule-label" class="field__label">
              {t('field.rule')}
            </span>
            {rules.map((r) => (
              <label key={r} class={`choice${draft.rule === r ? ' choice--on' : ''}`}>
                <input type="radio" name="rule" value={r} checked={draft.rule === r} onChange={() => set('rule', r)} />
                <span>{ruleLabel(r, t)}</span>
              </label>
            ))}
          </div>

          {draft.rule === 'system' && <SystemProxyInfo />}
          {proxy && (
            <fieldset class="subgroup">
              <legend class="field__label">{t('field.proxy')}</legend>
              <div class="row-host">
                <FormRow id="host" label={t('field.host')} error={shown('host')}>
                  {(a) => (
                    <input
                      {...a}
                      type="text"
                      name="host"
                      autocomplete="off"
                      spellcheck={false}
                      placeholder="127.0.0.1"
                      value={draft.host}
                      onInput={(e) => set('host', e.currentTarget.value)}
                      onBlur={() => blur('host')}
                    />
                  )}
                </FormRow>
                <FormRow id="port" label={t('field.port')} error={shown('port')}>
                  {(a) => (
                    <input
                      {...a}
                      type="text"
                      name="port"
                      inputMode="numeric"
                      autocomplete="off"
                      placeholder={draft.rule === 'socks5' ? '1080' : '8080'}
                      value={draft.port}
                      onInput={(e) => set('port', e.currentTarget.value)}
                      onBlur={() => blur('port')}
                    />
                  )}
                </FormRow>
              </div>
              <div class="row-2">
                <FormRow id="username" label={t('field.username')} optional>
                  {(a) => (
                    <input
                      {...a}
                      type="text"
                      name="username"
                      autocomplete="off"
                      spellcheck={false}
                      value={draft.username}
                      onInput={(e) => set('username', e.currentTarget.value)}
                    />
                  )}
                </FormRow>
                <FormRow id="password" label={t('field.password')} optional>
                  {(a) => (
                    <input
                      {...a}
                      type="password"
                      name="password"
                      autocomplete="new-password"
                      value={draft.password}
                      onInput={(e) => set('password', e.currentTarget.value)}
                    />
                  )}
                </FormRow>
              </div>
            </fieldset>
          )}
          <div class="checks">
            <Check name="extractLocalOnly" label={t('field.extractLocalOnly')} checked={draft.extractLocalOnly} onChange={(v) => set('extractLocalOnly', v)} />
            <p class="field__hint check__hint">{t('field.extractLocalOnly.hint')}</p>
          </div>
          <ConnectionTest draft={draft} />
        </fieldset>

        <fieldset class="card">
          <legend class="card__title">{t('privacy.section')}</legend>
          <div class="checks">
            <Check name="shareUsageData" label={t('privacy.shareUsage')} checked={draft.shareUsageData} onChange={(v) => set('shareUsageData', v)} />
            <p class="field__hint check__hint">{t('privacy.shareUsage.hint')}</p>
          </div>
        </fieldset>

        <div class="actions">
          <div id="settings-status" class="actions__status">
            <div role="status" aria-live="polite">
              {status.kind === 'saved' && !dirty && <span class="ok">{t('status.saved')}</span>}
              {dirty && status.kind === 'idle' && <span class="muted">{t('status.unsaved')}</span>}
            </div>
            <div role="alert">
              {status.kind === 'invalid' && (Object.keys(errors).length > 0 || dirIssue) && <span class="field-error">{t('error.form')}</span>}
              {status.kind === 'failed' && <span class="field-error">{t('error.save', { message: status.message })}</span>}
            </div>
          </div>
          {dirty && (
            <button type="button" class="btn btn--ghost" onClick={() => reset(origin)} disabled={saving}>
              {t('action.discard')}
            </button>
          )}
          <button type="submit" class="btn btn--primary" disabled={saving || !dirty} aria-busy={saving}>
            {saving ? t('action.saving') : t('action.save')}
          </button>
        </div>
      </form>
      <ToolsSection />
      <AboutPanel />
    </section>
  );
}

interface ControlAttrs {
  id: string;
  'aria-describedby'?: string;
  'aria-invalid'?: boolean;
}

function FormRow(props: {
  id: string;
  label: string;
  hint?: string;
  optional?: boolean;
  error?: { key: TextKey; params?: Record<string, string | number> } | undefined;
  children: (attrs: ControlAttrs) => ComponentChildren;
}) {
  const { t } = useI18n();
  const { id, label, hint, optional, error } = props;
  const describedBy = [hint ? `${id}-hint` : '', error ? `${id}-error` : ''].filter(Boolean).join(' ');
  return (
    <div class={`field${error ? ' field--invalid' : ''}`}>
      <label class="field__label" for={id}>
        {label}
        {optional && <span class="field__optional"> ({t('field.optional')})</span>}
      </label>
      {props.children({ id, 'aria-describedby': describedBy || undefined, 'aria-invalid': error ? true : undefined })}
      {hint && (
        <p id={`${id}-hint`} class="field__hint">
          {hint}
        </p>
      )}
      {error && (
        <p id={`${id}-error`} class="field-error">
          {t(error.key, error.params)}
        </p>
      )}
    </div>
  );
}

function Check(props: { name: string; label: string; checked: boolean; disabled?: boolean; indent?: boolean; onChange: (v: boolean) => void }) {
  return (
    <label class={`check${props.indent ? ' check--indent' : ''}${props.disabled ? ' check--disabled' : ''}`}>
      <input type="checkbox" name={props.name} checked={props.checked} disabled={props.disabled} onChange={(e) => props.onChange(e.currentTarget.checked)} />
      <span>{props.label}</span>
    </label>
  );
}

function resolutionText(q: number): string {
  if (q === 4320) return '8K (4320p)';
  if (q === 2160) return '4K (2160p)';
  if (q === 1440) return '2K (1440p)';
  return `${q}p`;
}

/** What the "system" rule uses at the moment: read when the rule is shown. */
function SystemProxyInfo() {
  const { t } = useI18n();
  const [info, setInfo] = useState<SystemProxy | null>(null);
  const [failure, setFailure] = useState<string | undefined>(undefined);
  useEffect(() => {
    let live = true;
    PreferencesService.GetSystemProxy().then(
      (r) => live && setInfo(r && typeof r === 'object' ? r : { source: 'none' }),
      (e) => live && setFailure(describeError(e, t)),
    );
    return () => {
      live = false;
    };
  }, []);
  return (
    <div class="field__hint system-proxy" role="status" aria-live="polite" data-source={info?.source}>
      {systemProxyLines(info, failure).map((l) => (
        <p key={l.key}>{t(l.key, l.params)}</p>
      ))}
    </div>
  );
}

const DEFAULT_TEST_URL = 'https://www.google.com';

/** Tests whether the connection settings on screen reach an address, before they are saved. */
function ConnectionTest({ draft }: { draft: Draft }) {
  const { t } = useI18n();
  const [address, setAddress] = useState(DEFAULT_TEST_URL);
  const [taskID, setTaskID] = useState('');
  const [testing, setTesting] = useState(false);
  const [events, setEvents] = useState<JSStreamResp<TestResult>[]>([]);
  const [error, setError] = useState<string | null>(null);
  // The settings of the last test, which its results speak of.
  const [tested, setTested] = useState(() => networkOf(draft));

  useBridgeEvent(TaskEvents.TestURL, (payload) => {
    const r = payload as JSStreamResp<TestResult>;
    if (r && typeof r.taskID === 'string') setEvents((es) => [...es, r]);
  });

  const mine = taskID ? events.filter((e) => e.taskID === taskID) : [];
  const results = mine.filter((e) => e.data && typeof e.data === 'object').map((e) => e.data as TestResult);
  const finished = mine.some((e) => e.done);
  const busy = testing && !finished;

  async function run() {
    const url = address.trim();
    if (!/^https?:\/\/[^\s/]+/i.test(url)) {
      setError(t('test.invalid'));
      return;
    }
    setError(null);
    setEvents([]);
    setTaskID('');
    setTesting(true);
    try {
      const network = networkOf(draft);
      setTested(network);
      setTaskID(await Downloader.TestURL([url], network));
    } catch (e) {
      setTesting(false);
      setError(t('test.failed', { message: describeError(e, t) }));
    }
  }

  return (
    <div class="conntest">
      <div class="field">
        <label class="field__label" for="test-address">
          {t('test.address')}
        </label>
        <div class="input-group">
          <input id="test-address" type="text" spellcheck={false} autocomplete="off" value={address} onInput={(e) => setAddress(e.currentTarget.value)} aria-describedby="test-hint" />
          <button type="button" class="btn" onClick={run} disabled={busy} aria-busy={busy}>
            {busy ? t('test.testing') : t('test.button')}
          </button>
        </div>
        <p id="test-hint" class="field__hint">
          {t('test.hint')}
        </p>
      </div>
      <div role="status" aria-live="polite">
        {results.map((r) => {
          const o = testOutcome(r, tested);
          return (
            <p key={r.url} class={o.ok ? 'ok' : 'field-error'} data-failure={r.failure || undefined}>
              {t(o.key, o.params)} <span class="muted">({r.url})</span>
            </p>
          );
        })}
      </div>
      {error && (
        <p class="field-error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}

function ruleLabel(rule: string, t: ReturnType<typeof useI18n>['t']): string {
  const key = `rule.${rule}` as TextKey;
  const text = t(key);
  return text === key ? rule : text;
}

function languageName(tag: string, inLanguage: string): string {
  try {
    const name = new Intl.DisplayNames([inLanguage], { type: 'language' }).of(tag);
    if (name) return name;
  } catch {
    // An unknown or malformed tag: show it as it is.
  }
  return tag;
}
