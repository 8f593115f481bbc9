// Links that reach the download screen without typing: Ctrl+V anywhere on
// the screen (outside a text field) pastes and finds at once, and links
// dropped anywhere on the window bring the screen up and are found.

import { useEffect, useRef } from 'preact/hooks';
import { extractLinks } from '../logic/links';

/** Whether the key press or paste lands in something that edits text itself. */
function inTextField(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable) return true;
  if (target instanceof HTMLTextAreaElement) return true;
  if (target instanceof HTMLInputElement) return !['checkbox', 'radio', 'button', 'submit', 'reset', 'file', 'range', 'color'].includes(target.type);
  return target instanceof HTMLSelectElement;
}

/** The links a drag carries ("text/uri-list" first, else its text). */
export function droppedLinks(data: DataTransfer | null): string[] {
  if (!data) return [];
  const list = data.getData('text/uri-list');
  const fromList = list
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l && !l.startsWith('#'))
    .join('\n');
  return extractLinks(fromList || data.getData('text/plain') || '');
}

function carriesText(data: DataTransfer | null): boolean {
  return !!data && Array.from(data.types).some((t) => t === 'text/uri-list' || t === 'text/plain');
}

/** Calls `find` with the links of a paste while `showing`, and of a drop anywhere (then shows the screen). */
export function usePastedAndDroppedLinks(showing: boolean, find: (urls: string[]) => void, show: () => void) {
  const latest = useRef({ showing, find, show });
  latest.current = { showing, find, show };
  useEffect(() => {
    const onPaste = (e: ClipboardEvent) => {
      const { showing: on, find: go } = latest.current;
      if (!on || e.defaultPrevented || inTextField(e.target)) return;
      const urls = extractLinks(e.clipboardData?.getData('text/plain') ?? '');
      if (urls.length === 0) return;
      e.preventDefault();
      go(urls);
    };
    const onDragOver = (e: DragEvent) => {
      if (e.defaultPrevented || !carriesText(e.dataTransfer)) return;
      e.preventDefault();
      if (e.dataTransfer) e.dataTransfer.dropEffect = 'copy';
    };
    const onDrop = (e: DragEvent) => {
      // The link box takes what is dropped on it as text.
      if (e.defaultPrevented) return;
      const urls = droppedLinks(e.dataTransfer);
      if (urls.length === 0) return;
      e.preventDefault();
      latest.current.show();
      latest.current.find(urls);
    };
    document.addEventListener('paste', onPaste);
    window.addEventListener('dragover', onDragOver);
    window.addEventListener('drop', onDrop);
    return () => {
      document.removeEventListener('paste', onPaste);
      window.removeEventListener('dragover', onDragOver);
      window.removeEventListener('drop', onDrop);
    };
  }, []);
}
