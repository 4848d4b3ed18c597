// Every card state and every dialog of the games list, the profile and the banners, drawn in
// both languages against a scripted back end: screenshots for a tester's eye, and checks that
// no text runs out of its box or under another.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { before, describe, it } from 'node:test';
import { game } from './samples.mjs';
import { submit, testSession } from './session.mjs';
import { artifactDir, coveredText, overflows } from './support.mjs';

const kLocales = [
  ['en', 'en-US'],
  ['th', 'th-TH'],
];

const downloading = (done, total) => ({ phase: 'downloading', chunks_done: 1, chunks_total: 3, bytes_done: done, bytes_total: total });

// One listed game per card state, and campaigns whose installs end each way.
function scene() {
  const nda = { version: '2', sha256: 'a'.repeat(64), accepted_utc: '2026-09-28T10:00:00.000Z' };
  const notice = { version: '2026-09', sha256: 'b'.repeat(64), shown_utc: '2026-09-28T10:00:00.000Z' };
  const games = [
    game({ id: 'a1'.repeat(16), display_name: 'Ember Fall', campaign_id: 'camp-ember', requires_nda: true, nda, privacy_notice: notice }),
    game({
      id: 'b2'.repeat(16),
      display_name: 'Tidewater',
      branch: 'beta',
      campaign_id: 'camp-tide',
      installed_build_id: null,
      installed_seq: null,
    }),
    game({ id: 'c3'.repeat(16), display_name: 'Glass Orchard: The Long Winter Expedition', campaign_id: 'camp-glass' }),
    game({ id: 'd4'.repeat(16), display_name: 'Moss Runner', campaign_id: 'camp-moss', install_dir: 'D:\\Games\\Kavro\\moss' }),
    game({ id: 'e5'.repeat(16), display_name: 'Quiet Signal', campaign_id: 'camp-quiet' }),
    game({ id: 'f6'.repeat(16), display_name: 'Paper Comet', campaign_id: 'camp-comet' }),
  ];
  const campaigns = {
    'KAVRO-DISK-DISK-DISK-DISK': {
      id: 'camp-moss',
      name: 'Moss Runner',
      install: { fail: { message: 'i/o: No space left on device', kind: 'disk_full' } },
    },
    'KAVRO-VRFY-VRFY-VRFY-VRFY': {
      id: 'camp-quiet',
      name: 'Quiet Signal',
      install: { fail: { message: 'verify: the release signature does not verify with key studio-key', kind: 'verify_failed' } },
    },
    'KAVRO-STOP-STOP-STOP-STOP': {
      id: 'camp-shut',
      name: 'Closed Bay',
      install: { fail: { message: 'source: campaign_closed', kind: 'campaign_stopped' } },
    },
    'KAVRO-OFFL-OFFL-OFFL-OFFL': {
      id: 'camp-far',
      name: 'Far Shore',
      install: { fail: { message: 'fetch: could not reach 127.0.0.1', kind: 'unreachable' } },
    },
    'KAVRO-OTHR-OTHR-OTHR-OTHR': {
      id: 'camp-odd',
      name: 'Odd Lantern',
      install: { fail: { message: 'manifest: the file "Data/level1.pak" is listed twice', kind: null } },
    },
    'KAVRO-CNCL-CNCL-CNCL-CNCL': {
      id: 'camp-comet',
      name: 'Paper Comet',
      install: { steps: [downloading(37, 100)], hold: true, delayMs: 50 },
    },
    'KAVRO-HOLD-HOLD-HOLD-HOLD': {
      id: 'camp-new',
      name: 'Northbound',
      install: { steps: [downloading(3_300_000, 9_000_000)], hold: true, delayMs: 50 },
    },
  };
  return { games, campaigns };
}

const session = testSession();
before(() => mkdirSync(artifactDir, { recursive: true }));

async function start(locale, options = {}) {
  const started = await session.withFake({ ...options, locale });
  await started.page.evaluate(() => document.fonts.ready);
  return started;
}

async function shot(page, name) {
  await page.screenshot({ path: join(artifactDir, `${name}.png`) });
}

