// What the Browsers screen shows for a browser, apart from rendering.

import type { BrowserInfo } from './api';

export type Status = 'ok' | 'warn' | 'off';

export interface Badge {
  key: 'installed' | 'notInstalled' | 'extensionInstalled' | 'extensionMissing' | 'hostRegistered' | 'hostMissing' | 'confined';
  status: Status;
}

/** The badges of one browser, in reading order. */
export function badgesOf(b: BrowserInfo): Badge[] {
  if (!b.installed) return [{ key: 'notInstalled', status: 'off' }];
  if (b.confined) return [{ key: 'installed', status: 'ok' }, { key: 'confined', status: 'warn' }];
  return [
    { key: 'installed', status: 'ok' },
    b.extension_installed ? { key: 'extensionInstalled', status: 'ok' } : { key: 'extensionMissing', status: 'warn' },
    b.host_registered ? { key: 'hostRegistered', status: 'ok' } : { key: 'hostMissing', status: 'warn' },
  ];
}

/** The Install button is offered where the extension can work and is not there yet. */
export function canInstall(b: BrowserInfo): boolean {
  return b.installed && !b.confined && !b.extension_installed;
}

/** "Snap" or "Flatpak" for the texts. */
export function confinementName(kind: string | undefined): string {
  if (kind === 'snap') return 'Snap';
  if (kind === 'flatpak') return 'Flatpak';
  return kind ?? '';
}

/** Links Corvida opens in a browser: http and https only. */
export function isWebLink(text: string): boolean {
  try {
    const u = new URL(text.trim());
    return u.protocol === 'http:' || u.protocol === 'https:';
  } catch {
    return false;
  }
}
