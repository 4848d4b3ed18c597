// The real launcher's window on a virtual display: the demo campaign's game added through the
// page with real pointer clicks and keystrokes (xdotool), installed and played; the sample game
// notes that it ran. Where each click lands is measured on the same page in Chromium at the
// window's size, walked through the same steps against the test host. And a list of cards that
// must stay painted across redraws, which only WebKitGTK got wrong.
//
// Adding the demo game needs a launcher that trusts the demo's release key: build it as
// scripts/demo does (configure with -DKAVRO_RELEASE_PUBLIC_KEY set to `kavro-fixture public-key
// --seed <the demo seed>`). The cards need any build of the launcher.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { before, describe, it } from 'node:test';
import { buildDir, fixturePath, waitFor, writeSampleGame } from './launcher_backend.mjs';
import { gameList } from './samples.mjs';
import { testSession } from './session.mjs';
import { artifactDir, coveredText } from './support.mjs';
import { changed, kDemoCampaign, openWindow, pause, redness, thaiEnv, windowSkipReason } from './window.mjs';

// scripts/demo's made-up seed and the key id the launcher trusts it under.
const kDemo = { kid: 'release-production-2026-10', seed: '6b6176726f2d64656d6f2d6f6e6c792d7369676e696e672d7365656421212121' };

function skipReason() {
  const missing = windowSkipReason();
  if (missing) return missing;
  const cache = readFileSync(join(buildDir, 'CMakeCache.txt'), 'utf8');
  const trusted = /^KAVRO_RELEASE_PUBLIC_KEY:STRING=([0-9a-f]{64})$/m.exec(cache)?.[1];
  const demo = execFileSync(fixturePath, ['public-key', '--seed', kDemo.seed], { encoding: 'utf8' }).trim();
  if (trusted !== demo) return "this build's launcher does not trust the demo's release key (see scripts/demo)";
  return false;
}

// The mean colour saturation (0 to 1) of a part of a screenshot; a cover's gradient is vivid, an
// unpainted card is the plain grey of its surface.
function saturation(file, [left, top, width, height]) {
  const answer = execFileSync(
    'convert',
    [file, '-crop', `${width}x${height}+${left}+${top}`, '+repage', '-colorspace', 'HSL', '-format', '%[fx:mean.g]', 'info:'],
    {
      encoding: 'utf8',
    },
  );
  return Number(answer);
}

// Whether a part of a screenshot is the window's bare background: dark and even.
function bare(file, [left, top, width, height]) {
  const [mean, spread] = execFileSync(
    'convert',
    [
      file,
      '-crop',
      `${width}x${height}+${left}+${top}`,
      '+repage',
      '-colorspace',
      'Gray',
      '-format',
      '%[fx:mean] %[fx:standard_deviation]',
      'info:',
    ],
    {
      encoding: 'utf8',
    },
  )
    .split(' ')
    .map(Number);
  return mean < 0.08 && spread < 0.02;
}

