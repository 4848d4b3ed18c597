import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createState } from '../shell/state.js';
import { en } from '../texts/en.js';
import { accept, continueNotice, install, rerun, submit } from './flow.js';

const notice = { text: 'Notice', version: 'n1' };
const nda = { text: 'NDA', version: 'd1' };

function outcome(texts = {}) {
  return {
    redemption: { campaign_id: 'camp' },
    display_name: 'Harbor',
    project_id: 'p',
    branch: 'main',
    nda: texts.nda ?? null,
    privacy_notice: texts.notice ?? null,
  };
}

const ok = (data) => ({ status: 'ok', data });
const refused = (error) => ({ status: 'error', error });

// A page without a document: the flows only need the state, the texts, the commands and render.
function page(api) {
  const ctx = {
    t: en,
    state: createState(),
    ui: { submitting: false },
    renders: 0,
    render: () => (ctx.renders += 1),
    api: {
      parseInput: async (text) => ({ code: text }),
      listGames: async () => [],
      installProgress: async () => null,
      ...api,
    },
  };
  return ctx;
}

describe('the comparison after redemption', () => {
  it('reopens the notice and then the NDA when only the notice changed', async () => {
    const changed = { text: 'Notice 2', version: 'n2' };
    const installs = [];
    const ctx = page({
      checkCode: async () => ok({ campaign_id: 'camp', display_name: 'Harbor', nda, privacy_notice: notice }),
      redeemCode: async () => ok(outcome({ nda, notice: changed })),
      installAndAddGame: async (...args) => (installs.push(args), ok({ game: { id: 'g' } })),
    });
    ctx.state.addInput = 'CODE';
    await submit(ctx);
    expect(ctx.state.pending.step).toBe('notice');
    await continueNotice(ctx);
    expect(ctx.state.pending.step).toBe('nda');
    await accept(ctx);
    expect(ctx.state.pending).toMatchObject({ step: 'notice', notice: changed, nda });
    await continueNotice(ctx);
    await accept(ctx);
    expect(installs).toEqual([[outcome({ nda, notice: changed }), { code: 'CODE' }, true]]);
  });

  it('takes a notice the outcome no longer has as no change', async () => {
    const installs = [];
    const ctx = page({
      checkCode: async () => ok({ campaign_id: 'camp', display_name: 'Harbor', nda: null, privacy_notice: notice }),
      redeemCode: async () => ok(outcome({})),
      installAndAddGame: async (...args) => (installs.push(args), ok({ game: { id: 'g' } })),
    });
    ctx.state.addInput = 'CODE';
    await submit(ctx);
    await continueNotice(ctx);
    expect(ctx.state.pending).toBeNull();
    expect(installs).toEqual([[outcome({}), null, false]]);
  });
});

