// The real launcher's window on a virtual display of its own (Xvfb), driven by xdotool, beside the
// same page in Chromium at the window's size against the test host, for the window tests.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { buildDir, fixturePath, startProgram, waitFor } from './launcher_backend.mjs';
import { artifactDir, launchContext, uiDir } from './support.mjs';

const launcherPath = join(buildDir, 'launcher', 'app', 'kavro-launcher');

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
  return { page, x, shot, box, centre, click };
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
