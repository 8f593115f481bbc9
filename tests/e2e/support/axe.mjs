// Accessibility checks with axe-core, run inside the page under test.

import { createRequire } from 'node:module';
import { readFile } from 'node:fs/promises';

const require = createRequire(import.meta.url);
let source;

/** The failures that matter: axe's "serious" and "critical" ones. */
export const BLOCKING = new Set(['serious', 'critical']);

/** Injects axe into `page` (once per document) and checks it; resolves with axe's violations. */
export async function runAxe(page, { include = undefined } = {}) {
  source ??= await readFile(require.resolve('axe-core/axe.min.js'), 'utf8');
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) {
    await page.addScriptTag({ content: source });
  }
  return page.evaluate(async (include) => {
    const result = await window.axe.run(include ?? document, { resultTypes: ['violations'] });
    return result.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      help: v.help,
      helpUrl: v.helpUrl,
      nodes: v.nodes.map((n) => ({ impact: n.impact, target: n.target.join(' '), summary: n.failureSummary })),
    }));
  }, include);
}

/** One line per failing element of the serious and critical violations: rule, element, what is wrong. */
export function describeViolations(violations) {
  const lines = [];
  for (const v of violations) {
    for (const n of v.nodes) {
      if (!BLOCKING.has(n.impact ?? v.impact)) continue;
      lines.push(`[${n.impact ?? v.impact}] ${v.id} at ${n.target}: ${v.help}\n    ${(n.summary ?? '').replace(/\n/g, '\n    ')}`);
    }
  }
  return lines;
}
