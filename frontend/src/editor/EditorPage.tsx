import { useEffect, useReducer, useRef, useState } from 'preact/hooks';
import { AppService } from '../bridge/services';
import { FileAdder } from '../app/FileAdder';
import { moveFocus } from '../app/keys';
import { ProgressBar } from '../app/ProgressBar';
import { describeError } from '../app/errors';
import { useBridgeEvent } from '../app/hooks';
import { newID, useDesktop } from '../app/store';
import { EmptyState } from '../home/HomePage';
import { useI18n, type TextKey } from '../i18n';
import { formatClock, formatMicros, formatPercent, percentOf } from '../logic/format';
import { baseName } from '../logic/tasks';
import {
  changesSomething,
  defaultForm,
  formProblem,
  jobsReducer,
  previewKey,
  RATIOS,
  settingsOf,
  SPEEDS,
  type EditForm,
  type EditJob,
  type LutInfo,
  type VideoInfo,
} from './logic';
import { EditEvents, VideoEditService } from './service';
import { usePicture } from '../home/thumbnails';
import './editor.css';

const png = (b64: string) => (b64 ? `data:image/png;base64,${b64}` : '');

type Preview = { state: 'empty' | 'loading' | 'ready' | 'error'; src: string; message: string; key: string };

export function EditorPage() {
  const { t } = useI18n();
  const desktop = useDesktop();
  const [videos, setVideos] = useState<VideoInfo[]>([]);
  const [selected, setSelected] = useState('');
  const [form, setForm] = useState<EditForm>(defaultForm);
  const [luts, setLuts] = useState<LutInfo[]>([]);
  const [lutBusy, setLutBusy] = useState('');
  const [lutError, setLutError] = useState('');
  const [jobs, dispatch] = useReducer(jobsReducer, {});
  const [at, setAt] = useState(1);
  const [preview, setPreview] = useState<Preview>({ state: 'empty', src: '', message: '', key: '' });
  const [error, setError] = useState<string | null>(null);
  const [starting, setStarting] = useState(false);
  const set = (patch: Partial<EditForm>) => setForm((f) => ({ ...f, ...patch }));

  useBridgeEvent(EditEvents.Status, (p) => dispatch({ type: 'status', payload: p }));
  useBridgeEvent(EditEvents.Output, (p) => dispatch({ type: 'output', payload: p }));

  const loadLuts = () =>
    VideoEditService.GetLutsList()
      .then((l) => setLuts(Array.isArray(l) ? l : []))
      .catch((e) => setLutError(describeError(e, t)));
  useEffect(() => void loadLuts(), []);

  const current = videos.find((v) => v.filePath === selected) ?? videos[0] ?? null;
  const problem = formProblem(form);

  // The still follows the settings: a change waits a moment for the next
  // one, and only the newest answer is shown.
  const seq = useRef(0);
  const key = current ? previewKey(current.filePath, form, at) : '';
  useEffect(() => {
    if (!current) {
      setPreview({ state: 'empty', src: '', message: '', key: '' });
      return;
    }
    if (problem) return;
    const mine = ++seq.current;
    setPreview((p) => ({ ...p, state: 'loading' }));
    const timer = setTimeout(() => {
      VideoEditService.GetPreviewFrame(current, settingsOf(form), at)
        .then((b64) => mine === seq.current && setPreview({ state: 'ready', src: png(b64), message: '', key }))
        .catch((e) => mine === seq.current && setPreview((p) => ({ ...p, state: 'error', message: describeError(e, t), key })));
    }, 150);
    return () => clearTimeout(timer);
  }, [key, problem]);

  async function addFrom(paths: string[], typed: boolean): Promise<string | null> {
    const fresh = paths.filter((p) => !videos.some((v) => v.filePath === p));
    if (fresh.length === 0) return typed ? t('editor.already') : null;
    try {
      const infos = await VideoEditService.GetVideoInfo(fresh);
      if (!infos?.length) return t('editor.notVideo');
      setVideos((cur) => [...cur, ...infos.filter((i) => !cur.some((v) => v.filePath === i.filePath))]);
      if (!selected) setSelected(infos[0].filePath);
      return null;
    } catch (e) {
      return describeError(e, t);
    }
  }

  async function chooseLut(l: LutInfo) {
    setLutError('');
    if (l.id === 'None') return set({ lutPath: '' });
    if (l.installed) return set({ lutPath: l.filepath });
    setLutBusy(l.id);
    try {
      await VideoEditService.Download(l.download_url, l.fileDir, `${l.filename}.cube`);
      await loadLuts();
      set({ lutPath: l.filepath });
    } catch (e) {
      setLutError(t('editor.lut.failed', { message: describeError(e, t) }));
    } finally {
      setLutBusy('');
    }
  }

  async function start() {
    if (!videos.length || problem || !changesSomething(form)) return;
    setStarting(true);
    setError(null);
    const tasks = videos.map((v) => ({ taskID: newID(), videoInfo: v }));
    dispatch({ type: 'submitted', jobs: tasks.map((x) => ({ id: x.taskID, input: x.videoInfo.filePath })) });
    try {
      await VideoEditService.Submit(tasks, settingsOf(form));
      setVideos([]);
      setSelected('');
    } catch (e) {
      dispatch({ type: 'remove', ids: tasks.map((x) => x.taskID) });
      setError(describeError(e, t));
    }
    setStarting(false);
  }

  const jobList = Object.values(jobs);
  const framed = form.ratio !== 'origin';
  const maxAt = current ? Math.max(0, Math.floor(current.duration / 1_000_000) - 0.1) : 0;

  return (
    <section class="page editor" aria-labelledby="editor-title">
      <header class="page__header">
        <h1 id="editor-title">{t('editor.title')}</h1>
        <p class="muted">{t('editor.subtitle')}</p>
      </header>

      <FileAdder id="editor-path" label={t('editor.pathLabel')} filter={['video']} onAdd={addFrom} />

      <div class="editor__grid">
        <div class="editor__settings">
          {videos.length === 0 ? (
            <EmptyState title={t('editor.emptyTitle')} body={t('editor.emptyBody')} icon="convert" />
          ) : (
            <ul class="editor__videos card" aria-label={t('editor.videos')}>
              {videos.map((v) => (
                <li key={v.filePath} class={`editor__video${current?.filePath === v.filePath ? ' editor__video--on' : ''}`}>
                  <button type="button" class="editor__video-pick" aria-pressed={current?.filePath === v.filePath} aria-label={t('editor.previewOf', { name: baseName(v.filePath) })} onClick={() => setSelected(v.filePath)}>
                    {v.thumbnail && <img src={png(v.thumbnail)} alt="" />}
                    <span class="editor__video-name">{baseName(v.filePath)}</span>
                    <span class="muted small">
                      {v.width}×{v.height} · {formatMicros(v.duration)}
                    </span>
                  </button>
                  <button type="button" class="btn btn--small btn--ghost" aria-label={t('editor.remove', { name: baseName(v.filePath) })} onClick={() => setVideos((cur) => cur.filter((x) => x !== v))}>
                    ×
                  </button>
                </li>
              ))}
            </ul>
          )}

          <fieldset class="card editor__group">
            <legend>{t('editor.group.picture')}</legend>
            <div class="field">
              <label class="field__label" for="editor-ratio">{t('editor.ratio')}</label>
              <select id="editor-ratio" value={form.ratio} onChange={(e) => set({ ratio: e.currentTarget.value })}>
                {RATIOS.map((r) => (
                  <option key={r} value={r}>{r === 'origin' ? t('editor.ratio.origin') : r}</option>
                ))}
                <option value="custom">{t('editor.ratio.custom')}</option>
              </select>
            </div>
            {form.ratio === 'custom' && (
              <div class="field">
                <label class="field__label" for="editor-custom">{t('editor.ratio.customLabel')}</label>
                <input id="editor-custom" value={form.customRatio} aria-invalid={!!problem} onInput={(e) => set({ customRatio: e.currentTarget.value })} />
                {problem && <p class="field-error">{t(problem)}</p>}
              </div>
            )}
            {framed && (
              <div class="field" role="radiogroup" aria-label={t('editor.fill')}>
                <span class="field__label">{t('editor.fill')}</span>
                <div class="choices">
                  {([1, 2, 3] as const).map((n) => (
                    <label key={n} class={`choice${form.fill === n ? ' choice--on' : ''}`}>
                      <input type="radio" name="editor-fill" checked={form.fill === n} onChange={() => set({ fill: n })} />
                      {t((['editor.fill.color', 'editor.fill.blur', 'editor.fill.image'] as TextKey[])[n - 1])}
                    </label>
                  ))}
                </div>
              </div>
            )}
            {framed && form.fill === 1 && (
              <div class="field">
                <label class="field__label" for="editor-color">{t('editor.fill.colorLabel')}</label>
                <input id="editor-color" type="color" value={form.color} onInput={(e) => set({ color: e.currentTarget.value })} />
              </div>
            )}
            {framed && form.fill === 2 && (
              <div class="field">
                <label class="field__label" for="editor-blur">{t('editor.fill.blurLabel')}</label>
                <input id="editor-blur" type="range" min={2} max={60} value={form.blur} onChange={(e) => set({ blur: Number(e.currentTarget.value) })} />
              </div>
            )}
            {framed && form.fill === 3 && (
              <PathField id="editor-fill-image" label={t('editor.fill.imageLabel')} value={form.fillImage} onUse={async (p) => set({ fillImage: p })} />
            )}
            <label class="check">
              <input type="checkbox" checked={form.mirror} onChange={(e) => set({ mirror: e.currentTarget.checked })} />
              {t('editor.mirror')}
            </label>
          </fieldset>

          <fieldset class="card editor__group">
            <legend>{t('editor.group.look')}</legend>
            {/* One Tab-key stop for the gallery; the arrows walk it and Space or Enter chooses, since choosing a look not yet here downloads it. */}
            <div class="editor__luts" role="radiogroup" aria-label={t('editor.group.look')} onKeyDown={(e) => void moveFocus(e, '[role=radio]')}>
              {luts.map((l, i) => {
                const on = l.id === 'None' ? form.lutPath === '' : form.lutPath === l.filepath;
                const stop = on || (i === 0 && !luts.some((x) => (x.id === 'None' ? form.lutPath === '' : form.lutPath === x.filepath)));
                return (
                  <button
                    key={l.id}
                    type="button"
                    role="radio"
                    aria-checked={on}
                    tabIndex={stop ? 0 : -1}
                    class={`editor__lut${on ? ' editor__lut--on' : ''}`}
                    disabled={lutBusy !== ''}
                    title={l.installed ? l.name : t('editor.lut.download', { name: l.name })}
                    onClick={() => void chooseLut(l)}
                  >
                    <span class="editor__lut-thumb" data-id={l.id}>
                      <LutThumb url={l.thumbnail} />
                    </span>
                    <span class="editor__lut-name">{l.id === 'None' ? t('editor.lut.none') : l.name}</span>
                    {!l.installed && <span class="editor__lut-get" aria-hidden="true">↓</span>}
                    {lutBusy === l.id && <span class="small muted">{t('editor.lut.downloading')}</span>}
                  </button>
                );
              })}
            </div>
            {lutError && <p class="field-error" role="alert">{lutError}</p>}
          </fieldset>

          <fieldset class="card editor__group">
            <legend>{t('editor.group.sound')}</legend>
            <label class="check">
              <input type="checkbox" checked={form.mute} onChange={(e) => set({ mute: e.currentTarget.checked })} />
              {t('editor.mute')}
            </label>
            <label class="check">
              <input type="checkbox" checked={form.removeSilence} onChange={(e) => set({ removeSilence: e.currentTarget.checked })} />
              {t('editor.removeSilence')}
            </label>
            {form.removeSilence && <NumberField id="editor-min-silence" label={t('editor.minSilence')} value={form.minSilence} min={0.1} max={60} step={0.1} onChange={(v) => set({ minSilence: v })} />}
          </fieldset>

          <fieldset class="card editor__group">
            <legend>{t('editor.group.time')}</legend>
            <div class="field">
              <label class="field__label" for="editor-speed">{t('editor.speed')}</label>
              <select id="editor-speed" value={String(form.speed)} onChange={(e) => set({ speed: Number(e.currentTarget.value) })}>
                {SPEEDS.map((s) => (
                  <option key={s} value={String(s)}>{s}×</option>
                ))}
              </select>
            </div>
            <label class="check">
              <input type="checkbox" checked={form.trim} onChange={(e) => set({ trim: e.currentTarget.checked })} />
              {t('editor.trim')}
            </label>
            {form.trim && (
              <div class="editor__pair">
                <NumberField id="editor-trim-start" label={t('editor.trimStart')} value={form.trimStart} min={0} max={86400} step={0.5} onChange={(v) => set({ trimStart: v })} />
                <NumberField id="editor-trim-end" label={t('editor.trimEnd')} value={form.trimEnd} min={0} max={86400} step={0.5} onChange={(v) => set({ trimEnd: v })} />
              </div>
            )}
            <ClipField id="editor-opening" label={t('editor.opening')} clip={form.opening} onChange={(c) => set({ opening: c })} />
            <ClipField id="editor-ending" label={t('editor.ending')} clip={form.ending} onChange={(c) => set({ ending: c })} />
          </fieldset>

          <fieldset class="card editor__group">
            <legend>{t('editor.group.element')}</legend>
            <PathField
              id="editor-element"
              label={t('editor.element')}
              value={form.element}
              onUse={async (p) => {
                if (!p) return set({ element: '', elementWidth: 0, elementHeight: 0 });
                const info = await VideoEditService.GetFileinfo(p);
                set({ element: p, elementWidth: info.width, elementHeight: info.height });
              }}
            />
            {form.element && (
              <div class="editor__pair">
                <NumberField id="editor-el-x" label={t('editor.elementX')} value={form.elementX} min={0} max={100} step={1} onChange={(v) => set({ elementX: v })} />
                <NumberField id="editor-el-y" label={t('editor.elementY')} value={form.elementY} min={0} max={100} step={1} onChange={(v) => set({ elementY: v })} />
                <NumberField id="editor-el-size" label={t('editor.elementSize')} value={form.elementSize} min={1} max={100} step={1} onChange={(v) => set({ elementSize: v })} />
                <NumberField id="editor-el-opacity" label={t('editor.elementOpacity')} value={form.elementOpacity} min={0} max={100} step={5} onChange={(v) => set({ elementOpacity: v })} />
              </div>
            )}
          </fieldset>
        </div>

        <aside class="editor__side">
          <figure class="card editor__preview" aria-label={t('editor.preview')} data-state={preview.state}>
            <figcaption class="card__title">{t('editor.preview')}</figcaption>
            <div class="editor__stage">
              {preview.src && <img src={preview.src} alt={current ? t('editor.previewAlt', { name: baseName(current.filePath) }) : ''} />}
              {preview.state === 'empty' && <p class="muted">{t('editor.previewNone')}</p>}
            </div>
            <p class="small muted" role="status">
              {preview.state === 'loading' ? t('editor.previewUpdating') : preview.state === 'error' ? t('editor.previewFailed', { message: preview.message }) : ''}
            </p>
            {current && (
              <div class="field">
                <label class="field__label" for="editor-at">{t('editor.previewAt')}: {formatClock(at)}</label>
                <input id="editor-at" type="range" min={0} max={maxAt} step={0.5} value={Math.min(at, maxAt)} onChange={(e) => setAt(Number(e.currentTarget.value))} />
              </div>
            )}
          </figure>

          <div class="editor__actions">
            <button type="button" class="btn btn--primary" disabled={!videos.length || !!problem || !changesSomething(form) || starting} onClick={start}>
              {videos.length === 1 ? t('editor.startOne') : t('editor.start', { n: videos.length })}
            </button>
          </div>
          {error && <p class="field-error" role="alert">{error}</p>}

          {jobList.length > 0 && (
            <section class="card" aria-label={t('editor.batch')}>
              <h2 class="card__title">{t('editor.batch')}</h2>
              <ul class="editor__jobs">
                {jobList.map((j) => (
                  <li key={j.id}>
                    <JobRow job={j} desktop={desktop} />
                  </li>
                ))}
              </ul>
            </section>
          )}
        </aside>
      </div>
    </section>
  );
}

