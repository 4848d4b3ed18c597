// One test's session: everything a browser test opens (browsers, stand-in hosts, the launcher's
// own back end, displays) is kept here and closed again, newest first, after each test.
import { afterEach } from 'node:test';
import { fakeBackend } from './fake_backend.mjs';
import { startLauncher } from './launcher_backend.mjs';
import { openPage, startFakeHost } from './support.mjs';

// Call once at the top of a test file.
export function testSession() {
  const open = [];
  afterEach(async () => {
    for (const close of open.splice(0).reverse()) await close();
  });
  // close: something to run after the test.
  const keep = (close) => open.push(close);

  // The page at `base` in a fresh browser, once its main area is drawn.
  async function browse(base, { locale = 'en-US', viewport = null } = {}) {
    const browser = await openPage(base, { locale });
    keep(() => browser.context.close());
    if (viewport) await browser.page.setViewportSize(viewport);
    await browser.page.waitForFunction(() => document.querySelector('main')?.childElementCount > 0);
    return browser;
  }

  // The launcher's own back end (see startLauncher), without a browser yet.
  async function launcher(launch) {
    const started = await startLauncher(launch);
    keep(started.close);
    return started;
  }

  // The page against a scripted back end: `games` and `campaigns` as fakeBackend takes them,
  // `handlers` replacing some of its answers; the rest is for browse.
  async function withFake({ games = [], campaigns = {}, handlers = {}, ...options } = {}) {
    const backend = fakeBackend({ campaigns, games });
    Object.assign(backend.handlers, handlers);
    const host = await startFakeHost(backend.handlers);
    keep(host.close);
    return { backend, host, ...(await browse(host.base, options)) };
  }

  // The page against the launcher's own back end.
  async function withLauncher(launch, options = {}) {
    const started = await launcher(launch);
    return { launcher: started, ...(await browse(started.base, options)) };
  }

  return { keep, browse, launcher, withFake, withLauncher };
}

// Types a link or code into the add box once it takes input, presses Enter, and waits until the
// page has taken it: the box empties, turns read-only or shows a problem. An Enter while the
// previous text is still being read would be ignored.
export async function submit(page, text) {
  const box = page.locator('[data-key="add-input"]');
  await page.waitForFunction(() => !document.querySelector('[data-key="add-input"]')?.readOnly);
  await box.fill(text);
  await box.press('Enter');
  await page.waitForFunction(() => {
    const input = document.querySelector('[data-key="add-input"]');
    return !input || input.value === '' || input.readOnly || document.querySelector('.add-problem') !== null;
  });
}
