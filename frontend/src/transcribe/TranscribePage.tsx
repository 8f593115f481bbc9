import { useEffect, useState } from 'preact/hooks';
import { BridgeError, on } from '../bridge/client';
import { FileService } from '../bridge/services';
import { FileAdder } from '../app/FileAdder';
import { ProgressBar } from '../app/ProgressBar';
import { describeError } from '../app/errors';
import { newID } from '../app/store';
import { useI18n, type TextKey } from '../i18n';
import { parseError } from '../logic/errors';
import { formatBytes, formatClock, formatSpeed } from '../logic/format';
import { baseName } from '../logic/tasks';
import { nextProgress, percentDone, progressOf, type TranscriptionResult, type UploadProgress } from './progress';

export const TRANSCRIPTION_PROGRESS_EVENT = 'task:transcription:upload:file:progress';

interface Upload {
  id: string;
  path: string;
  status: 'running' | 'completed' | 'failed' | 'cancelled';
  progress: UploadProgress | null;
  result: TranscriptionResult | null;
  error: string;
}

function isCancel(e: unknown): boolean {
  return parseError(e instanceof BridgeError ? (e.jsError ?? e.message) : e).code === 'downloadCanceledError';
}

export function TranscribePage() {
  const { t } = useI18n();
  const [upload, setUpload] = useState<Upload | null>(null);

  useEffect(
    () =>
      on(TRANSCRIPTION_PROGRESS_EVENT, (payload) => {
        setUpload((cur) => {
          if (!cur || cur.status !== 'running') return cur;
          const p = progressOf(payload, cur.id);
          return p ? { ...cur, progress: nextProgress(cur.progress, p) } : cur;
        });
      }),
    [],
  );

  async function start(path: string) {
    const id = newID();
    setUpload({ id, path, status: 'running', progress: null, result: null, error: '' });
    try {
      const result = await FileService.UploadTranscriptionFile(id, path);
      setUpload((cur) => (cur && cur.id === id ? { ...cur, status: 'completed', result } : cur));
    } catch (e) {
      const cancelled = isCancel(e);
      setUpload((cur) => (cur && cur.id === id ? { ...cur, status: cancelled ? 'cancelled' : 'failed', error: cancelled ? '' : describeError(e, t) } : cur));
    }
  }

  async function addFrom(paths: string[]): Promise<string | null> {
    if (upload?.status === 'running' || paths.length === 0) return null;
    void start(paths[0]);
    return null;
  }

  const running = upload?.status === 'running';
  const p = upload?.progress ?? null;
  const percent = p ? percentDone(p) : null;

  return (
    <section class="page" aria-labelledby="transcribe-title">
      <header class="page__header">
        <h1 id="transcribe-title">{t('transcribe.title')}</h1>
        <p class="muted">{t('transcribe.subtitle')}</p>
      </header>

      {!running && <FileAdder id="transcribe-path" label={t('transcribe.pathLabel')} filter={['audio', 'video']} onAdd={addFrom} />}

      {upload && (
        <div class="card transcribe" aria-live="polite">
          <p>{t('transcribe.file', { name: baseName(upload.path) })}</p>
          {running && (
            <>
              <p class="transcribe__stage">{t(`transcribe.stage.${p?.stage ?? 'preparing'}` as TextKey)}</p>
              <ProgressBar label={t('transcribe.title')} percent={percent} />
              {p && p.total > 0 && (
                <p class="muted transcribe__numbers">
                  {t('transcribe.progress', { done: formatBytes(p.done), total: formatBytes(p.total) })}
                  {p.speed > 0 && ` · ${t('transcribe.speed', { speed: formatSpeed(p.speed), remaining: formatClock(p.remainingTime) })}`}
                </p>
              )}
              <button type="button" class="btn" onClick={() => void FileService.Cancel(upload.id).catch(() => {})}>
                {t('transcribe.cancel')}
              </button>
            </>
          )}
          {upload.status === 'completed' && upload.result && (
            <div class="transcribe__result">
              <p role="status">
                <strong>{t('transcribe.done')}</strong>
              </p>
              <dl>
                <dt>{t('transcribe.result.title')}</dt>
                <dd class="transcribe__title">{upload.result.title}</dd>
                <dt>{t('transcribe.result.duration')}</dt>
                <dd class="transcribe__duration">{formatClock(upload.result.duration)}</dd>
                <dt>{t('transcribe.result.link')}</dt>
                <dd>
                  <a class="transcribe__link" href={upload.result.fileURL} target="_blank" rel="noreferrer noopener">
                    {upload.result.fileURL}
                  </a>
                </dd>
              </dl>
            </div>
          )}
          {upload.status === 'failed' && (
            <p class="field-error" role="alert">
              {t('transcribe.failed', { message: upload.error })}
            </p>
          )}
          {upload.status === 'cancelled' && <p role="status">{t('transcribe.cancelled')}</p>}
          {!running && (
            <button type="button" class="btn btn--small" onClick={() => setUpload(null)}>
              {t('transcribe.again')}
            </button>
          )}
        </div>
      )}
    </section>
  );
}
