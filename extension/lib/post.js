// What a page's post offers for download: one item per variant of each
// media (or the media's own file when it has no variants), the variant the
// extraction marked as default flagged, and the request that downloads it.

function file(url, fallback, headers, size) {
  return { url, fallbackURL: fallback || '', header: { ...(headers || {}) }, size: size > 0 ? size : 0 };
}

function stream(f, kind, v) {
  f.kind = kind;
  if (v.quality > 0) f.quality = v.quality;
  const codec = kind === 'video' ? v.video_codec : v.audio_codec;
  if (codec) f.codec = codec;
  return f;
}

function dotted(ext) {
  if (!ext) return '';
  return ext.startsWith('.') ? ext : `.${ext}`;
}

// The extension of a plain file link ("" when it has none worth keeping).
function extOfURL(url) {
  try {
    const name = new URL(url).pathname.split('/').pop() || '';
    const m = /\.([A-Za-z0-9]{1,10})$/.exec(name);
    return m ? `.${m[1].toLowerCase()}` : '';
  } catch {
    return '';
  }
}

/** The items of `post`, in media order. */
export function itemsOf(post) {
  const items = [];
  (post?.medias || []).forEach((m, mi) => {
    const type = m.media_type || 'video';
    const variants = Array.isArray(m.variants) ? m.variants : [];
    if (variants.length === 0) {
      if (!m.resource_url) return;
      items.push({
        key: `${mi}`,
        type,
        label: type,
        ext: extOfURL(m.resource_url),
        isDefault: true,
        fileURLs: [file(m.resource_url, m.resource_proxy_url, m.headers, 0)],
      });
      return;
    }
    const marked = variants.findIndex((v) => v.is_default);
    variants.forEach((v, vi) => {
      const urls = [];
      if (type === 'audio') {
        if (v.audio_url) urls.push(stream(file(v.audio_url, v.audio_proxy_url, m.headers, v.audio_filesize), 'audio', v));
        else if (v.video_url) urls.push(stream(file(v.video_url, v.video_proxy_url, m.headers, v.video_filesize), 'video', v));
      } else {
        if (v.video_url) urls.push(stream(file(v.video_url, v.video_proxy_url, m.headers, v.video_filesize), 'video', v));
        if (v.audio_url) urls.push(stream(file(v.audio_url, v.audio_proxy_url, m.headers, v.audio_filesize), 'audio', v));
      }
      if (urls.length === 0) return;
      const ext = type === 'audio' ? v.audio_ext || v.video_ext : v.video_ext || v.audio_ext;
      items.push({
        key: `${mi}.${vi}`,
        type,
        label: [v.quality_label || (v.quality ? `${v.quality}p` : ''), ext].filter(Boolean).join(' ') || type,
        ext: dotted(ext),
        isDefault: marked >= 0 ? vi === marked : vi === 0,
        fileURLs: urls,
      });
    });
  });
  return items;
}

/** The request that downloads `item` of `post`. */
export function startRequest(post, item, id, saveDir, pageURL) {
  const req = {
    id,
    fileURLs: item.fileURLs,
    fileType: item.type,
    filename: (post.title || post.text || '').trim(),
    fileExt: item.ext,
    saveDir: saveDir || '',
    lastMotifyTime: new Date().toISOString(),
  };
  if (pageURL) req.pageURL = pageURL;
  return req;
}
