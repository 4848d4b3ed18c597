// Adding a game: from the add box through the consent dialogs to a running install, its
// progress poll, cancel, and the recovery when the studio's privacy notice changed meanwhile.
import { progressView, sameView } from './progress.js';
import { errorText } from '../shell/util.js';
import { sameText } from './text.js';

const kPollMs = 250;

const kCodeErrors = {
  invalid_code: 'code_invalid',
  code_used: 'code_dead',
  code_revoked: 'code_dead',
  code_expired: 'code_dead',
  campaign_closed: 'code_dead',
  wrong_campaign: 'code_wrong_campaign',
  campaign_full: 'code_full',
  session_taken: 'code_session_taken',
};

const kFailureKinds = {
  disk_full: 'disk_full',
  verify_failed: 'verify_failed',
  unreachable: 'unreachable',
  campaign_stopped: 'stopped',
  cancelled: 'cancelled',
};

export function campaignOf(request) {
  return request.outcome.redemption.campaign_id;
}

export function addBusy(state) {
  return state.checking || state.installing !== null;
}

// The add box's problem line for a refused code call.
export function codeProblem(t, error) {
  const code = error?.code;
  if (Object.prototype.hasOwnProperty.call(kCodeErrors, code)) return t[kCodeErrors[code]];
  if (code === 'rate_limited') return t.code_rate_limited(error.retry_after_s ?? null);
  if (code === 'unreachable') return t.code_offline;
  return t.error_prefix + errorText(error);
}

function showCodeError(ctx, error) {
  if (error?.code === 'unreachable') ctx.state.unreachable = true;
  ctx.state.addProblem = codeProblem(ctx.t, error);
  ctx.render();
}

// A bridge that throws would otherwise leave the add box read-only for good.
function bridgeBroke(ctx, error) {
  ctx.state.checking = false;
  ctx.state.addProblem = ctx.t.error_prefix + errorText(error);
  ctx.render();
}

async function guarded(ctx, flow) {
  try {
    await flow();
  } catch (error) {
    bridgeBroke(ctx, error);
  }
}

export function submit(ctx) {
  const state = ctx.state;
  const text = state.addInput.trim();
  if (text.length === 0 || addBusy(state) || ctx.ui.submitting) return Promise.resolve();
  ctx.ui.submitting = true;
  return guarded(ctx, async () => {
    let parsed;
    try {
      parsed = await ctx.api.parseInput(text);
    } finally {
      ctx.ui.submitting = false;
    }
    if (!parsed) {
      state.addProblem = ctx.t.code_invalid_input;
      ctx.render();
      return;
    }
    const code = parsed.code;
    state.checking = true;
    state.addProblem = null;
    ctx.render();
    const checked = await ctx.api.checkCode(code);
    if (checked.status === 'error') {
      state.checking = false;
      showCodeError(ctx, checked.error);
      return;
    }
    const preview = checked.data;
    const step = preview.privacy_notice ? 'notice' : preview.nda ? 'nda' : null;
    if (step) {
      state.checking = false;
      state.unreachable = false;
      state.addInput = '';
      state.pending = {
        code,
        campaignId: preview.campaign_id,
        displayName: preview.display_name,
        nda: preview.nda ?? null,
        notice: preview.privacy_notice ?? null,
        step,
        outcome: null,
        keepNda: null,
      };
      ctx.render();
      return;
    }
    const redeemed = await ctx.api.redeemCode(code, true);
    state.checking = false;
    if (redeemed.status === 'error') {
      showCodeError(ctx, redeemed.error);
      return;
    }
    state.unreachable = false;
    state.addInput = '';
    await compare(ctx, code, redeemed.data, { nda: null, notice: null });
  });
}

function reopen(ctx, code, outcome, step) {
  ctx.state.pending = {
    code,
    campaignId: outcome.redemption.campaign_id,
    displayName: outcome.display_name,
    nda: outcome.nda ?? null,
    notice: outcome.privacy_notice ?? null,
    step,
    outcome,
    keepNda: null,
  };
  ctx.render();
}

// After every redemption: a text that differs from what the tester saw is shown again.
async function compare(ctx, code, outcome, shown) {
  if (outcome.privacy_notice && !sameText(outcome.privacy_notice, shown.notice)) {
    reopen(ctx, code, outcome, 'notice');
  } else if (outcome.nda && !sameText(outcome.nda, shown.nda)) {
    reopen(ctx, code, outcome, 'nda');
  } else {
    await install(ctx, {
      code,
      outcome,
      ndaAccept: outcome.nda ? { code } : null,
      noticeShown: Boolean(outcome.privacy_notice),
    });
  }
}

// The notice dialog's prominent button: on to the NDA when one follows, else acceptance.
export function continueNotice(ctx) {
  const pending = ctx.state.pending;
  if (!pending) return Promise.resolve();
  if (pending.step === 'notice' && pending.nda) {
    pending.step = 'nda';
    ctx.render();
    return Promise.resolve();
  }
  return accept(ctx);
}

export function decline(ctx) {
  ctx.state.pending = null;
  ctx.render();
}

