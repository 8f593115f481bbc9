import { useEffect, useRef, useState } from 'preact/hooks';
import { on } from '../bridge/client';
import { AppService, ChecksumService, MediaMergeService, TaskEvents } from '../bridge/services';
import { FileAdder } from '../app/FileAdder';
import { moveFocus } from '../app/keys';
import { ProgressBar } from '../app/ProgressBar';
import type { ChecksumStatus, VideoMediaInfo } from '../bridge/types';
import { describeError, errorText } from '../app/errors';
import { newID } from '../app/store';
import { useI18n, type TextKey } from '../i18n';
import { formatClock, formatPercent, percentOf } from '../logic/format';
import { parseError } from '../logic/errors';
import { baseName, dirName } from '../logic/tasks';

type Tab = 'merge' | 'md5';

/** Tools beside downloading: merging streams of several files, and copies with a new MD5. */
export function ToolsPage() {
  const { t } = useI18n();
  const [tab, setTab] = useState<Tab>('merge');
  return (
    <section class="page" aria-labelledby="tools-title">
      <header class="page__header">
        <h1 id="tools-title">{t('tools.title')}</h1>
        <p class="muted">{t('tools.subtitle')}</p>
      </header>
      <div
        class="tabs"
        role="tablist"
        aria-label={t('tools.title')}
        onKeyDown={(e) => {
          // The arrows show the tab they reach; only the shown tab is a Tab-key stop.
          const to = moveFocus(e, '[role=tab]');
          if (to?.dataset.tab) setTab(to.dataset.tab as Tab);
        }}
      >
        {(['merge', 'md5'] as Tab[]).map((k) => (
          <button
            key={k}
            type="button"
            role="tab"
            id={`tools-tab-${k}`}
            data-tab={k}
            aria-controls={`tools-panel-${k}`}
            aria-selected={tab === k}
            tabIndex={tab === k ? 0 : -1}
            class={`tab${tab === k ? ' tab--on' : ''}`}
            onClick={() => setTab(k)}
          >
            {t(`tools.${k}` as TextKey)}
          </button>
        ))}
      </div>
      <div role="tabpanel" id="tools-panel-merge" aria-labelledby="tools-tab-merge" hidden={tab !== 'merge'}>
        <MergeTool />
      </div>
      <div role="tabpanel" id="tools-panel-md5" aria-labelledby="tools-tab-md5" hidden={tab !== 'md5'}>
        <MD5Tool />
      </div>
    </section>
  );
}

interface Progress {
  total: number;
  done: number;
  speed: number;
  remainingTime: number;
}

interface MergeRun {
  id: string;
  status: 'running' | 'completed' | 'failed';
  progress: Progress | null;
  output: string;
  error: string;
}

