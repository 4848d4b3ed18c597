// Adding a game through the real page, the test host and the fixture broker: each road checks
// what the tester sees and what the broker recorded.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { before, describe, it } from 'node:test';
import { backendMissing, dataFiles, writeSampleGame } from './launcher_backend.mjs';
import { submit, testSession } from './session.mjs';
import { artifactDir } from './support.mjs';

const kNotice = { text: 'How we handle your data\n\n1. What we keep\n\nGameplay events only.', version: 'n1' };
const kNda = { text: 'Confidentiality\n\nKeep this build to yourself.', version: 'd1' };

const session = testSession();
before(() => mkdirSync(artifactDir, { recursive: true }));

// Every campaign installs the one build published for project "page-test", branch "main":
// `game.files` files of `game.size` bytes in chunks of 64 KiB.
async function start(campaigns, options = {}) {
  const launcher = await session.launcher({ campaigns: campaigns.map((entry) => ({ project_id: 'page-test', branch: 'main', ...entry })) });
  const { files = 4, size = 256 * 1024 } = options.game ?? {};
  const source = join(launcher.work, 'source');
  writeSampleGame(source, join(launcher.work, 'ran.txt'), dataFiles(files, size));
  await launcher.publish(campaigns[0].id, source, { chunk_size: 65536 });
  const { page } = await session.browse(launcher.base, { locale: options.locale });
  return { launcher, page };
}

const codeState = async (launcher, code) => (await launcher.brokerState()).codes[code];

