import { askNotifyPermission } from '../app/notify';
import type { TargetedSubmitEvent } from 'preact';
import { useEffect, useReducer, useRef, useState } from 'preact/hooks';
import { AppService, DialogService, Downloader, ExportService, ExtractService, PreferencesService, TaskEvents } from '../bridge/services';
import { InlineConfirm } from '../app/Confirm';
import { describeError, errorText } from '../app/errors';
import type { DownloadReq } from '../bridge/types';
import { useBridgeEvent } from '../app/hooks';
import { newID, useDesktop, useTasks } from '../app/store';
import { postExportRequest, sheetFileName } from '../logic/export';
import { useI18n, type Translate } from '../i18n';
import { usePicture } from './thumbnails';
import { usePastedAndDroppedLinks } from './comforts';
import { allowingDuplicates, buildRequests, defaultSelection, duplicatePathOf, durationOf, isLivePost, KIND_ORDER, pictureOf, type DownloadOption, type OptionKind } from '../logic/download';
import { emptyExtract, extractReducer, type LinkEntry } from '../logic/extract';
import { parseError, signInMayHelp } from '../logic/errors';
import { codecName } from '../logic/codecs';
import { formatBytes, formatClock } from '../logic/format';
import { extractLinks } from '../logic/links';

interface Props {
  /** Whether the screen is the one shown (Ctrl+V finds the pasted links then). */
  showing?: boolean;
  /** A link handed over from outside (a second start, the browser); `seq` changes with every hand-over. */
  opened: { url: string; seq: number } | null;
  onShowTasks: () => void;
}

export function HomePage({ opened, onShowTasks, showing = true }: Props) {
  const { t } = useI18n();
  const [state, dispatch] = useReducer(extractReducer, emptyExtract);
  const [text, setText] = useState('');
  const [formError, setFormError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const inputRef = useRef<HTMLTextAreaElement>(null);

  useBridgeEvent(TaskEvents.ExtractPost, (payload) => dispatch({ type: 'event', payload }));

  async function extract(urls: string[]) {
    const scene = urls.length > 1 ? 'bulk' : 'post';
    const items = urls.map((url) => ({ key: newID(), url }));
    dispatch({ type: 'start', items, scene });
    try {
      const ids = await ExtractService.Post(urls, urls.length > 1 ? 'bulk' : 'single');
      const map: Record<string, string> = {};
      items.forEach((it, i) => {
        if (ids?.[i]) map[it.key] = ids[i];
      });
      dispatch({ type: 'ids', ids: map });
    } catch (e) {
      dispatch({ type: 'callFailed', keys: items.map((i) => i.key), error: errorOf(e) });
    }
  }

  async function submit(ev?: TargetedSubmitEvent<HTMLFormElement>) {
    ev?.preventDefault();
    const urls = extractLinks(text);
    if (urls.length === 0) {
      setFormError(t('home.noLinks'));
      inputRef.current?.focus();
      return;
    }
    setFormError(null);
    setBusy(true);
    setText('');
    try {
      await extract(urls);
    } finally {
      setBusy(false);
    }
  }

  async function paste() {
    let clip = '';
    try {
      clip = await AppService.GetClipboardText();
    } catch {
      // Fall back to the browser's clipboard below.
    }
    if (!clip && navigator.clipboard?.readText) {
      try {
        clip = await navigator.clipboard.readText();
      } catch {
        // Not allowed here: nothing to paste.
      }
    }
    if (clip) setText((cur) => (cur.trim() ? `${cur.trim()}\n${clip}` : clip));
    inputRef.current?.focus();
  }

  useEffect(() => {
    if (!opened) return;
    void extract([opened.url]);
  }, [opened?.seq]);

  usePastedAndDroppedLinks(
    showing,
    (urls) => void extract(urls),
    () => {
      if (window.location.hash !== '#home') window.location.hash = 'home';
    },
  );

  const finished = state.entries.some((e) => e.status !== 'extracting');

  return (
    <section class="page" aria-labelledby="home-title">
      <header class="page__header">
        <h1 id="home-title">{t('home.title')}</h1>
        <p class="muted">{t('home.subtitle')}</p>
      </header>

      <form
        class="card linkform"
        onSubmit={submit}
        onDrop={(e) => {
          const dropped = e.dataTransfer?.getData('text/uri-list') || e.dataTransfer?.getData('text/plain') || '';
          if (!dropped) return;
          e.preventDefault();
          setText((cur) => (cur.trim() ? `${cur.trim()}\n${dropped}` : dropped));
        }}
        onDragOver={(e) => e.preventDefault()}
      >
        <label class="field__label" for="links">
          {t('home.linkLabel')}
        </label>
        <textarea
          id="links"
          ref={inputRef}
          name="links"
          rows={2}
          spellcheck={false}
          autocomplete="off"
          placeholder={t('home.placeholder')}
          value={text}
          aria-invalid={formError ? true : undefined}
          aria-describedby={formError ? 'links-error' : undefined}
          onInput={(e) => {
            setText(e.currentTarget.value);
            if (formError) setFormError(null);
          }}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
              e.preventDefault();
              void submit();
            }
          }}
        />
        <div class="linkform__actions">
          {formError ? (
            <p id="links-error" class="field-error" role="alert">
              {formError}
            </p>
          ) : (
            <span />
          )}
          <div class="btn-row">
            <button type="button" class="btn" onClick={paste}>
              {t('home.paste')}
            </button>
            <button type="submit" class="btn btn--primary" disabled={busy}>
              {busy ? t('home.finding') : t('home.find')}
            </button>
          </div>
        </div>
      </form>

      {state.entries.length === 0 ? (
        <EmptyState title={t('home.emptyTitle')} body={t('home.emptyBody')} icon="link" />
      ) : (
        <>
          {finished && (
            <div class="list-toolbar">
              <button type="button" class="btn btn--ghost btn--small" onClick={() => dispatch({ type: 'clear' })}>
                {t('home.clear')}
              </button>
            </div>
          )}
          <ul class="cards" aria-label={t('home.title')}>
            {state.entries.map((e) => (
              <li key={e.key}>
                <PostCard entry={e} dispatch={dispatch} onShowTasks={onShowTasks} fromOutside={opened?.url === e.url} />
              </li>
            ))}
          </ul>
        </>
      )}
    </section>
  );
}

