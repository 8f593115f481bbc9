// Accessibility of every screen against the real program, checked by axe-core
// in the light and the dark theme and in right-to-left layout, with the
// questions a user can meet there without a network (the quit question, the
// offer to create a missing download folder, a link that cannot be reached);
// then the keyboard: Tab reaches every control of every screen with a visible
// focus ring, and the tabs and galleries answer the arrow keys.

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { describeViolations, runAxe } from './support/axe.mjs';
import { launchBrowser, sendEvent } from './support/browser.mjs';
import { startCorvida } from './support/corvida.mjs';
import { openScreen, SCREENS } from './support/screens.mjs';

/** Shows the screen at `hash` and waits until its heading is on screen and its first answers have come. */
async function show(page, hash, heading) {
  await page.evaluate((h) => {
    window.location.hash = h;
  }, hash);
  await page.getByRole('heading', { name: heading, level: 1, exact: true }).waitFor();
  // Lists and states some screens ask the program for at start.
  await page.waitForTimeout(500);
}

/** Lays the page out right to left, as it is in Arabic. */
function rightToLeft(page) {
  return page.evaluate(() => {
    document.documentElement.dir = 'rtl';
  });
}

describe('accessibility', { timeout: 300_000 }, () => {
  let corvida;
  let browser;

  before(async () => {
    corvida = await startCorvida();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await corvida?.stop();
  });

  /** Checks the page as it is now; each serious or critical finding is added to `found` under `where`. */
  async function check(page, where, found) {
    for (const line of describeViolations(await runAxe(page))) found.push(`${where}: ${line}`);
  }

  /** Every screen, then the questions, in one theme (and optionally right to left). */
  async function checkAll({ colorScheme, rtl = false }) {
    const found = [];
    const page = await openScreen(browser, corvida, '', { colorScheme });
    const label = (what) => `${colorScheme}${rtl ? ' rtl' : ''} ${what}`;
    for (const [hash, heading] of SCREENS) {
      await show(page, hash, heading);
      if (rtl) await rightToLeft(page);
      await check(page, label(hash), found);
    }

    // A link that cannot be reached: its card with the error.
    await show(page, '#home', 'Download');
    if (rtl) await rightToLeft(page);
    await page.getByLabel('Links to download').fill('http://127.0.0.1:9/clip');
    await page.getByRole('button', { name: 'Find media' }).click();
    await page.locator('article.post').first().waitFor();
    await page.waitForTimeout(1500);
    await check(page, label('#home with a link'), found);

    // Offered to create a folder that does not exist.
    await show(page, '#settings', 'Settings');
    if (rtl) await rightToLeft(page);
    await page.getByLabel('Download folder', { exact: true }).fill(join(corvida.home, 'not', 'yet', 'there'));
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByRole('alertdialog').waitFor();
    await check(page, label('#settings asking to create the folder'), found);
    await page.getByRole('alertdialog').getByRole('button', { name: 'No' }).click();

    // The quit question.
    await sendEvent(page, corvida.token, 'app:requestClose');
    const dialog = page.getByRole('dialog', { name: 'Quit Corvida?' });
    await dialog.waitFor();
    await check(page, label('quit question'), found);
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'hidden' });

    assert.deepEqual(page.problems, []);
    await page.context().close();
    assert.equal(found.length, 0, `axe found ${found.length} serious or critical problems:\n${found.join('\n')}`);
  }

  test('every screen and question passes axe in the light theme', () => checkAll({ colorScheme: 'light' }));
  test('every screen and question passes axe in the dark theme', () => checkAll({ colorScheme: 'dark' }));
  test('every screen and question passes axe right to left', () => checkAll({ colorScheme: 'light', rtl: true }));

  test('right to left, the page is laid out from the right: brand, navigation, fields, progress bars', async () => {
    const page = await openScreen(browser, corvida, '#settings');
    await show(page, '#settings', 'Settings');
    await rightToLeft(page);
    const brand = await page.locator('.brand').boundingBox();
    const nav = await page.getByRole('navigation').boundingBox();
    assert.ok(brand.x > nav.x, 'the brand is at the right, the navigation to its left');
    // Where the heading's words are, not its box (a block as wide as the screen).
    const words = await page.getByRole('heading', { name: 'Settings', level: 1 }).evaluate((h) => {
      const range = document.createRange();
      range.selectNodeContents(h);
      const r = range.getBoundingClientRect();
      const m = h.closest('main').getBoundingClientRect();
      return { fromLeft: r.left - m.left, fromRight: m.right - r.right };
    });
    assert.ok(words.fromRight < words.fromLeft, `the heading starts at the right: ${JSON.stringify(words)}`);
    // A bar fills from its start: in right-to-left text, from the right.
    const fill = await page.evaluate(() => {
      const bar = document.createElement('div');
      bar.className = 'bar';
      bar.innerHTML = '<div class="bar__fill" style="width: 25%"></div>';
      document.querySelector('main').append(bar);
      const outer = bar.getBoundingClientRect();
      const inner = bar.firstElementChild.getBoundingClientRect();
      bar.remove();
      return { right: outer.right - inner.right, left: inner.left - outer.left };
    });
    assert.ok(fill.right < 1 && fill.left > 10, `the bar fills from the right: ${JSON.stringify(fill)}`);
    await page.context().close();
  });
});

