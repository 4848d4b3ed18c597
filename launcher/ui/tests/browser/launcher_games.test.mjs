// The games list, its cards and dialogs in a real browser against the launcher's own back end
// (the test host) and the fixture broker: what the tester sees for each state a game really gets
// into, and what the clicks leave on disk.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, before, describe, it } from 'node:test';
import { backendMissing, startLauncher, writeSampleGame } from './launcher_backend.mjs';
import { artifactDir, openPage } from './support.mjs';

const kNotice = {
  version: '4',
  text: 'Privacy at Harbor Works\r\n\r\n1. What we collect\n\nGameplay events while you play.\nNothing outside the game.\n\n2. Who sees it\n\nOnly the playtest team.',
};
const kNda = {
  version: '2.1/beta',
  text: 'Confidentiality\n\nYou agree not to share anything about this build.\n\n  Keep it to yourself — ünïcödé and all.  \n',
};

function campaign(id, name, extra = {}) {
  return { id, name, project_id: id, branch: 'main', codes: [`${id.toUpperCase().slice(0, 4)}-0001-AAAA-BBBB`, `${id.toUpperCase().slice(0, 4)}-0002-AAAA-BBBB`], ...extra };
}
const codeOf = (entry, n = 0) => entry.codes[n];

let open = [];
afterEach(async () => {
  for (const item of open.splice(0).reverse()) await item();
});
before(() => mkdirSync(artifactDir, { recursive: true }));

async function start(campaigns, options = {}) {
  const launcher = await startLauncher({ campaigns, ...options });
  open.push(launcher.close);
  const browser = await openPage(launcher.base, { locale: options.locale ?? 'en-US' });
  open.push(() => browser.context.close());
  await browser.page.waitForFunction(() => document.querySelector('main')?.childElementCount > 0);
  return { launcher, page: browser.page, problems: browser.problems };
}

async function submit(page, code) {
  const box = page.locator('[data-key="add-input"]');
  await page.waitForFunction(() => !document.querySelector('[data-key="add-input"]')?.readOnly);
  await box.fill(code);
  await box.press('Enter');
}

// Goes through whichever consent dialogs the campaign has.
async function accept(page) {
  for (;;) {
    const primary = page.locator('[data-key="consent-primary"]');
    const shown = await primary.waitFor({ timeout: 3000 }).then(() => true, () => false);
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
    await page.screenshot({ path: join(artifactDir, 'launcher-installed-en.png') });
    await harborCard.getByRole('button', { name: 'Play' }).click();
    await waitFor(() => existsSync(ran) && readFileSync(ran, 'utf8').includes('ran in'));
    const [game] = launcher.games();
    assert.equal(readFileSync(ran, 'utf8').trim(), `ran in ${game.install_dir}`);
    assert.equal(await harborCard.locator('.problem').count(), 0, 'no play problem');
  });
});

async function waitFor(check, ms = 15000) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (await check()) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.fail('timed out');
}

export { createHash, kNda, kNotice };
