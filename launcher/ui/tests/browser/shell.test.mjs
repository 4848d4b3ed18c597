// The page's shell in a real browser: fonts, policy, title bar, focus keeping, language.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { backendMissing, startLauncher } from './launcher_backend.mjs';
import { testSession } from './session.mjs';
import { artifactDir, startFakeHost } from './support.mjs';
import { game, sampleGames } from './samples.mjs';

describe('page shell', () => {
  const session = testSession();
  let host;
  before(async () => {
    mkdirSync(artifactDir, { recursive: true });
    // The launcher's own test host when it is built, else the stand-in with two sample games.
    host = backendMissing()
      ? await startFakeHost({ list_games: () => sampleGames(), 'host.updater.check': () => null })
      : await startLauncher({ campaigns: [] });
  });
  after(() => host.close());

  it('loads with its fonts, no policy violation and no console error, in English', async () => {
    const { page, problems } = await session.browse(host.base, { locale: 'en-GB' });
    await page.locator('[data-key="add-input"]').waitFor();
    const fonts = await page.evaluate(async () => {
      await document.fonts.ready;
      await Promise.all([...document.fonts].filter((face) => face.status === 'loading').map((face) => face.loaded));
      return [...document.fonts].filter((face) => face.status === 'loaded').map((face) => face.family);
    });
    for (const family of ['Inter Variable', 'Inter Tight Variable', 'JetBrains Mono Variable']) {
      assert.ok(fonts.includes(family), `${family} loaded (got ${fonts.join(', ')})`);
    }
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
    assert.equal(await page.title(), 'Kavro Launcher');
    assert.equal(await page.locator('script:not([src])').count(), 0);
    await page.screenshot({ path: join(artifactDir, 'shell-en.png') });
    assert.deepEqual(problems, []);
  });

  it('chooses Thai for a Thai browser language', async () => {
    const { page, problems } = await session.browse(host.base, { locale: 'th-TH' });
    await page.locator('[data-key="add-input"]').waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'th');
    assert.equal(await page.title(), 'ตัวเปิดเกม Kavro');
    const thai = await page.evaluate(async () => {
      await document.fonts.ready;
      return [...document.fonts].some((face) => face.family === 'IBM Plex Sans Thai' && face.status === 'loaded');
    });
    assert.ok(thai, 'the Thai face loaded');
    await page.screenshot({ path: join(artifactDir, 'shell-th.png') });
    assert.deepEqual(problems, []);
  });

  it('sends the title bar buttons to the host commands', async () => {
    const { page } = await session.browse(host.base);
    await page.getByRole('button', { name: 'Minimize' }).click();
    await page.getByRole('button', { name: 'Maximize' }).click();
    await page.getByRole('button', { name: 'Close' }).click();
    await page.waitForFunction(async () => {
      const calls = await (await fetch('./host-calls')).json();
      return calls.some((call) => call.name === 'host.window.close');
    });
    const calls = await page.evaluate(async () => (await fetch('./host-calls')).json());
    const windowCalls = calls.filter((call) => call.name.startsWith('host.window.'));
    assert.deepEqual(windowCalls, [
      { name: 'host.window.minimize', arguments: { label: 'main' } },
      { name: 'host.window.toggle_maximize', arguments: { label: 'main' } },
      { name: 'host.window.close', arguments: { label: 'main' } },
    ]);
    assert.equal(await page.locator('header[data-kavro-drag-region]').count(), 1);
  });

  it('keeps the caret and selection in the add box across a render from elsewhere', async () => {
    const { page } = await session.browse(host.base);
    const box = page.locator('[data-key="add-input"]');
    await box.click();
    await page.keyboard.type('KAVRO-ABCD-EFGH');
    await box.evaluate((input) => input.setSelectionRange(6, 10, 'forward'));
    const before = await box.elementHandle();
    await page.evaluate(() => window.__kavroUpdater.check());
    assert.equal(await before.evaluate((input) => input.isConnected), false, 'the page was redrawn');
    const after = await page.evaluate(() => {
      const input = document.activeElement;
      return [input.getAttribute('data-key'), input.value, input.selectionStart, input.selectionEnd];
    });
    assert.deepEqual(after, ['add-input', 'KAVRO-ABCD-EFGH', 6, 10]);
  });

  it('cycles Tab inside a dialog, dismisses only on a press that starts on the scrim, keeps the list scroll', async () => {
    const many = Array.from({ length: 30 }, (_, i) =>
      game({ id: i.toString(16).padStart(32, 'a'), campaign_id: `c${i}`, display_name: `Game ${i}` }),
    );
    const { page } = await session.withFake({ games: many });
    await page.locator('.card').first().waitFor();
    // The card at the top of the list stays there across a render.
    const topCard = () =>
      page.evaluate(() => {
        const main = document.querySelector('[data-scroll="main"]');
        const top = main.getBoundingClientRect().top;
        const first = [...document.querySelectorAll('.card')].find((card) => card.getBoundingClientRect().bottom > top + 1);
        return [first.querySelector('.card-name').textContent, Math.round(first.getBoundingClientRect().top)];
      });
    await page.evaluate(() => (document.querySelector('[data-scroll="main"]').scrollTop = 900));
    await page.waitForTimeout(100);
    const shown = await topCard();
    assert.notEqual(shown[0], 'Game 0');
    await page.evaluate(() => window.__kavroUpdater.check());
    assert.deepEqual(await topCard(), shown);

    await page.locator('.card').nth(12).getByRole('button', { name: 'More' }).click();
    const beforeDialog = await topCard();
    await page.getByRole('menuitem', { name: 'Remove…' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('button', { name: 'Keep it' }).waitFor();
    await page.waitForTimeout(200);
    const order = [];
    for (let i = 0; i < 4; i += 1) {
      order.push(await page.evaluate(() => document.activeElement.textContent));
      await page.keyboard.press('Tab');
    }
    assert.deepEqual(order, ['Keep it', 'Remove', '', 'Keep it']);
    await page.keyboard.press('Shift+Tab');
    assert.ok(await page.evaluate(() => document.querySelector('[role="dialog"]').contains(document.activeElement)));

    // A press that starts inside the dialog and ends on the scrim leaves it open.
    const box = await dialog.boundingBox();
    await page.mouse.move(box.x + 20, box.y + 20);
    await page.mouse.down();
    await page.mouse.move(5, 600);
    await page.mouse.up();
    assert.equal(await dialog.count(), 1);
    await page.mouse.click(5, 600);
    assert.equal(await dialog.count(), 0);
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'More');
    assert.deepEqual(await topCard(), beforeDialog);
  });
});
