// Typed wrappers of the editor's bound methods and its events.

import { call } from '../bridge/client';
import type { LutInfo, VideoInfo } from './logic';

export const EditEvents = {
  Status: 'task:videoedit:status',
  Output: 'task:videoedit:output',
} as const;

export interface FileInfo {
  filename: string;
  filepath: string;
  filesize: number;
  filetype: string;
  width: number;
  height: number;
}

export const VideoEditService = {
  GetVideoInfo: (paths: string[]) => call<VideoInfo[]>('VideoEditService', 'GetVideoInfo', paths),
  GetFileinfo: (path: string) => call<FileInfo>('VideoEditService', 'GetFileinfo', path),
  GetLutsList: () => call<LutInfo[]>('VideoEditService', 'GetLutsList'),
  /** PNG bytes (base64) of the edited picture at `seconds`. */
  GetPreviewFrame: (videoInfo: VideoInfo, settings: unknown, seconds: number) =>
    call<string>('VideoEditService', 'GetPreviewFrame', { videoInfo: { ...videoInfo, thumbnail: '' }, settings, seconds }),
  Download: (url: string, saveDir: string, fileName: string) => call<null>('VideoEditService', 'Download', url, saveDir, fileName),
  Submit: (tasks: { taskID: string; videoInfo: VideoInfo }[], settings: unknown) =>
    call<null>('VideoEditService', 'Submit', { tasks: tasks.map((t) => ({ ...t, videoInfo: { ...t.videoInfo, thumbnail: '' } })), settings }),
  Cancel: (tasks: { taskID: string; filePath: string }[]) => call<null>('VideoEditService', 'Cancel', tasks),
};
