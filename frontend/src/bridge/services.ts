// Typed wrappers of the methods Corvida binds for the page.

import { call } from './client';
import type { TranscriptionResult } from '../transcribe/progress';
import type {
  AlterMD5Request,
  AudioTrackLanguage,
  ToolInfo,
  ConverterTask,
  DirCheck,
  DownloadReq,
  FileMediaInfo,
  MediaMergeTask,
  PostExportReq,
  VideoMediaInfo,
  Preferences,
  PreferencesAnnouncement,
  PreferencesNetwork,
  SystemProxy,
} from './types';
import type { HistoryItem } from '../logic/tasks';

export const PreferencesService = {
  GetPreferences: () => call<Preferences>('PreferencesService', 'GetPreferences'),
  SetPreferences: (prefs: Preferences) => call<null>('PreferencesService', 'SetPreferences', prefs),
  /** Whether a folder can take downloads: { path (as stored), problem ("" when usable) }. */
  CheckDownloadDir: (path: string) => call<DirCheck>('PreferencesService', 'CheckDownloadDir', path),
  /** Creates a missing download folder; the folder as it will be stored. */
  CreateDownloadDir: (path: string) => call<string>('PreferencesService', 'CreateDownloadDir', path),
  GetAudioTrackLanguages: () => call<AudioTrackLanguage[]>('PreferencesService', 'GetAudioTrackLanguages'),
  GetSystemProxy: () => call<SystemProxy>('PreferencesService', 'GetSystemProxy'),
  GetKV: (key: string) => call<string>('PreferencesService', 'GetKV', key),
  PutKV: (key: string, value: string) => call<null>('PreferencesService', 'PutKV', key, value),
  DeleteKV: (key: string) => call<null>('PreferencesService', 'DeleteKV', key),
};

/** Dialog filter types. */
export type DialogFilter = 'audio' | 'image' | 'video' | 'subtitle';

export const DialogService = {
  /** The chosen folder; empty when the dialog was cancelled or another one is open. */
  PickDirectory: (title: string, dirPath: string) => call<string>('DialogService', 'PickDirectory', title, dirPath),
  /** The chosen files; none when the dialog was cancelled or another one is open. */
  PickMultipleFiles: (title: string, dirPath: string, filter: DialogFilter[]) =>
    call<string[] | null>('DialogService', 'PickMultipleFiles', title, dirPath, filter),
};

export const AppService = {
  Quit: () => call<null>('AppService', 'Quit'),
  GetAnnouncement: () => call<PreferencesAnnouncement>('AppService', 'GetAnnouncement'),
  AnnouncementRead: () => call<null>('AppService', 'AnnouncementRead'),
  GetSystemLanguage: () => call<string>('AppService', 'GetSystemLanguage'),
  /** False when Corvida runs without a window: no file pickers, no file manager. */
  HasDesktop: () => call<boolean>('AppService', 'HasDesktop'),
  /** Opens the file manager: a folder is opened, a file is shown selected. */
  OpenFileLocation: (path: string) => call<null>('AppService', 'OpenFileLocation', path),
  GetClipboardText: () => call<string>('AppService', 'GetClipboardText'),
  OpenLogDirectory: () => call<null>('AppService', 'OpenLogDirectory'),
};

export const ExtractService = {
  /** One extraction task per link, in order; results arrive as "task:extract:post". */
  Post: (urls: string[], scene: 'single' | 'bulk') => call<string[]>('ExtractService', 'Post', urls, scene),
  Cancel: (taskID: string) => call<null>('ExtractService', 'Cancel', taskID),
  GetCookieKVKey: (url: string) => call<string>('ExtractService', 'GetCookieKVKey', url),
};

export const Downloader = {
  Submit: (requests: DownloadReq[]) => call<null>('Downloader', 'Submit', requests),
  Cancel: (taskIDs: string[]) => call<null>('Downloader', 'Cancel', taskIDs),
  StopLive: (taskID: string) => call<null>('Downloader', 'StopLive', taskID),
  /** The remembered downloads, newest first, with the live state of running ones. */
  ListTasks: () => call<HistoryItem[]>('Downloader', 'ListTasks'),
  /** Forgets downloads that are not running; their files stay. */
  RemoveTasks: (taskIDs: string[]) => call<null>('Downloader', 'RemoveTasks', taskIDs),
  ClearFinished: () => call<null>('Downloader', 'ClearFinished'),
  /** Starts a remembered download again under its ID, going on from its parts. */
  Retry: (taskID: string, allowDuplicate: boolean) => call<null>('Downloader', 'Retry', taskID, allowDuplicate),
  /** Starts a reachability test; results arrive as "task:download:test:url". */
  TestURL: (urls: string[], network?: PreferencesNetwork) =>
    network ? call<string>('Downloader', 'TestURL', urls, network) : call<string>('Downloader', 'TestURL', urls),
};

