import type { TargetedSubmitEvent } from 'preact';
import { useState } from 'preact/hooks';
import { DialogService, FileService, type DialogFilter } from '../bridge/services';
import { useI18n } from '../i18n';
import { droppedPaths } from '../logic/links';
import { describeError } from './errors';
import { useDesktop } from './store';

/**
 * The file picker (with a window), a field for a full path and a drop zone.
 * `onAdd` receives the paths (a typed one is checked to exist first, and
 * `typed` is true then) and answers the problem to show, or null.
 */
export function FileAdder({ id, label, filter, onAdd }: { id: string; label: string; filter: DialogFilter[]; onAdd: (paths: string[], typed: boolean) => Promise<string | null> }) {
  const { t } = useI18n();
  const desktop = useDesktop();
  const [path, setPath] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [dragging, setDragging] = useState(false);

  async function add(paths: string[], typed = false) {
    const problem = await onAdd(paths, typed);
    setError(problem);
    return problem === null;
  }

  async function pick() {
    try {
      const chosen = await DialogService.PickMultipleFiles(t('dialog.pickFiles'), '', filter);
      if (chosen?.length) await add(chosen);
    } catch (e) {
      setError(describeError(e, t));
    }
  }

  async function submit(ev: TargetedSubmitEvent<HTMLFormElement>) {
    ev.preventDefault();
    const p = path.trim();
    if (!p.startsWith('/')) {
      setError(t('convert.pathInvalid', { example: '/home/me/Videos/clip.mp4' }));
      return;
    }
    try {
      if (!(await FileService.FileExists(p))) {
        setError(t('convert.notFound', { path: p }));
        return;
      }
    } catch (e) {
      setError(describeError(e, t));
      return;
    }
    if (await add([p], true)) setPath('');
  }

  return (
    <div
      class={`card dropzone${dragging ? ' dropzone--over' : ''}`}
      onDragOver={(e) => {
        e.preventDefault();
        setDragging(true);
      }}
      onDragLeave={() => setDragging(false)}
      onDrop={(e) => {
        e.preventDefault();
        setDragging(false);
        const ps = droppedPaths(e.dataTransfer?.getData('text/uri-list') ?? '', e.dataTransfer?.getData('text/plain') ?? '');
        if (ps.length) void add(ps);
      }}
    >
      <div class="dropzone__row">
        <button type="button" class="btn btn--primary" onClick={pick} disabled={!desktop} aria-describedby={!desktop ? `${id}-nodesktop` : undefined}>
          {t('convert.add')}
        </button>
        <span class="muted" id={!desktop ? `${id}-nodesktop` : undefined}>
          {desktop ? t('convert.drop') : t('desktop.none')}
        </span>
      </div>
      <form class="field" onSubmit={submit} noValidate>
        <label class="field__label" for={id}>
          {label}
        </label>
        <div class="input-group">
          <input
            id={id}
            type="text"
            spellcheck={false}
            autocomplete="off"
            placeholder="/home/me/Videos/clip.mp4"
            value={path}
            aria-invalid={error ? true : undefined}
            aria-describedby={error ? `${id}-error` : undefined}
            onInput={(e) => {
              setPath(e.currentTarget.value);
              setError(null);
            }}
          />
          <button type="submit" class="btn">
            {t('convert.addPath')}
          </button>
        </div>
        {error && (
          <p id={`${id}-error`} class="field-error" role="alert">
            {error}
          </p>
        )}
      </form>
    </div>
  );
}
