// Every screen a tester meets, walked in both languages against a scripted back end, checked by
// axe-core with its whole default rule set: nothing may be reported, whatever its impact. Each
// screen is also kept as a screenshot.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { before, describe, it } from 'node:test';
import { axeViolations } from './axe.mjs';
import { texts } from './fake_backend.mjs';
import { submit, testSession } from './session.mjs';
import { artifactDir } from './support.mjs';

const kLocales = [
  ['en', 'en-US'],
  ['th', 'th-TH'],
];
const kBoth = 'KAVRO-BOTH-BOTH-BOTH-BOTH';
const kBad = 'KAVRO-VRFY-VRFY-VRFY-VRFY';
const downloading = (done, total) => ({ phase: 'downloading', chunks_done: 1, chunks_total: 3, bytes_done: done, bytes_total: total });

const session = testSession();
before(() => mkdirSync(artifactDir, { recursive: true }));

for (const [lang, locale] of kLocales) {
  describe(`accessibility (${lang})`, () => {
    it('reports nothing on any screen', async () => {
      const campaigns = {
        [kBoth]: {
          id: 'camp-harbor',
          name: 'Harbor Lights',
          notice: texts.notice,
          nda: texts.nda,
          install: { steps: [downloading(3_300_000, 9_000_000)], delayMs: 50, hold: true },
        },
        [kBad]: {
          id: 'camp-quiet',
          name: 'Quiet Signal',
          install: { fail: { message: 'verify: the release signature does not verify with key studio-key', kind: 'verify_failed' } },
        },
      };
      const update = { rid: 3, version: '0.2.0', currentVersion: '0.1.3', notes: null, date: null };
      const { page, backend, problems } = await session.withFake({
        campaigns,
        locale,
        viewport: { width: 1000, height: 680 },
        handlers: {
          'host.updater.check': () => null,
          'host.updater.download_and_install': () => ({ reject: 'the package signature does not verify' }),
        },
      });
      const found = {};
      const check = async (name) => {
        found[name] = await axeViolations(page);
        await page.screenshot({ path: join(artifactDir, `screen-${name}-${lang}.png`) });
      };

      await check('empty-library');
      await submit(page, kBoth);
      await page.locator('[data-dialog="consent-notice"]').waitFor();
      await check('notice');
      await page.locator('[data-key="consent-primary"]').click();
      await page.locator('[data-dialog="consent-nda"]').waitFor();
      await check('nda');
      await page.locator('[data-key="consent-primary"]').click();
      await page.locator('.installing-percent').waitFor();
      await check('installing');
      campaigns[kBoth].install.hold = false;
      await page.locator('.state-label').waitFor();
      await check('library');

      const more = page.locator('.more-button').first();
      await more.click();
      await page.getByRole('menu').waitFor();
      await check('menu');
      await page.locator('[data-key="menu-nda"]').click();
      await page.locator('.textbox').waitFor();
      await check('kept-nda');
      await page.keyboard.press('Escape');
      await more.click();
      await page.locator('[data-key="menu-remove"]').click();
      await page.locator('[data-key="remove-files"]').waitFor();
      await check('remove');
      await page.keyboard.press('Escape');

      await page.locator('[data-key="profile-link"]').click();
      await page.locator('[data-key="profile-age-min"]').waitFor();
      await check('profile');
      await page.locator('[data-key="profile-age-min"]').fill('-4');
      const save = backend.handlers.save_tester_profile;
      backend.handlers.save_tester_profile = () => ({ reject: { message: 'invalid value: integer `-4`', kind: null } });
      await page.locator('[data-key="profile-save"]').click();
      await page.locator('.result-bad').waitFor();
      await check('profile-refused');
      backend.handlers.save_tester_profile = save;
      await page.locator('[data-key="profile-age-min"]').fill('18');
      await page.locator('[data-key="profile-save"]').click();
      await page.locator('[data-key="profile-forget"]').click();
      await page.locator('[data-key="forget-go"]').waitFor();
      await check('forget');
      await page.keyboard.press('Escape');
      await page.keyboard.press('Escape');

      await submit(page, kBad);
      await page.locator('.problem-link').waitFor();
      await check('failed-install');

      backend.handlers['host.updater.check'] = () => update;
      await page.evaluate(() => window.__kavroUpdater.check());
      await page.locator('[data-key="update-install"]').click();
      await page.locator('.banner-error').waitFor();
      await page.context().setOffline(true);
      await page.locator('.banner-offline').waitFor();
      await check('banners');
      await page.context().setOffline(false);

      assert.deepEqual(found, Object.fromEntries(Object.keys(found).map((name) => [name, []])));
      assert.deepEqual(problems, []);
    });
  });
}
