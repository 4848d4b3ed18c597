// The offline banner and the launcher-update banner in a real browser against the launcher's own
// back end: a connection that drops during an install and Retry now, and an update offered by a
// feed of the test's own, signed with the real minisign, installed and then restarted.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { arch, tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { backendMissing, buildDir, waitFor, writeSampleGame } from './launcher_backend.mjs';
import { testSession } from './session.mjs';
import { artifactDir } from './support.mjs';

// The running launcher's version, which scripts/test keeps equal to the build's, and one above it.
const kVersion = JSON.parse(readFileSync(new URL('../../package.json', import.meta.url), 'utf8')).version;
const kNewer = `${Number(kVersion.split('.')[0]) + 1}.0.0`;

// The build's stand-in program (launcher/host/update_stand_in_main.cpp) with `version` in its
// version marker: the updater installs only a program whose marker names the offered version.
function standIn(version) {
  const program = readFileSync(join(buildDir, 'launcher', 'host', 'kavro-update-stand-in'));
  const prefix = 'KAVRO-LAUNCHER-VERSION:';
  const at = program.indexOf(`${prefix}${kVersion}\0`);
  assert.notEqual(at, -1, 'the stand-in carries the build version marker');
  program.fill(0, at + prefix.length, at + 64);
  program.write(version, at + prefix.length);
  return program;
}

const session = testSession();
const start = (campaigns, options = {}) => session.withLauncher({ campaigns, ...options });

// A minisign key pair without a password, and signatures made with it.
function minisignKeys(folder, name) {
  const pub = join(folder, `${name}.pub`);
  const secret = join(folder, `${name}.key`);
  execFileSync('minisign', ['-G', '-W', '-p', pub, '-s', secret], { stdio: 'ignore' });
  return {
    publicBase64: readFileSync(pub).toString('base64'),
    sign(file) {
      execFileSync('minisign', ['-S', '-s', secret, '-m', file, '-x', `${file}.minisig`, '-t', `kavro-launcher ${kNewer}`], {
        stdio: 'ignore',
      });
      return readFileSync(`${file}.minisig`).toString('base64');
    },
  };
}

// The update feed: answers the running version's path with `offer(feed's URL)` and serves the
// package.
async function startFeed(offer, packageFile) {
  const machine = { x64: 'x86_64', arm64: 'aarch64' }[arch()] ?? arch();
  let url = '';
  const server = createServer((req, res) => {
    if (req.url === `/launcher/linux-${machine}/${kVersion}`) {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(offer(url)));
    } else if (req.url === '/package') {
      res.writeHead(200, { 'content-type': 'application/octet-stream' });
      res.end(readFileSync(packageFile));
    } else {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  url = `http://127.0.0.1:${server.address().port}`;
  return { url, close: () => new Promise((resolve) => server.close(resolve)) };
}

describe('banners against the launcher', { skip: backendMissing() }, () => {
  it('shows the offline banner when the connection drops, and Retry now runs the install again', async () => {
    const far = { id: 'far', name: 'Far Shore', project_id: 'far', branch: 'main', codes: ['FARS-0001-AAAA-BBBB'] };
    const { launcher, page, problems } = await start([far]);
    writeSampleGame(join(launcher.work, 'build'), join(launcher.work, 'ran.txt'));
    await launcher.publish('far', join(launcher.work, 'build'));
    launcher.proxy.cut.add('/v1/builds/read');
    const box = page.locator('[data-key="add-input"]');
    await box.fill(far.codes[0]);
    await box.press('Enter');
    const shore = page.locator('.card').filter({ hasText: 'Far Shore' });
    await shore.getByText('No connection').waitFor({ timeout: 30000 });
    const banner = page.getByRole('status').filter({ hasText: "You're offline." });
    await banner.waitFor();
    await page.screenshot({ path: join(artifactDir, 'launcher-offline-en.png') });

    launcher.proxy.cut.clear();
    await banner.getByRole('button', { name: 'Retry now' }).click();
    await shore.getByText('Up to date').waitFor({ timeout: 30000 });
    assert.equal(await banner.count(), 0);
    assert.equal(launcher.games()[0].installed_seq, 1);
    assert.deepEqual(problems, []);
  });

  it('offers an update from the feed, shows a failed install, then installs it and restarts', async () => {
    const work = mkdtempSync(join(tmpdir(), 'kavro-page-update-'));
    session.keep(() => rmSync(work, { recursive: true, force: true }));
    const trusted = minisignKeys(work, 'trusted');
    const stranger = minisignKeys(work, 'stranger');
    const packageFile = join(work, 'package');
    const newProgram = standIn(kNewer);
    writeFileSync(packageFile, newProgram);
    let signature = stranger.sign(packageFile);
    const feed = await startFeed(
      (base) => ({ version: kNewer, url: `${base}/package`, signature, notes: 'Faster installs', pub_date: '2026-12-01T10:00:00Z' }),
      packageFile,
    );
    session.keep(feed.close);
    const target = join(work, 'kavro-launcher');
    const oldProgram = `#!/bin/sh\necho ${kVersion}\n`;
    writeFileSync(target, oldProgram, { mode: 0o755 });

    const { launcher, page, problems } = await start([], { update: { endpoint: feed.url, pubkey: trusted.publicBase64, target } });
    const banner = page.getByRole('status').filter({ hasText: `Kavro Launcher ${kNewer} is ready.` });
    await banner.waitFor({ timeout: 30000 });
    await banner.getByRole('button', { name: 'Install and restart' }).click();
    const error = banner.locator('.banner-error');
    await error.waitFor({ timeout: 30000 });
    assert.match(await error.textContent(), /^Something went wrong: .+/);
    assert.equal(await banner.getByRole('button', { name: 'Install and restart' }).isEnabled(), true);
    assert.equal(readFileSync(target, 'utf8'), oldProgram, 'nothing was replaced');
    await page.screenshot({ path: join(artifactDir, 'launcher-update-failed-en.png') });

    // The feed fixes its signature; a new look (the browser's "online" event) finds the update
    // again, and it installs.
    signature = trusted.sign(packageFile);
    await page.evaluate(() => window.dispatchEvent(new Event('online')));
    await page.waitForFunction(() => !document.querySelector('.banner-error'));
    await banner.getByRole('button', { name: 'Install and restart' }).click();
    await waitFor(async () => (await launcher.hostCalls()).some((call) => call.name === 'host.process.restart'));
    assert.ok(readFileSync(target).equals(newProgram), 'the program was replaced');
    assert.equal(execFileSync(target, { encoding: 'utf8' }), `${kNewer}\n`);
    const calls = await launcher.hostCalls();
    assert.deepEqual(
      calls.filter((call) => call.name === 'host.process.restart'),
      [{ name: 'host.process.restart', arguments: {} }],
    );
    assert.deepEqual(problems, []);
  });
});