function MergeTool() {
  const { t } = useI18n();
  const [files, setFiles] = useState<VideoMediaInfo[]>([]);
  const [chosen, setChosen] = useState<Record<string, number[]>>({});
  const [name, setName] = useState('merged.mp4');
  const [error, setError] = useState<string | null>(null);
  const [run, setRun] = useState<MergeRun | null>(null);

  useEffect(
    () =>
      on(TaskEvents.MergeProgress, (data) => {
        const ev = data as { taskID?: string; done?: boolean; error?: string; data?: unknown };
        setRun((cur) => {
          if (!cur || ev.taskID !== cur.id) return cur;
          if (!ev.done) return { ...cur, progress: ev.data as Progress };
          if (ev.error) return { ...cur, status: 'failed', error: ev.error };
          return { ...cur, status: 'completed', output: String(ev.data ?? '') };
        });
      }),
    [],
  );

  // Paths in the order they were added, those still being read included: the
  // list keeps that order whichever reading ends first.
  const added = useRef<string[]>([]);

  async function add(paths: string[]): Promise<string | null> {
    const fresh = paths.filter((p, i) => !added.current.includes(p) && paths.indexOf(p) === i);
    if (fresh.length === 0) return t('convert.already');
    added.current = [...added.current, ...fresh];
    const forget = (gone: string[]) => (added.current = added.current.filter((p) => !gone.includes(p)));
    try {
      const infos = (await MediaMergeService.GetMediaStreamInfo(fresh)) ?? [];
      forget(fresh.filter((p) => !infos.some((f) => f.filePath === p)));
      if (!infos.length) return t('merge.noStreams');
      const rank = (f: VideoMediaInfo) => {
        const at = added.current.indexOf(f.filePath);
        return at < 0 ? Number.MAX_SAFE_INTEGER : at;
      };
      setFiles((cur) => [...cur, ...infos].sort((a, b) => rank(a) - rank(b)));
      return null;
    } catch (e) {
      forget(fresh);
      return describeError(e, t);
    }
  }

  function toggle(path: string, id: number) {
    setChosen((cur) => {
      const ids = cur[path] ?? [];
      return { ...cur, [path]: ids.includes(id) ? ids.filter((x) => x !== id) : [...ids, id].sort((a, b) => a - b) };
    });
  }

  const count = Object.values(chosen).reduce((n, ids) => n + ids.length, 0);
  const running = run?.status === 'running';

  async function start() {
    setError(null);
    const id = newID();
    const input = files.map((f) => ({ filePath: f.filePath, ids: chosen[f.filePath] ?? [] })).filter((i) => i.ids.length > 0);
    setRun({ id, status: 'running', progress: null, output: '', error: '' });
    try {
      await MediaMergeService.MergeMedia({ taskID: id, outputDir: '', steamInput: { name: name.trim(), input } });
    } catch (e) {
      setRun(null);
      setError(describeError(e, t));
    }
  }

  const percent = run?.progress ? percentOf(run.progress.done, run.progress.total) : null;
  return (
    <>
      <FileAdder id="merge-path" label={t('merge.pathLabel')} filter={['video', 'audio', 'subtitle']} onAdd={add} />
      {files.length === 0 ? (
        <p class="muted">{t('merge.empty')}</p>
      ) : (
        <div class="card">
          <ul class="filelist" aria-label={t('merge.files')}>
            {files.map((f) => (
              <li key={f.filePath}>
                <fieldset class="optgroup">
                  <legend class="optgroup__title" title={f.filePath}>
                    {f.name}
                  </legend>
                  <div class="optgroup__list">
                    {f.children.map((s) => {
                      const on = (chosen[f.filePath] ?? []).includes(s.id);
                      const seconds = Number(s.duration);
                      const label = [`#${s.id}`, t(`merge.type.${typeKey(s.codecType)}` as TextKey), s.codecName, seconds > 0 ? formatClock(Math.round(seconds)) : ''].filter(Boolean).join(' · ');
                      return (
                        <label key={s.id} class={`opt${on ? ' opt--on' : ''}`}>
                          <input type="checkbox" checked={on} onChange={() => toggle(f.filePath, s.id)} />
                          <span class="opt__name">{label}</span>
                        </label>
                      );
                    })}
                  </div>
                  <button
                    type="button"
                    class="btn btn--ghost btn--small"
                    onClick={() => {
                      setFiles((cur) => cur.filter((x) => x !== f));
                      added.current = added.current.filter((p) => p !== f.filePath);
                      setChosen((cur) => ({ ...cur, [f.filePath]: [] }));
                    }}
                  >
                    {t('convert.remove')}
                  </button>
                </fieldset>
              </li>
            ))}
          </ul>
          <div class="convert__foot">
            <div class="field">
              <label class="field__label" for="merge-name">
                {t('merge.name')}
              </label>
              <input id="merge-name" type="text" spellcheck={false} value={name} onInput={(e) => setName(e.currentTarget.value)} />
            </div>
            <button type="button" class="btn btn--primary" disabled={count === 0 || !name.trim() || running} onClick={start}>
              {t('merge.start')}
            </button>
          </div>
          {error && (
            <p class="field-error" role="alert">
              {error}
            </p>
          )}
        </div>
      )}
      {run && (
        <div class="card" role="status" aria-label={t('merge.result')} data-status={run.status}>
          {run.status === 'running' && (
            <>
              <p>
                {t('merge.running')}
                {percent !== null && ` ${formatPercent(percent)}`}
              </p>
              <ProgressBar label={t('merge.running')} percent={percent} />
              <button type="button" class="btn btn--small" onClick={() => void MediaMergeService.Cancel(run.id).catch(() => {})}>
                {t('convert.cancel')}
              </button>
            </>
          )}
          {run.status === 'completed' && (
            <p>
              <span title={run.output}>{t('task.savedAs', { name: baseName(run.output) })}</span>{' '}
              <button type="button" class="btn btn--small" onClick={() => void AppService.OpenFileLocation(run.output).catch(() => {})}>
                {t('convert.show')}
              </button>
            </p>
          )}
          {run.status === 'failed' && (
            <p class="task__error" role="alert">
              {errorText(parseError(run.error), t)}
            </p>
          )}
        </div>
      )}
    </>
  );
}

function typeKey(codecType: string): 'video' | 'audio' | 'subtitle' | 'other' {
  return codecType === 'video' || codecType === 'audio' || codecType === 'subtitle' ? codecType : 'other';
}

