// Nothing jumps: the boxes of what a tester looks at are measured before and after each change
// of state, in both languages, and must not move or change size. At the smallest window no card
// control stands on a line of its own, and names without a break stay inside their card or
// dialog.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { before, describe, it } from 'node:test';
import { texts } from './fake_backend.mjs';
import { game } from './samples.mjs';
import { submit, testSession } from './session.mjs';
import { artifactDir, overflows } from './support.mjs';

const kLocales = [
  ['en', 'en-US'],
  ['th', 'th-TH'],
];
// The launcher window's smallest page area.
const kSmallest = { width: 820, height: 560 };
const kLongName = `Glass${'Orchard'.repeat(16)}`;

const session = testSession();
before(() => mkdirSync(artifactDir, { recursive: true }));

// The boxes of every element `selector` matches, in page pixels.
function boxes(page, selector) {
  return page.evaluate(
    (selector) =>
      [...document.querySelectorAll(selector)].map((element) => {
        const rect = element.getBoundingClientRect();
        return [rect.x, rect.y, rect.width, rect.height].map((value) => Math.round(value * 2) / 2).join(' ');
      }),
    selector,
  );
}

// Runs `change` and asserts that the boxes of `selector` are where they were, as `name` says.
async function steady(page, selector, name, change) {
  const before = await boxes(page, selector);
  assert.ok(before.length > 0, `${selector} is shown before ${name}`);
  await change();
  assert.deepEqual(await boxes(page, selector), before, `${selector} stays put when ${name}`);
}

async function start(locale, options) {
  const started = await session.withFake({ locale, ...options });
  await started.page.evaluate(() => document.fonts.ready);
  return started;
}

const nda = { version: '2', sha256: 'a'.repeat(64), accepted_utc: '2026-09-28T10:00:00.000Z' };
const notice = { version: '1', sha256: 'b'.repeat(64), shown_utc: '2026-09-28T10:00:00.000Z' };