function JobRow({ job, desktop }: { job: EditJob; desktop: boolean }) {
  const { t } = useI18n();
  const name = baseName(job.input);
  const percent = job.status === 'complete' ? 100 : job.status === 'processing' ? percentOf(job.done, job.total) : job.status === 'pending' ? null : 0;
  const running = job.status === 'pending' || job.status === 'processing';
  let text = '';
  if (job.status === 'complete') text = t('editor.status.complete', { name: baseName(job.output?.filePath ?? '') });
  else if (job.status === 'failed') text = t('editor.status.failed', { message: describeError(job.error, t) });
  else if (job.status === 'cancelled') text = t('editor.status.cancelled');
  else if (job.status === 'processing' && percent !== null) text = t('editor.progress', { percent: formatPercent(percent), remaining: formatClock(job.remaining) });
  else text = t(job.status === 'processing' ? 'editor.status.processing' : 'editor.status.pending');
  return (
    <article class="editor__job" aria-label={name} data-status={job.status}>
      <div class="editor__job-head">
        <span class="editor__job-name">{name}</span>
        {running && (
          <button type="button" class="btn btn--small" onClick={() => void VideoEditService.Cancel([{ taskID: job.id, filePath: job.input }])}>
            {t('editor.cancel')}
          </button>
        )}
        {job.status === 'complete' && job.output && desktop && (
          <button type="button" class="btn btn--small" onClick={() => void AppService.OpenFileLocation(job.output!.filePath)}>
            {t('editor.show')}
          </button>
        )}
      </div>
      {running && <ProgressBar label={name} percent={percent} />}
      <p class="small muted editor__job-text" title={job.output?.filePath}>
        {text}
      </p>
    </article>
  );
}

