// Runs the page's unit tests (src/**/*.test.ts) with node's test runner.
// Node cannot load TypeScript by itself here, so the test files are bundled
// first with rolldown (the bundler vite is built on) into .unit-tests/.

import { spawnSync } from 'node:child_process';
import { readdirSync, rmSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { rolldown } from 'rolldown';

const root = fileURLToPath(new URL('..', import.meta.url));
const outDir = join(root, '.unit-tests');

function findTests(dir) {
  const out = [];
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isDirectory()) out.push(...findTests(p));
    else if (e.name.endsWith('.test.ts') || e.name.endsWith('.test.tsx')) out.push(p);
  }
  return out;
}

const files = findTests(join(root, 'src'));
if (files.length === 0) {
  console.error('no unit tests found under src/');
  process.exit(1);
}
const input = Object.fromEntries(files.map((f) => [relative(join(root, 'src'), f).replace(/\.tsx?$/, '').replaceAll('/', '__'), f]));

rmSync(outDir, { recursive: true, force: true });
const bundle = await rolldown({
  input,
  platform: 'node',
  external: [/^node:/],
  logLevel: 'warn',
});
await bundle.write({ dir: outDir, format: 'es', entryFileNames: '[name].mjs', chunkFileNames: 'shared-[hash].mjs' });
await bundle.close();

const tests = Object.keys(input).map((n) => join(outDir, `${n}.mjs`));
const res = spawnSync(process.execPath, ['--test', ...process.argv.slice(2), ...tests], { stdio: 'inherit' });
process.exit(res.status ?? 1);