/** Describes the focused element: what it is, whether it shows a ring. */
function focusState(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return null;
    const s = getComputedStyle(el);
    const width = parseFloat(s.outlineWidth);
    const ring = s.outlineStyle !== 'none' && width >= 2 && !/rgba\(.*,\s*0\)$|transparent/.test(s.outlineColor);
    const again = el.dataset.focused === '1';
    el.dataset.focused = '1';
    const name = el.getAttribute('aria-label') || el.textContent?.trim().slice(0, 40) || el.getAttribute('name') || el.id;
    return { again, what: `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''} "${name}"`, ring, outline: `${s.outlineStyle} ${s.outlineWidth} ${s.outlineColor}` };
  });
}

/** The controls on screen a Tab press should reach, by description. */
function reachable(page) {
  return page.evaluate(() => {
    const all = document.querySelectorAll('a[href], button, input, select, textarea, [tabindex]');
    const out = [];
    for (const el of all) {
      if (el.disabled || el.tabIndex < 0 || el.closest('[hidden], [inert], dialog:not([open])')) continue;
      if (!el.checkVisibility({ visibilityProperty: true })) continue;
      // Radio buttons: the group is one stop.
      if (el.type === 'radio' && !el.checked && document.querySelector(`input[type=radio][name="${el.name}"]:checked`)) continue;
      if (el.dataset.focused) continue;
      out.push(el.outerHTML.slice(0, 160));
    }
    return out;
  });
}

