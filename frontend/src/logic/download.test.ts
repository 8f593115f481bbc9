import assert from 'node:assert/strict';
import { test } from 'node:test';
import type { Post } from '../bridge/types';
import { allowingDuplicates, buildRequests, defaultSelection, duplicatePathOf, optionsOf, pictureOf, skipGroup, toggleOption, type RequestContext } from './download';
import { parseError } from './errors';

const headers: Record<string, string> = { Referer: 'https://site.example/' };

const post: Post = {
  title: 'Sunset over the bay',
  author: { username: 'ann', avatar_url: '', display_name: 'Ann' },
  medias: [
    {
      media_type: 'video',
      resource_url: 'https://site.example/watch/1',
      preview_url: 'https://img.example/1.jpg',
      preview_proxy_url: 'https://relay.example/1.jpg',
      headers,
      duration: 95,
      variants: [
        { quality: 2160, video_url: 'https://cdn.example/v2160.mp4', video_ext: 'mp4', video_codec: 'av1', video_filesize: 900, audio_url: 'https://cdn.example/a.m4a', audio_ext: 'm4a', audio_codec: 'aac', audio_filesize: 100 },
        { quality: 1080, quality_label: '1080p', video_url: 'https://cdn.example/v1080.mp4', video_proxy_url: 'https://relay.example/v1080.mp4', video_ext: 'mp4', video_codec: 'h264', video_filesize: 500, audio_url: 'https://cdn.example/a.m4a', audio_proxy_url: 'https://relay.example/a.m4a', audio_filesize: 100, is_default: true },
        { quality: 360, video_url: 'https://cdn.example/v360.mp4', video_ext: 'mp4', video_filesize: 50 },
      ],
      subtitles: [
        { language_name: 'English', language_tag: 'en', urls: [{ url: 'https://cdn.example/en.vtt', format: 'vtt' }] },
        { language_name: 'Empty', language_tag: 'xx', urls: [{ url: ' ', format: 'srt' }] },
      ],
    },
    {
      media_type: 'audio',
      resource_url: 'https://site.example/watch/1',
      variants: [
        { audio_url: 'https://cdn.example/en.m4a', audio_ext: 'm4a', language_tag: 'en', language_name: 'English', audio_filesize: 10 },
        { audio_url: 'https://cdn.example/ja.m4a', audio_ext: '.M4A', language_tag: 'ja', language_name: '日本語', is_default: true },
      ],
    },
    { media_type: 'image', resource_url: 'https://img.example/full.jpg', resource_proxy_url: 'https://relay.example/full.jpg' },
  ],
};

let n = 0;
const ctx: RequestContext = { scene: 'post', typeWords: { video: 'video', audio: 'audio', image: 'image', subtitle: 'subtitle', file: 'file' }, newID: () => `id-${++n}` };

test('options are grouped by kind with labels, sizes and the default marked', () => {
  const opts = optionsOf(post);
  assert.deepEqual(
    opts.map((o) => [o.key, o.kind, o.label, o.isDefault]),
    [
      ['m0v0', 'video', '4K', false],
      ['m0v1', 'video', '1080p', true],
      ['m0v2', 'video', '360p', false],
      ['m1v0', 'audio', 'English', false],
      ['m1v1', 'audio', '日本語', true],
      ['m2', 'image', '', true],
      ['m0s0', 'subtitle', 'English', false],
    ],
  );
  assert.equal(opts[0].size, 1000, 'video and audio stream sizes add up');
  assert.equal(opts[2].size, 50);
  assert.equal(opts[4].format, 'm4a');
});

test('default choice: the default video variant and every image; subtitles and extra audio are opt-in', () => {
  const opts = optionsOf(post);
  assert.deepEqual([...defaultSelection(opts)].sort(), ['m0v1', 'm2']);
  const audioOnly: Post = { medias: [post.medias[1]] };
  assert.deepEqual([...defaultSelection(optionsOf(audioOnly))], ['m0v1']);
});

