// The games list, its cards and dialogs in a real browser against the launcher's own back end
// (the test host) and the fixture broker: what the tester sees for each state a game really gets
// into, and what the clicks leave on disk.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { before, describe, it } from 'node:test';
import { backendMissing, waitFor, writeSampleGame } from './launcher_backend.mjs';
import { submit, testSession } from './session.mjs';
import { artifactDir } from './support.mjs';

const kNotice = {
  version: '4',
  text: 'Privacy at Harbor Works\r\n\r\n1. What we collect\n\nGameplay events while you play.\nNothing outside the game.\n\n2. Who sees it\n\nOnly the playtest team.',
};
const kNda = {
  version: '2.1/beta',
  text: 'Confidentiality\n\nYou agree not to share anything about this build.\n\n  Keep it to yourself — ünïcödé and all.  \n',
};

function campaign(id, name, extra = {}) {
  return {
    id,
    name,
    project_id: id,
    branch: 'main',
    codes: [`${id.toUpperCase().slice(0, 4)}-0001-AAAA-BBBB`, `${id.toUpperCase().slice(0, 4)}-0002-AAAA-BBBB`],
    ...extra,
  };
}
const codeOf = (entry, n = 0) => entry.codes[n];

const session = testSession();
before(() => mkdirSync(artifactDir, { recursive: true }));

const start = (campaigns, { locale, ...options } = {}) => session.withLauncher({ campaigns, ...options }, { locale });

// Goes through whichever consent dialogs the campaign has.
async function accept(page) {
  for (;;) {
    const primary = page.locator('[data-key="consent-primary"]');
    const shown = await primary.waitFor({ timeout: 3000 }).then(
      () => true,
      () => false,
    );
    if (!shown) return;
    await primary.click();
  }
}

const card = (page, name) => page.locator('.card').filter({ has: page.getByRole('heading', { name, exact: true }) });

