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

/** What the "system" proxy rule uses at the moment (PreferencesService.GetSystemProxy). */
export interface SystemProxy {
  /** Where it was found; "none": no proxy is configured. */
  source: 'environment' | 'gnome' | 'none';
  /** The proxy an https:// request goes through (password masked). */
  proxy?: string;
  /** The automatic-configuration (PAC) script's address. */
  pac?: string;
  /** Comma-separated hosts that go direct. */
  noProxy?: string;
  /** Why the settings could not be read. */
  error?: string;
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
  /** Links are read on this computer only, never sent to the extraction service. */
  extractLocalOnly?: boolean;
  /** bytes per second shared by all downloads; 0: no limit */
  downloadSpeedLimit?: number;
  /** connections one download may open at most (1-32); 0: 16 */
  maxConnectionsPerDownload?: number;
  /** Usage events and crash reports are sent only while this is on (absent: on). */
  shareUsageData?: boolean;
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

// Extraction records.

export interface MediaVariant {
  fps?: number;
  video_codec?: string;
  audio_codec?: string;
  quality?: number;
  quality_label?: string;
  video_url?: string;
  video_ext?: string;
  video_filesize?: number;
  audio_url?: string;
  audio_ext?: string;
  audio_filesize?: number;
  language_tag?: string;
  language_name?: string;
  video_proxy_url?: string;
  audio_proxy_url?: string;
  is_default?: boolean;
}

export interface SubtitleURL {
  url: string;
  format: string;
}

export interface Subtitle {
  language_name: string;
  language_tag: string;
  urls: SubtitleURL[];
}

/** "video" | "image" | "audio" | "file", and "live" for a running stream. */
export type MediaType = string;

export interface Media {
  duration?: number;
  media_type: MediaType;
  resource_url: string;
  preview_url?: string;
  variants?: MediaVariant[];
  headers?: Record<string, string>;
  resource_url_type?: string;
  resource_proxy_url?: string;
  preview_proxy_url?: string;
  subtitles?: Subtitle[];
  created_at?: string;
}

export interface Profile {
  username: string;
  avatar_url: string;
  id?: string;
  display_name?: string;
}

export interface Post {
  site?: string;
  title?: string;
  text?: string;
  medias: Media[];
  overseas?: number;
  id?: string;
  created_at?: string;
  author?: Profile | null;
  post_url?: string;
}

// Download, conversion and task records.

export interface FileURL {
  url: string;
  fallbackURL: string;
  header: Record<string, string>;
  language?: string;
  size: number;
  /** The variant stream this is ("video" | "audio"), its height class and codec: an expired link is found again by them. */
  kind?: string;
  quality?: number;
  codec?: string;
}

/** "video" | "audio" | "image" | "file" | "subtitle" | "live". */
export type OutputType = string;

export interface DownloadReq {
  taskID: string;
  fileURLs: FileURL[];
  resource_url_type?: string;
  outputType: OutputType;
  OutputTypeCopywriting?: string;
  FileExt: string;
  playlistName: string;
  postText: string;
  postSerialNumber?: number;
  scene?: string;
  saveDir?: string;
  /** Download even when the same variant of the same page is already in the target folder. */
  allowDuplicate?: boolean;
  /** The page the links came from: a link that expired before a resume is looked up there again. */
  pageURL?: string;
}

/** Corvida's verdict on a download folder. */
export interface DirCheck {
  /** The folder as it will be stored ("~" expanded). */
  path: string;
  /** "" when usable; else "empty", "notAbsolute", "missing", "notFolder" or "notWritable". */
  problem: string;
}

/** The payload of every task event. */
export interface JSStreamResp<T = unknown> {
  taskID: string;
  scene?: string;
  done?: boolean;
  error?: string;
  data?: T;
}

export interface DownloadProgress {
  total: number;
  done: number;
  speed: number;
  remainingTime: number;
  doneBytes: number;
  /** "byte": total/done count bytes; "time": they count microseconds of media. */
  dateType: 'byte' | 'time' | string;
}

export interface ConverterProgress {
  total: number;
  done: number;
  speed: number;
  remainingTime: number;
}

export interface DownloadStatusResp {
  status: string;
}

export interface TestResult {
  /** Why it failed: "proxy" (nothing answers at the proxy's address) or "site"; absent on success. */
  failure?: string;
  url: string;
  success: boolean;
  time: number;
}

export interface ConverterTask {
  task_id?: string;
  type?: string;
  inputFilePath?: string;
  outputDir?: string;
  outputName?: string;
}

export interface FileMediaInfo {
  filePath: string;
  format: string;
  duration: number;
  size: number;
  bitrate: number;
  width: number;
  height: number;
  fileType: string;
  isDir: boolean;
  hasAudio: boolean;
}

// Media tools: merging streams, MD5-altered copies, spreadsheet export.

export interface StreamInfo {
  id: number;
  codecType: string;
  duration?: string;
  codecName: string;
}

export interface VideoMediaInfo {
  name: string;
  filePath: string;
  children: StreamInfo[];
}

export interface MediaMergeTask {
  taskID: string;
  outputDir?: string;
  /** The key is spelled without the "r". */
  steamInput: { name: string; input: { filePath: string; ids: number[] }[] };
}

export interface AlterMD5Request {
  path: string;
  task_id: string;
}

export interface ChecksumStatus {
  oldMD5: string;
  newMD5: string;
  newMD5FilePath: string;
}

export interface ExportFile {
  fileType: string;
  fileLink: { url: string; displayText: string };
}

export interface PostExportReq {
  outputPath: string;
  header: { indexName: string; copywritingName: string; postURLName: string; fileTypeName: string; fileURLName: string };
  items: { serialNumber: number; copywriting: string; postURL: string; files: ExportFile[] }[];
}

/** One external tool: "corvida" (installed by Corvida), "system" (PATH) or "missing". */
export interface ToolInfo {
  name: string;
  version: string;
  source: 'corvida' | 'system' | 'missing' | string;
}

/** A step of a tools check: "downloadDialog", "installingDialog", "contactDialog", "updating", "failed", "success". */
export interface ComponentUpdateData {
  dialogUnclosable?: boolean;
  event?: string;
}