describe('adding a game against the launcher', { skip: backendMissing() }, () => {
  it('installs a campaign with neither text without a dialog', async () => {
    const code = 'PLAN-SAIL-0001-AAAA';
    const { launcher, page } = await start([{ id: 'camp-plain', name: 'Plain Sailing', codes: [code] }]);
    await submit(page, ` ${code} `);
    await page.getByText('Up to date').waitFor({ timeout: 60000 });
    assert.equal(await page.locator('[role="dialog"]').count(), 0);
    assert.equal(await page.locator('[data-key="add-input"]').inputValue(), '');
    assert.equal((await codeState(launcher, code)).state, 'used');
    await page.screenshot({ path: join(artifactDir, 'launcher-installed-en.png') });
  });

  it('shows the notice then the NDA, and a decline leaves the code unspent', async () => {
    const code = 'BOTH-TEXT-0001-AAAA';
    const { launcher, page } = await start([{ id: 'camp-both', name: 'Harbor Lights', privacy_notice: kNotice, nda: kNda, codes: [code] }]);
    await submit(page, code);
    await page.getByRole('button', { name: 'Next: the NDA' }).click();
    await page.getByRole('dialog', { name: 'Before you download' }).waitFor();
    await page.getByRole('button', { name: 'Decline' }).click();
    assert.equal(await page.locator('[role="dialog"]').count(), 0);
    const state = await codeState(launcher, code);
    assert.equal(state.state, 'fresh');
    assert.equal(state.session_id, null);
  });

  for (const [lang, locale] of [
    ['en', 'en-US'],
    ['th', 'th-TH'],
  ]) {
    it(`turns to the NDA with focus on its text, so Enter twice on Next accepts nothing (${lang})`, async () => {
      const code = `ENTR-TWCE-000${lang === 'en' ? 1 : 2}-AAAA`;
      const { launcher, page } = await start(
        [{ id: 'camp-keys', name: 'Harbor Lights', privacy_notice: kNotice, nda: kNda, codes: [code] }],
        { locale },
      );
      await submit(page, code);
      const primary = page.locator('[data-key="consent-primary"]');
      await primary.waitFor();
      await primary.focus();
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.activeElement?.getAttribute('data-key') === 'textbox-nda');
      await page.keyboard.press('Enter');
      await page.keyboard.press('Enter');
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 300)));
      assert.equal(await page.locator('[data-dialog="consent-nda"]').count(), 1, 'the NDA is still asked');
      assert.equal((await codeState(launcher, code)).state, 'fresh');
      await page.screenshot({ path: join(artifactDir, `launcher-nda-focus-${lang}.png`) });
    });
  }

  it('reopens an NDA changed between lookup and redemption and installs after the second acceptance', async () => {
    const code = 'NDAC-HANG-0001-AAAA';
    const { launcher, page } = await start([{ id: 'camp-nda', name: 'Harbor Lights', nda: kNda, codes: [code] }]);
    await submit(page, code);
    await page.getByRole('dialog', { name: 'Before you download' }).waitFor();
    await launcher.control('texts', { campaign: 'camp-nda', nda: { text: `${kNda.text}\n\nA new clause.`, version: 'd2' } });
    await page.getByRole('button', { name: 'Accept and download' }).click();
    await page.getByText('A new clause.').waitFor();
    await page.getByRole('button', { name: 'Accept and download' }).click();
    await page.getByText('Up to date').waitFor({ timeout: 60000 });
    const state = await launcher.brokerState();
    assert.equal(state.calls['/v1/redeem'], 1);
    const ticket = Object.values(state.tickets).find((entry) => entry.code === code);
    assert.equal(ticket.nda_accepted.length, 1);
  });

  it('after a notice change during the install shows only the notice and installs with the kept acceptance', async () => {
    const code = 'NOTC-HANG-0001-AAAA';
    const { launcher, page } = await start(
      [{ id: 'camp-notice', name: 'Harbor Lights', privacy_notice: kNotice, nda: kNda, codes: [code] }],
      { game: { files: 8, size: 256 * 1024 } },
    );
    await launcher.control('object-delay', { ms: 150 });
    await submit(page, code);
    await page.getByRole('button', { name: 'Next: the NDA' }).click();
    await page.getByRole('button', { name: 'Accept and download' }).click();
    await page.getByRole('progressbar').waitFor();
    await page.waitForFunction(() => /\d+%/.test(document.querySelector('.installing')?.textContent ?? ''), null, { timeout: 60000 });
    await launcher.control('texts', {
      campaign: 'camp-notice',
      privacy_notice: { text: `${kNotice.text}\n\n2. Something new`, version: 'n2' },
    });
    await launcher.control('fail-objects', { count: 1, status: 403 });
    const dialog = page.getByRole('dialog', { name: 'Privacy notice from the studio' });
    await dialog.getByText('2. Something new').waitFor({ timeout: 60000 });
    await launcher.control('object-delay', { ms: 0 });
    await dialog.getByRole('button', { name: 'Continue and download' }).click();
    await page.getByText('Up to date').waitFor({ timeout: 60000 });
    const state = await launcher.brokerState();
    const ticket = Object.values(state.tickets).find((entry) => entry.code === code);
    assert.equal(ticket.notices_shown.length, 2);
    assert.equal(ticket.nda_accepted.length, 1);
    assert.equal(state.calls['/v1/redeem'], 1);
  });

  it('cancels a slowed download and Resume completes it without fetching again what arrived', async () => {
    const code = 'SLOW-DOWN-0001-AAAA';
    const { launcher, page } = await start([{ id: 'camp-slow', name: 'Slow Tide', codes: [code] }], {
      game: { files: 16, size: 256 * 1024 },
    });
    await launcher.control('object-delay', { ms: 100 });
    await submit(page, code);
    await page.waitForFunction(() => /([1-9]\d*)%/.test(document.querySelector('.installing')?.textContent ?? ''), null, {
      timeout: 60000,
    });
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.getByText('Download stopped').waitFor({ timeout: 60000 });
    await page.screenshot({ path: join(artifactDir, 'launcher-cancelled-en.png') });
    const requests = (state) =>
      new Map(
        Object.entries(state.objects)
          .filter(([key]) => key.startsWith('chunks/'))
          .map(([key, value]) => [key, value.requests]),
      );
    const before = requests(await launcher.brokerState());
    await launcher.control('object-delay', { ms: 0 });
    await page.getByRole('button', { name: 'Resume' }).click();
    await page.getByText('Up to date').waitFor({ timeout: 60000 });
    const after = requests(await launcher.brokerState());
    const again = [...after].filter(([key, count]) => (before.get(key) ?? 0) > 0 && count > before.get(key));
    assert.ok(before.size > 8, 'more chunks arrived before the cancel than the engine fetches at once');
    // At most the chunks still being fetched when the stop came (one per download worker) go
    // out again; everything that arrived before stays.
    assert.ok(again.length <= 8, `fetched again: ${again.length} of ${before.size}`);
    assert.ok(after.size > before.size, 'the resume fetched what was missing');
  });

  it('shows the offline problem when the broker cannot be reached', async () => {
    const { launcher, page } = await start([{ id: 'camp-off', name: 'Far Shore', codes: ['OFFL-INEE-0001-AAAA'] }]);
    await launcher.closeBroker();
    await submit(page, 'OFFL-INEE-0001-AAAA');
    await page
      .getByRole('alert')
      .filter({ hasText: "Couldn't reach Kavro. Check your connection and try again." })
      .waitFor({ timeout: 60000 });
    await page.getByRole('status').filter({ hasText: "You're offline." }).waitFor();
  });

  it('shows every refusal of the code calls in its own words', async () => {
    const refusals = [
      [{ code: 'REFU-SEAA-0001-AAAA', state: 'used' }, "That code doesn't work any more"],
      [{ code: 'REFU-SEAA-0002-AAAA', state: 'revoked' }, "That code doesn't work any more"],
      [{ code: 'REFU-SEAA-0003-AAAA', state: 'expired' }, "That code doesn't work any more"],
      [{ code: 'REFU-SEAA-0004-AAAA', state: 'wrong_campaign' }, 'That code is for a different playtest.'],
      [{ code: 'REFU-SEAA-0005-AAAA', state: 'session_taken' }, 'Something went wrong on our side. Try again.'],
      [{ code: 'REFU-SEAA-0006-AAAA', state: 'rate_limited', retry_after: '120' }, 'Too many tries. Try again in 120 s.'],
    ];
    const { launcher, page } = await start([
      { id: 'camp-ref', name: 'Refusals', codes: refusals.map(([entry]) => entry) },
      { id: 'camp-closed', name: 'Closed', state: 'closed', codes: ['CLOS-EDAA-0001-AAAA'] },
      { id: 'camp-full', name: 'Full', max_sessions: 0, codes: ['FULL-AAAA-0001-AAAA'] },
    ]);
    const cases = [
      ...refusals.map(([entry, text]) => [entry.code, text]),
      ['CLOS-EDAA-0001-AAAA', "That code doesn't work any more"],
      ['FULL-AAAA-0001-AAAA', 'This playtest is full.'],
      ['UNKN-OWNA-0001-AAAA', "That code isn't right."],
    ];
    for (const [code, text] of cases) {
      await submit(page, code);
      await page.getByRole('alert').filter({ hasText: text }).waitFor({ timeout: 20000 });
    }
    await launcher.control('fail-calls', { path: '/v1/nda-lookup', count: 1, status: 200, body: 'not json' });
    await submit(page, 'UNKN-OWNA-0001-AAAA');
    await page.getByRole('alert').filter({ hasText: "Something went wrong: The broker's answer wasn't valid JSON." }).waitFor();
    await launcher.control('fail-calls', { path: '/v1/nda-lookup', count: 1, status: 503 });
    await submit(page, 'UNKN-OWNA-0001-AAAA');
    await page.getByRole('alert').filter({ hasText: 'Something went wrong: ' }).waitFor();
  });
});
