// Adding a game in a real browser, against a scripted back end: every road of the add flow.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, describe, it } from 'node:test';
import { texts } from './fake_backend.mjs';
import { submit, testSession } from './session.mjs';
import { artifactDir } from './support.mjs';

const progress = (done, total) => ({ phase: 'downloading', chunks_done: 1, chunks_total: 3, bytes_done: done, bytes_total: total });
const kCode = 'KAVRO-AAAA-BBBB-CCCC-DDDD';

const session = testSession();
const start = (campaigns, options = {}) => session.withFake({ campaigns, ...options });

describe('add a game', () => {
  after(() => mkdirSync(artifactDir, { recursive: true }));

  it('installs a campaign with neither text without a dialog and empties the add box', async () => {
    const { page, backend } = await start({ [kCode]: { id: 'camp-plain', name: 'Plain Sailing' } });
    await submit(page, `  https://example.test/join?code=${kCode}  `);
    await page.getByText('Up to date').waitFor();
    assert.equal(await page.locator('[role="dialog"]').count(), 0);
    assert.equal(await page.locator('[data-key="add-input"]').inputValue(), '');
    assert.deepEqual(backend.state.redeemed, [kCode]);
    assert.deepEqual(backend.state.installs, [{ campaignId: 'camp-plain', ndaAccept: null, noticeShown: false }]);
  });

  it('shows the notice then the NDA, ignores Escape and outside presses, and a decline redeems nothing', async () => {
    const { page, backend } = await start({ [kCode]: { id: 'camp-both', name: 'Harbor Lights', notice: texts.notice, nda: texts.nda } });
    await submit(page, kCode);
    const dialog = page.getByRole('dialog', { name: 'Privacy notice from the studio' });
    await dialog.waitFor();
    assert.equal(await page.locator('[data-key="add-input"]').inputValue(), '');
    await page.keyboard.press('Escape');
    await page.mouse.click(10, 600);
    assert.equal(await dialog.count(), 1, 'Escape and a press outside leave it open');
    await page.screenshot({ path: join(artifactDir, 'add-notice-en.png') });
    await dialog.getByRole('button', { name: 'Next: the NDA' }).click();
    const nda = page.getByRole('dialog', { name: 'Before you download' });
    await nda.waitFor();
    assert.match(await nda.textContent(), /Version 3 · 64 words/);
    await nda.getByRole('button', { name: 'Decline' }).click();
    assert.equal(await page.locator('[role="dialog"]').count(), 0);
    assert.deepEqual(backend.state.redeemed, []);
    assert.deepEqual(backend.state.installs, []);
  });

  it('reopens an NDA that changed before redemption and installs after the second acceptance without redeeming again', async () => {
    const changed = { text: `${texts.nda.text}\n\nA new clause.`, version: '4' };
    const { page, backend } = await start({
      [kCode]: { id: 'camp-nda', name: 'Harbor Lights', nda: texts.nda, afterRedeem: { nda: changed } },
    });
    await submit(page, kCode);
    await page.getByRole('dialog', { name: 'Before you download' }).waitFor();
    await page.getByRole('button', { name: 'Accept and download' }).click();
    await page.getByText('A new clause.').waitFor();
    assert.match(await page.locator('[role="dialog"]').textContent(), /Version 4/);
    await page.getByRole('button', { name: 'Accept and download' }).click();
    await page.getByText('Up to date').waitFor();
    assert.deepEqual(backend.state.redeemed, [kCode]);
    assert.deepEqual(backend.state.installs, [{ campaignId: 'camp-nda', ndaAccept: { code: kCode }, noticeShown: false }]);
  });

  it('after a notice change during the install shows only the notice and installs with the kept NDA acceptance', async () => {
    const newer = { text: `${texts.notice.text}\n\n4. Something new`, version: '2026-10' };
    const { page, backend } = await start({
      [kCode]: {
        id: 'camp-change',
        name: 'Harbor Lights',
        notice: texts.notice,
        nda: texts.nda,
        recheck: { notice: newer, nda: texts.nda },
        install: { fail: (n) => (n === 1 ? { message: 'source: privacy_notice_not_shown', kind: 'notice_changed' } : null) },
      },
    });
    await submit(page, kCode);
    await page.getByRole('button', { name: 'Next: the NDA' }).click();
    await page.getByRole('button', { name: 'Accept and download' }).click();
    const again = page.getByRole('dialog', { name: 'Privacy notice from the studio' });
    await again.waitFor();
    await page.getByText('4. Something new').waitFor();
    await again.getByRole('button', { name: 'Continue and download' }).click();
    await page.getByText('Up to date').waitFor();
    assert.deepEqual(backend.state.redeemed, [kCode]);
    assert.deepEqual(backend.state.installs, [
      { campaignId: 'camp-change', ndaAccept: { code: kCode }, noticeShown: true },
      { campaignId: 'camp-change', ndaAccept: { code: kCode }, noticeShown: true },
    ]);
  });

  it('cancels a running install, shows the stopped card with its percent, and Resume completes it', async () => {
    const { page, backend } = await start({
      [kCode]: { id: 'camp-slow', name: 'Slow Tide', install: { steps: [progress(0, 0), progress(37, 100)], delayMs: 200, hold: true } },
    });
    await submit(page, kCode);
    await page.getByText('37%').waitFor();
    const bar = page.getByRole('progressbar');
    assert.equal(await bar.getAttribute('aria-valuenow'), '37');
    assert.equal(await page.locator('[data-key="add-input"]').getAttribute('readonly'), '');
    await page.screenshot({ path: join(artifactDir, 'add-installing-en.png') });
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.getByText('Download stopped').waitFor();
    assert.match(await page.locator('.card').textContent(), /You stopped it at 37%\./);
    await page.screenshot({ path: join(artifactDir, 'add-cancelled-en.png') });
    // The second run finishes at once.
    backend.setPlan('camp-slow', {});
    await page.getByRole('button', { name: 'Resume' }).click();
    await page.getByText('Up to date').waitFor();
    assert.equal(backend.state.installs.length, 2);
  });

  it('shows the offline problem and banner when the broker cannot be reached', async () => {
    const { page } = await start({
      [kCode]: {
        id: 'camp-off',
        name: 'Far Shore',
        checkError: { code: 'unreachable', message: "Couldn't reach http://127.0.0.1:1 (connect).", retry_after_s: null },
      },
    });
    await submit(page, kCode);
    await page.getByRole('alert').filter({ hasText: "Couldn't reach Kavro. Check your connection and try again." }).waitFor();
    await page.getByRole('status').filter({ hasText: "You're offline." }).waitFor();
    assert.equal(await page.locator('[data-key="add-input"]').getAttribute('aria-invalid'), 'true');
    await page.locator('[data-key="add-input"]').press('X');
    assert.equal(await page.getByRole('alert').count(), 0, 'typing clears the problem in place');
  });

  it('shows each refusal of the code calls in its own words', async () => {
    const refusals = [
      ['invalid_code', null, "That code isn't right. Check it against the studio's message and try again."],
      ['code_used', null, "That code doesn't work any more"],
      ['code_revoked', null, "That code doesn't work any more"],
      ['code_expired', null, "That code doesn't work any more"],
      ['campaign_closed', null, "That code doesn't work any more"],
      ['wrong_campaign', null, 'That code is for a different playtest.'],
      ['campaign_full', null, 'This playtest is full.'],
      ['session_taken', null, 'Something went wrong on our side. Try again.'],
      ['rate_limited', 30, 'Too many tries. Try again in 30 s.'],
      ['rate_limited', null, 'Too many tries. Wait a moment and try again.'],
      ['bad_answer', null, "Something went wrong: The broker's answer wasn't valid JSON."],
      ['broker', null, "Something went wrong: The broker's answer wasn't valid JSON."],
    ];
    const campaigns = {};
    refusals.forEach(([code, seconds], i) => {
      campaigns[`KAVRO-AAAA-AAAA-AAAA-${String(i).padStart(4, '0')}`] = {
        id: `c${i}`,
        name: 'X',
        redeemError: { code, message: "The broker's answer wasn't valid JSON.", retry_after_s: seconds },
      };
    });
    const { page } = await start(campaigns);
    for (const [i, [, , text]] of refusals.entries()) {
      await submit(page, `KAVRO-AAAA-AAAA-AAAA-${String(i).padStart(4, '0')}`);
      await page.getByRole('alert').filter({ hasText: text }).waitFor();
    }
    await submit(page, 'not a code');
    await page.getByRole('alert').filter({ hasText: "That doesn't look like a link or a code." }).waitFor();
  });

  it('frees the add box when the bridge itself fails', async () => {
    const { page } = await start(
      {},
      {
        handlers: {
          check_code: () => {
            throw new Error('boom');
          },
        },
      },
    );
    await page.route('**/invoke/check_code', (route) => route.fulfill({ status: 500, body: 'broken' }));
    await submit(page, kCode);
    await page.getByRole('alert').filter({ hasText: 'Something went wrong: the host answered check_code with status 500' }).waitFor();
    assert.equal(await page.locator('[data-key="add-input"]').getAttribute('readonly'), null);
    assert.equal(await page.locator('[data-key="add-button"]').isDisabled(), false);
  });

  it('shows the consent dialog in Thai', async () => {
    const { page } = await start({ [kCode]: { id: 'camp-th', name: 'ท่าเรือ', notice: texts.notice, nda: texts.nda } }, { locale: 'th-TH' });
    await submit(page, kCode);
    await page.getByRole('dialog', { name: 'ประกาศความเป็นส่วนตัวจากสตูดิโอ' }).waitFor();
    await page.getByRole('button', { name: 'ถัดไป: NDA' }).waitFor();
    await page.screenshot({ path: join(artifactDir, 'add-notice-th.png') });
  });
});
