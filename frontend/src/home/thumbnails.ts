// Post pictures for the cards. Corvida fetches each picture and returns it as
// a data: URL, so that the page itself never loads another site's address.
// A few are fetched at a time (each holds one of Corvida's call slots while
// it waits for the site) and the answers are remembered while the page lives.

import { useEffect, useState } from 'preact/hooks';
import { call } from '../bridge/client';

const AT_ONCE = 3;
const REMEMBERED = 200;

const known = new Map<string, Promise<string>>();
const waiting: Array<() => void> = [];
let running = 0;

function next() {
  while (running < AT_ONCE && waiting.length > 0) {
    running++;
    waiting.shift()!();
  }
}

function fetchPicture(url: string, headers: Record<string, string>): Promise<string> {
  return new Promise<string>((resolve, reject) => {
    waiting.push(() => {
      call<string>('ThumbnailService', 'Get', url, headers)
        .then(resolve, reject)
        .finally(() => {
          running--;
          next();
        });
    });
    next();
  });
}

/** The data: URL of a picture; the same address is fetched once. */
export function loadPicture(url: string, headers: Record<string, string>): Promise<string> {
  const key = `${url}\n${JSON.stringify(headers)}`;
  let p = known.get(key);
  if (!p) {
    p = fetchPicture(url, headers);
    // A failure may pass (a network blip): it is not remembered.
    p.catch(() => known.delete(key));
    known.set(key, p);
    while (known.size > REMEMBERED) known.delete(known.keys().next().value!);
  }
  return p;
}

/** A picture for an <img>: '' while it loads or when there is none; `failed` once it could not be had. */
export function usePicture(source: { url: string; headers: Record<string, string> } | null): { src: string; failed: boolean } {
  const [state, setState] = useState({ src: '', failed: false });
  const key = source ? `${source.url}\n${JSON.stringify(source.headers)}` : '';
  useEffect(() => {
    setState({ src: '', failed: false });
    if (!source) return;
    let live = true;
    loadPicture(source.url, source.headers).then(
      (src) => live && setState({ src, failed: false }),
      () => live && setState({ src: '', failed: true }),
    );
    return () => {
      live = false;
    };
  }, [key]);
  return state;
}