describe('the install', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('renders a poll only when the view changes', async () => {
    const snapshots = [
      { phase: 'downloading', chunks_done: 1, chunks_total: 9, bytes_done: 10, bytes_total: 1000 },
      { phase: 'downloading', chunks_done: 2, chunks_total: 9, bytes_done: 11, bytes_total: 1000 },
      { phase: 'downloading', chunks_done: 3, chunks_total: 9, bytes_done: 500, bytes_total: 1000 },
    ];
    let finish;
    const ctx = page({
      installProgress: async () => snapshots.shift() ?? null,
      installAndAddGame: () => new Promise((resolve) => (finish = resolve)),
    });
    const running = install(ctx, { code: 'C', outcome: outcome(), ndaAccept: null, noticeShown: false });
    const start = ctx.renders;
    await vi.advanceTimersByTimeAsync(250);
    expect(ctx.renders).toBe(start + 1);
    await vi.advanceTimersByTimeAsync(250);
    expect(ctx.renders).toBe(start + 1);
    await vi.advanceTimersByTimeAsync(250);
    expect(ctx.renders).toBe(start + 2);
    expect(ctx.state.progress.bytes_done).toBe(500);
    finish(ok({ game: { id: 'g' } }));
    await running;
    expect(ctx.state.installing).toBeNull();
    expect(ctx.state.fresh.has('g')).toBe(true);
  });

  it('turns a second notice change on the recovered run into an ordinary failure', async () => {
    let rechecks = 0;
    const ctx = page({
      installAndAddGame: async () => refused({ message: 'source: privacy_notice_not_shown', kind: 'notice_changed' }),
      recheckConsent: async (given) => ((rechecks += 1), ok(given)),
    });
    await install(ctx, { code: 'C', outcome: outcome({ notice }), ndaAccept: null, noticeShown: true });
    expect(rechecks).toBe(1);
    expect(ctx.state.failures.get('camp')).toMatchObject({ kind: 'other', recovered: true, message: 'source: privacy_notice_not_shown' });
    expect(ctx.state.pending).toBeNull();
  });

  it('keeps the NDA acceptance when only the notice changed', async () => {
    const changed = { text: 'Notice 2', version: 'n2' };
    const ctx = page({
      installAndAddGame: async () => refused({ message: 'x', kind: 'notice_changed' }),
      recheckConsent: async (given) => ok({ ...given, privacy_notice: changed }),
    });
    await install(ctx, { code: 'C', outcome: outcome({ nda, notice }), ndaAccept: { code: 'C' }, noticeShown: true });
    expect(ctx.state.pending).toMatchObject({ step: 'notice', nda: null, notice: changed, keepNda: { code: 'C' } });
  });

  it('records a failed re-read of the texts with its own words', async () => {
    const ctx = page({
      installAndAddGame: async () => refused({ message: 'x', kind: 'notice_changed' }),
      recheckConsent: async () => refused({ message: 'broker down', kind: null }),
    });
    await install(ctx, { code: 'C', outcome: outcome({ notice }), ndaAccept: null, noticeShown: true });
    expect(ctx.state.failures.get('camp')).toMatchObject({
      kind: 'other',
      message: `${en.notice_recheck_failed} broker down`,
      progress: null,
    });
    expect(ctx.state.checking).toBe(false);
  });

  it('records a bridge that throws as an other failure and frees the page', async () => {
    const ctx = page({ installAndAddGame: async () => Promise.reject(new Error('bridge gone')) });
    await install(ctx, { code: 'C', outcome: outcome(), ndaAccept: null, noticeShown: false });
    expect(ctx.state.installing).toBeNull();
    expect(ctx.state.failures.get('camp')).toMatchObject({ kind: 'other', message: 'Something went wrong: bridge gone' });
  });

  it.each([
    ['disk_full', 'disk_full', false],
    ['verify_failed', 'verify_failed', false],
    ['unreachable', 'unreachable', true],
    ['campaign_stopped', 'stopped', false],
    ['cancelled', 'cancelled', false],
    [null, 'other', false],
    ['something_new', 'other', false],
  ])('maps the kind %s to %s', async (kind, failure, offline) => {
    const ctx = page({ installAndAddGame: async () => refused({ message: 'm', kind }) });
    await install(ctx, { code: 'C', outcome: outcome(), ndaAccept: null, noticeShown: false });
    expect(ctx.state.failures.get('camp').kind).toBe(failure);
    expect(ctx.state.unreachable).toBe(offline);
  });

  it('runs no second install while one runs', async () => {
    let calls = 0;
    let finish;
    const ctx = page({ installAndAddGame: () => ((calls += 1), new Promise((resolve) => (finish = resolve))) });
    const first = install(ctx, { code: 'C', outcome: outcome(), ndaAccept: null, noticeShown: false });
    await rerun(ctx, { code: 'D', outcome: { ...outcome(), redemption: { campaign_id: 'other' } }, ndaAccept: null, noticeShown: false });
    expect(calls).toBe(1);
    finish(ok({ game: { id: 'g' } }));
    await first;
  });
});

describe('submit', () => {
  it('frees the add box when the bridge throws', async () => {
    const ctx = page({ checkCode: async () => Promise.reject(new Error('no bridge')) });
    ctx.state.addInput = ' CODE ';
    await submit(ctx);
    expect(ctx.state.checking).toBe(false);
    expect(ctx.state.addProblem).toBe('Something went wrong: no bridge');
  });
});
