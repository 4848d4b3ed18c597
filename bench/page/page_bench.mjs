// The page's figures: gzip sizes of the built script and stylesheet, and the time of one full
// render with 200 games beside the same page's empty render, in one run of headless Chromium.
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { distDir, launchContext, startFakeHost } from '../../launcher/ui/tests/browser/support.mjs';
import { devhostPath, startProgram } from '../../launcher/ui/tests/browser/launcher_backend.mjs';
import { game } from '../../launcher/ui/tests/browser/samples.mjs';

const kGames = 200;
const kRenders = 40;

function gzipKib(extension) {
  const assets = join(distDir, 'assets');
  const files = readdirSync(assets).filter((name) => name.endsWith(extension));
  if (files.length !== 1) throw new Error(`expected one ${extension} file in dist/assets, found ${files.length}`);
  return gzipSync(readFileSync(join(assets, files[0])), { level: 9 }).length / 1024;
}

function library(count) {
  return Array.from({ length: count }, (_, i) => {
    const id = i.toString(16).padStart(32, '0');
    const installed = i % 5 !== 4;
    return game({
      id,
      display_name: `Playtest ${i + 1}`,
      campaign_id: `campaign-${i}`,
      branch: i % 3 === 0 ? 'beta' : 'main',
      installed_build_id: installed ? `build-${i}` : null,
      installed_seq: installed ? i : null,
      install_dir: `/tmp/kavro-bench/games/${id}`,
    });
  });
}

// The test host with a launcher home holding `games`, or the stand-in host when it is not built.
async function startHost(games) {
  const devhost = devhostPath;
  if (!existsSync(devhost)) {
    const host = await startFakeHost({ list_games: () => games, 'host.updater.check': () => null });
    return { ...host, kind: 'stand-in host' };
  }
  const home = mkdtempSync(join(tmpdir(), 'kavro-page-bench-'));
  writeFileSync(join(home, 'games.json'), JSON.stringify(games, null, 2));
  const host = startProgram(devhost, ['--port', '0'], { KAVRO_LAUNCHER_HOME: home, KAVRO_HOME: join(home, 'profile') });
  const base = await host.line;
  const close = async () => {
    await host.stop();
    rmSync(home, { recursive: true, force: true });
  };
  return { base, close, kind: 'kavro-devhost' };
}

// The median of repeated renders of a settled page (with the style and layout they leave, and the
// script part alone), and the longest render while it loaded (the one that drew every card for
// the first time; script only).
async function medianRender(context, base, expectCards) {
  const page = await context.newPage();
  await page.addInitScript(() => {
    window.__renders = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) if (entry.name === 'kavro-render') window.__renders.push(entry.duration);
    }).observe({ type: 'measure' });
  });
  await page.goto(base);
  await page.waitForFunction((n) => document.querySelectorAll('.card').length === n && document.querySelector('main'), expectCards);
  await page.waitForTimeout(300);
  const cold = await page.evaluate(() => Math.max(...window.__renders));
  const times = [];
  for (let i = 0; i < kRenders; i += 1) {
    times.push(
      await page.evaluate(async () => {
        await window.__kavroUpdater.check();
        // The render itself, then the style and layout it leaves for the browser.
        const render = performance.getEntriesByName('kavro-render').at(-1);
        document.body.getBoundingClientRect();
        return [performance.now() - render.startTime, render.duration];
      }),
    );
  }
  await page.close();
  const median = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)];
  return { warm: median(times.map(([whole]) => whole)), script: median(times.map(([, own]) => own)), cold };
}

const scriptKib = gzipKib('.js');
const styleKib = gzipKib('.css');

const full = await startHost(library(kGames));
const empty = await startHost([]);
const context = await launchContext();
let fullMs;
let emptyMs;
try {
  // Warm both once, then measure alternately so that both see the same browser state.
  await medianRender(context, empty.base, 0);
  await medianRender(context, full.base, kGames);
  emptyMs = await medianRender(context, empty.base, 0);
  fullMs = await medianRender(context, full.base, kGames);
} finally {
  await context.close();
  await full.close();
  await empty.close();
}

console.log(`host: ${full.kind}`);
console.log(`page_script_gzip_kib: ${scriptKib.toFixed(1)}`);
console.log(`page_style_gzip_kib: ${styleKib.toFixed(1)}`);
console.log(`page_total_gzip_kib: ${(scriptKib + styleKib).toFixed(1)}`);
console.log(`render_empty_ms: ${emptyMs.warm.toFixed(2)}`);
console.log(`render_200_games_ms: ${fullMs.warm.toFixed(2)}`);
console.log(`render_200_vs_empty: ${(fullMs.warm / emptyMs.warm).toFixed(2)}`);
console.log(`render_empty_script_ms: ${emptyMs.script.toFixed(2)}`);
console.log(`render_200_games_script_ms: ${fullMs.script.toFixed(2)}`);
console.log(`render_200_games_first_draw_ms: ${fullMs.cold.toFixed(2)}`);
console.log(`render_empty_first_draw_ms: ${emptyMs.cold.toFixed(2)}`);