export function accept(ctx) {
  const state = ctx.state;
  const pending = state.pending;
  if (!pending) return Promise.resolve();
  state.pending = null;
  if (pending.outcome) {
    return install(ctx, {
      code: pending.code,
      outcome: pending.outcome,
      ndaAccept: pending.nda ? { code: pending.code } : pending.keepNda,
      noticeShown: Boolean(pending.notice),
    });
  }
  return guarded(ctx, async () => {
    state.checking = true;
    ctx.render();
    const redeemed = await ctx.api.redeemCode(pending.code, true);
    state.checking = false;
    if (redeemed.status === 'error') {
      showCodeError(ctx, redeemed.error);
      return;
    }
    state.unreachable = false;
    await compare(ctx, pending.code, redeemed.data, { nda: pending.nda, notice: pending.notice });
  });
}

export async function refreshGames(ctx) {
  try {
    ctx.state.games = await ctx.api.listGames();
    ctx.state.loaded = true;
  } catch {
    // the list stays as it was; the next change reads it again
  }
  ctx.render();
}

function failureRecord(request, kind, message, progress) {
  return { ...request, kind, message, copied: false, progress };
}

function recordFailure(ctx, request, error, message, progress) {
  const kind = kFailureKinds[error?.kind] ?? 'other';
  ctx.state.failures.set(campaignOf(request), failureRecord(request, kind, message, progress));
  if (kind === 'unreachable') ctx.state.unreachable = true;
}

// Runs one install request to its end. The page tracks one running install at a time.
export async function install(ctx, request) {
  const state = ctx.state;
  if (state.installing) return;
  const campaignId = campaignOf(request);
  state.installing = request;
  state.progress = null;
  state.cancelling = false;
  state.failures.delete(campaignId);
  ctx.render();

  let shown = progressView(null);
  let polling = false;
  const poll = async () => {
    if (polling) return;
    polling = true;
    try {
      const progress = await ctx.api.installProgress(campaignId);
      if (!progress || !state.installing || campaignOf(state.installing) !== campaignId) return;
      state.progress = progress;
      const view = progressView(progress);
      if (!sameView(view, shown)) {
        shown = view;
        ctx.render();
      }
    } catch {
      // a missed snapshot; the next poll asks again
    } finally {
      polling = false;
    }
  };
  const timer = setInterval(poll, kPollMs);

  let result;
  try {
    result = await ctx.api.installAndAddGame(request.outcome, request.ndaAccept, request.noticeShown);
  } catch (error) {
    result = { status: 'thrown', error };
  } finally {
    clearInterval(timer);
  }
  const kept = state.progress;
  state.installing = null;
  state.progress = null;
  state.cancelling = false;

  if (result.status === 'ok') {
    state.unreachable = false;
    state.fresh.set(result.data.game.id, result.data);
  } else if (result.status === 'thrown') {
    recordFailure(ctx, request, null, ctx.t.error_prefix + errorText(result.error), kept);
  } else if (result.error?.kind === 'notice_changed' && !request.recovered) {
    await recover(ctx, request);
    return;
  } else {
    recordFailure(ctx, request, result.error, errorText(result.error), kept);
  }
  await refreshGames(ctx);
}

// The install refused the notice record: read the studio's current texts and ask again.
async function recover(ctx, request) {
  const state = ctx.state;
  state.checking = true;
  ctx.render();
  let answer;
  try {
    answer = await ctx.api.recheckConsent(request.outcome);
  } catch (error) {
    answer = { status: 'thrown', error };
  }
  state.checking = false;
  if (answer.status !== 'ok') {
    const message =
      answer.status === 'thrown'
        ? ctx.t.error_prefix + errorText(answer.error)
        : `${ctx.t.notice_recheck_failed} ${errorText(answer.error)}`;
    recordFailure(ctx, request, answer.status === 'thrown' ? null : answer.error, message, null);
    await refreshGames(ctx);
    return;
  }
  const next = answer.data;
  const shownNotice = request.noticeShown ? (request.outcome.privacy_notice ?? null) : null;
  const noticeChanged = next.privacy_notice && !sameText(next.privacy_notice, shownNotice);
  const ndaChanged = next.nda && !sameText(next.nda, request.outcome.nda ?? null);
  if (!noticeChanged && !ndaChanged) {
    await install(ctx, {
      code: request.code,
      outcome: next,
      ndaAccept: next.nda ? { code: request.code } : null,
      noticeShown: Boolean(next.privacy_notice),
      recovered: true,
    });
    return;
  }
  const keep = Boolean(next.nda) && request.ndaAccept !== null && !ndaChanged;
  state.pending = {
    code: request.code,
    campaignId: next.redemption.campaign_id,
    displayName: next.display_name,
    nda: keep ? null : (next.nda ?? null),
    notice: next.privacy_notice ?? null,
    step: noticeChanged ? 'notice' : 'nda',
    outcome: next,
    keepNda: keep ? { code: request.code } : null,
  };
  ctx.render();
}

export function cancel(ctx) {
  const state = ctx.state;
  if (!state.installing || state.cancelling) return Promise.resolve();
  state.cancelling = true;
  ctx.render();
  return ctx.api.cancelInstall(campaignOf(state.installing)).catch(() => null);
}

// Try again, Resume and Retry now run a failure record again as an install request.
export function rerun(ctx, record) {
  if (ctx.state.installing) return Promise.resolve();
  const request = {
    code: record.code,
    outcome: record.outcome,
    ndaAccept: record.ndaAccept,
    noticeShown: record.noticeShown,
  };
  if (record.recovered) request.recovered = true;
  return install(ctx, request);
}
