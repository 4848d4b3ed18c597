// Shared pieces of the browser tests: headless Chromium from the system, and a stand-in host
// that serves the built page and answers commands from a script the test gives it.
import { mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const uiDir = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const distDir = join(uiDir, 'dist');
export const artifactDir = process.env.KAVRO_PAGE_ARTIFACTS ?? join(uiDir, 'test-artifacts');

// The policy the launcher's window serves the page with.
export const kPolicy =
  "default-src 'self'; connect-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:";

const kTypes = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
};

const kChromiumFlags = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// One headless Chromium with a fresh profile folder, removed again on close.
export async function launchContext({ locale = 'en-US', reducedMotion = 'no-preference', acceptDownloads = true } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'kavro-page-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.KAVRO_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: kChromiumFlags,
    locale,
    reducedMotion,
    acceptDownloads,
    viewport: { width: 1000, height: 636 },
  });
  const close = context.close.bind(context);
  context.close = async () => {
    await close();
    rmSync(profile, { recursive: true, force: true });
  };
  return context;
}

// A stand-in for the test host: the page at /TOKEN/, commands at /TOKEN/invoke/NAME answered by
// `handlers[name](args)` (a value, or {reject: value}); host calls are recorded.
export async function startFakeHost(handlers = {}) {
  const token = 'fake-token';
  const calls = [];
  const server = createServer((request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    const prefix = `/${token}/`;
    if (!url.pathname.startsWith(prefix)) {
      response.writeHead(404).end();
      return;
    }
    const rest = url.pathname.slice(prefix.length);
    if (request.method === 'POST' && rest.startsWith('invoke/')) {
      const name = decodeURIComponent(rest.slice('invoke/'.length));
      let body = '';
      request.on('data', (chunk) => (body += chunk));
      request.on('end', async () => {
        const args = body ? JSON.parse(body) : {};
        calls.push({ name, arguments: args });
        const handler = handlers[name];
        let answer;
        try {
          answer = handler ? await handler(args) : name.startsWith('host.') ? null : { reject: `Command ${name} not found` };
        } catch (error) {
          answer = { reject: String(error) };
        }
        const rejected = answer !== null && typeof answer === 'object' && 'reject' in answer;
        response.writeHead(rejected ? 400 : 200, { 'content-type': 'application/json' });
        response.end(JSON.stringify(rejected ? answer.reject : (answer ?? null)));
      });
      return;
    }
    if (request.method === 'GET' && rest === 'host-calls') {
      response.writeHead(200, { 'content-type': 'application/json' });
      response.end(JSON.stringify(calls.filter((call) => call.name.startsWith('host.'))));
      return;
    }
    const file = normalize(join(distDir, rest === '' ? 'index.html' : rest));
    if (!file.startsWith(distDir) || !statSync(file, { throwIfNoEntry: false })?.isFile()) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, {
      'content-type': kTypes[extname(file)] ?? 'application/octet-stream',
      'content-security-policy': kPolicy,
    });
    response.end(readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}/${token}/`;
  return { base, calls, handlers, close: () => new Promise((resolve) => server.close(resolve)) };
}

// Opens the page in a fresh browser and collects console errors and policy violations.
export async function openPage(base, options = {}) {
  const context = await launchContext(options);
  const page = context.pages()[0] ?? (await context.newPage());
  // A loaded machine (CI builds beside the tests) can make a step slow; give each a minute.
  page.setDefaultTimeout(60000);
  const problems = [];
  page.on('console', (message) => {
    // A refused command is a 400 answer in the test host's protocol, which the browser logs.
    const refused = message.text().includes('the server responded with a status of 400');
    if (message.type() === 'error' && !refused) problems.push(message.text());
  });
  page.on('pageerror', (error) => problems.push(String(error)));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (event) => {
      console.error(`csp violation: ${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  await page.goto(base);
  return { context, page, problems };
}

// The texts of the open dialog that its button row covers: the part of each that its scrolling
// ancestors leave visible must not meet the row.
export async function coveredText(page) {
  return page.evaluate(() => {
    const box = document.querySelector('[role="dialog"]');
    const row = box?.querySelector('.dialog-actions');
    if (!row) return [];
    const foot = row.getBoundingClientRect();
    const found = [];
    for (const element of box.querySelectorAll('p, span, label, h2, input, select, button, .textbox')) {
      if (row.contains(element)) continue;
      let { top, bottom } = element.getBoundingClientRect();
      for (let up = element.parentElement; up && up !== box.parentElement; up = up.parentElement) {
        if (getComputedStyle(up).overflowY === 'visible') continue;
        const clip = up.getBoundingClientRect();
        top = Math.max(top, clip.top);
        bottom = Math.min(bottom, clip.bottom);
      }
      if (bottom - top > 0.5 && top < foot.bottom - 0.5 && bottom > foot.top + 0.5) {
        found.push((element.textContent.trim() || element.tagName).slice(0, 60));
      }
    }
    return found;
  });
}

// Text that is cut off inside its own box, or a box that reaches past its card or dialog.
export async function overflows(page) {
  return page.evaluate(() => {
    const found = [];
    const boxes = document.querySelectorAll('.card, [role="dialog"], .banner, .menu');
    for (const box of boxes) {
      const outer = box.getBoundingClientRect();
      for (const element of box.querySelectorAll('*')) {
        if (element.closest('svg') && element.tagName !== 'svg') continue;
        const rect = element.getBoundingClientRect();
        if (rect.width === 0 || rect.height === 0) continue;
        const style = getComputedStyle(element);
        const clipsOnPurpose = style.textOverflow === 'ellipsis' || style.overflowY === 'auto' || style.overflowY === 'scroll';
        if (!clipsOnPurpose && element.scrollWidth > element.clientWidth + 1 && style.overflowX !== 'visible') {
          found.push(`${element.className || element.tagName} cuts its text (${element.scrollWidth} > ${element.clientWidth})`);
        }
        if (rect.right > outer.right + 1 || rect.left < outer.left - 1) {
          found.push(`${element.className || element.tagName} reaches out of ${box.className}`);
        }
      }
    }
    return [...new Set(found)];
  });
}
