// A local origin for the page tests: a page with a <video>, its clip and
// picture (with byte ranges), an HLS stream in two qualities, and a live HLS
// stream that never ends, also on a page of its own.

import { spawnSync } from 'node:child_process';
import { createReadStream } from 'node:fs';
import { mkdir, readdir, stat, writeFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { join } from 'node:path';

/** Runs ffmpeg quietly; throws with its messages when it fails. */
export function ffmpeg(args) {
  const r = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`ffmpeg ${args.join(' ')}: ${r.stderr}`);
}

const MASTER = `#EXTM3U
#EXT-X-STREAM-INF:BANDWIDTH=600000,RESOLUTION=320x240,CODECS="avc1.64000d,mp4a.40.2"
hi/index.m3u8
#EXT-X-STREAM-INF:BANDWIDTH=200000,RESOLUTION=160x120,CODECS="avc1.64000b,mp4a.40.2"
lo/index.m3u8
`;

/** Generates the media of the origin in `dir`: a short clip, its picture, the clip as HLS in two qualities and a 40-segment HLS stream. */
export async function makeFixtures(dir) {
  await mkdir(join(dir, 'live'), { recursive: true });
  await mkdir(join(dir, 'vod', 'hi'), { recursive: true });
  await mkdir(join(dir, 'vod', 'lo'), { recursive: true });
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=25', '-f', 'lavfi', '-i', 'sine=frequency=440', '-t', '3', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', join(dir, 'harbour.mp4')]);
  ffmpeg(['-i', join(dir, 'harbour.mp4'), '-frames:v', '1', join(dir, 'harbour.jpg')]);
  ffmpeg(['-f', 'lavfi', '-i', 'mandelbrot=size=480x270', '-frames:v', '1', join(dir, 'webcam.jpg')]);
  for (const [name, size] of [['hi', '320x240'], ['lo', '160x120']]) {
    ffmpeg(['-i', join(dir, 'harbour.mp4'), '-s', size, '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-g', '25', '-c:a', 'aac', '-f', 'hls', '-hls_time', '1', '-hls_playlist_type', 'vod', '-hls_segment_filename', join(dir, 'vod', name, 's%d.ts'), join(dir, 'vod', name, 'index.m3u8')]);
  }
  await writeFile(join(dir, 'vod', 'master.m3u8'), MASTER);
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=25', '-f', 'lavfi', '-i', 'sine=frequency=660', '-t', '40', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-g', '25', '-c:a', 'aac', '-shortest', '-f', 'hls', '-hls_time', '1', '-hls_list_size', '0', '-hls_segment_filename', join(dir, 'live', 'seg%d.ts'), join(dir, 'live', 'all.m3u8')]);
}

/** Serves the fixtures of `dir` on 127.0.0.1; { server, base }. */
export async function startOrigin(dir) {
  const liveStart = Date.now();
  const liveSegments = (await readdir(join(dir, 'live'))).filter((n) => n.endsWith('.ts')).length;
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === '/watch/harbour') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(`<!doctype html><html><head><title>Harbour at dusk</title><meta property="og:title" content="Harbour at dusk"><meta property="og:image" content="/media/harbour.jpg"></head>
<body><h1>Harbour at dusk</h1><video controls width="320" poster="/media/harbour.jpg"><source src="/media/harbour.mp4" type="video/mp4"></video></body></html>`);
      return;
    }
    if (url.pathname === '/watch/webcam') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(`<!doctype html><html><head><title>Harbour webcam</title><meta property="og:title" content="Harbour webcam"><meta property="og:image" content="/media/webcam.jpg"></head>
<body><h1>Harbour webcam</h1><video controls width="320" poster="/media/webcam.jpg"><source src="/live/index.m3u8" type="application/x-mpegURL"></video></body></html>`);
      return;
    }
    if (url.pathname === '/media/harbour.mp4') return sendFile(req, res, join(dir, 'harbour.mp4'), 'video/mp4');
    if (url.pathname === '/media/harbour.jpg') return sendFile(req, res, join(dir, 'harbour.jpg'), 'image/jpeg');
    if (url.pathname === '/media/webcam.jpg') return sendFile(req, res, join(dir, 'webcam.jpg'), 'image/jpeg');
    if (url.pathname === '/live/index.m3u8') {
      // A sliding window over the generated segments, without an end: a live stream.
      const now = Math.min(Math.floor((Date.now() - liveStart) / 1000), liveSegments - 4);
      const lines = ['#EXTM3U', '#EXT-X-VERSION:3', '#EXT-X-TARGETDURATION:1', `#EXT-X-MEDIA-SEQUENCE:${now}`];
      for (let i = now; i < now + 4; i++) lines.push('#EXTINF:1.000000,', `seg${i}.ts`);
      res.writeHead(200, { 'Content-Type': 'application/vnd.apple.mpegurl', 'Cache-Control': 'no-cache' });
      res.end(`${lines.join('\n')}\n`);
      return;
    }
    const vod = /^\/vod\/((?:(?:hi|lo)\/)?[\w.]+\.(?:m3u8|ts))$/.exec(url.pathname);
    if (vod) return sendFile(req, res, join(dir, 'vod', vod[1]), vod[1].endsWith('.ts') ? 'video/mp2t' : 'application/vnd.apple.mpegurl');
    const seg = /^\/live\/(seg\d+\.ts)$/.exec(url.pathname);
    if (seg) return sendFile(req, res, join(dir, 'live', seg[1]), 'video/mp2t');
    res.writeHead(404);
    res.end();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { server, base: `http://127.0.0.1:${server.address().port}` };
}

/**
 * A small origin on 127.0.0.1 for one test file; { server, base }. `routes`
 * maps a path to [file, content type] (served with byte ranges) or to a
 * function (req, res, base) answering itself; `onRequest` sees every request.
 */
export async function startRoutes(routes, onRequest = () => {}) {
  let base = '';
  const server = createServer((req, res) => {
    const path = new URL(req.url, 'http://127.0.0.1').pathname;
    onRequest(path, req);
    const route = routes[path];
    if (typeof route === 'function') return route(req, res, base);
    if (route) return void sendFile(req, res, route[0], route[1]);
    res.writeHead(404);
    res.end();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${server.address().port}`;
  return { server, base };
}

/** Answers with the file at `path` (byte ranges and HEAD included), 404 when it is missing. */
export async function sendFile(req, res, path, type) {
  let size;
  try {
    size = (await stat(path)).size;
  } catch {
    res.writeHead(404);
    res.end();
    return;
  }
  const range = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range ?? '');
  let start = 0;
  let end = size - 1;
  if (range) {
    start = range[1] ? Number(range[1]) : Math.max(0, size - Number(range[2]));
    end = range[1] && range[2] ? Math.min(Number(range[2]), size - 1) : size - 1;
    if (start >= size) {
      res.writeHead(416, { 'Content-Range': `bytes */${size}` });
      res.end();
      return;
    }
    res.writeHead(206, { 'Content-Type': type, 'Content-Length': end - start + 1, 'Content-Range': `bytes ${start}-${end}/${size}`, 'Accept-Ranges': 'bytes' });
  } else {
    res.writeHead(200, { 'Content-Type': type, 'Content-Length': size, 'Accept-Ranges': 'bytes' });
  }
  if (req.method === 'HEAD') {
    res.end();
    return;
  }
  createReadStream(path, { start, end }).pipe(res);
}

