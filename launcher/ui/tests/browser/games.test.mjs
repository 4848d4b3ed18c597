// The games list, its cards and dialogs, the tester profile and the banners in a real browser,
// against a scripted back end.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { before, describe, it } from 'node:test';
import { game, gameList, sampleGames } from './samples.mjs';
import { waitFor } from './launcher_backend.mjs';
import { testSession } from './session.mjs';
import { artifactDir } from './support.mjs';

const session = testSession();
const start = ({ games = sampleGames(), ...options } = {}) => session.withFake({ games, ...options });
before(() => mkdirSync(artifactDir, { recursive: true }));

const ember = sampleGames()[0];

const longList = (n) => gameList(n, { mixed: true });
const card = (page, name) => page.locator('.card').filter({ has: page.getByRole('heading', { name }) });

describe('games list', () => {
  it('shows an installed game with Play and More, a never-downloaded one with Remove only', async () => {
    const { page } = await start();
    const installed = card(page, 'Ember Fall');
    assert.match(await installed.textContent(), /main · build 4/);
    await installed.getByRole('button', { name: 'Play' }).waitFor();
    await installed.getByText('Installed').waitFor();
    const never = card(page, 'Tidewater');
    await never.getByText('Not downloaded yet').waitFor();
    assert.deepEqual(await never.getByRole('button').allTextContents(), ['Remove']);
  });

  it('records a play problem on the card and clears it when playing again', async () => {
    let plays = 0;
    const { page } = await start({
      handlers: { play: () => ({ reject: { message: `could not start ${(plays += 1)}`, kind: null } }) },
    });
    const installed = card(page, 'Ember Fall');
    await installed.getByRole('button', { name: 'Play' }).click();
    await installed.getByText('could not start 1').waitFor();
    await installed.getByText("Couldn't start this game").waitFor();
    await installed.getByRole('button', { name: 'Try again' }).click();
    await installed.getByText('could not start 2').waitFor();
  });

  it('places the More menu 8 px from the left edge near it, and Escape returns focus to its button', async () => {
    const { page } = await start();
    // A narrow card puts the More button's right edge about 100 px from the window's left edge.
    await page.addStyleTag({
      content: '.list { margin: 0 !important; padding-left: 0 !important; } .grid { grid-template-columns: 120px !important; }',
    });
    const more = card(page, 'Ember Fall').getByRole('button', { name: 'More' });
    await more.click();
    const menu = page.getByRole('menu');
    await menu.waitFor();
    const box = await menu.boundingBox();
    const button = await more.boundingBox();
    assert.ok(button.x + button.width - 176 < 8, 'the button ends less than 176 px from the edge');
    assert.equal(box.x, 8);
    assert.deepEqual(await menu.getByRole('menuitem').allTextContents(), ['Your NDA…', 'Privacy notice…', 'Remove…']);
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('role')), 'menuitem');
    assert.equal(await more.getAttribute('aria-expanded'), 'true');
    await page.keyboard.press('Escape');
    assert.equal(await menu.count(), 0);
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'More');
  });

  it('closes the More menu once its card moves: a scroll of the list or a new window size, not a redraw', async () => {
    const { page } = await start({ games: longList(12) });
    const more = page.locator(`[data-key="more-${longList(12)[1].id}"]`);
    const menu = page.getByRole('menu');
    const moves = [
      ['a redraw', async () => page.evaluate(() => window.dispatchEvent(new Event('online'))), 1],
      ['a 250 px scroll', async () => page.locator('main').evaluate((main) => (main.scrollTop += 250)), 0],
      ['a narrower window', async () => page.setViewportSize({ width: 700, height: 636 }), 0],
    ];
    for (const [name, move, left] of moves) {
      await page.setViewportSize({ width: 1000, height: 636 });
      await page.locator('main').evaluate((main) => (main.scrollTop = 0));
      if ((await menu.count()) === 0) await more.click();
      await menu.waitFor();
      await move();
      // Two frames: scroll and resize events are dispatched with the next one.
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      assert.equal(await menu.count(), left, `the menu after ${name}`);
      if (!left) assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'More', `focus after ${name}`);
    }
  });

  it('removes a game, deleting its files when asked, and returns focus to the More button on Keep it', async () => {
    const { page, backend } = await start();
    const calls = [];
    backend.handlers.remove_game = ({ id, deleteFiles }) => {
      calls.push({ id, deleteFiles });
      backend.state.games = backend.state.games.filter((entry) => entry.id !== id);
      return null;
    };
    await card(page, 'Ember Fall').getByRole('button', { name: 'More' }).click();
    await page.getByRole('menuitem', { name: 'Remove…' }).click();
    const dialog = page.getByRole('dialog', { name: 'Remove Ember Fall?' });
    await dialog.getByText('Also delete its files · 700 MB').waitFor();
    assert.match(await dialog.textContent(), /main · build 4 · 700 MB/);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Keep it');
    await page.screenshot({ path: join(artifactDir, 'games-remove-en.png') });
    await dialog.getByRole('button', { name: 'Keep it' }).click();
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'More');
    await card(page, 'Ember Fall').getByRole('button', { name: 'More' }).click();
    await page.getByRole('menuitem', { name: 'Remove…' }).click();
    await dialog.getByRole('checkbox').check();
    await dialog.getByRole('button', { name: 'Remove', exact: true }).click();
    await card(page, 'Ember Fall').waitFor({ state: 'detached' });
    assert.deepEqual(calls, [{ id: ember.id, deleteFiles: true }]);
  });

  it('offers no delete checkbox for a game without files and keeps a removal error in the dialog', async () => {
    const { page, backend } = await start();
    backend.handlers.remove_game = () => ({ reject: { message: 'the folder is in use', kind: null } });
    await card(page, 'Tidewater').getByRole('button', { name: 'Remove' }).click();
    const dialog = page.getByRole('dialog', { name: 'Remove Tidewater?' });
    await dialog.waitFor();
    await page.waitForTimeout(200);
    assert.equal(await dialog.getByRole('checkbox').count(), 0);
    await dialog.getByRole('button', { name: 'Remove', exact: true }).click();
    await dialog.getByRole('alert').filter({ hasText: 'Something went wrong: the folder is in use' }).waitFor();
  });

  it('shows the kept NDA word for word, copies it and saves it as a file', async () => {
    const { page } = await start();
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
    await card(page, 'Ember Fall').getByRole('button', { name: 'More' }).click();
    await page.getByRole('menuitem', { name: 'Your NDA…' }).click();
    const dialog = page.getByRole('dialog', { name: 'The NDA you accepted' });
    await dialog.getByText('Confidentiality agreement').waitFor();
    assert.match(await dialog.textContent(), /Version 2 · accepted .*2026.* · 64 words/);
    await page.screenshot({ path: join(artifactDir, 'games-nda-copy-en.png') });
    await dialog.getByRole('button', { name: 'Copy text' }).click();
    await dialog.getByRole('button', { name: 'Copied' }).waitFor();
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.ok(copied.startsWith('Confidentiality agreement\n\nYou agree not to share'));
    const [download] = await Promise.all([page.waitForEvent('download'), dialog.getByRole('button', { name: 'Save as file' }).click()]);
    assert.equal(download.suggestedFilename(), 'Ember Fall - NDA 2.txt');
    const saved = readFileSync(await download.path(), 'utf8');
    assert.equal(
      saved,
      `Ember Fall · the NDA you accepted\nVersion: 2\nAccepted: 2026-09-28T10:00:00.000Z (UTC)\nSHA-256 of the text below: ${'a'.repeat(64)}\n${'-'.repeat(40)}\n\n${copied}`,
    );
    await page.keyboard.press('Escape');
    assert.equal(await dialog.count(), 0);
  });

  it('shows the missing box when no copy is kept, with focus on Close', async () => {
    const games = sampleGames();
    games[0].nda.version = 'missing';
    const { page } = await start({ games });
    await card(page, 'Ember Fall').getByRole('button', { name: 'More' }).click();
    await page.getByRole('menuitem', { name: 'Your NDA…' }).click();
    await page.getByText('No copy on this PC').waitFor();
    await page.waitForFunction(() => document.activeElement?.textContent === 'Close');
  });

  it('shows a stopped campaign without a game with its badge, and Remove drops the card', async () => {
    const code = 'KAVRO-STOP-STOP-STOP-STOP';
    const { page } = await start({
      games: [],
      campaigns: {
        [code]: {
          id: 'camp-stop',
          name: 'Closed Bay',
          install: { fail: { message: 'source: campaign_closed', kind: 'campaign_stopped' } },
        },
      },
    });
    const box = page.locator('[data-key="add-input"]');
    await box.fill(code);
    await box.press('Enter');
    const stopped = card(page, 'Closed Bay');
    await stopped.getByText("This playtest isn't running").waitFor();
    await stopped.getByText('Stopped').waitFor();
    await page.screenshot({ path: join(artifactDir, 'games-stopped-en.png') });
    await stopped.getByRole('button', { name: 'Remove' }).click();
    await stopped.waitFor({ state: 'detached' });
    await page.getByRole('heading', { name: 'Open a link, or type your code' }).waitFor();
  });

  it('offers Resume and Play for a cancelled update of an installed game', async () => {
    const code = 'KAVRO-UPDT-UPDT-UPDT-UPDT';
    const installed = game({ campaign_id: 'camp-upd' });
    const { page } = await start({
      games: [installed],
      campaigns: {
        [code]: {
          id: 'camp-upd',
          name: 'Ember Fall',
          install: {
            steps: [{ phase: 'downloading', chunks_done: 1, chunks_total: 3, bytes_done: 37, bytes_total: 100 }],
            hold: true,
            delayMs: 100,
          },
        },
      },
    });
    const box = page.locator('[data-key="add-input"]');
    await box.fill(code);
    await box.press('Enter');
    await page.getByText('37%').waitFor();
    await page.getByRole('button', { name: 'Cancel' }).click();
    const stopped = card(page, 'Ember Fall');
    await stopped
      .getByText('You stopped it at 37%. What already arrived is kept: Resume carries on from there. Your old version still plays.')
      .waitFor();
    await stopped.getByRole('button', { name: 'Resume' }).waitFor();
    await stopped.getByRole('button', { name: 'Play' }).waitFor();
  });

  it('shows Play as starting while the game starts and ignores presses meanwhile', async () => {
    let plays = 0;
    let release;
    const { page } = await start({
      handlers: {
        play: () => {
          plays += 1;
          return new Promise((resolve) => (release = () => resolve(4242)));
        },
      },
    });
    const button = card(page, 'Ember Fall').locator(`[data-key="play-${ember.id}"]`);
    await button.click();
    await button.filter({ hasText: 'Starting…' }).waitFor();
    assert.equal(await button.getAttribute('aria-busy'), 'true');
    // Real presses: Playwright itself would wait for a button marked busy to be free again.
    const box = await button.boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await page.keyboard.press('Enter');
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 200)));
    assert.equal(plays, 1, 'one start while the first is under way');
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-key')), `play-${ember.id}`, 'focus stays');
    await page.screenshot({ path: join(artifactDir, 'games-play-starting-en.png') });
    release();
    await button.filter({ hasText: 'Play' }).waitFor();
    assert.equal(await button.getAttribute('aria-busy'), null);
    await button.click();
    await waitFor(() => plays === 2);
    release();
  });

  it('lands on the last card at the first jump to the end of a long list', async () => {
    for (const [locale, viewport] of [
      ['en-US', { width: 1000, height: 636 }],
      ['th-TH', { width: 700, height: 500 }],
    ]) {
      const { page } = await start({ games: longList(60), locale });
      await page.setViewportSize(viewport);
      await page.locator('.card').first().waitFor();
      // A press on the list's own background gives it the keyboard, as a tester's would.
      const grid = await page.locator('.list-head').boundingBox();
      await page.mouse.click(grid.x + grid.width / 2, grid.y - 6);
      await page.keyboard.press('End');
      await waitFor(async () => {
        const [scrollTop, end] = await page.locator('main').evaluate((main) => [main.scrollTop, main.scrollHeight - main.clientHeight]);
        return scrollTop > 0 && scrollTop >= end - 2;
      });
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 500)));
      const [last, view] = await page.evaluate(() => [
        document.querySelector('.card:last-child').getBoundingClientRect().bottom,
        document.querySelector('main').getBoundingClientRect().bottom,
      ]);
      assert.ok(last <= view && last > view - 120, `${locale}: the last card ends at ${last}, the view at ${view}`);
      await page.screenshot({ path: join(artifactDir, `games-end-${locale.slice(0, 2)}.png`) });
    }
  });

  it('keeps the list still while a card above the view redraws with install progress', async () => {
    const code = 'KAVRO-PROG-PROG-PROG-PROG';
    const games = gameList(60);
    const steps = [10, 40, 70].map((done) => ({
      phase: 'downloading',
      chunks_done: 1,
      chunks_total: 3,
      bytes_done: done,
      bytes_total: 100,
    }));
    const { page } = await start({
      games,
      campaigns: { [code]: { id: 'camp-1', name: 'Playtest 2', install: { steps, delayMs: 700 } } },
    });
    // Cards not drawn yet are sized by a guess; one far from a card's real height shows any
    // redraw that falls back to it.
    await page.addStyleTag({ content: '.card { contain-intrinsic-size: auto 700px; }' });
    await page.locator('[data-key="add-input"]').fill(code);
    const nextFrames = () => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    // Every card drawn once, so that each knows its own height, then the view well down.
    for (let top = 0; top < 20000; top += 400) {
      await page.evaluate((offset) => {
        document.querySelector('[data-scroll="main"]').scrollTop = offset;
      }, top);
      await nextFrames();
    }
    await page.evaluate(() => {
      document.querySelector('[data-scroll="main"]').scrollTop = 5000;
    });
    await nextFrames();
    const inView = () =>
      page.evaluate(() => {
        // Where the card in view sits in the grid; the add box above the grid may change.
        const main = document.querySelector('[data-scroll="main"]').getBoundingClientRect();
        const shown = [...document.querySelectorAll('.card')].find((node) => node.getBoundingClientRect().top >= main.top);
        const grid = document.querySelector('.grid').getBoundingClientRect();
        return [shown.getAttribute('data-card'), shown.getBoundingClientRect().top - grid.top];
      });
    const before = await inView();
    // Enter goes to the focused add box without scrolling it into view.
    await page.keyboard.press('Enter');
    // The last step ends the install before a poll may see it.
    for (const percent of ['10%', '40%']) {
      await page.waitForFunction((text) => document.querySelector('.installing-percent')?.textContent === text, percent);
      await nextFrames();
      assert.deepEqual(await inView(), before, `at ${percent}`);
    }
  });
});