function errorOf(e: unknown) {
  return parseError(e && typeof e === 'object' && 'jsError' in e && (e as { jsError: unknown }).jsError ? (e as { jsError: unknown }).jsError : e instanceof Error ? e.message : e);
}

type Dispatch = (a: Parameters<typeof extractReducer>[1]) => void;

function PostCard({ entry, dispatch, onShowTasks, fromOutside }: { entry: LinkEntry; dispatch: Dispatch; onShowTasks: () => void; fromOutside: boolean }) {
  const { t } = useI18n();
  const { dispatch: tasksDispatch } = useTasks();
  const [submitting, setSubmitting] = useState(false);
  // Said in the page's language at the time it is shown (the language may change meanwhile).
  const [message, setMessage] = useState<{ kind: 'ok' | 'error'; text: (t: Translate) => string } | null>(null);
  const [duplicate, setDuplicate] = useState<{ path: string; requests: DownloadReq[] } | null>(null);
  const post = entry.post;
  const desktop = useDesktop();
  const [exported, setExported] = useState<{ kind: 'ok' | 'error'; text: string; path: string } | null>(null);
  const [exporting, setExporting] = useState(false);

  // With a window the folder is asked for; without one the sheet goes to the download folder.
  async function exportSheet() {
    if (!post) return;
    setExporting(true);
    setExported(null);
    try {
      const dir = desktop ? await DialogService.PickDirectory(t('export.dialog'), '') : (await PreferencesService.GetPreferences()).general.downloadDir;
      if (!dir) return;
      const title = (post.title || post.text || '').trim();
      const kindWords: Record<string, string> = { video: t('word.video'), audio: t('word.audio'), image: t('word.image'), subtitle: t('word.subtitle') };
      const req = postExportRequest(post, entry.url, `${dir.replace(/\/+$/, '')}/${sheetFileName(title)}`, {
        index: t('export.col.index'),
        copywriting: t('export.col.copywriting'),
        postURL: t('export.col.postURL'),
        fileType: t('export.col.fileType'),
        fileURL: t('export.col.fileURL'),
        kind: (m) => kindWords[m] ?? t('word.file'),
      });
      const saved = await ExportService.PostExport(req);
      setExported({ kind: 'ok', text: t('export.saved', { name: saved.filePath.slice(saved.filePath.lastIndexOf('/') + 1) }), path: saved.filePath });
    } catch (e) {
      setExported({ kind: 'error', text: t('export.failed', { message: describeError(e, t) }), path: '' });
    } finally {
      setExporting(false);
    }
  }

  async function restart(cookie?: string) {
    if (cookie !== undefined) {
      const key = await ExtractService.GetCookieKVKey(entry.url);
      await PreferencesService.PutKV(key, cookie);
    }
    dispatch({ type: 'restart', key: entry.key });
    try {
      const ids = await ExtractService.Post([entry.url], 'single');
      if (ids?.[0]) dispatch({ type: 'ids', ids: { [entry.key]: ids[0] } });
    } catch (e) {
      dispatch({ type: 'callFailed', keys: [entry.key], error: errorOf(e) });
    }
  }

  async function download() {
    if (!post) return;
    if (entry.chosen.size === 0) {
      setMessage({ kind: 'error', text: (t) => t('card.nothingChosen') });
      return;
    }
    const typeWords = { video: t('word.video'), audio: t('word.audio'), image: t('word.image'), file: t('word.file'), subtitle: t('word.subtitle') };
    const requests = buildRequests(post, entry.options, entry.chosen, { scene: entry.scene, typeWords, newID, pageURL: entry.url });
    if (requests.length === 0) {
      setMessage({ kind: 'error', text: (t) => t('card.nothingChosen') });
      return;
    }
    await send(requests);
  }

  async function send(requests: DownloadReq[]) {
    if (!post) return;
    const title = (post.title || post.text || '').trim() || entry.url;
    const titles = Object.fromEntries(requests.map((r) => [r.taskID, title]));
    setSubmitting(true);
    setMessage(null);
    setDuplicate(null);
    // Asked while the user is clicking, so the end of the download can say so.
    askNotifyPermission();
    // Known before the call returns, so that no early event is taken for a stranger's task.
    tasksDispatch({ type: 'submitted', requests, titles });
    try {
      await Downloader.Submit(requests);
      dispatch({ type: 'downloaded', key: entry.key, taskIDs: requests.map((r) => r.taskID) });
      setMessage({ kind: 'ok', text: (t) => t('card.started', { n: requests.length }) });
    } catch (e) {
      tasksDispatch({ type: 'remove', ids: requests.map((r) => r.taskID) });
      const existing = duplicatePathOf(errorOf(e));
      if (existing !== null) setDuplicate({ path: existing, requests });
      else setMessage({ kind: 'error', text: (t) => t('card.submitFailed', { message: describeError(e, t) }) });
    } finally {
      setSubmitting(false);
    }
  }

  const site = hostOf(entry.url);

  if (entry.status === 'extracting' || !post) {
    return (
      <article class={`card post post--${entry.status}`} aria-busy={entry.status === 'extracting'}>
        <div class="post__head">
          <div class="post__thumb post__thumb--empty" aria-hidden="true">
            {entry.status === 'extracting' && <span class="spinner" />}
          </div>
          <div class="post__body">
            <p class="post__url" title={entry.url}>
              {entry.url}
            </p>
            {fromOutside && <p class="muted small">{t('home.received')}</p>}
            {entry.status === 'extracting' && (
              <p class="muted" role="status">
                {t('card.extracting')}
              </p>
            )}
            {entry.status === 'cancelled' && <p class="muted">{t('card.cancelled')}</p>}
            {entry.status === 'failed' && entry.error && (
              <div role="alert" class="post__error">
                <p class="post__error-title">{t('card.failed')}</p>
                <p>{errorText(entry.error, t)}</p>
              </div>
            )}
          </div>
          <div class="post__side">
            {entry.status === 'extracting' ? (
              <button type="button" class="btn btn--small" disabled={!entry.taskID} onClick={() => entry.taskID && void ExtractService.Cancel(entry.taskID).catch(() => {})}>
                {t('card.stop')}
              </button>
            ) : (
              <>
                <button type="button" class="btn btn--small" onClick={() => void restart()}>
                  {t('card.retry')}
                </button>
                <button type="button" class="btn btn--ghost btn--small" onClick={() => dispatch({ type: 'remove', key: entry.key })}>
                  {t('card.remove')}
                </button>
              </>
            )}
          </div>
        </div>
        {entry.status === 'failed' && signInMayHelp(entry.error) && <CookiePrompt site={site} onSubmit={(c) => restart(c)} />}
      </article>
    );
  }

  const picture = pictureOf(post);
  const duration = durationOf(post);
  const live = isLivePost(post);
  const author = post.author ? post.author.display_name || post.author.username : '';
  const title = (post.title || post.text || '').trim() || t('card.untitled');
  const defaults = defaultSelection(entry.options);
  const groups = KIND_ORDER.map((k) => [k, entry.options.filter((o) => o.kind === k)] as const).filter(([, os]) => os.length > 0);
  const n = entry.chosen.size;
  const required = new Set(entry.options.filter((o) => defaults.has(o.key)).map((o) => o.group));

  return (
    <article class="card post" aria-label={title}>
      <div class="post__head">
        <Thumb source={picture} live={live} duration={duration} liveText={t('card.live')} />
        <div class="post__body">
          <h2 class="post__title" title={title}>
            {title}
          </h2>
          <p class="post__meta">
            {[author && t('card.by', { name: author }), site].filter(Boolean).join(' · ')}
          </p>
          {post.title && post.text && post.text !== post.title && <p class="post__text">{post.text}</p>}
          {live && <p class="muted small">{t('card.liveHint')}</p>}
        </div>
        <div class="post__side">
          <button type="button" class="btn btn--ghost btn--small" onClick={() => dispatch({ type: 'remove', key: entry.key })}>
            {t('card.remove')}
          </button>
        </div>
      </div>

      {groups.length === 0 ? (
        <p class="muted">{t('card.noOptions')}</p>
      ) : (
        <div class="options">
          {groups.map(([kind, opts]) => (
            <OptionGroup
              key={kind}
              cardKey={entry.key}
              kind={kind}
              options={opts}
              chosen={entry.chosen}
              required={required}
              onToggle={(o) => dispatch({ type: 'toggle', key: entry.key, option: o })}
              onSkip={(g) => dispatch({ type: 'skip', key: entry.key, group: g })}
            />
          ))}
        </div>
      )}

      {duplicate && (
        <InlineConfirm
          text={t('dup.ask', { path: duplicate.path })}
          yes={t('dup.yes')}
          no={t('confirm.no')}
          busy={submitting}
          onYes={() => void send(allowingDuplicates(duplicate.requests))}
          onNo={() => setDuplicate(null)}
        />
      )}
      <div class="post__foot">
        <div class="post__message" role="status">
          {message && <span class={message.kind === 'ok' ? 'ok' : 'field-error'}>{message.text(t)}</span>}
          {message?.kind === 'ok' && (
            <button type="button" class="btn-link" onClick={onShowTasks}>
              {t('card.showTasks')}
            </button>
          )}
        </div>
        <div class="post__message" role="status" aria-label={t('export.button')}>
          {exported && (
            <span class={exported.kind === 'ok' ? 'ok' : 'field-error'} title={exported.path || undefined}>
              {exported.text}
            </span>
          )}
          {exported?.kind === 'ok' && (
            <button type="button" class="btn-link" onClick={() => void AppService.OpenFileLocation(exported.path.slice(0, exported.path.lastIndexOf('/')) || '/').catch(() => {})}>
              {t('export.openFolder')}
            </button>
          )}
        </div>
        <button type="button" class="btn" disabled={exporting || post.medias.length === 0} onClick={() => void exportSheet()}>
          {t('export.button')}
        </button>
        <button type="button" class="btn btn--primary" disabled={submitting || n === 0} onClick={download}>
          {n > 1 ? t('card.downloadN', { n }) : t('card.download')}
        </button>
      </div>
    </article>
  );
}

