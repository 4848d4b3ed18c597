// The page from the keyboard alone, against a scripted back end: adding a game, the More menu and
// its dialogs, with the place of focus checked after every key; focus never lost when a dialog
// closes, and every Tab stop showing a whole focus ring.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { texts } from './fake_backend.mjs';
import { game } from './samples.mjs';
import { testSession } from './session.mjs';

const kCode = 'KAVRO-HARB-HARB-HARB-HARB';
const session = testSession();

function start(options = {}) {
  const campaigns = { [kCode]: { id: 'camp-harbor', name: 'Harbor Lights', notice: texts.notice, nda: texts.nda } };
  return session.withFake({ campaigns, viewport: { width: 1000, height: 680 }, ...options });
}

// What has focus: its key, whether it shows a focus ring, and whether the ring (its outline,
// or its box shadow) lies whole inside the window.
function focused(page) {
  return page.evaluate(() => {
    const element = document.activeElement;
    if (!element || element === document.body) return { key: null };
    const style = getComputedStyle(element);
    const outline = style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0;
    const shadow = style.boxShadow !== 'none';
    const reach = outline ? parseFloat(style.outlineOffset) + parseFloat(style.outlineWidth) : shadow ? 3 : 0;
    const rect = element.getBoundingClientRect();
    const whole = rect.left - reach >= 0 && rect.top - reach >= 0 && rect.right + reach <= innerWidth && rect.bottom + reach <= innerHeight;
    return { key: element.getAttribute('data-key') ?? element.getAttribute('role'), ring: outline || shadow, whole };
  });
}

// Presses `key` and checks that focus then sits on `want` with a whole ring in sight.
async function press(page, key, want) {
  await page.keyboard.press(key);
  await page.waitForFunction((want) => document.activeElement?.getAttribute('data-key') === want, want, { timeout: 5000 }).catch(() => {});
  const now = await focused(page);
  assert.deepEqual(now, { key: want, ring: true, whole: true }, `after ${key}`);
}

describe('keyboard', () => {
  it('adds a game and walks the More menu and its dialogs with the keyboard alone', async () => {
    const { page, backend } = await start();
    const id = 'camp-harbor'.padEnd(32, '0');
    await page.waitForFunction(() => document.activeElement?.getAttribute('data-key') === 'add-input');
    await page.keyboard.type(kCode);
    await press(page, 'Enter', 'textbox-notice');
    await press(page, 'Tab', 'consent-quiet');
    await press(page, 'Tab', 'consent-primary');
    await press(page, 'Tab', 'textbox-notice');
    await press(page, 'Shift+Tab', 'consent-primary');
    await press(page, 'Enter', 'textbox-nda');
    await press(page, 'Shift+Tab', 'consent-primary');
    await press(page, 'Enter', 'add-input');
    await page.locator('.state-label').waitFor();
    assert.equal((await focused(page)).key, 'add-input', 'the install ends with focus where it was');
    assert.deepEqual(
      backend.state.installs.map((install) => install.campaignId),
      ['camp-harbor'],
    );

    // Every stop of the window, once round: each shows a whole ring, and Tab comes back.
    const stops = ['add-button', 'profile-link', `play-${id}`, `more-${id}`, 'window-minimize', 'window-maximize', 'window-close'];
    for (const stop of stops) await press(page, 'Tab', stop);
    await press(page, 'Tab', 'add-input');
    await press(page, 'Shift+Tab', 'window-close');
    for (const stop of ['window-maximize', 'window-minimize', `more-${id}`]) await press(page, 'Shift+Tab', stop);

    // The menu: Up and Down wrap, Home and End, Escape back to its button.
    await press(page, 'Enter', 'menu-nda');
    assert.equal(await page.locator(`[data-key="more-${id}"]`).getAttribute('aria-expanded'), 'true');
    await press(page, 'ArrowDown', 'menu-notice');
    await press(page, 'ArrowDown', 'menu-remove');
    await press(page, 'ArrowDown', 'menu-nda');
    await press(page, 'ArrowUp', 'menu-remove');
    await press(page, 'Home', 'menu-nda');
    await press(page, 'End', 'menu-remove');
    await press(page, 'Escape', `more-${id}`);
    assert.equal(await page.getByRole('menu').count(), 0);

    // Tab leaves the open menu, closing it, onwards from its button.
    await press(page, 'Enter', 'menu-nda');
    await press(page, 'Tab', 'window-minimize');
    assert.equal(await page.getByRole('menu').count(), 0);
    await press(page, 'Shift+Tab', `more-${id}`);

    // Each item's dialog gives focus back to the More button, however it closes.
    await press(page, 'Space', 'menu-nda');
    await press(page, 'Enter', 'textbox-nda-copy');
    await press(page, 'Escape', `more-${id}`);
    await press(page, 'Enter', 'menu-nda');
    await press(page, 'ArrowDown', 'menu-notice');
    await press(page, 'Enter', 'textbox-nda-copy');
    await press(page, 'Shift+Tab', 'copy-close');
    await press(page, 'Enter', `more-${id}`);
    await press(page, 'Enter', 'menu-nda');
    await press(page, 'End', 'menu-remove');
    await press(page, 'Enter', 'remove-keep');
    await page.locator('[data-key="remove-files"]').waitFor();
    await press(page, 'Shift+Tab', 'remove-files');
    await press(page, 'Tab', 'remove-keep');
    await press(page, 'Tab', 'remove-confirm');
    // The game goes, and its More button with it: focus goes to the add box.
    await press(page, 'Enter', 'add-input');
    await page.getByRole('heading', { level: 1 }).first().waitFor();
    assert.equal(await page.locator('.card').count(), 0);
  });

  it('keeps focus in the window when a dialog is closed with the pointer', async () => {
    const { page } = await start();
    const box = page.locator('[data-key="add-input"]');
    await box.fill(kCode);
    await page.locator('[data-key="add-button"]').click();
    await page.locator('[data-key="consent-quiet"]').click();
    assert.equal((await focused(page)).key, 'add-input', 'Cancel leaves focus in the add box');
    await box.fill(kCode);
    await page.locator('[data-key="add-button"]').click();
    await page.locator('[data-key="consent-primary"]').click();
    await page.locator('[data-key="consent-quiet"]').click();
    assert.equal((await focused(page)).key, 'add-input', 'Decline leaves focus in the add box');
  });

  it("gives focus back to a dialog's button once the action it started is over", async () => {
    let answer;
    const { page } = await start({
      games: [game()],
      handlers: { save_tester_profile: () => new Promise((resolve) => (answer = resolve)) },
    });
    await page.locator('.card').waitFor();
    await press(page, 'Tab', 'add-button');
    await press(page, 'Tab', 'profile-link');
    await press(page, 'Enter', 'profile-age-min');
    await press(page, 'Shift+Tab', 'profile-save');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('[data-key="profile-save"]').disabled);
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('role')), 'dialog', 'focus waits on the dialog');
    answer({ reject: { message: 'age_min: must be at most 120', kind: null } });
    await page.locator('.result-bad').waitFor();
    assert.deepEqual(await focused(page), { key: 'profile-save', ring: true, whole: true });
  });
});