describe('tester profile', () => {
  it('sends the typed fields as the back end reads them, and forgets them again', async () => {
    let optionsAsked = 0;
    const { page, backend } = await start();
    const options = backend.handlers.tester_profile_options;
    backend.handlers.tester_profile_options = () => ((optionsAsked += 1), options());
    const saved = [];
    const save = backend.handlers.save_tester_profile;
    backend.handlers.save_tester_profile = (args) => (saved.push(args.input), save(args));
    await page.getByRole('button', { name: 'Tell studios about yourself (optional)' }).click();
    const dialog = page.getByRole('dialog', { name: 'About you (optional)' });
    await dialog.getByPlaceholder('From').waitFor();
    await page.waitForFunction(() => document.activeElement?.placeholder === 'From');
    await dialog.getByPlaceholder('From').fill(' 18 ');
    await dialog.getByPlaceholder('To').fill('30 years');
    await dialog.getByRole('button', { name: 'Linux' }).click();
    await dialog.getByRole('button', { name: 'Windows' }).click();
    await dialog.getByRole('button', { name: 'Mac' }).click();
    await dialog.getByRole('button', { name: 'Mac' }).click();
    assert.equal(await dialog.getByRole('button', { name: 'Linux' }).getAttribute('aria-pressed'), 'true');
    await dialog.getByPlaceholder('roguelike deckbuilder, co-op').fill(', roguelike ,, co-op ,');
    await dialog.getByRole('combobox').selectOption('europe');
    assert.equal(await dialog.getByRole('button', { name: 'Forget what I entered' }).count(), 0);
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.getByText('Saved.').waitFor();
    assert.deepEqual(saved, [
      { age_min: 18, age_max: 30, platforms: ['linux', 'windows'], genres: ['roguelike', 'co-op'], regions: ['europe'] },
    ]);
    await page.screenshot({ path: join(artifactDir, 'profile-en.png') });
    await dialog.getByRole('button', { name: 'Close' }).click();
    await page.getByRole('button', { name: 'Tell studios about yourself (optional)' }).click();
    await dialog.getByRole('button', { name: 'Forget what I entered' }).click();
    const confirm = page.getByRole('dialog', { name: 'Forget what you entered?' });
    await confirm.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Keep it');
    await confirm.getByRole('button', { name: 'Forget', exact: true }).click();
    await dialog.getByRole('button', { name: 'Save' }).waitFor();
    assert.equal(await dialog.getByRole('button', { name: 'Forget what I entered' }).count(), 0);
    assert.equal(await dialog.getByPlaceholder('From').inputValue(), '');
    assert.equal(await dialog.getByPlaceholder('roguelike deckbuilder, co-op').inputValue(), '');
    assert.equal(await dialog.getByRole('button', { name: 'Linux' }).getAttribute('aria-pressed'), 'false');
    assert.equal(optionsAsked, 1, 'the options are asked once');
    assert.equal(backend.state.profile, null);
  });

  it('keeps everything when forgetting fails and shows why', async () => {
    const { page, backend } = await start();
    backend.state.profile = {
      schema: 'kavro.tester-profile/v1',
      tester_local_id: null,
      age_min: 20,
      age_max: null,
      platforms: ['vr'],
      genres: ['puzzle'],
      regions: [],
      recorded_utc: 'T',
    };
    backend.handlers.clear_tester_profile = () => ({ reject: { message: 'i/o: permission denied', kind: null } });
    await page.getByRole('button', { name: 'Tell studios about yourself (optional)' }).click();
    const dialog = page.getByRole('dialog', { name: 'About you (optional)' });
    await dialog.getByRole('button', { name: 'Forget what I entered' }).click();
    await page.getByRole('button', { name: 'Forget', exact: true }).click();
    await dialog.getByText('Something went wrong: i/o: permission denied').waitFor();
    assert.equal(await dialog.getByPlaceholder('From').inputValue(), '20');
    assert.equal(await dialog.getByPlaceholder('roguelike deckbuilder, co-op').inputValue(), 'puzzle');
  });
});

