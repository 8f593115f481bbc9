import assert from 'node:assert/strict';
import { test } from 'node:test';
import { AUDIO_FORMATS, converterTask, formatsFor, IMAGE_FORMATS, kindOfPath, VIDEO_FORMATS } from './formats';

test('format lists', () => {
  assert.equal(VIDEO_FORMATS.length, 15);
  assert.equal(AUDIO_FORMATS.length, 16);
  assert.equal(IMAGE_FORMATS.length, 16);
  assert.deepEqual(AUDIO_FORMATS.find((f) => f.name === 'iPhone Ringtone'), { name: 'iPhone Ringtone', ext: '.m4r' });
  assert.equal(VIDEO_FORMATS[14].ext, '.3g2');
});

test('kinds by extension and the targets offered', () => {
  assert.equal(kindOfPath('/a/b.MP4'), 'video');
  assert.equal(kindOfPath('/a/b.flac'), 'audio');
  assert.equal(kindOfPath('/a/b.heic'), 'image');
  assert.equal(kindOfPath('/a/noext'), null);
  assert.equal(kindOfPath('/a/.hidden'), null);
  const forAudio = formatsFor(['audio']);
  assert.equal(forAudio.video.length, 0);
  assert.equal(forAudio.audio.length, 16);
  const forVideo = formatsFor(['video']);
  assert.deepEqual(forVideo.image.map((f) => f.ext), ['.gif']);
  const mixed = formatsFor(['video', 'audio']);
  assert.deepEqual([mixed.video.length, mixed.audio.length, mixed.image.length], [0, 16, 0]);
});

test('the result goes next to the source with the new extension', () => {
  assert.deepEqual(converterTask('id', '/home/me/clip.final.mov', '.mp4', 'video'), { task_id: 'id', type: 'video', inputFilePath: '/home/me/clip.final.mov', outputDir: '/home/me', outputName: 'clip.final.mp4' });
  assert.equal(converterTask('id', '/song', '.mp3', 'audio').outputName, 'song.mp3');
  assert.equal(converterTask('id', '/song', '.mp3', 'audio').outputDir, '/');
});
