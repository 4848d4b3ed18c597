// Runs the launcher's own back end for a browser test: a published build in a store, the
// fixture broker serving a campaign file over it, and the test host over a launcher home of its
// own, pointed at that broker. Everything lives in one temporary folder removed at the end.
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { devhostPath, fixturePath } from './launcher_backend.mjs';

// A signing seed made up for these tests only.
const kSeed = '5eed'.repeat(16);
const kKid = 'page-test-key';

function firstLine(child, what) {
  return new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.split('\n')[0].trim());
    });
    child.on('exit', (code) => reject(new Error(`${what} exited with ${code} before it served`)));
  });
}

function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    child.on('exit', resolve);
    child.kill('SIGTERM');
  });
}

// A game folder of `files` files of `size` bytes each, plus its executable.
function writeGame(folder, { files = 4, size = 256 * 1024 } = {}) {
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, 'Game.exe'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  for (let i = 0; i < files; i += 1) {
    const bytes = Buffer.alloc(size);
    for (let j = 0; j < size; j += 4) bytes.writeUInt32LE((j * 2654435761 + i) >>> 0, j);
    writeFileSync(join(folder, `data-${i}.bin`), bytes);
  }
}

// campaigns: the "campaigns" list of the fixture's campaign file; every campaign installs the
// one published build of project "page-test", branch "main".
export async function startLauncher(campaigns, options = {}) {
  const work = mkdtempSync(join(tmpdir(), 'kavro-page-launcher-'));
  const started = [];
  try {
    return await startIn(work, started, campaigns, options);
  } catch (error) {
    for (const child of started.reverse()) await stop(child);
    rmSync(work, { recursive: true, force: true });
    throw error;
  }
}

async function startIn(work, started, campaigns, { game = {} }) {
  const store = join(work, 'store');
  writeGame(join(work, 'source'), game);
  execFileSync(fixturePath, [
    'publish', '--source', join(work, 'source'), '--store', store, '--seed', kSeed, '--project', 'page-test',
    '--branch', 'main', '--build', 'build-1', '--seq', '1', '--kid', kKid, '--chunk-size', '65536',
  ], { stdio: ['ignore', 'ignore', 'inherit'] });
  const publicKey = execFileSync(fixturePath, ['public-key', '--seed', kSeed]).toString().trim();
  const campaignFile = join(work, 'campaigns.json');
  writeFileSync(
    campaignFile,
    JSON.stringify({ campaigns: campaigns.map((entry) => ({ project_id: 'page-test', branch: 'main', ...entry })) }),
  );

  const broker = spawn(fixturePath, ['broker', '--campaigns', campaignFile, '--store', store], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  started.push(broker);
  const brokerUrl = await firstLine(broker, 'kavro-fixture broker');
  const home = join(work, 'home');
  mkdirSync(home);
  const devhost = spawn(devhostPath, ['--port', '0', '--trusted-key', `${kKid}=${publicKey}`], {
    env: {
      ...process.env,
      KAVRO_LAUNCHER_BROKER_URL: brokerUrl,
      KAVRO_LAUNCHER_HOME: home,
      KAVRO_HOME: join(work, 'profile'),
      LOCALAPPDATA: join(work, 'local'),
    },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  started.push(devhost);
  const base = await firstLine(devhost, 'kavro-devhost');

  const control = async (path, body) => {
    const response = await fetch(`${brokerUrl}/fixture/${path}`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(body ?? {}),
    });
    const answer = await response.json();
    if (!response.ok) throw new Error(`fixture ${path}: ${JSON.stringify(answer)}`);
    return answer;
  };
  return {
    base,
    brokerUrl,
    home,
    control,
    brokerState: () => control('state'),
    closeBroker: () => stop(broker),
    close: async () => {
      await stop(devhost);
      await stop(broker);
      rmSync(work, { recursive: true, force: true });
    },
  };
}

