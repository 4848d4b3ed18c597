// The launcher's own update: looked for at start, when the network returns and by Retry now;
// installed from the banner, then the launcher restarts.

import { errorText } from '../shell/util.js';

export async function checkForUpdate(ctx) {
  const update = ctx.update;
  update.error = null;
  try {
    update.available = (await ctx.host.checkUpdate()) ?? null;
  } catch (error) {
    update.error = errorText(error);
  }
  ctx.render();
  return update.available;
}

export async function installUpdate(ctx) {
  const update = ctx.update;
  if (!update.available || update.installing) return;
  update.installing = true;
  update.error = null;
  ctx.render();
  try {
    await ctx.host.downloadAndInstall(update.available.rid);
    await ctx.host.restart();
  } catch (error) {
    update.installing = false;
    update.error = errorText(error);
    ctx.render();
  }
}

// For use from outside the page's own code (the host's tools, tests).
export function exposeUpdater(ctx, win = window) {
  win.__kavroUpdater = {
    check: () => checkForUpdate(ctx),
    install: () => installUpdate(ctx),
  };
}
