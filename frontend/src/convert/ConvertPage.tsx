import { useMemo, useState } from 'preact/hooks';
import { AppService, ConverterService } from '../bridge/services';
import { FileAdder } from '../app/FileAdder';
import { ProgressBar } from '../app/ProgressBar';
import { describeError, errorText } from '../app/errors';
import { newID, useTasks } from '../app/store';
import { EmptyState } from '../home/HomePage';
import { useI18n, type TextKey } from '../i18n';
import { formatClock, formatFactor, formatPercent, percentOf } from '../logic/format';
import { converterTask, formatsFor, kindOfPath, type FormatKind } from '../logic/formats';
import { baseName, conversionList, dirName, type ConvertJob } from '../logic/tasks';

interface SourceFile {
  path: string;
  kind: FormatKind | null;
  /** The conversion started for it, once started. */
  jobID: string;
}

export function ConvertPage() {
  const { t } = useI18n();
  const { state, dispatch } = useTasks();
  const [files, setFiles] = useState<SourceFile[]>([]);
  const [target, setTarget] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [starting, setStarting] = useState(false);

  // Only files of a kind Corvida converts are ready: a folder or a text file is listed, not counted.
  const pending = files.filter((f) => !f.jobID && f.kind);
  // Conversions started elsewhere (the command-line client) are listed with their own.
  const external: SourceFile[] = conversionList(state)
    .filter((j) => j.external && !files.some((f) => f.jobID === j.id))
    .map((j) => ({ path: j.input, kind: kindOfPath(j.input), jobID: j.id }));
  const rows = [...files, ...external];
  const offered = useMemo(() => formatsFor(pending.map((f) => f.kind)), [pending.map((f) => f.path).join('\n')]);
  const offeredList = (['video', 'audio', 'image'] as FormatKind[]).flatMap((k) => offered[k].map((f) => ({ ...f, kind: k })));
  const chosen = offeredList.find((f) => f.ext === target);

  async function add(paths: string[]) {
    setError(null);
    const fresh: SourceFile[] = [];
    for (const p of paths) {
      if (files.some((f) => f.path === p && !f.jobID) || fresh.some((f) => f.path === p)) continue;
      fresh.push({ path: p, kind: kindOfPath(p), jobID: '' });
    }
    if (fresh.length) setFiles((cur) => [...cur, ...fresh]);
    return fresh.length;
  }

  // A typed path must be a file of a kind Corvida converts; picked and dropped files are listed as they are.
  async function addFrom(paths: string[], typed: boolean): Promise<string | null> {
    if (typed && !kindOfPath(paths[0])) return t('convert.unknownType');
    if ((await add(paths)) === 0 && typed) return t('convert.already');
    return null;
  }

  async function start() {
    if (!chosen || pending.length === 0) return;
    setStarting(true);
    setError(null);
    const started: Record<string, string> = {};
    for (const f of pending) {
      const id = newID();
      // Known before the call returns: its first events may come before the answer.
      dispatch({ type: 'convertSubmitted', id, input: f.path, target: chosen.ext });
      try {
        await ConverterService.Submit(converterTask(id, f.path, chosen.ext, chosen.kind));
        started[f.path] = id;
      } catch (e) {
        dispatch({ type: 'convertRemove', ids: [id] });
        setError(describeError(e, t));
        break;
      }
    }
    setFiles((cur) => cur.map((f) => (!f.jobID && started[f.path] ? { ...f, jobID: started[f.path] } : f)));
    setStarting(false);
  }

  const clearable = rows.filter((f) => {
    const j = f.jobID ? state.conversions[f.jobID] : null;
    return j && (j.status === 'completed' || j.status === 'failed' || j.status === 'cancelled');
  });

  return (
    <section class="page" aria-labelledby="convert-title">
      <header class="page__header page__header--row">
        <div>
          <h1 id="convert-title">{t('convert.title')}</h1>
          <p class="muted">{t('convert.subtitle')}</p>
        </div>
        {clearable.length > 0 && (
          <button
            type="button"
            class="btn btn--small"
            onClick={() => {
              dispatch({ type: 'convertRemove', ids: clearable.map((f) => f.jobID) });
              setFiles((cur) => cur.filter((f) => !clearable.includes(f)));
            }}
          >
            {t('convert.clear')}
          </button>
        )}
      </header>

      <FileAdder id="convert-path" label={t('convert.pathLabel')} filter={['video', 'audio', 'image']} onAdd={addFrom} />

      {rows.length === 0 ? (
        <EmptyState title={t('convert.emptyTitle')} body={t('convert.emptyBody')} icon="convert" />
      ) : (
        <div class="card convert">
          <ul class="filelist" aria-label={t('convert.title')}>
            {rows.map((f) => (
              <li key={`${f.path}|${f.jobID}`}>
                <FileRow
                  file={f}
                  job={f.jobID ? (state.conversions[f.jobID] ?? null) : null}
                  onRemove={() => {
                    if (f.jobID) dispatch({ type: 'convertRemove', ids: [f.jobID] });
                    setFiles((cur) => cur.filter((x) => x !== f));
                  }}
                />
              </li>
            ))}
          </ul>
          {pending.length > 0 && (
            <div class="convert__foot">
              <div class="field convert__target">
                <label class="field__label" for="convert-target">
                  {t('convert.target')}
                </label>
                {offeredList.length === 0 ? (
                  <p class="field-error">{t('convert.noCommon')}</p>
                ) : (
                  <select id="convert-target" value={chosen ? target : ''} onChange={(e) => setTarget(e.currentTarget.value)}>
                    <option value="" disabled>
                      {t('convert.chooseTarget')}
                    </option>
                    {(['video', 'audio', 'image'] as FormatKind[])
                      .filter((k) => offered[k].length > 0)
                      .map((k) => (
                        <optgroup key={k} label={t(`kind.${k}` as TextKey)}>
                          {offered[k].map((f) => (
                            <option key={f.ext} value={f.ext}>
                              {f.name === f.ext.slice(1).toUpperCase() ? f.name : `${f.name} (${f.ext.slice(1).toUpperCase()})`}
                            </option>
                          ))}
                        </optgroup>
                      ))}
                  </select>
                )}
              </div>
              <button type="button" class="btn btn--primary" disabled={!chosen || starting} onClick={start}>
                {pending.length > 1 ? t('convert.startN', { n: pending.length }) : t('convert.start')}
              </button>
            </div>
          )}
          {error && (
            <p class="field-error" role="alert">
              {error}
            </p>
          )}
        </div>
      )}
    </section>
  );
}

