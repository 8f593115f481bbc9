// Readable names for the codec strings media lists carry: RFC 6381 codec
// parameters ("avc1.64001f", "mp4a.40.2") as well as the plain names
// extractors use ("h264", "opus").

const NAMES: [RegExp, string][] = [
  [/^(avc[1-4]|h\.?264|x264)\b/, 'H.264'],
  [/^(hvc1|hev1|h\.?265|hevc|x265)\b/, 'H.265'],
  [/^(av01|av1)\b/, 'AV1'],
  [/^(vp09|vp9)\b/, 'VP9'],
  [/^(vp08|vp8)\b/, 'VP8'],
  // MPEG-4 audio object types 1–5 and 29 are AAC; 0x69 and 0x6b (and .40.34) are MP3.
  [/^mp4a\.(69|6b|40\.34)$/, 'MP3'],
  [/^(mp4a|aac)\b/, 'AAC'],
  [/^(mp3|mp4a\.40\.34)$/, 'MP3'],
  [/^opus$/, 'Opus'],
  [/^vorbis$/, 'Vorbis'],
  [/^flac$/, 'FLAC'],
  [/^(ac-3|ac3)$/, 'AC-3'],
  [/^(ec-3|eac3)$/, 'E-AC-3'],
];

/** "avc1.64001f" → "H.264", "mp4a.40.2" → "AAC", "opus" → "Opus"; an unknown codec is returned as given, "" stays "". */
export function codecName(codec: string | undefined): string {
  const c = (codec ?? '').trim();
  if (!c) return '';
  const lower = c.toLowerCase();
  for (const [re, name] of NAMES) if (re.test(lower)) return name;
  return c;
}
