// The real launcher's window on a virtual display: the demo campaign's game added through the
// page with real pointer clicks and keystrokes (xdotool), installed and played; the sample game
// notes that it ran. Where each click lands is measured on the same page in Chromium at the
// window's size, walked through the same steps against the test host. A list of cards that
// must stay painted across redraws, which only WebKitGTK got wrong. Kept copies saved through
// the desktop's save dialog, and the GTK parts of the page (the region list, the removal
// dialog's checkbox) drawn dark like it.
//
// Adding the demo game needs a launcher that trusts the demo's release key: build it as
// scripts/demo does (configure with -DKAVRO_RELEASE_PUBLIC_KEY set to `kavro-fixture public-key
// --seed <the demo seed>`). The cards need any build of the launcher.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { before, describe, it } from 'node:test';
import { buildDir, fixturePath, startProgram, waitFor, writeSampleGame } from './launcher_backend.mjs';
import { game as sampleGame, gameList } from './samples.mjs';
import { testSession } from './session.mjs';
import { artifactDir, coveredText, launchContext, uiDir } from './support.mjs';

const launcherPath = join(buildDir, 'launcher', 'app', 'kavro-launcher');
// scripts/demo's made-up seed and the key id the launcher trusts it under.
const kDemo = { kid: 'release-production-2026-10', seed: '6b6176726f2d64656d6f2d6f6e6c792d7369676e696e672d7365656421212121' };
const kDemoCampaign = {
  id: 'camp-demo',
  name: 'Sky Harbor (demo)',
  project_id: 'sky-harbor',
  branch: 'demo',
  privacy_notice: { version: '1', text: 'Sky Harbor demo privacy notice.\n\nWhile you play, the game records gameplay events.' },
  nda: { version: '1', text: 'Sky Harbor demo non-disclosure agreement.\n\nYou agree not to share details of this build.' },
  codes: ['DEMO-SKYH-0001-KAVR', 'DEMO-SKYH-0002-KAVR'],
};