test('variants of one media are a single choice that clicking cannot empty; lone options switch on and off', () => {
  const opts = optionsOf(post);
  let chosen = defaultSelection(opts);
  chosen = toggleOption(opts, chosen, 'm0v2');
  assert.deepEqual([...chosen].sort(), ['m0v2', 'm2']);
  chosen = toggleOption(opts, chosen, 'm0v2');
  assert.deepEqual([...chosen].sort(), ['m0v2', 'm2'], 'choosing the chosen quality again keeps it');
  chosen = toggleOption(opts, chosen, 'm0s0');
  assert.deepEqual([...chosen].sort(), ['m0s0', 'm0v2', 'm2']);
  chosen = toggleOption(opts, chosen, 'm0s0');
  chosen = toggleOption(opts, chosen, 'm2');
  assert.deepEqual([...chosen].sort(), ['m0v2']);
  chosen = toggleOption(opts, chosen, 'm1v0');
  chosen = skipGroup(opts, chosen, 'm1');
  assert.deepEqual([...chosen].sort(), ['m0v2']);
});

test('one request per output file: video+audio streams share one request', () => {
  n = 0;
  const opts = optionsOf(post);
  const chosen = new Set(['m0v1', 'm1v1', 'm2', 'm0s0']);
  const reqs = buildRequests(post, opts, chosen, ctx);
  assert.equal(reqs.length, 4);
  const [video, audio, image, sub] = reqs;

  assert.deepEqual(video, {
    taskID: 'id-1',
    fileURLs: [
      { url: 'https://cdn.example/v1080.mp4', fallbackURL: 'https://relay.example/v1080.mp4', header: headers, size: 500, kind: 'video', quality: 1080, codec: 'h264' },
      { url: 'https://cdn.example/a.m4a', fallbackURL: 'https://relay.example/a.m4a', header: headers, size: 100, kind: 'audio', quality: 1080 },
    ],
    outputType: 'video',
    FileExt: '.mp4',
    playlistName: 'Ann',
    postText: 'Sunset over the bay',
    scene: 'post',
    OutputTypeCopywriting: 'video',
  });
  assert.equal(audio.outputType, 'audio');
  assert.equal(audio.FileExt, '.m4a');
  assert.deepEqual(audio.fileURLs, [{ url: 'https://cdn.example/ja.m4a', fallbackURL: '', header: {}, size: 0, language: 'ja', kind: 'audio' }]);
  assert.equal(image.outputType, 'image');
  assert.equal(image.FileExt, '', 'the pipeline finds the extension of a bare resource');
  assert.deepEqual(image.fileURLs, [{ url: 'https://img.example/full.jpg', fallbackURL: 'https://relay.example/full.jpg', header: {}, size: 0 }]);
  assert.equal(sub.outputType, 'subtitle');
  assert.equal(sub.FileExt, '.vtt');
  assert.deepEqual(sub.fileURLs, [{ url: 'https://cdn.example/en.vtt', fallbackURL: '', header: headers, size: 0, language: 'en' }]);
  assert.equal(new Set(reqs.map((r) => r.taskID)).size, 4, 'every request has its own task');
  // The request must not alias the post's header map.
  video.fileURLs[0].header.X = '1';
  assert.equal(post.medias[0].headers?.['X'], undefined);
});

test('requests name the page they came from, so that an expired link can be looked up again', () => {
  n = 0;
  const [video] = buildRequests(post, optionsOf(post), new Set(['m0v1']), { ...ctx, pageURL: 'https://site.example/watch/1' });
  assert.equal(video.pageURL, 'https://site.example/watch/1');
  assert.equal(buildRequests(post, optionsOf(post), new Set(['m0v1']), ctx)[0].pageURL, undefined);
});