function NumberField({ id, label, value, min, max, step, onChange }: { id: string; label: string; value: number; min: number; max: number; step: number; onChange: (v: number) => void }) {
  return (
    <div class="field">
      <label class="field__label" for={id}>{label}</label>
      <input
        id={id}
        type="number"
        min={min}
        max={max}
        step={step}
        value={value}
        onChange={(e) => {
          const v = Number(e.currentTarget.value);
          if (Number.isFinite(v)) onChange(Math.min(max, Math.max(min, v)));
        }}
      />
    </div>
  );
}

/** A path typed in and taken with "Use" (empty clears it); a refused path shows why. */
function PathField({ id, label, value, onUse }: { id: string; label: string; value: string; onUse: (path: string) => Promise<void> }) {
  const { t } = useI18n();
  const [text, setText] = useState(value);
  const [problem, setProblem] = useState('');
  async function use(p: string) {
    setProblem('');
    try {
      await onUse(p);
    } catch (e) {
      setProblem(describeError(e, t));
    }
  }
  return (
    <div class="field">
      <label class="field__label" for={id}>{label}</label>
      <div class="input-group">
        <input id={id} value={text} placeholder="/home/me/…" onInput={(e) => setText(e.currentTarget.value)} />
        <button type="button" class="btn btn--small" onClick={() => void use(text.trim())}>{t('editor.clipSet')}</button>
        {value && (
          <button type="button" class="btn btn--small btn--ghost" onClick={() => { setText(''); void use(''); }}>{t('editor.clipClear')}</button>
        )}
      </div>
      {problem && <p class="field-error">{problem}</p>}
    </div>
  );
}

function ClipField({ id, label, clip, onChange }: { id: string; label: string; clip: VideoInfo | null; onChange: (c: VideoInfo | null) => void }) {
  const { t } = useI18n();
  return (
    <div>
      <PathField
        id={id}
        label={label}
        value={clip?.filePath ?? ''}
        onUse={async (p) => {
          if (!p) return onChange(null);
          const infos = await VideoEditService.GetVideoInfo([p]);
          onChange(infos?.[0] ?? null);
        }}
      />
      {clip && <p class="small muted">{t('editor.clipInfo', { name: baseName(clip.filePath), duration: formatMicros(clip.duration) })}</p>}
    </div>
  );
}

// A look-up table's preview picture, fetched by Corvida like every other
// picture from the web: the page never loads another site's address.
function LutThumb({ url }: { url: string }) {
  const { src } = usePicture(url ? { url, headers: {} } : null);
  return src ? <img src={src} alt="" /> : null;
}