describe('the launcher window', () => {
  const session = testSession();
  before(() => mkdirSync(artifactDir, { recursive: true }));

  it('adds the demo game with real clicks through the notice and the NDA, and plays it', { skip: skipReason() }, async () => {
    const backend = await session.launcher({ campaigns: [kDemoCampaign], studio: kDemo });
    const ran = join(backend.work, 'game-ran.txt');
    writeSampleGame(join(backend.work, 'game'), ran);
    await backend.publish('camp-demo', join(backend.work, 'game'));
    const home = join(backend.work, 'window-home');
    const { page, x, shot, centre, click } = await openWindow(backend, home, session.keep);

    // Where each step's control sits, from the same page at the window's size.
    const steps = {};
    await page.locator('[data-key="add-input"]').waitFor();
    steps.input = await centre('[data-key="add-input"]');
    await page.locator('[data-key="add-input"]').fill(kDemoCampaign.codes[1]);
    await page.keyboard.press('Enter');
    await page.getByRole('button', { name: 'Next: the NDA' }).waitFor();
    steps.next = await centre('[data-key="consent-primary"]');
    await page.locator('[data-key="consent-primary"]').click();
    await page.getByRole('button', { name: 'Accept and download' }).waitFor();
    steps.accept = await centre('[data-key="consent-primary"]');
    await page.locator('[data-key="consent-primary"]').click();
    await page.getByRole('button', { name: 'Play' }).waitFor({ timeout: 60000 });
    steps.play = await centre('.button-play');

    // The same steps in the launcher's own window.
    await pause(3000);
    shot('first-open');
    click(steps.input);
    x('type', '--delay', '30', kDemoCampaign.codes[0]);
    x('key', 'Return');
    await pause(3000);
    shot('notice');
    click(steps.next);
    await pause(1500);
    shot('nda');
    click(steps.accept);
    const installed = () => {
      const file = join(home, 'games.json');
      if (!existsSync(file)) return false;
      const games = JSON.parse(readFileSync(file, 'utf8'));
      return (Array.isArray(games) ? games : (games.games ?? [])).some((game) => game.installed_build_id);
    };
    await waitFor(installed, 60000);
    await pause(2000);
    shot('installed');
    click(steps.play);
    await waitFor(() => existsSync(ran), 30000);
    assert.match(readFileSync(ran, 'utf8'), new RegExp(`^ran in ${home}/games/[0-9a-f]{32}\\n$`));
    shot('played');
  });

  it('draws every card in view after renders that move focus in and out of a card', { skip: windowSkipReason() }, async () => {
    const backend = await session.launcher({ campaigns: [] });
    const games = gameList(30, { folder: (i) => join(backend.work, `g${i}`) });
    const home = join(backend.work, 'window-home');
    for (const folder of [home, backend.home]) {
      mkdirSync(folder, { recursive: true });
      writeFileSync(join(folder, 'games.json'), JSON.stringify(games));
    }
    const { page, x, shot, box, centre, click } = await openWindow(backend, home, session.keep);
    await page.locator('.card').first().waitFor();
    const covers = [];
    for (let i = 0; i < 3; i += 1) covers.push(await box(`.card:nth-child(${i + 1}) .cover`));
    const more = await centre('.card:first-child .more-button');
    const input = await centre('[data-key="add-input"]');
    const painted = (file) => covers.map((cover) => saturation(file, cover) > 0.25);
    await pause(3000);
    assert.deepEqual(painted(shot('cards')), [true, true, true], 'before any press');

    // The More button takes focus, the redraw puts it on the new card's button, the menu takes it.
    const steps = [
      ['menu', () => click(more)],
      ['menu-closed', () => x('key', 'Escape')],
      ['focus-left', () => click(input)],
    ];
    for (const [name, step] of steps) {
      step();
      await pause(1200);
      assert.deepEqual(painted(shot(name)), [true, true, true], `after ${name}`);
    }
  });
  for (const lang of ['en', 'th']) {
    it(
      `keeps the menu with its card, starts a game once, lands on the last card, tells a refused age and never accepts an NDA by Enter twice (${lang})`,
      { skip: windowSkipReason() },
      async () => {
        const code = `KEYS-TWCE-000${lang === 'en' ? 1 : 2}-AAAA`;
        // The demo's texts; nothing is installed from it, so any build's launcher will do.
        const harbor = { ...kDemoCampaign, codes: [code] };
        const backend = await session.launcher({ campaigns: [harbor] });
        const env = lang === 'th' ? thaiEnv(backend.work) : {};
        if (!env) return;
        const locale = lang === 'th' ? 'th-TH' : 'en-US';
        const ran = join(backend.work, 'ran.txt');
        writeSampleGame(join(backend.work, 'g1'), ran);
        const games = gameList(30, { mixed: true, folder: (i) => join(backend.work, `g${i}`) });
        const second = games[1].id;
        const home = join(backend.work, 'window-home');
        for (const folder of [home, backend.home]) {
          mkdirSync(folder, { recursive: true });
          writeFileSync(join(folder, 'games.json'), JSON.stringify(games));
        }
        const { page, x, shot, box, centre, click } = await openWindow(backend, home, session.keep, { env, locale });

        // Where things sit, from the same page at the window's size.
        await page.locator('.card').first().waitFor();
        await page.evaluate(() => document.fonts.ready);
        const at = {};
        at.play = await centre(`[data-key="play-${second}"]`);
        at.more = await centre(`[data-key="more-${second}"]`);
        await page.locator(`[data-key="more-${second}"]`).click();
        at.menu = await box('.menu');
        await page.keyboard.press('Escape');
        at.link = await centre('[data-key="profile-link"]');
        at.input = await centre('[data-key="add-input"]');
        await page.locator('[data-key="profile-link"]').click();
        await page.locator('[data-key="profile-age-min"]').fill('-5');
        at.save = await centre('[data-key="profile-save"]');
        await page.locator('[data-key="profile-save"]').click();
        await page.locator('.result-bad').waitFor();
        at.result = await box('.result-bad span');
        assert.deepEqual(await coveredText(page), []);
        await page.keyboard.press('Escape');
        await page.locator('main').evaluate((main) => (main.scrollTop = main.scrollHeight));
        await waitFor(() =>
          page.locator('main').evaluate((main) => main.scrollTop >= main.scrollHeight - main.clientHeight - 2 && main.scrollTop > 0),
        );
        await pause(500);
        at.lastCover = await box('.card:last-child .cover');
        const [left, top, width, height] = await box('.card:last-child');
        const [, viewTop, , viewHeight] = await box('main');
        at.belowLast = [left, top + height + 4, width, viewTop + viewHeight - (top + height) - 8];
        assert.ok(at.belowLast[3] >= 8, 'the list ends with some room below its last card');

        // Play pressed twice in quick succession starts the game once.
        await pause(3000);
        shot(`faults-${lang}-cards`);
        x('mousemove', '--sync', String(at.play[0]), String(at.play[1]), 'click', '--repeat', '2', '--delay', '1', '1');
        await waitFor(() => existsSync(ran));
        await pause(2000);
        assert.equal(readFileSync(ran, 'utf8').trim().split('\n').length, 1, 'the game started once');

        // The menu goes once the list scrolls under it.
        click(at.more);
        await pause(1200);
        const opened = shot(`faults-${lang}-menu`);
        x('mousemove', '--sync', String(at.input[0]), String(at.input[1] + 300), 'click', '5', 'click', '5');
        await pause(1200);
        const scrolled = shot(`faults-${lang}-menu-scrolled`);
        assert.ok(changed(opened, scrolled, at.menu) > 0.2, 'the menu did not stay where it was while the list moved');

        // The first jump to the end shows the last card, with the list's end below it.
        x('key', 'End');
        await pause(2500);
        const end = shot(`faults-${lang}-end`);
        assert.ok(saturation(end, at.lastCover) > 0.25, 'the last card is in view');
        assert.ok(bare(end, at.belowLast), 'nothing below the last card');

        // A negative age, refused in the tester's words, next to the buttons and over nothing.
        x('key', 'Home');
        await pause(1500);
        click(at.link);
        await pause(2500);
        x('type', '--delay', '30', '--', '-5');
        click(at.save);
        await pause(2000);
        const refused = shot(`faults-${lang}-profile-refused`);
        assert.ok(redness(refused, at.result) > 0.04, 'the refusal shows where the page put it');
        x('key', 'Escape');
        await pause(800);

        // Enter twice on the notice's Next turns to the NDA and leaves it unaccepted.
        click(at.input);
        x('type', '--delay', '30', code);
        x('key', 'Return');
        await pause(3000);
        shot(`faults-${lang}-notice`);
        x('key', 'shift+Tab');
        x('key', 'Return');
        await pause(800);
        shot(`faults-${lang}-nda`);
        x('key', 'Return');
        x('key', 'Return');
        await pause(2000);
        shot(`faults-${lang}-nda-enter-twice`);
        assert.equal((await backend.brokerState()).codes[code].state, 'fresh');
      },
    );
  }
});
