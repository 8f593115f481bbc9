// Typed wrappers of the methods Corvida binds for the page.

import { call } from './client';
import type { AudioTrackLanguage, Preferences, PreferencesAnnouncement } from './types';

export const PreferencesService = {
  GetPreferences: () => call<Preferences>('PreferencesService', 'GetPreferences'),
  SetPreferences: (prefs: Preferences) => call<null>('PreferencesService', 'SetPreferences', prefs),
  GetAudioTrackLanguages: () => call<AudioTrackLanguage[]>('PreferencesService', 'GetAudioTrackLanguages'),
  GetKV: (key: string) => call<string>('PreferencesService', 'GetKV', key),
  PutKV: (key: string, value: string) => call<null>('PreferencesService', 'PutKV', key, value),
  DeleteKV: (key: string) => call<null>('PreferencesService', 'DeleteKV', key),
};

export const DialogService = {
  /** The chosen folder; empty when the dialog was cancelled or another one is open. */
  PickDirectory: (title: string, dirPath: string) => call<string>('DialogService', 'PickDirectory', title, dirPath),
};

export const AppService = {
  Quit: () => call<null>('AppService', 'Quit'),
  GetAnnouncement: () => call<PreferencesAnnouncement>('AppService', 'GetAnnouncement'),
  AnnouncementRead: () => call<null>('AppService', 'AnnouncementRead'),
  GetSystemLanguage: () => call<string>('AppService', 'GetSystemLanguage'),
};

/** Event names of the application lifecycle. */
export const AppEvents = {
  Start: 'app:start',
  DomReady: 'app:domReady',
  BeforeClose: 'app:beforeClose',
  Heartbeat: 'app:heartbeat',
  HeartbeatAck: 'app:heartbeat:ack',
  Shutdown: 'app:shutdown',
  OpenURL: 'app:open:url',
  UpdateAnnouncement: 'app:update:announcement',
  UpdateConfig: 'app:update:config',
} as const;
