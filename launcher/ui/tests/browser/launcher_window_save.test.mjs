// The real launcher's window on a virtual display saves the kept copies through the desktop's
// own save dialog (GTK's, as no portal runs here), driven with real key presses: the names the
// file name rules give, the bytes word for word, Cancel, and a file that cannot be written.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { before, describe, it } from 'node:test';
import { waitFor } from './launcher_backend.mjs';
import { keptCopiesGame, openWindow, pause, visible, windowSkipReason } from './window.mjs';
import { testSession } from './session.mjs';
import { artifactDir } from './support.mjs';

describe('the launcher window saving kept copies', () => {
  const session = testSession();
  before(() => mkdirSync(artifactDir, { recursive: true }));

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
});
