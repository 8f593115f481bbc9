// Keeps the task list in step with the downloads Corvida remembers: at the
// start, after a lost connection comes back, and whenever the tasks screen is
// shown (a file deleted meanwhile then shows as missing).

import { useEffect, useRef } from 'preact/hooks';
import { bridge } from '../bridge/client';
import { Downloader } from '../bridge/services';
import type { TaskAction } from '../logic/tasks';

export function useTaskHistory(dispatch: (a: TaskAction) => void, showing: boolean) {
  const seq = useRef(0);
  const load = useRef(() => {
    const mine = ++seq.current;
    Downloader.ListTasks()
      .then((items) => {
        // Only the newest answer counts: an older one may predate a change.
        if (mine === seq.current && Array.isArray(items)) dispatch({ type: 'history', items });
      })
      .catch((e) => console.warn('task history unavailable', e));
  });
  useEffect(
    () =>
      bridge().onState((state, { reconnected }) => {
        if (state === 'open' && reconnected) load.current();
      }),
    [],
  );
  // At the start too: the screen opened first may be another one.
  useEffect(() => {
    if (showing || seq.current === 0) load.current();
  }, [showing]);
}
