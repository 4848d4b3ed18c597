// The GTK parts of the page in the real launcher's window follow its dark scheme: the open
// region list of the tester profile and the removal dialog's checkbox, unticked and ticked.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { before, describe, it } from 'node:test';
import { brightness, keptCopiesGame, openWindow, pause, redness, visible, windowSkipReason } from './window.mjs';
import { testSession } from './session.mjs';
import { artifactDir } from './support.mjs';

describe('the launcher window in the dark scheme', () => {
  const session = testSession();
  before(() => mkdirSync(artifactDir, { recursive: true }));

  it('draws the GTK parts of the page dark: the open region list and the removal checkbox', { skip: windowSkipReason() }, async () => {
    const backend = await session.launcher({ campaigns: [] });
    const home = join(backend.work, 'window-home');
    const { game } = keptCopiesGame([home, backend.home], 40000);
    const { page, x, shot, box, centre, click } = await openWindow(backend, home, session.keep);

    const at = {};
    await page.locator('.card').first().waitFor();
    at.more = await centre(`[data-key="more-${game.id}"]`);
    await page.locator(`[data-key="more-${game.id}"]`).click();
    at.removeItem = await centre('role=menuitem[name="Remove…"]');
    await page.getByRole('menuitem', { name: 'Remove…' }).click();
    await page.locator('[data-key="remove-files"]').waitFor();
    at.checkbox = await box('[data-key="remove-files"]');
    at.keep = await centre('[data-key="remove-keep"]');
    await page.locator('[data-key="remove-keep"]').click();
    at.link = await centre('[data-key="profile-link"]');
    await page.locator('[data-key="profile-link"]').click();
    await page.locator('[data-key="profile-region"]').waitFor();
    at.region = await centre('[data-key="profile-region"]');

    // The removal dialog's unticked checkbox: a dark box with a light edge, not a white square.
    await pause(3000);
    click(at.more);
    await pause(800);
    click(at.removeItem);
    await pause(2000);
    const removal = shot('dark-removal-checkbox');
    const [left, top, width, height] = at.checkbox;
    const inside = [left + 3, top + 3, width - 6, height - 6];
    assert.ok(brightness(removal, inside) < 0.4, `the checkbox is ${brightness(removal, inside)} bright`);
    // Ticked, it takes the danger colour with a white mark.
    click([left + Math.round(width / 2), top + Math.round(height / 2)]);
    await pause(800);
    const ticked = shot('dark-removal-checkbox-ticked');
    assert.ok(redness(ticked, inside) > 0.2, 'the ticked box is red');
    click(at.keep);
    await pause(800);

    // The region list, open: GTK's own popup, dark like the page.
    click(at.link);
    await pause(2500);
    const main = visible(x, '^Kavro Launcher$');
    click(at.region);
    await pause(1500);
    const list = shot('dark-region-list');
    const popups = visible(x, '.*').filter((id) => !main.includes(id));
    const boxes = popups
      .map((id) =>
        Object.fromEntries(
          x('getwindowgeometry', '--shell', id)
            .split('\n')
            .map((line) => line.split('=')),
        ),
      )
      .map((g) => [Number(g.X), Number(g.Y), Number(g.WIDTH), Number(g.HEIGHT)])
      // GTK's own input-only window covers the whole screen while a list is open.
      .filter(([, , w, h]) => w > 40 && h > 40 && w < 1280 && h < 800);
    assert.equal(boxes.length, 1, `one popup list is open: ${JSON.stringify(boxes)}`);
    assert.ok(brightness(list, boxes[0]) < 0.35, `the open list is ${brightness(list, boxes[0])} bright`);
    x('key', 'Escape');
  });
});