describe('banners', () => {
  it('re-runs the first unreachable failure with Retry now', async () => {
    const code = 'KAVRO-OFFL-OFFL-OFFL-OFFL';
    const { page, backend } = await start({
      games: [],
      campaigns: {
        [code]: {
          id: 'camp-off',
          name: 'Far Shore',
          install: { fail: (n) => (n === 1 ? { message: 'fetch: could not reach', kind: 'unreachable' } : null) },
        },
      },
    });
    const box = page.locator('[data-key="add-input"]');
    await box.fill(code);
    await box.press('Enter');
    await page.getByText('No connection').waitFor();
    const banner = page.getByRole('status').filter({ hasText: "You're offline." });
    await banner.waitFor();
    await page.screenshot({ path: join(artifactDir, 'banner-offline-en.png') });
    await banner.getByRole('button', { name: 'Retry now' }).click();
    await page.getByText('Up to date').waitFor();
    assert.equal(backend.state.installs.length, 2);
    assert.equal(await banner.count(), 0);
  });

  it('offers an update, installs it and restarts, and shows a failed install on the banner', async () => {
    let fail = true;
    const { page, host } = await start({
      handlers: {
        'host.updater.check': () => ({ rid: 7, version: '0.2.0', currentVersion: '0.1.3', notes: null, date: null }),
        'host.updater.download_and_install': () => (fail ? ((fail = false), { reject: 'the signature does not verify' }) : null),
        'host.process.restart': () => null,
      },
    });
    const banner = page.getByRole('status').filter({ hasText: 'Kavro Launcher 0.2.0 is ready.' });
    await banner.waitFor();
    await banner.getByRole('button', { name: 'Install and restart' }).click();
    await banner.getByText('Something went wrong: the signature does not verify').waitFor();
    await page.screenshot({ path: join(artifactDir, 'banner-update-en.png') });
    await banner.getByRole('button', { name: 'Install and restart' }).click();
    await waitFor(() => host.calls.some((call) => call.name === 'host.process.restart'));
    const names = host.calls
      .map((call) => call.name)
      .filter((name) => name.startsWith('host.updater.d') || name === 'host.process.restart');
    assert.deepEqual(names, ['host.updater.download_and_install', 'host.updater.download_and_install', 'host.process.restart']);
    assert.deepEqual(host.calls.find((call) => call.name === 'host.updater.download_and_install').arguments, { rid: 7 });
  });
});