function Thumb({ source, live, duration, liveText }: { source: ReturnType<typeof pictureOf>; live: boolean; duration: number; liveText: string }) {
  // Corvida fetches the picture; the page shows it from a data: URL.
  const { src, failed: unavailable } = usePicture(source);
  const [failed, setFailed] = useState(false);
  return (
    <div class={`post__thumb${!src || failed || unavailable ? ' post__thumb--empty' : ''}`}>
      {src && !failed ? <img src={src} alt="" onError={() => setFailed(true)} /> : <MediaIcon />}
      {live ? <span class="badge badge--live">{liveText}</span> : duration > 0 && <span class="badge badge--time">{formatClock(duration)}</span>}
    </div>
  );
}

function OptionGroup(props: {
  cardKey: string;
  kind: OptionKind;
  options: DownloadOption[];
  chosen: Set<string>;
  /** Media groups that must keep a choice (those chosen at first). */
  required: Set<string>;
  onToggle: (key: string) => void;
  onSkip: (group: string) => void;
}) {
  const { cardKey, kind, options, chosen, required, onToggle, onSkip } = props;
  const { t } = useI18n();
  const kindTitle = t(`kind.${kind}` as const);
  const sizeOf = (group: string) => options.filter((x) => x.group === group).length;
  // Variants of one media are a radio group; a "none" entry precedes those that may be left out.
  const skips = new Set(options.filter((o) => sizeOf(o.group) > 1 && !required.has(o.group)).map((o) => o.group));
  const shownSkip = new Set<string>();
  return (
    <fieldset class="optgroup">
      <legend class="optgroup__title">{kindTitle}</legend>
      <div class="optgroup__list">
        {options.flatMap((o) => {
          const single = sizeOf(o.group) > 1;
          const name = `${cardKey}-${o.group}`;
          const rows = [];
          if (skips.has(o.group) && !shownSkip.has(o.group)) {
            shownSkip.add(o.group);
            const none = !options.some((x) => x.group === o.group && chosen.has(x.key));
            rows.push(
              <label key={`${o.group}-none`} class={`opt opt--radio${none ? ' opt--on' : ''}`}>
                <input type="radio" name={name} checked={none} onChange={() => onSkip(o.group)} />
                <span class="opt__name">{t('card.none')}</span>
              </label>,
            );
          }
          const on = chosen.has(o.key);
          const details = [o.duration ? formatClock(o.duration) : '', codecName(o.videoCodec), codecName(o.audioCodec), o.kind !== 'audio' && o.kind !== 'subtitle' ? o.language : '', o.format.toUpperCase()].filter(Boolean).join(' · ');
          rows.push(
            <label key={o.key} class={`opt${single ? ' opt--radio' : ''}${on ? ' opt--on' : ''}`}>
              {single ? <input type="radio" name={name} checked={on} onChange={() => onToggle(o.key)} /> : <input type="checkbox" checked={on} onChange={() => onToggle(o.key)} />}
              <span class="opt__name">{optionName(o, t)}</span>
              {o.isDefault && single && <span class="chip">{t('card.default')}</span>}
              <span class="opt__details">{details}</span>
              <span class="opt__size">{o.size > 0 ? formatBytes(o.size) : ''}</span>
            </label>,
          );
          return rows;
        })}
      </div>
    </fieldset>
  );
}