for (const [lang, locale] of kLocales) {
  describe(`looks (${lang})`, () => {
    it('draws every card state without cut or overflowing text', async () => {
      const { games, campaigns } = scene();
      const { page, problems } = await start(locale, { games, campaigns, viewport: { width: 1000, height: 1900 } });
      for (const code of [
        'KAVRO-DISK-DISK-DISK-DISK',
        'KAVRO-VRFY-VRFY-VRFY-VRFY',
        'KAVRO-STOP-STOP-STOP-STOP',
        'KAVRO-OFFL-OFFL-OFFL-OFFL',
        'KAVRO-OTHR-OTHR-OTHR-OTHR',
      ]) {
        await submit(page, code);
        await page.waitForFunction(() => !document.querySelector('.installing'));
      }
      await submit(page, 'KAVRO-CNCL-CNCL-CNCL-CNCL');
      await page.locator('.installing-percent').waitFor();
      await page.locator('[data-key="install-cancel"]').click();
      await page.waitForFunction(() => !document.querySelector('.installing'));
      await page.locator(`[data-key="play-${'c3'.repeat(16)}"]`).click();
      await page
        .locator('.problem-title')
        .filter({ hasText: /Couldn't start|เปิดเกมนี้ไม่ได้/ })
        .waitFor();
      await submit(page, 'KAVRO-HOLD-HOLD-HOLD-HOLD');
      await page.locator('.installing-percent').waitFor();
      await shot(page, `looks-cards-${lang}`);
      assert.deepEqual(await overflows(page), []);
      await page.setViewportSize({ width: 640, height: 2700 });
      await shot(page, `looks-cards-narrow-${lang}`);
      assert.deepEqual(await overflows(page), []);
      // The held install ends, so the stand-in host can close.
      await page.locator('[data-key="install-cancel"]').click();
      await page.waitForFunction(() => !document.querySelector('.installing'));
      assert.deepEqual(problems, []);
    });

    it('draws the first-open screen, the menu, the dialogs and the banners', async () => {
      const { games } = scene();
      const update = { rid: 3, version: '0.2.0', currentVersion: '0.1.3', notes: null, date: null };
      const first = await start(locale, {
        games: [],
        handlers: {
          'host.updater.check': () => update,
          'host.updater.download_and_install': () => ({ reject: 'the package signature does not verify' }),
        },
      });
      await first.page.locator('.banner-update').waitFor();
      await first.page.locator('[data-key="update-install"]').click();
      await first.page.locator('.banner-error').waitFor();
      await first.page.context().setOffline(true);
      await first.page.locator('.banner-offline').waitFor();
      await shot(first.page, `looks-first-open-${lang}`);
      assert.deepEqual(await overflows(first.page), []);
      await first.page.context().setOffline(false);

      const { page, backend, problems } = await start(locale, { games, campaigns: {} });
      const ember = games[0];
      await page.locator(`[data-key="more-${ember.id}"]`).click();
      await page.getByRole('menu').waitFor();
      await shot(page, `looks-menu-${lang}`);
      assert.deepEqual(await overflows(page), []);

      await page.getByRole('menuitem').first().click();
      await page.locator('.textbox').waitFor();
      await shot(page, `looks-nda-copy-${lang}`);
      assert.deepEqual(await overflows(page), []);
      assert.deepEqual(await coveredText(page), []);
      await page.keyboard.press('Escape');

      await page.locator(`[data-key="more-${ember.id}"]`).click();
      await page.getByRole('menuitem').nth(1).click();
      await page.locator('.textbox').waitFor();
      await shot(page, `looks-notice-copy-${lang}`);
      assert.deepEqual(await overflows(page), []);
      await page.keyboard.press('Escape');

      backend.handlers.privacy_notice_copy = () => null;
      await page.locator(`[data-key="more-${ember.id}"]`).click();
      await page.getByRole('menuitem').nth(1).click();
      await page.locator('[role="dialog"] .problem').waitFor();
      await shot(page, `looks-copy-missing-${lang}`);
      assert.deepEqual(await overflows(page), []);
      await page.keyboard.press('Escape');

      backend.handlers.remove_game = () => ({ reject: { message: 'i/o: Device or resource busy', kind: null } });
      await page.locator(`[data-key="more-${ember.id}"]`).click();
      await page.getByRole('menuitem').last().click();
      await page.locator('[data-key="remove-files"]').check();
      await page.locator('[data-key="remove-confirm"]').click();
      await page.locator('.dialog-error').waitFor();
      await shot(page, `looks-remove-${lang}`);
      assert.deepEqual(await overflows(page), []);
      assert.deepEqual(await coveredText(page), []);
      await page.keyboard.press('Escape');

      await page.locator('[data-key="profile-link"]').click();
      await page.locator('[data-key="profile-age-min"]').waitFor();
      await shot(page, `looks-profile-empty-${lang}`);
      await page.locator('[data-key="profile-age-min"]').fill('18');
      await page.locator('[data-key="profile-age-max"]').fill('34');
      await page.locator('[data-key="chip-linux"]').click();
      await page.locator('[data-key="chip-windows"]').click();
      await page.locator('[data-key="profile-genres"]').fill('roguelike deckbuilder, co-op, cozy farming');
      await page.locator('[data-key="profile-region"]').selectOption('middle_east_africa');
      await page.locator('[data-key="profile-save"]').click();
      await page.locator('.result').waitFor();
      await shot(page, `looks-profile-saved-${lang}`);
      assert.deepEqual(await overflows(page), []);
      assert.deepEqual(await coveredText(page), []);
      backend.handlers.save_tester_profile = () => ({ reject: { message: 'age_min: must be at most 120', kind: null } });
      await page.locator('[data-key="profile-age-min"]').fill('300');
      await page.locator('[data-key="profile-save"]').click();
      await page.locator('.result-bad').waitFor();
      await shot(page, `looks-profile-error-${lang}`);
      assert.deepEqual(await overflows(page), []);
      assert.deepEqual(await coveredText(page), []);
      await page.locator('[data-key="profile-forget"]').click();
      await page.locator('[data-key="forget-go"]').waitFor();
      await shot(page, `looks-forget-${lang}`);
      assert.deepEqual(await overflows(page), []);
      assert.deepEqual(problems, []);
    });
  });
}