interface MD5Job {
  id: string;
  path: string;
  status: 'running' | 'completed' | 'failed';
  progress: Progress | null;
  result: ChecksumStatus | null;
  error: string;
}

function MD5Tool() {
  const { t } = useI18n();
  const [jobs, setJobs] = useState<MD5Job[]>([]);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    const update = (id: string | undefined, f: (j: MD5Job) => MD5Job) => setJobs((cur) => cur.map((j) => (j.id === id ? f(j) : j)));
    const offProgress = on(TaskEvents.MD5Progress, (data) => {
      const ev = data as { taskID?: string; data?: Progress };
      update(ev.taskID, (j) => ({ ...j, progress: ev.data ?? j.progress }));
    });
    const offStatus = on(TaskEvents.MD5Status, (data) => {
      const ev = data as { taskID?: string; done?: boolean; error?: string; data?: ChecksumStatus };
      update(ev.taskID, (j) => {
        if (!ev.done) return { ...j, result: ev.data ?? j.result };
        if (ev.error) return { ...j, status: 'failed', error: ev.error };
        // A cancelled copy ends without a new file.
        return { ...j, status: j.result?.newMD5FilePath ? 'completed' : 'failed', error: j.result?.newMD5FilePath ? '' : 'cancelled' };
      });
    });
    return () => {
      offProgress();
      offStatus();
    };
  }, []);

  async function add(paths: string[]): Promise<string | null> {
    const requests = paths.map((p) => ({ path: p, task_id: newID() }));
    setJobs((cur) => [...cur, ...requests.map((r) => ({ id: r.task_id, path: r.path, status: 'running' as const, progress: null, result: null, error: '' }))]);
    try {
      await ChecksumService.AlterMD5(requests);
      setError(null);
    } catch (e) {
      setJobs((cur) => cur.filter((j) => !requests.some((r) => r.task_id === j.id)));
      setError(describeError(e, t));
    }
    return null;
  }

  return (
    <>
      <p class="muted">{t('md5.subtitle')}</p>
      <FileAdder id="md5-path" label={t('md5.pathLabel')} filter={['video', 'audio', 'image']} onAdd={add} />
      {error && (
        <p class="field-error" role="alert">
          {error}
        </p>
      )}
      {jobs.length > 0 && (
        <ul class="filelist card" aria-label={t('md5.files')}>
          {jobs.map((j) => {
            const percent = j.progress ? percentOf(j.progress.done, j.progress.total) : null;
            return (
              <li key={j.id}>
                <article class={`file file--${j.status}`} aria-label={baseName(j.path)} data-status={j.status}>
                  <div class="file__main">
                    <p class="file__name" title={j.path}>
                      {baseName(j.path)}
                    </p>
                    <p class="file__meta">
                      <span class={`task__status task__status--${j.status}`}>{t(`md5.${j.status}` as TextKey)}</span>
                      {j.status === 'running' && percent !== null && <span>{formatPercent(percent)}</span>}
                      <span class="muted file__dir" title={dirName(j.path)}>
                        {dirName(j.path)}
                      </span>
                    </p>
                    {j.status === 'running' && (
                      <ProgressBar label={t('md5.running')} percent={percent} />
                    )}
                    {j.result?.oldMD5 && (
                      <p class="small">
                        {t('md5.old')} <code>{j.result.oldMD5}</code>
                      </p>
                    )}
                    {j.status === 'completed' && j.result && (
                      <>
                        <p class="small">
                          {t('md5.new')} <code>{j.result.newMD5}</code>
                        </p>
                        <p class="small" title={j.result.newMD5FilePath}>
                          {t('task.savedAs', { name: baseName(j.result.newMD5FilePath) })}
                        </p>
                      </>
                    )}
                    {j.status === 'failed' && (
                      <p class="task__error" role="alert">
                        {j.error === 'cancelled' ? t('convert.cancelled') : errorText(parseError(j.error), t)}
                      </p>
                    )}
                  </div>
                  <div class="task__actions">
                    {j.status === 'running' && (
                      <button type="button" class="btn btn--small" onClick={() => void ChecksumService.Cancel([j.id]).catch(() => {})}>
                        {t('convert.cancel')}
                      </button>
                    )}
                    {j.status === 'completed' && j.result && (
                      <button type="button" class="btn btn--small" onClick={() => void AppService.OpenFileLocation(j.result!.newMD5FilePath).catch(() => {})}>
                        {t('md5.openFolder')}
                      </button>
                    )}
                  </div>
                </article>
              </li>
            );
          })}
        </ul>
      )}
    </>
  );
}
