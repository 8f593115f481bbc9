// The order of the audio-language list: the languages people pick first,
// then every other one in the order Corvida lists them.

import type { AudioTrackLanguage } from '../bridge/types';

/** The interface languages of the page, in menu order. */
export const PAGE_LANGUAGES = ['en', 'zh'];

/** A language tag as compared here: "de_DE.UTF-8" → "de-de". */
export function normalizeTag(tag: string | null | undefined): string {
  return (tag ?? '').trim().replace(/_/g, '-').split('.')[0].toLowerCase();
}

/**
 * Splits the list into the common choices — the system language (its base
 * language and the tag itself), English, then the page's languages — and the
 * rest. Tags compare without regard to case; each language appears once.
 */
export function orderLanguages(list: AudioTrackLanguage[], systemTag: string): { common: AudioTrackLanguage[]; rest: AudioTrackLanguage[] } {
  const sys = normalizeTag(systemTag);
  const base = sys.split('-')[0];
  const wanted = [base, sys, 'en', ...PAGE_LANGUAGES].filter((x, i, all) => x && all.indexOf(x) === i);
  const byTag = new Map(list.map((l) => [l.value.toLowerCase(), l]));
  const common = wanted.map((tag) => byTag.get(tag)).filter((l): l is AudioTrackLanguage => !!l);
  const taken = new Set(common);
  return { common, rest: list.filter((l) => !taken.has(l)) };
}
