// Records exchanged with Corvida over the bridge, in their JSON form.

/** The error record a failed bound method returns. */
export interface JSError {
  message: string;
  httpCode: number;
  serverCode: string;
  clientCode: string;
  detail?: unknown;
  needCookie: boolean;
}

export interface PreferencesUser {
  id: string;
  username: string;
  email: string;
  sessionID: string;
  preferredLanguageTag: string;
  profilePicture: string;
  hasPassword: boolean;
}

export interface PreferencesGeneral {
  useSystemLanguage: boolean;
  language: string;
  downloadDir: string;
  audioTrackIsOriginal: boolean;
  audioTrackDefaultLanguage: string;
  videoDefaultResolution: number;
  authorNameCreateDirectory: boolean;
  PostTitleCreateDirectory: boolean;
  postTextSaveDirectory: boolean;
  addSerialNumber: boolean;
  saveAutoAlterMD5: boolean;
  lastSwitchTab: string;
  filenameMaxLength: number;
  maxDownloadTaskNumber: number;
}

/** "system" | "direct" | "http" | "socks5" (the NetworkRule constants). */
export type NetworkRule = string;

export interface PreferencesNetwork {
  rule: NetworkRule;
  host?: string;
  port?: string;
  username?: string;
  password?: string;
}

/**
 * The application part. The page edits none of it, but it must travel back
 * unchanged with SetPreferences, so unknown keys are kept as they came.
 */
export interface PreferencesApp {
  name: string;
  appVersion: string;
  officialWebsite: string;
  [key: string]: unknown;
}

export interface Preferences {
  user: PreferencesUser;
  general: PreferencesGeneral;
  network: PreferencesNetwork;
  app: PreferencesApp;
  server: Record<string, unknown>;
  [key: string]: unknown;
}

export interface AudioTrackLanguage {
  value: string;
  label: string;
}

export interface PreferencesAnnouncement {
  /** Language code ("en", "zh", ...) → text. */
  announcement: Record<string, string>;
  read: boolean;
}

/** Named constant sets published by GET /bridge/constants. */
export type Constants = Record<string, Record<string, string>>;
