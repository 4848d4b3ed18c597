// Every screen of the page in the launcher's real window and in Chromium at the window's size,
// reached with the same keys in both: both drawings are kept for a look, and they may differ
// only as the two engines' type does. One test file per language, since each takes long.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { before, describe, it } from 'node:test';
import { axeViolations } from './axe.mjs';
import { game } from './samples.mjs';
import { testSession } from './session.mjs';
import { artifactDir } from './support.mjs';
import { changed, kDemoCampaign, openWindow, pause, thaiEnv, windowSkipReason } from './window.mjs';

// lang: "en" or "th".
export function screensInWindow(lang) {
  describe(`every screen in the launcher window (${lang})`, () => {
    const session = testSession();
    before(() => mkdirSync(artifactDir, { recursive: true }));

    // Under 5 % of the pixels differ where only the type does; a moved or missing block shows far more.
    it(`draws every screen as Chromium does, walked with the keyboard (${lang})`, { skip: windowSkipReason() }, async () => {
      const code = `SAME-LOOK-000${lang === 'en' ? 1 : 2}-AAAA`;
      const backend = await session.launcher({ campaigns: [{ ...kDemoCampaign, codes: [code] }] });
      const env = lang === 'th' ? thaiEnv(backend.work) : {};
      if (!env) return;
      const locale = lang === 'th' ? 'th-TH' : 'en-US';
      const hash = (text) => createHash('sha256').update(text).digest('hex');
      const { nda, privacy_notice: notice } = kDemoCampaign;
      const harbor = game({
        display_name: kDemoCampaign.name,
        branch: 'demo',
        campaign_id: kDemoCampaign.id,
        requires_nda: true,
        nda: { version: nda.version, sha256: hash(nda.text), accepted_utc: '2026-09-28T10:00:00.000Z' },
        privacy_notice: { version: notice.version, sha256: hash(notice.text), shown_utc: '2026-09-28T10:00:00.000Z' },
        install_dir: join(backend.work, 'harbor'),
      });
      const home = join(backend.work, 'window-home');
      for (const folder of [home, backend.home]) {
        for (const [kind, text] of [
          ['nda', nda.text],
          ['privacy-notice', notice.text],
        ]) {
          mkdirSync(join(folder, kind), { recursive: true });
          writeFileSync(join(folder, kind, `${harbor.id}.txt`), text);
        }
        writeFileSync(join(folder, 'games.json'), JSON.stringify([harbor]));
      }
      const { page, x, shot, centre, click } = await openWindow(backend, home, session.keep, { env, locale });
      await page.locator('.card').first().waitFor();
      await page.evaluate(() => document.fonts.ready);
      const input = await centre('[data-key="add-input"]');
      const size = page.viewportSize();
      const [left, top] = await centre('.shell').then(([cx, cy]) => [cx - size.width / 2, cy - size.height / 2]);

      // Each step: keys as xdotool names them (Playwright's names in brackets where they differ).
      const steps = [
        ['library', []],
        ['menu', ['Tab', 'Tab', 'Tab', 'Tab', 'Return']],
        ['menu-down', ['Down', 'Down', 'Down']],
        ['kept-nda', ['Home', 'Return']],
        ['remove', ['Escape', 'Return', 'End', 'Return']],
        ['profile', ['Escape', 'shift+Tab', 'shift+Tab', 'Return']],
        ['profile-refused', ['type:-5', 'shift+Tab', 'Return']],
        ['notice', ['Escape', 'click:input', `type:${code}`, 'Return']],
        ['nda', ['shift+Tab', 'Return']],
        ['declined', ['Tab', 'Return']],
        ['empty-library', ['Tab', 'Tab', 'Tab', 'Tab', 'Return', 'End', 'Return', 'Tab', 'Return']],
      ];
      const playwrightKey = { Return: 'Enter', Down: 'ArrowDown', 'shift+Tab': 'Shift+Tab' };
      const differences = {};
      const violations = {};
      click(input);
      await page.locator('[data-key="add-input"]').click();
      await pause(2000);
      for (const [name, keys] of steps) {
        for (const key of keys) {
          if (key === 'click:input') {
            click(input);
            await page.locator('[data-key="add-input"]').click();
          } else if (key.startsWith('type:')) {
            x('type', '--delay', '30', '--', key.slice(5));
            await page.keyboard.type(key.slice(5));
          } else {
            x('key', key);
            await page.keyboard.press(playwrightKey[key] ?? key);
          }
          await pause(250);
        }
        await pause(1200);
        const chromium = join(artifactDir, `same-${lang}-${name}-chromium.png`);
        await page.screenshot({ path: chromium });
        // The same screens against the launcher's own back end, checked by axe-core too.
        const faults = await axeViolations(page);
        if (faults.length > 0) violations[name] = faults;
        const window = join(artifactDir, `same-${lang}-${name}-window.png`);
        execFileSync('convert', [shot(`same-${lang}-${name}`), '-crop', `${size.width}x${size.height}+${left}+${top}`, '+repage', window]);
        // The drop-down keeps the look of the system's own in the window; it is left out.
        const native = await page.evaluate(() =>
          [...document.querySelectorAll('select')].map((element) => {
            const rect = element.getBoundingClientRect();
            return `rectangle ${Math.floor(rect.left)},${Math.floor(rect.top)} ${Math.ceil(rect.right)},${Math.ceil(rect.bottom)}`;
          }),
        );
        const masked = [window, chromium].map((file) => {
          const out = file.replace(/\.png$/, '-masked.png');
          execFileSync('convert', [file, '-fill', 'black', ...native.flatMap((shape) => ['-draw', shape]), out]);
          return out;
        });
        differences[name] = changed(...masked, [0, 0, size.width, size.height]);
        for (const file of masked) rmSync(file);
      }
      assert.deepEqual(violations, {});
      const far = Object.entries(differences).filter(([, share]) => share > 0.05);
      assert.deepEqual(far, [], `screens whose drawings differ (share of pixels): ${JSON.stringify(differences)}`);
    });
  });
}
