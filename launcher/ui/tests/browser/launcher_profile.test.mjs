// The tester-profile dialog in a real browser against the launcher's own back end: what the
// fields send, what lands in tester-profile.json, and forgetting it again.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { backendMissing, writeSampleGame } from './launcher_backend.mjs';
import { game } from './samples.mjs';
import { submit, testSession } from './session.mjs';
import { artifactDir, coveredText } from './support.mjs';

const session = testSession();

describe('tester profile against the launcher', { skip: backendMissing() }, () => {
  it('saves what was typed as the back end reads it, shows it again, and forgets it', async () => {
    const ember = { id: 'ember', name: 'Ember Fall', project_id: 'ember', branch: 'main', codes: ['EMBR-0001-AAAA-BBBB'] };
    const launcher = await session.launcher({ campaigns: [ember] });
    writeSampleGame(join(launcher.work, 'build'), join(launcher.work, 'ran.txt'));
    await launcher.publish('ember', join(launcher.work, 'build'));
    const { page, problems } = await session.browse(launcher.base);
    const asked = [];
    page.on('request', (request) => {
      const name = /\/invoke\/([a-z_]+)$/.exec(request.url())?.[1];
      if (name) asked.push(name);
    });
    // The profile link sits in the games list's head, so the list needs a game.
    await submit(page, ember.codes[0]);
    await page.getByText('Up to date').waitFor({ timeout: 30000 });
    const link = page.getByRole('button', { name: 'Tell studios about yourself (optional)' });
    await link.click();
    const dialog = page.getByRole('dialog', { name: 'About you (optional)' });
    const from = dialog.getByPlaceholder('From');
    await from.waitFor();
    await page.waitForFunction(() => document.activeElement?.placeholder === 'From');
    await from.fill(' 18 ');
    await dialog.getByPlaceholder('To').fill('30 or so');
    for (const name of ['Linux', 'Windows', 'Mac', 'Mac']) await dialog.getByRole('button', { name, exact: true }).click();
    assert.deepEqual(
      await dialog.locator('.chip[aria-pressed="true"]').allTextContents(),
      ['Windows', 'Linux'],
      'chips stay in the options order; the choice order is what is sent',
    );
    await dialog.getByPlaceholder('roguelike deckbuilder, co-op').fill(', roguelike ,, co-op ,');
    await dialog.getByRole('combobox').selectOption('europe');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.getByText('Saved.').waitFor();
    const file = join(launcher.profileDir, 'tester-profile.json');
    const saved = JSON.parse(readFileSync(file, 'utf8'));
    assert.deepEqual(
      { age_min: saved.age_min, age_max: saved.age_max, platforms: saved.platforms, genres: saved.genres, regions: saved.regions },
      { age_min: 18, age_max: 30, platforms: ['linux', 'windows'], genres: ['roguelike', 'co-op'], regions: ['europe'] },
    );
    await page.screenshot({ path: join(artifactDir, 'launcher-profile-en.png') });

    // What the back end refuses shows in the result line, and nothing is written.
    await from.fill('-4');
    await dialog.getByRole('button', { name: 'Save' }).click();
    const refusal = dialog.getByRole('alert');
    await refusal.waitFor();
    assert.equal(await refusal.textContent(), 'An age is a whole number from 0 to 99. Leave a field empty to skip it.');
    assert.deepEqual(JSON.parse(readFileSync(file, 'utf8')), saved);

    await dialog.getByRole('button', { name: 'Close' }).click();
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Tell studios about yourself (optional)');
    await link.click();
    await page.waitForFunction(() => document.querySelector('[data-key="profile-age-min"]')?.value === '18');
    assert.equal(await dialog.getByPlaceholder('roguelike deckbuilder, co-op').inputValue(), 'roguelike, co-op');
    assert.equal(await dialog.getByRole('combobox').inputValue(), 'europe');
    assert.equal(asked.filter((name) => name === 'tester_profile_options').length, 1, 'the options are asked once');
    assert.equal(asked.filter((name) => name === 'get_tester_profile').length, 2, 'the profile is asked on every opening');

    await dialog.getByRole('button', { name: 'Forget what I entered' }).click();
    const confirm = page.getByRole('dialog', { name: 'Forget what you entered?' });
    await confirm.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Keep it');
    await page.keyboard.press('Escape');
    await dialog.getByRole('button', { name: 'Forget what I entered' }).click();
    await confirm.getByRole('button', { name: 'Forget', exact: true }).click();
    // Save is back (and free) once the forget has answered.
    await page.waitForFunction(() => document.querySelector('[data-key="profile-save"]')?.disabled === false);
    assert.equal(await dialog.getByRole('button', { name: 'Forget what I entered' }).count(), 0);
    for (const placeholder of ['From', 'To', 'roguelike deckbuilder, co-op']) {
      assert.equal(await dialog.getByPlaceholder(placeholder).inputValue(), '');
    }
    assert.equal(await dialog.locator('.chip[aria-pressed="true"]').count(), 0);
    assert.equal(await dialog.getByRole('combobox').inputValue(), '');
    assert.equal(existsSync(file), false, 'the profile file is gone');
    assert.deepEqual(problems, []);
  });

  for (const [lang, locale, refused, bad] of [
    [
      'en',
      'en-US',
      'An age is a whole number from 0 to 99. Leave a field empty to skip it.',
      /^Something went wrong: `age_max` must be 0-99$/,
    ],
    ['th', 'th-TH', 'อายุต้องเป็นจำนวนเต็มตั้งแต่ 0 ถึง 99 หากไม่ต้องการระบุ ให้เว้นช่องว่างไว้', /^เกิดข้อผิดพลาด: `age_max` must be 0-99$/],
  ]) {
    it(`tells a refused age in words for a tester, without covering the dialog's text, at the window's size (${lang})`, async () => {
      const launcher = await session.launcher({ campaigns: [] });
      writeFileSync(join(launcher.home, 'games.json'), JSON.stringify([game({ install_dir: join(launcher.work, 'g') })]));
      const { page, problems } = await session.browse(launcher.base, { locale, viewport: { width: 1000, height: 680 } });
      await page.locator('[data-key="profile-link"]').click();
      const from = page.locator('[data-key="profile-age-min"]');
      await from.waitFor();
      const steps = [
        ['-5', '', 'refused', (text) => assert.equal(text, refused)],
        ['18', '130', 'bad', (text) => assert.match(text, bad)],
        ['18', '30', 'saved', (text) => assert.ok(text.length > 0)],
      ];
      for (const [min, max, name, check] of steps) {
        await from.fill(min);
        await page.locator('[data-key="profile-age-max"]').fill(max);
        await page.locator('[data-key="profile-save"]').click();
        await page.waitForFunction(() => !document.querySelector('[data-key="profile-save"]')?.disabled);
        const result = page.locator('[role="dialog"] .result');
        await result.waitFor();
        check(await result.textContent());
        assert.deepEqual(await coveredText(page), [], `nothing covered once ${name}`);
        await page.screenshot({ path: join(artifactDir, `launcher-profile-${name}-${lang}.png`) });
      }
      assert.equal(JSON.parse(readFileSync(join(launcher.profileDir, 'tester-profile.json'), 'utf8')).age_max, 30);
      assert.deepEqual(problems, []);
    });
  }
});
