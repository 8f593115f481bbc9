// Opening the window's screens at the size of a small laptop display.

/** The screens of the navigation, by their address, with the heading each one opens with. */
export const SCREENS = [
  ['#home', 'Download'],
  ['#tasks', 'Tasks'],
  ['#convert', 'Convert'],
  ['#editor', 'Video editor'],
  ['#transcribe', 'Transcribe'],
  ['#tools', 'Tools'],
  ['#browsers', 'Browsers'],
  ['#settings', 'Settings'],
];

/** Opens the page at `hash` (a screen) in a 1280×800 window and waits for the event stream; `options` go to the browser context (e.g. `colorScheme`). */
export async function openScreen(browser, corvida, hash = '', options = {}) {
  const context = await browser.newContext({ locale: 'en-US', viewport: { width: 1280, height: 800 }, ...options });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`pageerror: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  page.problems = problems;
  await page.goto(`${corvida.url}${hash}`);
  await page.locator('html[data-bridge="open"]').waitFor({ state: 'attached' });
  return page;
}
