// Every screen in every language of the page: no key names, no English left
// on a screen in another language, the html language and direction set, and
// Arabic laid out right to left.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { startCorvida } from './support/corvida.mjs';
import { openScreen } from './support/screens.mjs';
import { pageTexts } from './support/texts.mjs';

const ROUTES = ['home', 'tasks', 'convert', 'editor', 'transcribe', 'tools', 'browsers', 'settings'];

/** What a user can read on the screen in front: text nodes, labels, placeholders, titles. */
function visibleTexts(page) {
  return page.evaluate(() => {
    const out = [];
    const shown = (el) => el && el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true });
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const text = n.nodeValue.trim();
      if (text && shown(n.parentElement) && !n.parentElement.closest('script,style,[translate="no"]')) out.push(text);
    }
    for (const el of document.body.querySelectorAll('[aria-label],[placeholder],[title],[alt]')) {
      if (!shown(el)) continue;
      for (const a of ['aria-label', 'placeholder', 'title', 'alt']) {
        const v = el.getAttribute(a)?.trim();
        if (v) out.push(v);
      }
    }
    return [...new Set(out)];
  });
}

describe('languages', { timeout: 600_000 }, () => {
  let corvida;
  let browser;
  let texts;

  before(async () => {
    texts = await pageTexts();
    corvida = await startCorvida();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await corvida?.stop();
  });

  test('every screen in every language: no key names and no English left over', async () => {
    const en = texts.tables.en;
    const keys = Object.keys(en);
    const found = [];
    for (const { code, html } of texts.LANGUAGES) {
      await corvida.useLanguage(code);
      const table = texts.tables[code];
      assert.ok(table, `${code}: no texts`);
      // English texts this language says differently: seeing one means a text bypassed the table.
      // (Words this language also uses, for some other text, do not count.)
      const own = new Set(Object.values(table));
      const english = new Set(keys.filter((k) => table[k] !== en[k] && !own.has(en[k]) && !en[k].includes('{') && /[a-z]{3}/i.test(en[k])).map((k) => en[k]));
      const page = await openScreen(browser, corvida);
      await page.locator(`html[lang="${html}"]`).waitFor({ state: 'attached' });
      for (const route of ROUTES) {
        await page.evaluate((r) => (window.location.hash = r), route);
        await page.locator('.screen:not([hidden]) h1').first().waitFor();
        // Screens that load something first settle before they are read.
        await page.waitForTimeout(150);
        for (const text of [await page.title(), ...(await visibleTexts(page))]) {
          const key = keys.find((k) => text.includes(k));
          if (key) found.push(`${code} #${route}: key name "${key}" in "${text}"`);
          if (code !== 'en' && english.has(text)) found.push(`${code} #${route}: English "${text}"`);
        }
      }
      assert.deepEqual(page.problems, [], code);
      await page.context().close();
    }
    assert.deepEqual(found, []);
  });

  test('Arabic lays the page out right to left; English left to right', async () => {
    for (const [code, dir] of [
      ['ar', 'rtl'],
      ['en', 'ltr'],
    ]) {
      await corvida.useLanguage(code);
      const page = await openScreen(browser, corvida, '#settings');
      await page.locator(`html[dir="${dir}"]`).waitFor({ state: 'attached' });
      assert.equal(await page.evaluate(() => getComputedStyle(document.body).direction), dir);
      const links = page.getByRole('navigation').getByRole('link');
      const first = await links.first().boundingBox();
      const last = await links.last().boundingBox();
      const brand = await page.locator('.brand').boundingBox();
      const main = await page.locator('.screen:not([hidden]) h1').first().boundingBox();
      if (dir === 'rtl') {
        assert.ok(first.x > last.x, 'the first link is the rightmost');
        assert.ok(brand.x > first.x, 'the name of the program at the right');
        assert.ok(main.x + main.width > 1280 / 2, 'headings start at the right');
      } else {
        assert.ok(first.x < last.x && brand.x < first.x);
      }
      await page.context().close();
    }
  });
});
