// The browser methods Corvida binds for the page.

import { call } from '../bridge/client';

export interface BrowserInfo {
  key: string;
  name: string;
  installed: boolean;
  extension_installed: boolean;
  host_registered: boolean;
  /** "snap" or "flatpak": installed, but the extension cannot reach Corvida from there. */
  confined?: string;
  executable?: string;
}

export interface InstallResult {
  browser: string;
  /** "installed": nothing to do; "store": its store page opened; "unpacked": load `folder` by hand. */
  method: 'installed' | 'store' | 'unpacked';
  url: string;
  folder: string;
  page: string;
  opened: boolean;
}

export const BrowserService = {
  GetInstalledBrowsers: () => call<BrowserInfo[] | null>('BrowserService', 'GetInstalledBrowsers'),
  InstallExtensions: (key: string) => call<InstallResult>('BrowserService', 'InstallExtensions', key),
  OpenUrlByTargetBrowser: (url: string, key: string) => call<null>('BrowserService', 'OpenUrlByTargetBrowser', url, key),
};
