// The launcher's own back end for browser tests: the test host (kavro-devhost) over a launcher
// home and a tester-profile folder of its own, talking to the fixture broker (kavro-fixture
// broker) through a small proxy that can drop the connection, and optionally to an update feed
// of the test's own. Every program is built by CMake; everything listens on 127.0.0.1.
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, request as httpRequest } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { uiDir } from './support.mjs';

export const buildDir = process.env.KAVRO_BUILD_DIR ?? join(uiDir, '..', '..', 'build', 'test');
export const devhostPath = join(buildDir, 'launcher', 'app', 'kavro-devhost');
export const fixturePath = join(buildDir, 'tests', 'support', 'kavro-fixture');

// A made-up studio seed for the test builds; the devhost trusts its public key.
export const kStudioSeed = '5eed'.repeat(16);
const kStudioKid = 'studio-key';

// A reason to skip, or false when both programs are built.
export function backendMissing() {
  for (const path of [devhostPath, fixturePath]) {
    if (!existsSync(path)) return `${path} is not built`;
  }
  return false;
}

// Starts a program and waits for its first line on stdout.
export function startProgram(path, args, env = {}) {
  const child = spawn(path, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const line = new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`${path} printed nothing in 60 s: ${stderr}`)), 60000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const end = out.indexOf('\n');
      if (end !== -1) {
        clearTimeout(timer);
        resolve(out.slice(0, end).trim());
      }
    });
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`${path} ended (${code ?? signal}) before it served: ${stderr}`));
    });
  });
  const stop = () =>
    new Promise((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) return resolve();
      child.once('exit', () => resolve());
      child.kill('SIGTERM');
    });
  return { child, line, stop, stderr: () => stderr };
}

// Forwards HTTP to the broker; a path in `cut` has its connection dropped instead, as a broken
// network would.
async function startProxy(target) {
  const to = new URL(target);
  const cut = new Set();
  const server = createServer((req, res) => {
    const path = new URL(req.url, 'http://proxy').pathname;
    if (cut.has(path)) {
      req.socket.destroy();
      return;
    }
    const forward = httpRequest(
      // The broker answers only requests made to its own address and port.
      { host: to.hostname, port: to.port, method: req.method, path: req.url, headers: { ...req.headers, host: to.host } },
      (answer) => {
        res.writeHead(answer.statusCode, answer.headers);
        answer.pipe(res);
      },
    );
    forward.on('error', () => req.socket.destroy());
    req.pipe(forward);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    cut,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}

async function postJson(url, body) {
  const response = await fetch(url, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
  const text = await response.text();
  const value = text ? JSON.parse(text) : null;
  if (!response.ok) throw new Error(`${url} answered ${response.status}: ${text}`);
  return value;
}

// A sample game as the studio ships it: Game.exe (a script that notes each run in `ranFile`)
// beside its data folder, plus `extraFiles` {relative path: content (text or bytes)}.
export function writeSampleGame(folder, ranFile, extraFiles = {}) {
  mkdirSync(join(folder, 'Game_Data'), { recursive: true });
  writeFileSync(join(folder, 'Game.exe'), `#!/bin/sh\necho "ran in $(pwd)" >> '${ranFile}'\n`);
  chmodSync(join(folder, 'Game.exe'), 0o755);
  writeFileSync(join(folder, 'Game_Data', 'level0.txt'), 'level data\n');
  for (const [name, content] of Object.entries(extraFiles)) {
    const path = join(folder, name);
    mkdirSync(join(path, '..'), { recursive: true });
    writeFileSync(path, content);
  }
}

// `count` files of `size` bytes of a fixed pattern (which compresses poorly), as extra files
// for writeSampleGame: a build of many chunks.
export function dataFiles(count, size) {
  const files = {};
  for (let i = 0; i < count; i += 1) {
    const bytes = Buffer.alloc(size);
    for (let j = 0; j + 4 <= size; j += 4) bytes.writeUInt32LE((j * 2654435761 + i) >>> 0, j);
    files[`Game_Data/data-${i}.bin`] = bytes;
  }
  return files;
}

// campaigns: the fixture broker's campaign list (see tests/support/fixture_broker.h).
// update: {endpoint, pubkey, target} for the devhost's updater, or none.
// studio: the key id and seed that sign the builds and that the devhost trusts.
export async function startLauncher({ campaigns, update = null, studio = { kid: kStudioKid, seed: kStudioSeed } }) {
  const work = mkdtempSync(join(tmpdir(), 'kavro-page-launcher-'));
  const store = join(work, 'store');
  mkdirSync(store);
  const campaignsFile = join(work, 'campaigns.json');
  writeFileSync(campaignsFile, JSON.stringify({ campaigns }));
  const running = [];
  const close = async () => {
    for (const item of running.splice(0).reverse()) await item();
    rmSync(work, { recursive: true, force: true });
  };
  try {
    const broker = startProgram(fixturePath, ['broker', '--campaigns', campaignsFile, '--store', store]);
    running.push(broker.stop);
    const brokerUrl = await broker.line;
    const proxy = await startProxy(brokerUrl);
    running.push(proxy.close);
    // Stops the broker and its proxy both, so that calls find nothing listening.
    let brokerClosed = null;
    const closeBroker = () => (brokerClosed ??= proxy.close().then(broker.stop));

    const studioKey = execFileSync(fixturePath, ['public-key', '--seed', studio.seed], { encoding: 'utf8' }).trim();
    const home = join(work, 'launcher-home');
    const profileDir = join(work, 'tester-profile');
    const args = ['--port', '0', '--trusted-key', `${studio.kid}=${studioKey}`];
    if (update) args.push('--update-endpoint', update.endpoint, '--update-pubkey', update.pubkey, '--update-target', update.target);
    const devhost = startProgram(devhostPath, args, {
      KAVRO_LAUNCHER_HOME: home,
      KAVRO_HOME: profileDir,
      KAVRO_LAUNCHER_BROKER_URL: proxy.url,
      LOCALAPPDATA: join(work, 'local'),
      ASAN_OPTIONS: 'detect_leaks=0',
    });
    running.push(devhost.stop);
    const base = await devhost.line;

    let builds = 0;
    return {
      base,
      brokerUrl: proxy.url,
      work,
      home,
      profileDir,
      proxy,
      closeBroker,
      control: (name, body) => postJson(`${brokerUrl}/fixture/${name}`, body ?? {}),
      brokerState: async () => (await fetch(`${brokerUrl}/fixture/state`)).json(),
      hostCalls: async () => (await fetch(`${base}host-calls`)).json(),
      // Publishes a folder as the campaign's next build.
      publish: async (campaign, source, options = {}) => {
        builds += 1;
        return postJson(`${brokerUrl}/fixture/publish`, {
          campaign,
          source,
          seed: studio.seed,
          kid: studio.kid,
          build_id: `build-${builds}`,
          seq: builds,
          ...options,
        });
      },
      games: () => {
        const file = join(home, 'games.json');
        return existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : [];
      },
      close,
    };
  } catch (error) {
    await close();
    throw error;
  }
}

// Polls `check` (which may be async) until it holds; Playwright's waitForFunction takes a
// promise for a truthy answer, so checks that await run here instead.
export async function waitFor(check, ms = 30000) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (await check()) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`not so within ${ms} ms: ${check}`);
}
