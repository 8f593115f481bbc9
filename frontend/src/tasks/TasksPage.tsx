import { useState } from 'preact/hooks';
import { AppService, Downloader } from '../bridge/services';
import { InlineConfirm } from '../app/Confirm';
import { describeError, errorText } from '../app/errors';
import { BridgeError } from '../bridge/client';
import type { DownloadReq } from '../bridge/types';
import { allowingDuplicates, duplicatePathOf } from '../logic/download';
import { parseError } from '../logic/errors';
import { useTasks } from '../app/store';
import { EmptyState } from '../home/HomePage';
import { useI18n, type TextKey } from '../i18n';
import { progressLine, statusText } from '../logic/progress';
import { formatBytes, formatWhen } from '../logic/format';
import { activeCount, baseName, dirName, downloadList, isFinal, waitingCount, type DownloadTask, type TaskAction } from '../logic/tasks';

export function TasksPage({ onGoHome }: { onGoHome: () => void }) {
  const { t } = useI18n();
  const { state, dispatch } = useTasks();
  const list = downloadList(state);
  const finished = list.filter((x) => isFinal(x.status));

  return (
    <section class="page" aria-labelledby="tasks-title">
      <header class="page__header page__header--row">
        <div>
          <h1 id="tasks-title">{t('tasks.title')}</h1>
          <p class="muted">{t('tasks.subtitle')}</p>
        </div>
        {finished.length > 0 && (
          <button type="button" class="btn btn--small" onClick={() => forget(finished.map((x) => x.id), dispatch, true)}>
            {t('tasks.clearFinished')}
          </button>
        )}
      </header>

      {list.length === 0 ? (
        <EmptyState
          title={t('tasks.emptyTitle')}
          body={t('tasks.emptyBody')}
          icon="tasks"
          action={
            <button type="button" class="btn btn--primary" onClick={onGoHome}>
              {t('tasks.goHome')}
            </button>
          }
        />
      ) : (
        <>
          <p class="muted small" aria-live="polite">
            {t('tasks.summary', { active: activeCount(state), waiting: waitingCount(state), done: finished.length })}
          </p>
          <ul class="tasklist" aria-label={t('tasks.title')}>
            {list.map((task) => (
              <li key={task.id}>
                <TaskRow task={task} />
              </li>
            ))}
          </ul>
        </>
      )}
    </section>
  );
}

/** Takes tasks off the list here and in Corvida's memory; their files stay. */
function forget(ids: string[], dispatch: (a: TaskAction) => void, all = false) {
  dispatch({ type: 'remove', ids });
  (all ? Downloader.ClearFinished() : Downloader.RemoveTasks(ids)).catch((e) => console.warn('could not edit the task history', e));
}

/** States in which work is visibly going on (an unknown total shows a moving bar). */
const ACTIVE = new Set(['preparing', 'downloading', 'converting', 'moving']);