function optionName(o: DownloadOption, t: ReturnType<typeof useI18n>['t']): string {
  if (o.label) return o.label;
  if (o.kind === 'audio') return t('card.original');
  if (o.kind === 'video' && o.live) return t('card.live');
  return t('card.whole');
}

function CookiePrompt({ site, onSubmit }: { site: string; onSubmit: (cookie: string) => Promise<void> }) {
  const { t } = useI18n();
  const [open, setOpen] = useState(true);
  const [value, setValue] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  if (!open) {
    return (
      <div class="cookie cookie--closed">
        <button type="button" class="btn btn--small" onClick={() => setOpen(true)}>
          {t('cookie.ask')}
        </button>
      </div>
    );
  }
  return (
    <form
      class="cookie"
      onSubmit={async (e) => {
        e.preventDefault();
        if (!value.trim()) {
          setError(t('cookie.empty'));
          return;
        }
        setBusy(true);
        setError(null);
        try {
          await onSubmit(value.trim());
        } catch (err) {
          setError(describeError(err, t));
        } finally {
          setBusy(false);
        }
      }}
    >
      <p class="cookie__title">{t('cookie.title')}</p>
      <p class="muted small">{t('cookie.body', { site })}</p>
      <label class="field__label" for={`cookie-${site}`}>
        {t('cookie.label', { site })}
      </label>
      <textarea id={`cookie-${site}`} rows={3} spellcheck={false} value={value} onInput={(e) => setValue(e.currentTarget.value)} />
      {error && (
        <p class="field-error" role="alert">
          {error}
        </p>
      )}
      <div class="btn-row">
        <button type="button" class="btn btn--ghost btn--small" onClick={() => setOpen(false)}>
          {t('cookie.cancel')}
        </button>
        <button type="submit" class="btn btn--primary btn--small" disabled={busy}>
          {t('cookie.submit')}
        </button>
      </div>
    </form>
  );
}

function hostOf(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}

export function EmptyState({ title, body, icon, action }: { title: string; body: string; icon: 'link' | 'tasks' | 'convert'; action?: preact.ComponentChildren }) {
  return (
    <div class="empty">
      <svg class="empty__icon" viewBox="0 0 48 48" aria-hidden="true">
        {icon === 'link' && <path d="M20 28l8-8m-10.5 2.5-4 4a6 6 0 0 0 8.5 8.5l4-4m1.5-13.5 4-4a6 6 0 0 1 8.5 8.5l-4 4" />}
        {icon === 'tasks' && <path d="M24 8v20m0 0-7-7m7 7 7-7M12 36h24" />}
        {icon === 'convert' && <path d="M12 18h22l-6-6m8 18H14l6 6" />}
      </svg>
      <p class="empty__title">{title}</p>
      <p class="muted empty__body">{body}</p>
      {action}
    </div>
  );
}

function MediaIcon() {
  return (
    <svg viewBox="0 0 24 24" class="post__icon" aria-hidden="true">
      <path d="M4 6h11a1 1 0 0 1 1 1v10a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1zm12 4 5-3v10l-5-3z" />
    </svg>
  );
}