function tool(name) {
  try {
    execFileSync('sh', ['-c', `command -v ${name}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

function windowSkipReason() {
  if (!existsSync(launcherPath) || !existsSync(fixturePath)) return 'kavro-launcher or kavro-fixture is not built';
  for (const name of ['Xvfb', 'xdotool', 'import', 'convert']) if (!tool(name)) return `${name} is not installed`;
  return false;
}

function skipReason() {
  const missing = windowSkipReason();
  if (missing) return missing;
  const cache = readFileSync(join(buildDir, 'CMakeCache.txt'), 'utf8');
  const trusted = /^KAVRO_RELEASE_PUBLIC_KEY:STRING=([0-9a-f]{64})$/m.exec(cache)?.[1];
  const demo = execFileSync(fixturePath, ['public-key', '--seed', kDemo.seed], { encoding: 'utf8' }).trim();
  if (trusted !== demo) return "this build's launcher does not trust the demo's release key (see scripts/demo)";
  return false;
}

// A virtual display of its own; answers its number once it accepts clients.
async function startDisplay() {
  const server = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const number = await new Promise((resolve, reject) => {
    let text = '';
    server.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.trim());
    });
    server.on('exit', (code) => reject(new Error(`Xvfb ended with ${code}`)));
  });
  return {
    display: `:${number}`,
    stop: () =>
      new Promise((resolve) => {
        if (server.exitCode !== null || server.signalCode !== null) return resolve();
        server.once('exit', resolve);
        server.kill('SIGTERM');
      }),
  };
}

// The real launcher's window on a display of its own, over the launcher home `home`, and the
// same page in Chromium at the window's size against the test host, to find where things sit.
// env: more of the launcher's environment (its language); locale: the measuring page's.
async function openWindow(backend, home, keep, { env: extraEnv = {}, locale = 'en-US' } = {}) {
  const screen = await startDisplay();
  keep(screen.stop);
  const env = { ...process.env, DISPLAY: screen.display };
  const x = (...args) => execFileSync('xdotool', args, { env, encoding: 'utf8' }).trim();
  const shot = (name) => {
    const file = join(artifactDir, `window-${name}.png`);
    execFileSync('import', ['-window', 'root', file], { env });
    return file;
  };
  const runtime = join(backend.work, 'runtime');
  mkdirSync(runtime, { mode: 0o700 });
  const launcher = startProgram(launcherPath, [], {
    DISPLAY: screen.display,
    KAVRO_LAUNCHER_BROKER_URL: backend.brokerUrl,
    KAVRO_LAUNCHER_HOME: home,
    KAVRO_HOME: join(backend.work, 'window-profile'),
    XDG_RUNTIME_DIR: runtime,
    WEBKIT_DISABLE_COMPOSITING_MODE: '1',
    WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: '1',
    LIBGL_ALWAYS_SOFTWARE: '1',
    ASAN_OPTIONS: 'detect_leaks=0',
    UBSAN_OPTIONS: `print_stacktrace=1:suppressions=${join(uiDir, '..', 'host', 'ubsan_suppressions.txt')}`,
    ...extraEnv,
  });
  keep(launcher.stop);
  // The launcher prints nothing; its window is what shows it is up.
  launcher.line.catch(() => {});
  let window = '';
  await waitFor(() => {
    try {
      window = x('search', '--onlyvisible', '--name', '^Kavro Launcher$').split('\n')[0];
    } catch {
      window = '';
    }
    return window !== '';
  }, 60000);
  const geometry = Object.fromEntries(
    x('getwindowgeometry', '--shell', window)
      .split('\n')
      .map((line) => line.split('='))
      .map(([key, value]) => [key, Number(value)]),
  );

  const context = await launchContext({ locale });
  keep(() => context.close());
  const page = context.pages()[0] ?? (await context.newPage());
  await page.setViewportSize({ width: geometry.WIDTH, height: geometry.HEIGHT });
  await page.goto(backend.base);
  // A control's box on the screen: [left, top, width, height].
  const box = async (selector) => {
    const found = await page.locator(selector).first().boundingBox();
    return [Math.round(geometry.X + found.x), Math.round(geometry.Y + found.y), Math.round(found.width), Math.round(found.height)];
  };
  const centre = async (selector) => {
    const [left, top, width, height] = await box(selector);
    return [Math.round(left + width / 2), Math.round(top + height / 2)];
  };
  const click = ([px, py]) => x('mousemove', '--sync', String(px), String(py), 'click', '1');
  return { page, x, shot, box, centre, click, launcher };
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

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

// The window's language comes from the C library's locale; a Thai one is made for the test when
// the system has none. Answers the launcher's environment for it, or null when it cannot be made.
// GTK's own Thai input method, which a Thai locale picks on a display without one, stalls the
// window's script messages once a text box has focus; a tester's desktop brings its own.
function thaiEnv(folder) {
  const env = { LOCPATH: join(folder, 'locale'), LANG: 'th_TH.UTF-8', LC_ALL: 'th_TH.UTF-8', GTK_IM_MODULE: 'gtk-im-context-simple' };
  try {
    mkdirSync(env.LOCPATH, { recursive: true });
    execFileSync('localedef', ['-i', 'th_TH', '-f', 'UTF-8', join(env.LOCPATH, 'th_TH.UTF-8')], { stdio: 'ignore' });
    return env;
  } catch {
    return null;
  }
}

// The share of pixels that differ between the same part of two screenshots.
function changed(before, after, [left, top, width, height]) {
  const crop = `${width}x${height}+${left}+${top}`;
  let answer;
  try {
    answer = execFileSync('compare', ['-metric', 'AE', '-fuzz', '8%', `${before}[${crop}]`, `${after}[${crop}]`, 'null:'], {
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'pipe'],
    });
  } catch (error) {
    // compare exits 1 when the images differ and prints the count on stderr.
    answer = String(error.stderr ?? '');
  }
  return Number.parseFloat(answer) / (width * height);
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

// The mean of red minus green over a part of a screenshot: the danger colour's text shows there.
function redness(file, [left, top, width, height]) {
  return Number(
    execFileSync('convert', [file, '-crop', `${width}x${height}+${left}+${top}`, '+repage', '-format', '%[fx:mean.r-mean.g]', 'info:'], {
      encoding: 'utf8',
    }),
  );
}

// The visible windows whose name matches `name`.
function visible(x, name) {
  try {
    return x('search', '--onlyvisible', '--name', name).split('\n').filter(Boolean);
  } catch {
    return []; // xdotool ends with status 1 when it finds none
  }
}

// The mean brightness (0 to 1) of a part of a screenshot.
function brightness(file, [left, top, width, height]) {
  return Number(
    execFileSync(
      'convert',
      [file, '-crop', `${width}x${height}+${left}+${top}`, '+repage', '-colorspace', 'Gray', '-format', '%[fx:mean]', 'info:'],
      {
        encoding: 'utf8',
      },
    ),
  );
}

// A game holding a kept NDA and a kept privacy notice, under a name and versions that the file
// name rules have to clean; written into each launcher home given, with `bytes` of files in its
// install folder there.
function keptCopiesGame(homes, bytes = 0) {
  const nda = { version: '1.0/beta', text: 'Star Wars playtest NDA.\n\nNothing you see leaves this room.\n' };
  const notice = { version: '4', text: 'Privacy at the studio.\r\n\r\nWe record crashes only. ผู้ทดสอบ\n' };
  const sha = (text) => createHash('sha256').update(text).digest('hex');
  const game = sampleGame({
    display_name: 'Star: Wars?',
    requires_nda: true,
    nda: { version: nda.version, sha256: sha(nda.text), accepted_utc: '2026-09-28T10:00:00.000Z' },
    privacy_notice: { version: notice.version, sha256: sha(notice.text), shown_utc: '2026-09-28T09:59:00.000Z' },
  });
  for (const home of homes) {
    for (const [folder, copy] of [
      ['nda', nda],
      ['privacy-notice', notice],
    ]) {
      mkdirSync(join(home, folder), { recursive: true });
      writeFileSync(join(home, folder, `${game.id}.txt`), copy.text);
    }
    const installDir = join(home, 'games', game.id);
    mkdirSync(installDir, { recursive: true });
    if (bytes > 0) writeFileSync(join(installDir, 'Game.exe'), 'x'.repeat(bytes));
    writeFileSync(join(home, 'games.json'), JSON.stringify([{ ...game, install_dir: installDir }]));
  }
  return { game, nda, notice, sha };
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

  it(
    'saves the kept NDA and notice through the save dialog under their file names, word for word',
    { skip: windowSkipReason() },
    async () => {
      const backend = await session.launcher({ campaigns: [] });
      const home = join(backend.work, 'window-home');
      const { game, nda, notice, sha } = keptCopiesGame([home, backend.home]);
      // The tester's Downloads folder, where the dialog starts.
      const downloads = join(backend.work, 'Downloads');
      const config = join(backend.work, 'config');
      mkdirSync(downloads, { recursive: true });
      mkdirSync(config, { recursive: true });
      writeFileSync(join(config, 'user-dirs.dirs'), `XDG_DOWNLOAD_DIR="${downloads}"\n`);
      const { page, x, shot, centre, click, launcher } = await openWindow(backend, home, session.keep, {
        env: { XDG_CONFIG_HOME: config },
      });

      // Where things sit, from the same page at the window's size.
      const at = {};
      await page.locator('.card').first().waitFor();
      at.more = await centre(`[data-key="more-${game.id}"]`);
      for (const [kind, item] of [
        ['nda', 'Your NDA…'],
        ['notice', 'Privacy notice…'],
      ]) {
        await page.locator(`[data-key="more-${game.id}"]`).click();
        at[`${kind}Item`] = await centre(`role=menuitem[name="${item}"]`);
        await page.getByRole('menuitem', { name: item }).click();
        await page.locator('[data-key="copy-save"]').waitFor();
        at[`${kind}Save`] = await centre('[data-key="copy-save"]');
        at[`${kind}Close`] = await centre('[data-key="copy-close"]');
        await page.locator('[data-key="copy-close"]').click();
      }

      // Opens a kept copy's dialog in the window and presses Save as file; waits for the save
      // dialog and gives it the keyboard.
      const saveDialog = async (kind, name, { open = true } = {}) => {
        if (open) {
          click(at.more);
          await pause(800);
          click(at[`${kind}Item`]);
          await pause(1500);
        }
        click(at[`${kind}Save`]);
        await waitFor(() => visible(x, '^Save as file$').length === 1, 20000);
        await pause(1500);
        shot(`save-dialog-${name}`);
        x('windowfocus', '--sync', visible(x, '^Save as file$')[0]);
      };
      const listing = () => readdirSync(downloads).sort();
      const header = (kind) =>
        kind === 'nda'
          ? `Star: Wars? · the NDA you accepted\nVersion: 1.0/beta\nAccepted: 2026-09-28T10:00:00.000Z (UTC)\nSHA-256 of the text below: ${sha(nda.text)}`
          : `Star: Wars? · the privacy notice you were shown\nVersion: 4\nShown: 2026-09-28T09:59:00.000Z (UTC)\nSHA-256 of the text below: ${sha(notice.text)}`;
      const expected = (kind) => `${header(kind)}\n${'-'.repeat(40)}\n\n${kind === 'nda' ? nda.text : notice.text}`;

      // Save with the offered name in the Downloads folder.
      await saveDialog('nda', 'nda');
      x('key', 'Return');
      const ndaFile = join(downloads, 'Star- Wars - NDA 1.0-beta.txt');
      await waitFor(() => existsSync(ndaFile), 20000);
      await pause(500);
      assert.deepEqual(listing(), ['Star- Wars - NDA 1.0-beta.txt'], 'only the file, no temporary name left');
      assert.equal(readFileSync(ndaFile, 'utf8'), expected('nda'));
      click(at.ndaClose);
      await pause(800);

      // Cancel writes nothing.
      await saveDialog('notice', 'notice-cancelled');
      x('key', 'Escape');
      await pause(2000);
      assert.deepEqual(visible(x, '^Save as file$'), []);
      assert.deepEqual(listing(), ['Star- Wars - NDA 1.0-beta.txt']);

      // The notice, saved; its carriage returns and Thai text stay as kept.
      await saveDialog('notice', 'notice', { open: false });
      x('key', 'Return');
      const noticeFile = join(downloads, 'Star- Wars - Privacy notice 4.txt');
      await waitFor(() => existsSync(noticeFile), 20000);
      await pause(500);
      assert.equal(readFileSync(noticeFile).toString('utf8'), expected('notice'));
      assert.deepEqual(listing(), ['Star- Wars - NDA 1.0-beta.txt', 'Star- Wars - Privacy notice 4.txt']);

      // A file that cannot be written: the launcher may write no more than 16 bytes to a file.
      // The window says so with the system's words and leaves nothing behind.
      execFileSync('prlimit', ['--pid', String(launcher.child.pid), '--fsize=16']);
      await saveDialog('notice', 'notice-failing', { open: false });
      x('key', 'ctrl+a');
      x('type', 'too large.txt');
      x('key', 'Return');
      await waitFor(() => visible(x, '^Not saved$').length === 1, 20000);
      await pause(1000);
      shot('save-failed');
      assert.deepEqual(listing(), ['Star- Wars - NDA 1.0-beta.txt', 'Star- Wars - Privacy notice 4.txt']);
    },
  );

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