function TaskRow({ task }: { task: DownloadTask }) {
  const { t } = useI18n();
  const { dispatch } = useTasks();
  const [busy, setBusy] = useState(false);
  const [actionError, setActionError] = useState<string | null>(null);
  const [duplicate, setDuplicate] = useState<string | null>(null);

  async function act(f: () => Promise<unknown>) {
    setBusy(true);
    setActionError(null);
    try {
      await f();
    } catch (e) {
      setActionError(t('task.actionFailed', { message: describeError(e, t) }));
    } finally {
      setBusy(false);
    }
  }

  // Starts the task again under its ID. Corvida may refuse it as already
  // downloaded: the question comes first, and the task shows the refusal meanwhile.
  async function retry(req: DownloadReq | null, allowDuplicate = false) {
    setDuplicate(null);
    if (req) dispatch({ type: 'submitted', requests: [req] });
    dispatch({ type: 'retry', id: task.id });
    try {
      // A task from an earlier session is started again from what Corvida kept of it.
      await (req ? Downloader.Submit([req]) : Downloader.Retry(task.id, allowDuplicate));
    } catch (e) {
      const error = e instanceof BridgeError && e.jsError ? e.jsError : describeError(e, t);
      dispatch({ type: 'event', event: 'task:download:status', payload: { taskID: task.id, data: { status: 'failed' }, error: typeof error === 'string' ? error : JSON.stringify(error) } });
      const existing = duplicatePathOf(parseError(error));
      if (existing !== null) setDuplicate(existing);
      else throw e;
    }
  }

  const final = isFinal(task.status);
  const failed = task.status === 'failed';
  const title = task.title || (task.outputFile ? baseName(task.outputFile) : t('task.untitled', { id: task.id.slice(0, 8) }));
  const { percent, text } = final ? { percent: null, text: '' } : progressLine(task, t);
  const source = task.scene === 'cli' ? t('task.fromCli') : task.scene === 'browser-extension' ? t('task.fromBrowser') : '';
  const kind = task.outputType && task.outputType !== 'live' ? t(`kind.${task.outputType}` as TextKey) : '';
  const state = failed ? (task.cancelled ? 'cancelled' : 'failed') : task.status;

  return (
    <article class={`task task--${state}`} aria-label={title} data-task-id={task.id} data-status={task.status}>
      <div class="task__main">
        <div class="task__titleline">
          {task.live && <span class="badge badge--live">{t('card.live')}</span>}
          <h2 class="task__title" title={title}>
            {title}
          </h2>
        </div>
        <p class="task__meta">
          <span class={`task__status task__status--${state}`}>{statusText(task, t)}</span>
          {kind && kind !== `kind.${task.outputType}` && <span>{kind}</span>}
          {source && <span>{source}</span>}
          {final && task.createdAt > 0 && <time dateTime={new Date(task.createdAt).toISOString()}>{formatWhen(task.createdAt)}</time>}
          {text && <span class="task__progress-text">{text}</span>}
        </p>
        {!final && (
          <div
            class={`bar${percent === null && ACTIVE.has(task.status) ? ' bar--busy' : ''}${task.status === 'converting' ? ' bar--convert' : ''}`}
            role="progressbar"
            aria-label={statusText(task, t)}
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={percent ?? undefined}
          >
            <div class="bar__fill" style={percent === null ? undefined : { width: `${percent}%` }} />
          </div>
        )}
        {task.status === 'completed' && task.outputFile && !task.fileMissing && (
          <p class="task__file" title={task.outputFile}>
            {task.size > 0
              ? t('history.savedSize', { name: t('task.savedAs', { name: baseName(task.outputFile) }), size: formatBytes(task.size) })
              : t('task.savedAs', { name: baseName(task.outputFile) })}
          </p>
        )}
        {task.status === 'completed' && task.fileMissing && (
          <p class="task__file task__file--missing" title={t('history.fileMissingHint', { path: task.outputFile })}>
            {t('history.fileMissing')}
          </p>
        )}
        {failed && task.interrupted && <p class="muted small">{t('history.interruptedHint')}</p>}
        {failed && !task.cancelled && task.error && (
          <p class="task__error" role="alert">
            {errorText(task.error, t)}
          </p>
        )}
        {actionError && (
          <p class="field-error" role="alert">
            {actionError}
          </p>
        )}
        {duplicate !== null && (task.request || task.retryable) && (
          <InlineConfirm
            text={t('dup.ask', { path: duplicate })}
            yes={t('dup.yes')}
            no={t('confirm.no')}
            busy={busy}
            onYes={() => act(() => (task.request ? retry(allowingDuplicates([task.request])[0]) : retry(null, true)))}
            onNo={() => setDuplicate(null)}
          />
        )}
      </div>
      <div class="task__actions">
        {!final && task.live && task.status === 'downloading' && (
          <button
            type="button"
            class="btn btn--small btn--primary"
            disabled={busy || task.stopping}
            onClick={() =>
              act(async () => {
                dispatch({ type: 'stopping', id: task.id });
                await Downloader.StopLive(task.id);
              })
            }
          >
            {t('task.stop')}
          </button>
        )}
        {!final && (
          <button type="button" class="btn btn--small" disabled={busy} onClick={() => act(() => Downloader.Cancel([task.id]))}>
            {t('task.cancel')}
          </button>
        )}
        {failed && (task.request || task.retryable) && (
          <button type="button" class="btn btn--small" disabled={busy} onClick={() => act(() => retry(task.request))}>
            {t('task.retry')}
          </button>
        )}
        {task.status === 'completed' && task.outputFile && !task.fileMissing && (
          <>
            <button type="button" class="btn btn--small" disabled={busy} onClick={() => act(() => AppService.OpenFileLocation(task.outputFile))}>
              {t('task.showFile')}
            </button>
            <button type="button" class="btn btn--small" disabled={busy} onClick={() => act(() => AppService.OpenFileLocation(dirName(task.outputFile)))}>
              {t('task.openFolder')}
            </button>
          </>
        )}
        {final && (
          <button type="button" class="btn btn--ghost btn--small" onClick={() => forget([task.id], dispatch)}>
            {t('task.remove')}
          </button>
        )}
      </div>
    </article>
  );
}
