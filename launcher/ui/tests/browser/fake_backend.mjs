// A scripted back end for page-level browser tests: campaigns by invite code, a games list,
// installs that report progress and end as the test says. The real back end is exercised by the
// tests that run against the test host and the fixture broker.
import { game } from './samples.mjs';

const kNoticeText =
  'Privacy at Ember Studio\n\n1. What we collect\n\nWhile you play, the build records gameplay events and, if you agree in the game, video of the play area.\nNothing is recorded outside the game.\n\n2. Who sees it\n\nOnly the team running this playtest.\n\n3. How long we keep it\n\nNinety days after the playtest ends, then it is deleted.';
const kNdaText =
  "Confidentiality agreement\n\nYou agree not to share screenshots, video or details of this build with anyone outside the playtest.\n\nThe build stays the studio's property. You may not copy, decompile or redistribute it.\n\nThis agreement ends two years after the playtest closes, or when the studio announces the game, whichever comes first.\n\nBreaking it may mean you are removed from this and later playtests.";

export const texts = {
  notice: { text: kNoticeText, version: '2026-09' },
  nda: { text: kNdaText, version: '3' },
};

function redemption(campaignId) {
  return {
    campaign_id: campaignId,
    session_id: '01J0000000000000000000000',
    upload_token: 'upload-token',
    expires_utc: '2026-12-31T00:00:00.000Z',
    object_prefix: 'sessions/x',
    events_only: false,
    marks: null,
    age: null,
    capture_health: false,
  };
}

// campaigns: code -> {id, name, nda, notice, install: {steps, fail, delayMs}, redeemError, checkError}
export function fakeBackend({ campaigns = {}, games = [] } = {}) {
  const state = { games: [...games], redeemed: [], installs: [], running: new Map(), profile: null };
  const handlers = {
    parse_input: ({ text }) => {
      const match = /KAVRO(-[A-Z0-9]{4}){4}/.exec(String(text).toUpperCase());
      return match ? { code: match[0] } : null;
    },
    check_code: ({ code }) => {
      const campaign = campaigns[code];
      if (!campaign) return { reject: { code: 'invalid_code', message: 'no such code', retry_after_s: null } };
      if (campaign.checkError) return { reject: campaign.checkError };
      return { campaign_id: campaign.id, display_name: campaign.name, nda: campaign.nda ?? null, privacy_notice: campaign.notice ?? null };
    },
    redeem_code: ({ code }) => {
      const campaign = campaigns[code];
      if (campaign.redeemError) return { reject: campaign.redeemError };
      state.redeemed.push(code);
      const texts = campaign.afterRedeem ?? campaign;
      return {
        redemption: redemption(campaign.id),
        display_name: campaign.name,
        project_id: 'ember',
        branch: 'main',
        nda: texts.nda ?? null,
        privacy_notice: texts.notice ?? null,
      };
    },
    list_games: () => state.games,
    install_and_add_game: async ({ outcome, ndaAccept, noticeShown }) => {
      const campaignId = outcome.redemption.campaign_id;
      const campaign = Object.values(campaigns).find((entry) => entry.id === campaignId);
      state.installs.push({ campaignId, ndaAccept, noticeShown });
      const plan = campaign.install ?? {};
      const run = { progress: { phase: 'checking', chunks_done: 0, chunks_total: 0, bytes_done: 0, bytes_total: 0 }, cancelled: false };
      state.running.set(campaignId, run);
      try {
        for (const step of plan.steps ?? []) {
          await new Promise((resolve) => setTimeout(resolve, plan.delayMs ?? 150));
          if (run.cancelled) return { reject: { message: 'cancelled', kind: 'cancelled' } };
          run.progress = step;
        }
        while (plan.hold && !run.cancelled) await new Promise((resolve) => setTimeout(resolve, 50));
        if (run.cancelled) return { reject: { message: 'cancelled', kind: 'cancelled' } };
        const fail = typeof plan.fail === 'function' ? plan.fail(state.installs.length) : plan.fail;
        if (fail) return { reject: fail };
        let entry = state.games.find((g) => g.campaign_id === campaignId);
        if (!entry) {
          entry = game({
            id: campaignId.padEnd(32, '0').slice(0, 32),
            display_name: campaign.name,
            campaign_id: campaignId,
            requires_nda: Boolean(outcome.nda),
          });
          state.games.push(entry);
        }
        entry.installed_build_id = 'build-0005';
        entry.installed_seq = 5;
        if (outcome.nda) entry.nda = { version: outcome.nda.version, sha256: 'c'.repeat(64), accepted_utc: '2026-10-01T09:30:00.000Z' };
        if (outcome.privacy_notice)
          entry.privacy_notice = { version: outcome.privacy_notice.version, sha256: 'd'.repeat(64), shown_utc: '2026-10-01T09:30:00.000Z' };
        return { game: entry, chunks_fetched: 12, bytes_fetched: 48213, up_to_date: false };
      } finally {
        state.running.delete(campaignId);
      }
    },
    install_progress: ({ campaignId }) => state.running.get(campaignId)?.progress ?? null,
    cancel_install: ({ campaignId }) => {
      const run = state.running.get(campaignId);
      if (run) run.cancelled = true;
      return Boolean(run);
    },
    recheck_consent: ({ outcome }) => {
      const campaign = Object.values(campaigns).find((entry) => entry.id === outcome.redemption.campaign_id);
      const now = campaign.recheck ?? campaign;
      return { ...outcome, nda: now.nda ?? null, privacy_notice: now.notice ?? null };
    },
    game_files: ({ id }) => ({ bytes: id.startsWith('7b') ? 0 : 734003200 }),
    remove_game: ({ id }) => {
      state.games = state.games.filter((entry) => entry.id !== id);
      return null;
    },
    nda_copy: ({ id }) => {
      const entry = state.games.find((g) => g.id === id);
      if (!entry?.nda || entry.nda.version === 'missing') return null;
      return {
        game: entry.display_name,
        version: entry.nda.version,
        sha256: entry.nda.sha256,
        accepted_utc: entry.nda.accepted_utc,
        text: kNdaText,
      };
    },
    privacy_notice_copy: ({ id }) => {
      const entry = state.games.find((g) => g.id === id);
      if (!entry?.privacy_notice) return null;
      return {
        game: entry.display_name,
        version: entry.privacy_notice.version,
        sha256: entry.privacy_notice.sha256,
        shown_utc: entry.privacy_notice.shown_utc,
        text: kNoticeText,
      };
    },
    play: ({ id }) => ({ reject: { message: `the game's executable is missing from its folder (${id.slice(0, 6)})`, kind: null } }),
    tester_profile_options: () => ({
      platforms: ['windows', 'mac', 'linux', 'playstation', 'xbox', 'switch', 'mobile', 'vr', 'web'],
      regions: ['north_america', 'south_america', 'europe', 'middle_east_africa', 'asia_pacific', 'worldwide'],
      max_genre_chars: 32,
      max_list_items: 10,
    }),
    get_tester_profile: () => state.profile,
    save_tester_profile: ({ input }) => {
      state.profile = { schema: 'kavro.tester-profile/v1', tester_local_id: null, ...input, recorded_utc: '2026-10-01T09:30:00.000Z' };
      return state.profile;
    },
    clear_tester_profile: () => {
      state.profile = null;
      return null;
    },
    'host.updater.check': () => null,
  };
  const setPlan = (campaignId, plan) => {
    Object.values(campaigns).find((entry) => entry.id === campaignId).install = plan;
  };
  return { state, handlers, setPlan };
}