describe('games list against the launcher', { skip: backendMissing() }, () => {
  it('adds a game through the notice and the NDA, shows it installed, and plays it', async () => {
    const harbor = campaign('harbor', 'Harbor Lights', { privacy_notice: kNotice, nda: kNda });
    const { launcher, page } = await start([harbor]);
    const ran = join(launcher.work, 'ran.txt');
    const source = join(launcher.work, 'build-1');
    writeSampleGame(source, ran);
    await launcher.publish('harbor', source);
    await submit(page, codeOf(harbor));
    await accept(page);
    const harborCard = card(page, 'Harbor Lights');
    await harborCard.getByText('Up to date').waitFor({ timeout: 30000 });
    assert.match(await harborCard.textContent(), /main · build 1/);
    assert.match(await harborCard.locator('.state-label').getAttribute('title'), /^Downloaded \d+ pieces? \(.+\)$/);
    await page.screenshot({ path: join(artifactDir, 'launcher-installed-en.png') });
    await harborCard.getByRole('button', { name: 'Play' }).click();
    await waitFor(() => existsSync(ran) && readFileSync(ran, 'utf8').includes('ran in'));
    const [game] = launcher.games();
    assert.equal(readFileSync(ran, 'utf8').trim(), `ran in ${game.install_dir}`);
    assert.equal(await harborCard.locator('.problem').count(), 0, 'no play problem');
  });

  it('shows a build that does not verify, and after a reload the never-downloaded game with Remove only', async () => {
    const quiet = campaign('quiet', 'Quiet Signal');
    const { launcher, page } = await start([quiet]);
    writeSampleGame(join(launcher.work, 'build-1'), join(launcher.work, 'ran.txt'));
    const { release } = await launcher.publish('quiet', join(launcher.work, 'build-1'));
    await launcher.control('release', { campaign: 'quiet', release: { ...release, seq: release.seq + 1 } });
    await submit(page, codeOf(quiet));
    const failed = card(page, 'Quiet Signal');
    await failed.getByText("Couldn't verify this build").waitFor({ timeout: 30000 });
    await failed.getByText("The download didn't match what the studio signed, so nothing was installed.", { exact: true }).waitFor();
    assert.deepEqual(await failed.getByRole('button').allTextContents(), ['Copy details', 'Try again', '']);
    await page.reload();
    const never = card(page, 'Quiet Signal');
    await never.getByText('Not downloaded yet').waitFor();
    assert.deepEqual(await never.getByRole('button').allTextContents(), ['Remove']);
    assert.equal(await page.locator('.grid.grid-problems').count(), 1);
    await never.getByRole('button', { name: 'Remove' }).click();
    const dialog = page.getByRole('dialog', { name: 'Remove Quiet Signal?' });
    await dialog.getByRole('button', { name: 'Keep it' }).waitFor();
    await page.waitForTimeout(300);
    assert.equal(await dialog.getByRole('checkbox').count(), 0, 'nothing on disk to delete');
    assert.equal(await dialog.locator('.dialog-sub').textContent(), 'main');
    await dialog.getByRole('button', { name: 'Remove', exact: true }).click();
    await page.getByRole('heading', { name: 'Open a link, or type your code' }).waitFor();
    assert.deepEqual(launcher.games(), []);
  });

  it('shows a stopped playtest with its badge and Remove only, and removes it', async () => {
    const bay = campaign('closedbay', 'Closed Bay');
    const { launcher, page } = await start([bay]);
    writeSampleGame(join(launcher.work, 'build-1'), join(launcher.work, 'ran.txt'));
    await launcher.publish('closedbay', join(launcher.work, 'build-1'));
    const ended = { error: { code: 'campaign_closed', message: 'This playtest has ended.', reason: null } };
    await launcher.control('fail-calls', { path: '/v1/builds/read', count: 5, status: 403, body: JSON.stringify(ended) });
    await submit(page, codeOf(bay));
    const stopped = card(page, 'Closed Bay');
    await stopped.getByText("This playtest isn't running").waitFor({ timeout: 30000 });
    assert.equal(await stopped.locator('.badge').textContent(), 'Stopped');
    assert.deepEqual(await stopped.getByRole('button').allTextContents(), ['Remove']);
    await page.screenshot({ path: join(artifactDir, 'launcher-stopped-en.png') });
    await stopped.getByRole('button', { name: 'Remove' }).click();
    await page.getByRole('dialog', { name: 'Remove Closed Bay?' }).getByRole('button', { name: 'Remove', exact: true }).click();
    await page.getByRole('heading', { name: 'Open a link, or type your code' }).waitFor();
    assert.deepEqual(launcher.games(), []);
  });

  it('stops an update at a known percent, says the old version still plays, and resumes from there', async () => {
    const moss = campaign('moss', 'Moss Runner');
    const { launcher, page } = await start([moss]);
    const ran = join(launcher.work, 'ran.txt');
    writeSampleGame(join(launcher.work, 'build-1'), ran);
    await launcher.publish('moss', join(launcher.work, 'build-1'), { chunk_size: 65536 });
    await submit(page, codeOf(moss));
    const mossCard = card(page, 'Moss Runner');
    await mossCard.getByText('Up to date').waitFor({ timeout: 30000 });

    // The next build adds 24 chunks that each take a while to arrive.
    const extra = {};
    for (let i = 0; i < 24; i += 1) extra[`Game_Data/level${i + 1}.pak`] = randomBytes(65536);
    writeSampleGame(join(launcher.work, 'build-2'), ran, extra);
    await launcher.publish('moss', join(launcher.work, 'build-2'), { chunk_size: 65536 });
    await launcher.control('object-delay', { ms: 1200 });
    await page.reload();
    await submit(page, codeOf(moss, 1));
    await page.waitForFunction(() => /^([1-9]\d?)%$/.test(document.querySelector('.installing-percent')?.textContent ?? ''), null, {
      timeout: 30000,
    });
    const seen = Number.parseInt(await page.locator('.installing-percent').textContent(), 10);
    await mossCard.getByRole('button', { name: 'Cancel' }).click();
    const body = mossCard.locator('.problem-body');
    await body.waitFor({ timeout: 30000 });
    const text = await body.textContent();
    const stoppedAt = Number.parseInt(/^You stopped it at (\d+)%\./.exec(text)?.[1], 10);
    assert.ok(stoppedAt >= seen && stoppedAt < 100, `stopped at ${stoppedAt}% after ${seen}% showed`);
    assert.equal(
      text,
      `You stopped it at ${stoppedAt}%. What already arrived is kept: Resume carries on from there. Your old version still plays.`,
    );
    assert.deepEqual(await mossCard.getByRole('button').allTextContents(), ['Resume', 'Play', '']);
    await page.screenshot({ path: join(artifactDir, 'launcher-cancelled-en.png') });

    const before = chunkRequests(await launcher.brokerState());
    await mossCard.getByRole('button', { name: 'Play' }).click();
    await waitFor(() => existsSync(ran));
    await launcher.control('object-delay', { ms: 0 });
    await mossCard.getByRole('button', { name: 'Resume' }).click();
    await mossCard.getByText('Up to date').waitFor({ timeout: 30000 });
    assert.match(await mossCard.textContent(), /main · build 2/);
    const fetchedAgain = chunkRequests(await launcher.brokerState()) - before;
    assert.ok(fetchedAgain < 24, `the resumed install fetched ${fetchedAgain} of the 24 new chunks`);
  });

  it('removes one game with its files and keeps the files of another', async () => {
    const ember = campaign('ember', 'Ember Fall');
    const tide = campaign('tide', 'Tidewater');
    const { launcher, page } = await start([ember, tide]);
    for (const id of ['ember', 'tide']) {
      writeSampleGame(join(launcher.work, id), join(launcher.work, 'ran.txt'));
      await launcher.publish(id, join(launcher.work, id));
    }
    await submit(page, codeOf(ember));
    await card(page, 'Ember Fall').getByText('Up to date').waitFor({ timeout: 30000 });
    await submit(page, codeOf(tide));
    await card(page, 'Tidewater').getByText('Up to date').waitFor({ timeout: 30000 });
    const [emberGame, tideGame] = launcher.games();

    await card(page, 'Ember Fall').getByRole('button', { name: 'More' }).click();
    await page.getByRole('menuitem', { name: 'Remove…' }).click();
    const dialog = page.getByRole('dialog', { name: 'Remove Ember Fall?' });
    const box = dialog.getByRole('checkbox');
    await box.waitFor();
    assert.match(await dialog.locator('.check-text').textContent(), /^Also delete its files · \d+(\.\d)? (B|KB)/);
    assert.equal(await dialog.locator('.check-path').textContent(), emberGame.install_dir);
    assert.match(await dialog.locator('.dialog-sub').textContent(), /^main · build \d · \d+(\.\d)? (B|KB)$/);
    await box.check();
    await dialog.getByRole('button', { name: 'Remove', exact: true }).click();
    await card(page, 'Ember Fall').waitFor({ state: 'detached' });
    assert.equal(existsSync(emberGame.install_dir), false, 'the files went with the game');

    await card(page, 'Tidewater').getByRole('button', { name: 'More' }).click();
    await page.getByRole('menuitem', { name: 'Remove…' }).click();
    await page.getByRole('dialog', { name: 'Remove Tidewater?' }).getByRole('button', { name: 'Remove', exact: true }).click();
    await page.getByRole('heading', { name: 'Open a link, or type your code' }).waitFor();
    assert.ok(existsSync(join(tideGame.install_dir, 'Game.exe')), 'the files stayed');
    assert.deepEqual(launcher.games(), []);
  });

  it('places the More menu, returns focus, and shows, copies and saves the kept copies word for word', async () => {
    const harbor = campaign('harbor', 'Harbor Lights', { privacy_notice: kNotice, nda: kNda });
    const { launcher, page } = await start([harbor]);
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
    writeSampleGame(join(launcher.work, 'build-1'), join(launcher.work, 'ran.txt'));
    await launcher.publish('harbor', join(launcher.work, 'build-1'));
    await submit(page, codeOf(harbor));
    await accept(page);
    const harborCard = card(page, 'Harbor Lights');
    await harborCard.getByText('Up to date').waitFor({ timeout: 30000 });
    const [game] = launcher.games();

    // A narrow card puts the More button's right edge about 100 px from the window's left edge.
    await page.addStyleTag({
      content: '.list { margin: 0 !important; padding-left: 0 !important; } .grid { grid-template-columns: 124px !important; }',
    });
    const more = harborCard.getByRole('button', { name: 'More' });
    await more.click();
    const menu = page.getByRole('menu');
    const button = await more.boundingBox();
    assert.ok(button.x + button.width < 176, `the button ends ${button.x + button.width} px from the edge`);
    assert.equal((await menu.boundingBox()).x, 8);
    assert.deepEqual(await menu.getByRole('menuitem').allTextContents(), ['Your NDA…', 'Privacy notice…', 'Remove…']);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Your NDA…');
    await page.keyboard.press('Escape');
    assert.equal(await menu.count(), 0);
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-key')), `more-${game.id}`);
    await page.reload();

    await harborCard.getByRole('button', { name: 'More' }).click();
    await page.getByRole('menuitem', { name: 'Your NDA…' }).click();
    const nda = page.getByRole('dialog', { name: 'The NDA you accepted' });
    await nda.getByText('Confidentiality', { exact: true }).waitFor();
    assert.equal(await nda.locator('.textbox-heading').count(), 1);
    assert.match(await nda.locator('.meta').textContent(), /^Version 2\.1\/beta · accepted .+ · 17 words$/);
    await nda.getByRole('button', { name: 'Copy text' }).click();
    await nda.getByRole('button', { name: 'Copied' }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), kNda.text);
    const [ndaFile] = await Promise.all([page.waitForEvent('download'), nda.getByRole('button', { name: 'Save as file' }).click()]);
    assert.equal(ndaFile.suggestedFilename(), 'Harbor Lights - NDA 2.1-beta.txt');
    const sha = createHash('sha256').update(kNda.text).digest('hex');
    assert.equal(
      readFileSync(await ndaFile.path(), 'utf8'),
      `Harbor Lights · the NDA you accepted\nVersion: 2.1/beta\nAccepted: ${game.nda.accepted_utc} (UTC)\nSHA-256 of the text below: ${sha}\n${'-'.repeat(40)}\n\n${kNda.text}`,
    );
    await page.screenshot({ path: join(artifactDir, 'launcher-nda-copy-en.png') });
    await nda.getByRole('button', { name: 'Close' }).click();
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-key')), `more-${game.id}`);

    await harborCard.getByRole('button', { name: 'More' }).click();
    await page.getByRole('menuitem', { name: 'Privacy notice…' }).click();
    const notice = page.getByRole('dialog', { name: 'The privacy notice you were shown' });
    await notice.getByText('Only the playtest team.').waitFor();
    assert.deepEqual(await notice.locator('.textbox-heading').allTextContents(), [
      'Privacy at Harbor Works',
      '1. What we collect',
      '2. Who sees it',
    ]);
    const [noticeFile] = await Promise.all([page.waitForEvent('download'), notice.getByRole('button', { name: 'Save as file' }).click()]);
    assert.equal(noticeFile.suggestedFilename(), 'Harbor Lights - Privacy notice 4.txt');
    assert.equal(
      readFileSync(await noticeFile.path(), 'utf8'),
      `Harbor Lights · the privacy notice you were shown\nVersion: 4\nShown: ${game.privacy_notice.shown_utc} (UTC)\nSHA-256 of the text below: ${createHash('sha256').update(kNotice.text).digest('hex')}\n${'-'.repeat(40)}\n\n${kNotice.text}`,
    );
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-key')), `more-${game.id}`);
  });
});

function chunkRequests(state) {
  return Object.entries(state.objects ?? {})
    .filter(([name]) => name.startsWith('chunks/'))
    .reduce((sum, [, counts]) => sum + counts.requests, 0);
}