for (const [lang, locale] of kLocales) {
  describe(`layout (${lang})`, () => {
    it("keeps the empty library's block in place while a code is checked and refused", async () => {
      let answer;
      const { page } = await start(locale, {
        viewport: { width: 1000, height: 680 },
        handlers: { check_code: () => new Promise((resolve) => (answer = resolve)) },
      });
      const block = '.first > *:not(.add), .add-row';
      await steady(page, block, 'a code is being checked', async () => {
        await page.locator('[data-key="add-input"]').fill('KAVRO-AAAA-BBBB-CCCC-DDDD');
        await page.keyboard.press('Enter');
        await page.locator('.add-status').waitFor();
      });
      await steady(page, block, 'the code is refused', async () => {
        answer({ reject: { code: 'invalid_code', message: 'no such code', retry_after_s: null } });
        await page.locator('.add-problem').waitFor();
      });
      await steady(page, block, 'typing clears the problem', async () => {
        await page.keyboard.type('X');
        await page.locator('.add-problem').waitFor({ state: 'detached' });
      });
      await steady(page, block, 'a text without a code is refused', async () => {
        await submit(page, 'hello');
        await page.locator('.add-problem').waitFor();
      });
    });

    it('keeps chips, Copy, Play and its state the same size while their state changes', async () => {
      let started;
      const games = [game({ display_name: 'Ember Fall', requires_nda: true, nda, privacy_notice: notice })];
      const { page } = await start(locale, {
        games,
        viewport: { width: 1000, height: 680 },
        handlers: { play: () => new Promise((resolve) => (started = resolve)) },
      });
      await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
      const row = '.card-actions > *';
      await steady(page, row, 'the game is starting', async () => {
        await page.locator(`[data-key="play-${games[0].id}"]`).click();
        await page.locator('.button-busy').waitFor();
      });
      await steady(page, row, 'the game has started', async () => {
        started(4242);
        await page.locator('.button-busy').waitFor({ state: 'detached' });
      });

      await page.locator('.more-button').click();
      await page.locator('[data-key="menu-nda"]').click();
      await page.locator('.textbox').waitFor();
      const actions = '[role="dialog"] .dialog-actions > *';
      const copy = page.locator('[data-key="copy-text"]');
      const first = await copy.innerText();
      await steady(page, actions, 'the text is copied', async () => {
        await copy.click();
        await page.waitForFunction((first) => document.querySelector('[data-key="copy-text"]').innerText !== first, first);
      });
      await steady(page, actions, 'Copied turns back', async () => {
        await page.waitForFunction((first) => document.querySelector('[data-key="copy-text"]').innerText === first, first);
      });
      await page.keyboard.press('Escape');

      await page.locator('[data-key="profile-link"]').click();
      await page.locator('.chip').first().waitFor();
      for (const key of ['windows', 'linux', 'windows']) {
        await steady(page, '.chip', `the ${key} chip is pressed`, () => page.locator(`[data-key="chip-${key}"]`).click());
      }
    });

    it("keeps Cancel and the update's button the same size while they work", async () => {
      const campaigns = {
        'KAVRO-HOLD-HOLD-HOLD-HOLD': {
          id: 'camp-new',
          name: 'Northbound',
          install: {
            steps: [{ phase: 'downloading', chunks_done: 1, chunks_total: 3, bytes_done: 3, bytes_total: 9 }],
            hold: true,
            delayMs: 50,
          },
        },
      };
      let installed;
      const { page } = await start(locale, {
        campaigns,
        viewport: { width: 1000, height: 680 },
        handlers: {
          // The stop is asked and not yet done.
          cancel_install: () => true,
          'host.updater.check': () => ({ rid: 3, version: '0.2.0', currentVersion: '0.1.3', notes: null, date: null }),
          'host.updater.download_and_install': () => new Promise((resolve) => (installed = resolve)),
        },
      });
      // Both calls end before the stand-in host closes, whatever the test found.
      session.keep(() => {
        campaigns['KAVRO-HOLD-HOLD-HOLD-HOLD'].install.hold = false;
        installed?.({ reject: 'stopped by the test' });
      });
      await submit(page, 'KAVRO-HOLD-HOLD-HOLD-HOLD');
      await page.locator('.installing-percent').waitFor();
      await steady(page, '.installing .card-actions > *', 'a stop is asked', async () => {
        await page.locator('[data-key="install-cancel"]').click();
        await page.waitForFunction(() => document.querySelector('[data-key="install-cancel"]').disabled);
      });
      await page.locator('.banner-update').waitFor();
      await steady(page, '.banner-update > *', 'the update installs', async () => {
        await page.locator('[data-key="update-install"]').click();
        await page.waitForFunction(() => document.querySelector('[data-key="update-install"]').disabled);
      });
    });

    it('keeps Copy details the same size when it reads Copied', async () => {
      const campaigns = {
        'KAVRO-OTHR-OTHR-OTHR-OTHR': {
          id: 'camp-odd',
          name: 'Odd Lantern',
          install: { fail: { message: 'manifest: the file "Data/level1.pak" is listed twice', kind: null } },
        },
      };
      const { page } = await start(locale, { campaigns, viewport: { width: 1000, height: 680 } });
      await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
      await submit(page, 'KAVRO-OTHR-OTHR-OTHR-OTHR');
      const link = page.locator('.problem-link');
      await link.waitFor();
      const before = await link.innerText();
      await steady(page, '.card *', 'the details are copied', async () => {
        await link.click();
        await page.waitForFunction((before) => document.querySelector('.problem-link').innerText !== before, before);
      });
    });

    it('keeps every card control beside another at the smallest and the first window size, and long names inside', async () => {
      const games = [
        game({
          id: 'a1'.repeat(16),
          display_name: 'Ember Fall',
          campaign_id: 'camp-ember',
          requires_nda: true,
          nda,
          privacy_notice: notice,
        }),
        game({ id: 'b2'.repeat(16), display_name: kLongName, branch: `branch-${'x'.repeat(80)}`, campaign_id: 'camp-long' }),
        game({ id: 'c3'.repeat(16), display_name: 'Tidewater', campaign_id: 'camp-tide', installed_build_id: null, installed_seq: null }),
        game({ id: 'd4'.repeat(16), display_name: 'Paper Comet', campaign_id: 'camp-comet' }),
      ];
      const downloading = { phase: 'downloading', chunks_done: 1, chunks_total: 3, bytes_done: 37, bytes_total: 100 };
      const campaigns = {
        'KAVRO-CNCL-CNCL-CNCL-CNCL': {
          id: 'camp-comet',
          name: 'Paper Comet',
          install: { steps: [downloading], hold: true, delayMs: 50 },
        },
        'KAVRO-LONG-LONG-LONG-LONG': { id: 'camp-new', name: kLongName, notice: texts.notice, nda: texts.nda },
        'KAVRO-PLAY-PLAY-PLAY-PLAY': { id: 'camp-quiet', name: 'Quiet Signal', notice: texts.notice, nda: texts.nda },
      };
      const { page } = await start(locale, {
        games,
        campaigns,
        viewport: kSmallest,
        handlers: { play: () => ({ reject: { message: `could not start ${'x'.repeat(90)}`, kind: null } }) },
      });
      await submit(page, 'KAVRO-CNCL-CNCL-CNCL-CNCL');
      await page.locator('.installing-percent').waitFor();
      await page.locator('[data-key="install-cancel"]').click();
      await page.waitForFunction(() => !document.querySelector('.installing'));
      await page.locator(`[data-key="play-${'a1'.repeat(16)}"]`).click();
      await page.locator('.problem-title').first().waitFor();
      await submit(page, 'KAVRO-PLAY-PLAY-PLAY-PLAY');
      await page.locator('[data-key="consent-primary"]').click();
      await page.locator('[data-key="consent-primary"]').click();
      await page.locator('.card').filter({ hasText: 'Quiet Signal' }).locator('.state-label').waitFor();
      // The smallest window and the one the launcher opens with.
      for (const width of [kSmallest.width, 1000]) {
        await page.setViewportSize({ width, height: 1500 });
        await page.screenshot({ path: join(artifactDir, `layout-cards-${width}-${lang}.png`) });
        const alone = await page.evaluate(() =>
          [...document.querySelectorAll('.card-actions')].flatMap((row) => {
            // The controls' middles: a line of its own has its own middle.
            const middles = [...row.children]
              .map((child) => child.getBoundingClientRect())
              .filter((rect) => rect.width > 0 && rect.height > 0)
              .map((rect) => rect.top + rect.height / 2);
            return middles.some((middle) => Math.abs(middle - middles[0]) > 1)
              ? [row.closest('.card').querySelector('.card-name').textContent]
              : [];
          }),
        );
        assert.deepEqual(alone, [], `no card control wraps onto a line of its own at ${width} px`);
        assert.deepEqual(await overflows(page), []);
      }
      await page.setViewportSize(kSmallest);

      await page.locator(`[data-key="more-${'b2'.repeat(16)}"]`).click();
      await page.locator('[data-key="menu-remove"]').click();
      await page.locator('[data-key="remove-files"]').waitFor();
      await page.screenshot({ path: join(artifactDir, `layout-long-remove-${lang}.png`) });
      assert.deepEqual(await overflows(page), []);
      await page.keyboard.press('Escape');

      await submit(page, 'KAVRO-LONG-LONG-LONG-LONG');
      await page.locator('[data-dialog="consent-notice"]').waitFor();
      await page.screenshot({ path: join(artifactDir, `layout-long-notice-${lang}.png`) });
      assert.deepEqual(await overflows(page), []);
      await page.locator('[data-key="consent-primary"]').click();
      await page.locator('[data-dialog="consent-nda"]').waitFor();
      assert.deepEqual(await overflows(page), []);
      await page.locator('[data-key="consent-quiet"]').click();
    });
  });
}