test('a variant with one stream is one URL; live and page links keep their meaning', () => {
  n = 0;
  const opts = optionsOf(post);
  const [low] = buildRequests(post, opts, new Set(['m0v2']), ctx);
  assert.equal(low.fileURLs.length, 1);

  const live: Post = { text: 'Live now', medias: [{ media_type: 'live', resource_url: 'https://live.example/index.m3u8' }] };
  const [lr] = buildRequests(live, optionsOf(live), defaultSelection(optionsOf(live)), ctx);
  assert.equal(lr.outputType, 'live');
  assert.equal(lr.postText, 'Live now', 'the text stands in for a missing title');
  assert.equal(lr.OutputTypeCopywriting, 'video');

  const page: Post = { medias: [{ media_type: 'video', resource_url: 'https://site.example/p/9', resource_url_type: 'post' }] };
  const [pr] = buildRequests(page, optionsOf(page), defaultSelection(optionsOf(page)), ctx);
  assert.equal(pr.resource_url_type, 'post');
  assert.equal(pr.playlistName, '');
});

test('nothing chosen, nothing requested; a post without usable media offers nothing', () => {
  assert.deepEqual(buildRequests(post, optionsOf(post), new Set(), ctx), []);
  assert.deepEqual(optionsOf({ medias: [{ media_type: 'video', resource_url: '', variants: [{ quality: 720 }] }] }), []);
});

test('the card picture goes through Corvida: the relay address bare, the picture itself with its host\'s headers', () => {
  const headers = { Referer: 'https://site.example/' };
  assert.deepEqual(pictureOf({ medias: [{ media_type: 'video', resource_url: 'x', preview_url: '//img.example/p.jpg', preview_proxy_url: 'https://relay.example/p.jpg', headers }] }), { url: 'https://relay.example/p.jpg', headers: {} });
  assert.deepEqual(pictureOf({ medias: [{ media_type: 'video', resource_url: 'x', preview_url: '//img.example/p.jpg', headers }] }), { url: 'https://img.example/p.jpg', headers });
  assert.deepEqual(pictureOf({ medias: [{ media_type: 'image', resource_url: 'https://img.example/full.png' }] }), { url: 'https://img.example/full.png', headers: {} });
  assert.equal(pictureOf({ medias: [{ media_type: 'video', resource_url: 'x' }] }), null);
});

test('variants carry their media\'s length; a live stream and a picture have none', () => {
  const withLength: Post = { medias: [{ media_type: 'video', resource_url: 'x', duration: 95, variants: [{ quality: 720, video_url: 'https://a/720.mp4' }] }, { media_type: 'image', resource_url: 'https://a/p.jpg', duration: 5 }, { media_type: 'live', resource_url: 'https://a/live.m3u8', duration: 30 }] };
  assert.deepEqual(optionsOf(withLength).map((o) => o.duration), [95, 0, 0]);
});

test('a start refused as already downloaded names the file; the repeat asks for a duplicate under the same tasks', () => {
  n = 0;
  const refusal = { message: 'exists', httpCode: 0, serverCode: '', clientCode: 'duplicateDownloadError', needCookie: false, detail: '/home/me/Videos/Sunset over the bay.mp4' };
  assert.equal(duplicatePathOf(parseError(refusal)), '/home/me/Videos/Sunset over the bay.mp4');
  assert.equal(duplicatePathOf(parseError(`submit: ${JSON.stringify(refusal)}`)), '/home/me/Videos/Sunset over the bay.mp4');
  assert.equal(duplicatePathOf(parseError({ ...refusal, clientCode: 'diskFullError' })), null);
  assert.equal(duplicatePathOf(null), null);

  const first = buildRequests(post, optionsOf(post), new Set(['m0v1', 'm2']), ctx);
  const again = allowingDuplicates(first);
  assert.deepEqual(again.map((r) => [r.taskID, r.allowDuplicate]), [['id-1', true], ['id-2', true]]);
  assert.deepEqual({ ...again[0], allowDuplicate: undefined }, { ...first[0], allowDuplicate: undefined });
  assert.equal(first[0].allowDuplicate, undefined, 'the first requests stay as they were');
});