describe('keyboard', { timeout: 180_000 }, () => {
  let corvida;
  let browser;

  before(async () => {
    corvida = await startCorvida();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await corvida?.stop();
  });

  for (const colorScheme of ['light', 'dark']) {
    test(`Tab reaches every control of every screen with a visible focus ring (${colorScheme})`, async () => {
      const page = await openScreen(browser, corvida, '', { colorScheme });
      for (const [hash, heading] of SCREENS) {
        await show(page, hash, heading);
        // Tab starts from the top of the page: from a mark put before everything.
        await page.evaluate(() => {
          for (const el of document.querySelectorAll('[data-focused]')) delete el.dataset.focused;
          const start = document.createElement('span');
          start.id = 'walk-start';
          start.tabIndex = -1;
          document.body.prepend(start);
          start.focus();
        });
        const seen = [];
        const noRing = [];
        for (let i = 0; i < 200; i++) {
          await page.keyboard.press('Tab');
          const state = await focusState(page);
          if (!state || state.again) break;
          seen.push(state.what);
          if (!state.ring) noRing.push(`${state.what}: ${state.outline}`);
        }
        await page.evaluate(() => document.getElementById('walk-start')?.remove());
        assert.ok(seen.length > 5, `${hash}: Tab went through ${seen.join(', ')}`);
        assert.deepEqual(noRing, [], `${hash}: focused without a visible ring`);
        assert.deepEqual(await reachable(page), [], `${hash}: never reached by Tab`);
      }
      await page.context().close();
    });
  }

  test('the tools tabs answer the arrow keys, Home and End, also right to left', async () => {
    const page = await openScreen(browser, corvida, '#tools');
    await show(page, '#tools', 'Tools');
    const tabs = page.getByRole('tab');
    const merge = tabs.nth(0);
    const md5 = tabs.nth(1);
    assert.equal(await merge.getAttribute('tabindex'), '0');
    assert.equal(await md5.getAttribute('tabindex'), '-1', 'only the shown tab is a Tab stop');
    await merge.focus();
    await page.keyboard.press('ArrowRight');
    assert.equal(await md5.getAttribute('aria-selected'), 'true');
    assert.equal(await md5.evaluate((el) => el === document.activeElement), true);
    assert.equal(await page.getByRole('tabpanel').count(), 1);
    await page.keyboard.press('Home');
    assert.equal(await merge.getAttribute('aria-selected'), 'true');
    await page.keyboard.press('End');
    assert.equal(await md5.getAttribute('aria-selected'), 'true');
    await rightToLeft(page);
    await page.keyboard.press('ArrowRight');
    assert.equal(await merge.getAttribute('aria-selected'), 'true', 'right to left, the right arrow goes back');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await md5.getAttribute('aria-selected'), 'true');
    // Enter and Space on a focused tab show it too.
    await merge.focus();
    await page.keyboard.press('Enter');
    assert.equal(await merge.getAttribute('aria-selected'), 'true');
    await md5.focus();
    await page.keyboard.press('Space');
    assert.equal(await md5.getAttribute('aria-selected'), 'true');
    await page.context().close();
  });

  test('the look gallery of the editor is one Tab stop walked with the arrows and chosen with Space', async (t) => {
    const page = await openScreen(browser, corvida, '#editor');
    await show(page, '#editor', 'Video editor');
    const gallery = page.getByRole('radiogroup', { name: 'Look' });
    if ((await gallery.count()) === 0 || (await gallery.getByRole('radio').count()) < 2) {
      t.skip('no looks listed on this machine');
      await page.context().close();
      return;
    }
    const radios = gallery.getByRole('radio');
    const stops = await radios.evaluateAll((els) => els.filter((el) => el.tabIndex === 0).length);
    assert.equal(stops, 1, 'one Tab stop');
    const first = radios.nth(0);
    const second = radios.nth(1);
    assert.equal(await first.getAttribute('aria-checked'), 'true', 'no look at first');
    await first.focus();
    await page.keyboard.press('ArrowRight');
    assert.equal(await second.evaluate((el) => el === document.activeElement), true);
    await page.keyboard.press('ArrowLeft');
    assert.equal(await first.evaluate((el) => el === document.activeElement), true);
    await page.keyboard.press('End');
    await page.keyboard.press('Home');
    assert.equal(await first.evaluate((el) => el === document.activeElement), true);
    await page.keyboard.press('Space');
    assert.equal(await first.getAttribute('aria-checked'), 'true');
    await page.context().close();
  });

  test('the navigation and the quit question work from the keyboard alone', async () => {
    const page = await openScreen(browser, corvida, '#home');
    await page.getByRole('heading', { name: 'Download', level: 1 }).waitFor();
    await page.getByRole('navigation').getByRole('link', { name: 'Convert' }).focus();
    await page.keyboard.press('Enter');
    await page.getByRole('heading', { name: 'Convert', level: 1 }).waitFor();
    await sendEvent(page, corvida.token, 'app:requestClose');
    const dialog = page.getByRole('dialog', { name: 'Quit Corvida?' });
    await dialog.waitFor();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'hidden' });
    assert.ok(corvida.running);
    await page.context().close();
  });
});
