// The per-launch bridge token. Corvida opens the page as "/?token=…"; the
// token is moved into sessionStorage so that reloads keep working, and taken
// out of the visible address so it is not copied or shown by accident.

const STORAGE_KEY = 'corvida.bridgeToken';

export function takeToken(
  location: Location = window.location,
  storage: Storage = window.sessionStorage,
  history: History = window.history,
): string | null {
  const url = new URL(location.href);
  const fromUrl = url.searchParams.get('token');
  if (fromUrl) {
    try {
      storage.setItem(STORAGE_KEY, fromUrl);
    } catch {
      // Storage can be disabled; the token then lives only in this page's memory.
    }
    url.searchParams.delete('token');
    history.replaceState(history.state, '', url.pathname + url.search + url.hash);
    return fromUrl;
  }
  try {
    return storage.getItem(STORAGE_KEY);
  } catch {
    return null;
  }
}

/** A boolean switch given in the page address, such as "?noHeartbeat=1". */
export function queryFlag(name: string, location: Location = window.location): boolean {
  const v = new URLSearchParams(location.search).get(name);
  return v !== null && v !== '0' && v !== 'false';
}
