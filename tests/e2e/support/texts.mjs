// The page's text tables, read from its sources (frontend/src/i18n.ts,
// bundled with the page's own bundler), for tests that check what a screen
// says in every language.

import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { repoRoot } from './corvida.mjs';

/** { LANGUAGES, tables: { code: { key: text } }, fillText } */
export async function pageTexts() {
  const { rolldown } = await import(pathToFileURL(join(repoRoot, 'frontend', 'node_modules', 'rolldown', 'dist', 'index.mjs')).href);
  const dir = await mkdtemp(join(tmpdir(), 'corvida-texts-'));
  try {
    const bundle = await rolldown({ input: join(repoRoot, 'frontend', 'src', 'i18n.ts'), platform: 'node', logLevel: 'silent' });
    await bundle.write({ file: join(dir, 'i18n.mjs'), format: 'es' });
    await bundle.close();
    const m = await import(pathToFileURL(join(dir, 'i18n.mjs')).href);
    return { LANGUAGES: m.LANGUAGES, tables: m.textTables(), fillText: m.fillText };
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
}
