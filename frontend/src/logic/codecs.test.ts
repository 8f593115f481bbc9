import assert from 'node:assert/strict';
import { test } from 'node:test';
import { codecName } from './codecs';

test('codec strings read as the names people know', () => {
  const cases: [string | undefined, string][] = [
    ['avc1.64001f', 'H.264'],
    ['avc1.4D401E', 'H.264'],
    ['h264', 'H.264'],
    ['hvc1.1.6.L93.B0', 'H.265'],
    ['hev1.2.4.L120.90', 'H.265'],
    ['hevc', 'H.265'],
    ['av01.0.05M.08', 'AV1'],
    ['av1', 'AV1'],
    ['vp09.00.10.08', 'VP9'],
    ['vp9', 'VP9'],
    ['mp4a.40.2', 'AAC'],
    ['mp4a.40.5', 'AAC'],
    ['aac', 'AAC'],
    ['opus', 'Opus'],
    ['Opus', 'Opus'],
    ['mp3', 'MP3'],
    ['mp4a.6B', 'MP3'],
    ['mp4a.40.34', 'MP3'],
    ['theora', 'theora'],
    ['', ''],
    [undefined, ''],
  ];
  for (const [codec, name] of cases) assert.equal(codecName(codec), name, String(codec));
});