function FileRow({ file, job, onRemove }: { file: SourceFile; job: ConvertJob | null; onRemove: () => void }) {
  const { t } = useI18n();
  const [actionError, setActionError] = useState<string | null>(null);
  const status = job ? job.status : file.kind ? 'ready' : 'unsupported';
  const p = job?.progress;
  const percent = p ? percentOf(p.done, p.total) : null;
  const parts: string[] = [];
  if (status === 'converting' && p) {
    if (percent !== null) parts.push(formatPercent(percent));
    const f = formatFactor(p.speed);
    if (f) parts.push(t('convert.speed', { factor: f }));
    if (p.remainingTime > 0) parts.push(t('task.left', { time: formatClock(p.remainingTime) }));
  }
  const running = status === 'waiting' || status === 'converting';

  async function act(f: () => Promise<unknown>) {
    setActionError(null);
    try {
      await f();
    } catch (e) {
      setActionError(t('task.actionFailed', { message: describeError(e, t) }));
    }
  }

  return (
    <article class={`file file--${status}`} aria-label={baseName(file.path)} data-status={status}>
      <div class="file__main">
        <p class="file__name" title={file.path}>
          {baseName(file.path)}
          {job && (
            <span class="file__arrow">
              {' '}
              <span class="flip-rtl">→</span> {job.target.slice(1).toUpperCase()}
            </span>
          )}
        </p>
        <p class="file__meta">
          <span class={`task__status task__status--${status}`}>{t(`convert.${status}` as TextKey)}</span>
          {status === 'unsupported' && <span class="warn-text">{t('convert.unknownType')}</span>}
          {job?.external && <span>{t('task.fromCli')}</span>}
          {parts.length > 0 && <span>{parts.join(' · ')}</span>}
          {status === 'completed' && job?.output && <span title={job.output}>{t('task.savedAs', { name: baseName(job.output) })}</span>}
          <span class="muted file__dir" title={dirName(file.path)}>
            {dirName(file.path)}
          </span>
        </p>
        {running && (
          <ProgressBar label={t(`convert.${status}` as TextKey)} percent={percent} />
        )}
        {status === 'failed' && job?.error && (
          <p class="task__error" role="alert">
            {errorText(job.error, t)}
          </p>
        )}
        {actionError && (
          <p class="field-error" role="alert">
            {actionError}
          </p>
        )}
      </div>
      <div class="task__actions">
        {running && job && (
          <button type="button" class="btn btn--small" onClick={() => act(() => ConverterService.Cancel([job.id]))}>
            {t('convert.cancel')}
          </button>
        )}
        {status === 'completed' && job?.output && (
          <button type="button" class="btn btn--small" onClick={() => act(() => AppService.OpenFileLocation(job.output))}>
            {t('convert.show')}
          </button>
        )}
        {!running && (
          <button type="button" class="btn btn--ghost btn--small" onClick={onRemove}>
            {t('convert.remove')}
          </button>
        )}
      </div>
    </article>
  );
}