export const ConverterService = {
  Submit: (task: ConverterTask) => call<string>('ConverterService', 'Submit', task),
  GetMediaInfo: (paths: string[]) => call<FileMediaInfo[]>('ConverterService', 'GetMediaInfo', paths),
  Cancel: (taskIDs: string[]) => call<null>('ConverterService', 'Cancel', taskIDs),
};

export const MediaMergeService = {
  /** The streams of each file (pictures are left out). */
  GetMediaStreamInfo: (paths: string[]) => call<VideoMediaInfo[]>('MediaMergeService', 'GetMediaStreamInfo', paths),
  /** Starts a merge; progress and the result arrive as "task:media:merge:progress". */
  MergeMedia: (task: MediaMergeTask) => call<string>('MediaMergeService', 'MergeMedia', task),
  Cancel: (taskID: string) => call<null>('MediaMergeService', 'Cancel', taskID),
};

export const ChecksumService = {
  /** One copy per request; events "task:alter:md5:progress" and "task:alter:md5:status". */
  AlterMD5: (requests: AlterMD5Request[]) => call<string[]>('ChecksumService', 'AlterMD5', requests),
  Cancel: (taskIDs: string[]) => call<null>('ChecksumService', 'Cancel', taskIDs),
};

export const ExportService = {
  /** The saved workbook's path (the next free name when the file exists). */
  PostExport: (req: PostExportReq) => call<{ filePath: string }>('ExportService', 'PostExport', req),
};

export const FileService = {
  FileExists: (filePath: string) => call<boolean>('FileService', 'FileExists', filePath),
  UploadTranscriptionFile: (taskID: string, filePath: string) => call<TranscriptionResult>('FileService', 'UploadTranscriptionFile', taskID, filePath),
  Cancel: (taskID: string) => call<null>('FileService', 'Cancel', taskID),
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

/** Event names of tasks; each carries one JSStreamResp. */
export const TaskEvents = {
  ExtractPost: 'task:extract:post',
  DownloadStatus: 'task:download:status',
  DownloadProgress: 'task:download:progress',
  DownloadOutputFile: 'task:download:outputFile',
  DownloadLive: 'task:download:live',
  ExtractMedia: 'task:extract:media',
  ConverterAdded: 'task:converter:added',
  ConverterProgress: 'task:converter:progress',
  TestURL: 'task:download:test:url',
  MergeProgress: 'task:media:merge:progress',
  MD5Progress: 'task:alter:md5:progress',
  MD5Status: 'task:alter:md5:status',
} as const;

export const UpdateService = {
  /** Starts a check of the tools; its task identifier. Steps arrive as "on:component-update". */
  CheckComponentUpdate: () => call<string>('UpdateService', 'CheckComponentUpdate'),
  /** Each tool with its version and where it comes from. */
  GetComponents: () => call<ToolInfo[]>('UpdateService', 'GetComponents'),
  /** The page has loaded: checks Corvida's own version (steps arrive as "on:app-update"), then the tools. */
  CheckUpdate: () => call<null>('UpdateService', 'CheckUpdate'),
  /** Installs a downloaded package and waits for the installer. */
  InstallSoftware: (path: string) => call<null>('UpdateService', 'InstallSoftware', path),
};

export const UpdateEvents = {
  /** JSStreamResp<ComponentUpdateData>: the steps of a tools check. */
  ComponentUpdate: 'on:component-update',
  /** JSStreamResp<AppUpdateData>: the steps of Corvida's own update. */
  AppUpdate: 'on:app-update',
  /** JSStreamResp<DownloadProgress> while a required tool downloads (total 100). */
  Progress: 'task:download:progress',
  /** The preferences changed (a tool's version was recorded). */
  Config: 'app:update:config',
} as const;
