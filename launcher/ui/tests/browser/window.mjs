// The real launcher's window on a virtual display of its own (Xvfb), driven by xdotool, beside the
// same page in Chromium at the window's size against the test host, for the window tests.
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { buildDir, fixturePath, startProgram, waitFor } from './launcher_backend.mjs';
import { game as sampleGame } from './samples.mjs';
import { artifactDir, launchContext, uiDir } from './support.mjs';

export const launcherPath = join(buildDir, 'launcher', 'app', 'kavro-launcher');

// The demo's campaign: its texts, and codes for the demo's own build.
export const kDemoCampaign = {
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

export function windowSkipReason() {
  if (!existsSync(launcherPath) || !existsSync(fixturePath)) return 'kavro-launcher or kavro-fixture is not built';
  for (const name of ['Xvfb', 'xdotool', 'import', 'convert']) if (!tool(name)) return `${name} is not installed`;
  return false;
}

// A virtual display of its own; answers its number once it accepts clients.
export async function startDisplay() {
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
export async function openWindow(backend, home, keep, { env: extraEnv = {}, locale = 'en-US' } = {}) {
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

export const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The window's language comes from the C library's locale; a Thai one is made for the test when
// the system has none. Answers the launcher's environment for it, or null when it cannot be made.
// GTK's own Thai input method, which a Thai locale picks on a display without one, stalls the
// window's script messages once a text box has focus; a tester's desktop brings its own.
export function thaiEnv(folder) {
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
export function changed(before, after, [left, top, width, height]) {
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

// The mean of red minus green over a part of a screenshot: the danger colour's text shows there.
export function redness(file, [left, top, width, height]) {
  return Number(
    execFileSync('convert', [file, '-crop', `${width}x${height}+${left}+${top}`, '+repage', '-format', '%[fx:mean.r-mean.g]', 'info:'], {
      encoding: 'utf8',
    }),
  );
}

// The visible windows whose name matches `name`.
export function visible(x, name) {
  try {
    return x('search', '--onlyvisible', '--name', name).split('\n').filter(Boolean);
  } catch {
    return []; // xdotool ends with status 1 when it finds none
  }
}

// The mean brightness (0 to 1) of a part of a screenshot.
export function brightness(file, [left, top, width, height]) {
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
export function keptCopiesGame(homes, bytes = 0) {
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
