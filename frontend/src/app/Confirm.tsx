// A question asked inside the page, next to what it is about: a sentence and
// two buttons. The first button gets the focus.

import { useEffect, useRef } from 'preact/hooks';

interface Props {
  text: string;
  yes: string;
  no: string;
  onYes: () => void;
  onNo: () => void;
  busy?: boolean;
}

export function InlineConfirm({ text, yes, no, onYes, onNo, busy }: Props) {
  const yesRef = useRef<HTMLButtonElement>(null);
  useEffect(() => yesRef.current?.focus(), []);
  return (
    <div class="notice notice--info confirm" role="alertdialog" aria-label={text}>
      <p>{text}</p>
      <div class="btn-row">
        <button ref={yesRef} type="button" class="btn btn--primary btn--small" disabled={busy} onClick={onYes}>
          {yes}
        </button>
        <button type="button" class="btn btn--small" disabled={busy} onClick={onNo}>
          {no}
        </button>
      </div>
    </div>
  );
}
