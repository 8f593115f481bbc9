// The spreadsheet of an extracted post: one row per media file.

import type { Post, PostExportReq } from '../bridge/types';

export interface ExportTexts {
  index: string;
  copywriting: string;
  postURL: string;
  fileType: string;
  fileURL: string;
  /** The word for a media type ("video", "audio", "image", ...). */
  kind: (mediaType: string) => string;
}

/** A file name made from a post's title: no folder separators or control characters, at most 80 characters. */
export function sheetFileName(title: string): string {
  const cleaned = Array.from(title.replace(/[\u0000-\u001f\u007f/\\:*?"<>|]+/g, ' ').replace(/\s+/g, ' ').trim())
    .slice(0, 80)
    .join('')
    .replace(/^[.\-\s]+/, '')
    .trim();
  return `${cleaned || 'post'}.xlsx`;
}

/** The export request of `post` found at `pageURL`, saved as `outputPath`. */
export function postExportRequest(post: Post, pageURL: string, outputPath: string, texts: ExportTexts): PostExportReq {
  const files = post.medias.map((m, i) => {
    const url = m.resource_url || m.variants?.find((v) => v.video_url)?.video_url || m.variants?.find((v) => v.audio_url)?.audio_url || '';
    const name = lastSegment(url);
    return { fileType: texts.kind(m.media_type), fileLink: { url, displayText: name || `${texts.kind(m.media_type)} ${i + 1}` } };
  });
  return {
    outputPath,
    header: { indexName: texts.index, copywritingName: texts.copywriting, postURLName: texts.postURL, fileTypeName: texts.fileType, fileURLName: texts.fileURL },
    items: [{ serialNumber: 1, copywriting: (post.text || post.title || '').trim(), postURL: post.post_url || pageURL, files }],
  };
}

function lastSegment(url: string): string {
  try {
    const path = new URL(url).pathname;
    return decodeURIComponent(path.slice(path.lastIndexOf('/') + 1));
  } catch {
    return '';
  }
}
