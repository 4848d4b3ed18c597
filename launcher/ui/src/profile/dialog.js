// The optional tester profile: what a tester chooses to tell studios, saved and forgotten here.
import { Check, CircleAlert, CircleCheck, Shield } from 'lucide';
import { spinnerLine } from '../add/views.js';
import { dialogFrame } from '../shell/dialog.js';
import { h, icon } from '../shell/dom.js';
import { answerOf, errorText } from '../shell/util.js';

// The leading decimal integer of a field (an optional sign allowed), or null.
export function parseAge(text) {
  const trimmed = String(text ?? '').trim();
  if (trimmed.length === 0) return null;
  const match = /^[+-]?\d+/.exec(trimmed);
  return match ? Number.parseInt(match[0], 10) : null;
}

export function splitGenres(text) {
  return String(text ?? '')
    .split(',')
    .map((part) => part.trim())
    .filter((part) => part.length > 0);
}

export function profileInput(profile) {
  return {
    age_min: parseAge(profile.ageMin),
    age_max: parseAge(profile.ageMax),
    platforms: [...profile.platforms],
    genres: splitGenres(profile.genres),
    regions: [...profile.regions],
  };
}

function failed(ctx, error) {
  ctx.state.testerProfile.notice = { text: ctx.t.error_prefix + errorText(error), bad: true };
}

// The back end reads each age as an unsigned 32-bit number, so a negative (or huge) one is
// refused before its own rules run, in words meant for a programmer. That refusal is told here.
const kMaxArgument = 4294967295;
export function refusedAge(input) {
  return [input.age_min, input.age_max].some((age) => age !== null && (age < 0 || age > kMaxArgument));
}

export async function openProfile(ctx) {
  const profile = ctx.state.testerProfile;
  profile.open = true;
  profile.notice = null;
  ctx.render();
  const firstLoad = profile.options === null;
  try {
    if (profile.options === null) profile.options = await ctx.api.testerProfileOptions();
    const saved = await ctx.api.getTesterProfile();
    if (saved) {
      profile.savedAt = saved.recorded_utc;
      profile.ageMin = saved.age_min === null || saved.age_min === undefined ? '' : String(saved.age_min);
      profile.ageMax = saved.age_max === null || saved.age_max === undefined ? '' : String(saved.age_max);
      profile.platforms = [...(saved.platforms ?? [])];
      profile.regions = [...(saved.regions ?? [])];
      profile.genres = (saved.genres ?? []).join(', ');
    }
  } catch (error) {
    failed(ctx, error);
  }
  if (profile.open && firstLoad) {
    ctx.ui.afterRender.push(() => ctx.root.querySelector('[role="dialog"] [data-autofocus]')?.focus({ preventScroll: true }));
  }
  ctx.render();
}

function closeProfile(ctx) {
  ctx.state.testerProfile.open = false;
  ctx.state.testerProfile.notice = null;
  ctx.render();
}

async function save(ctx) {
  const profile = ctx.state.testerProfile;
  if (profile.busy) return;
  profile.busy = true;
  profile.notice = null;
  ctx.render();
  const input = profileInput(profile);
  const answer = await answerOf(() => ctx.api.saveTesterProfile(input));
  profile.busy = false;
  if (answer.status === 'error' && refusedAge(input)) {
    profile.notice = { text: ctx.t.tester_profile_age_refused, bad: true };
  } else if (answer.status === 'error') {
    failed(ctx, answer.error);
  } else {
    profile.savedAt = answer.data.recorded_utc;
    profile.notice = { text: ctx.t.tester_profile_saved_notice, bad: false };
  }
  ctx.render();
}

async function forget(ctx) {
  const profile = ctx.state.testerProfile;
  profile.forgetting = false;
  profile.busy = true;
  ctx.render();
  const answer = await answerOf(() => ctx.api.clearTesterProfile());
  profile.busy = false;
  if (answer.status === 'error') {
    failed(ctx, answer.error);
  } else {
    profile.savedAt = null;
    profile.ageMin = '';
    profile.ageMax = '';
    profile.genres = '';
    profile.platforms = [];
    profile.regions = [];
    profile.notice = null;
  }
  ctx.render();
}

function chip(ctx, key) {
  const { t } = ctx;
  const profile = ctx.state.testerProfile;
  const draw = (element) => {
    const chosen = profile.platforms.includes(key);
    element.setAttribute('aria-pressed', chosen ? 'true' : 'false');
    element.classList.toggle('chip-on', chosen);
    // The check takes the room of the wider padding an unchosen chip has: its size stays.
    const label = h('span', null, t.tester_profile_platform(key));
    if (chosen) element.replaceChildren(icon(Check, 14), label);
    else element.replaceChildren(label);
  };
  const element = h('button', {
    type: 'button',
    class: 'chip',
    'data-key': `chip-${key}`,
    onclick: () => {
      const at = profile.platforms.indexOf(key);
      if (at === -1) profile.platforms.push(key);
      else profile.platforms.splice(at, 1);
      draw(element);
    },
  });
  draw(element);
  return element;
}

function field(label, control, hint) {
  return h(
    'label',
    { class: 'field' },
    h('span', { class: 'field-label' }, label),
    control,
    hint ? h('span', { class: 'field-hint' }, hint) : null,
  );
}

export function profileDialog(ctx) {
  const { t } = ctx;
  const profile = ctx.state.testerProfile;
  const dismiss = () => closeProfile(ctx);
  const head = [h('p', { class: 'dialog-sub' }, t.tester_profile_sub)];
  const notice = profile.notice
    ? h(
        'p',
        { class: ['result', profile.notice.bad ? 'result-bad' : 'result-good'], role: profile.notice.bad ? 'alert' : 'status' },
        icon(profile.notice.bad ? CircleAlert : CircleCheck, 16),
        h('span', null, profile.notice.text),
      )
    : null;
  // Options that could not be read leave the reason in place of a spinner that would never end.
  if (profile.options === null) {
    return dialogFrame(
      ctx,
      { name: 'profile', title: t.tester_profile_title, dismiss },
      ...head,
      notice ?? spinnerLine(t.tester_profile_title),
    );
  }
  const text = (key, value, placeholder, setter, extra = {}) =>
    h('input', {
      type: 'text',
      class: ['input', extra.class],
      'data-key': key,
      value,
      placeholder,
      autocomplete: 'off',
      spellcheck: 'false',
      inputmode: extra.inputmode ?? null,
      'aria-label': extra.label ?? placeholder,
      'data-autofocus': extra.autofocus ? '' : null,
      oninput: (event) => setter(event.target.value),
    });
  const regionSelect = h(
    'select',
    {
      class: 'input select',
      'data-key': 'profile-region',
      onchange: (event) => {
        profile.regions = event.target.value ? [event.target.value] : [];
      },
    },
    h('option', { value: '' }, t.tester_profile_region_none),
    profile.options.regions.map((key) => h('option', { value: key }, t.tester_profile_region(key))),
  );
  regionSelect.value = profile.regions[0] ?? '';
  return dialogFrame(
    ctx,
    { name: 'profile', title: t.tester_profile_title, dismiss },
    ...head,
    h(
      'div',
      { class: 'field' },
      h('span', { class: 'field-label', id: 'profile-age-label' }, t.tester_profile_age_label),
      h(
        'div',
        { class: 'age-row', role: 'group', 'aria-labelledby': 'profile-age-label' },
        text('profile-age-min', profile.ageMin, t.tester_profile_age_min_placeholder, (v) => (profile.ageMin = v), {
          class: 'input-age',
          inputmode: 'numeric',
          autofocus: true,
        }),
        h('span', { class: 'age-to' }, t.tester_profile_age_to),
        text('profile-age-max', profile.ageMax, t.tester_profile_age_max_placeholder, (v) => (profile.ageMax = v), {
          class: 'input-age',
          inputmode: 'numeric',
        }),
      ),
    ),
    h(
      'div',
      { class: 'field', role: 'group', 'aria-labelledby': 'profile-platforms-label' },
      h('span', { class: 'field-label', id: 'profile-platforms-label' }, t.tester_profile_platforms_label),
      h(
        'div',
        { class: 'chips' },
        profile.options.platforms.map((key) => chip(ctx, key)),
      ),
    ),
    field(
      t.tester_profile_genres_label,
      text('profile-genres', profile.genres, t.tester_profile_genres_placeholder, (v) => (profile.genres = v), {
        label: t.tester_profile_genres_label,
      }),
      t.tester_profile_genres_hint,
    ),
    field(t.tester_profile_regions_label, regionSelect),
    h('p', { class: 'note' }, icon(Shield, 16), h('span', null, t.tester_profile_intro)),
    h(
      'div',
      { class: 'dialog-actions' },
      notice,
      profile.savedAt
        ? h(
            'button',
            {
              type: 'button',
              class: 'button button-quiet-danger',
              'data-key': 'profile-forget',
              disabled: profile.busy,
              onclick: () => {
                profile.forgetting = true;
                ctx.render();
              },
            },
            t.tester_profile_clear_button,
          )
        : null,
      h('span', { class: 'card-actions-spacer' }),
      h(
        'button',
        { type: 'button', class: 'button button-quiet', 'data-key': 'profile-close', onclick: dismiss },
        t.tester_profile_close_button,
      ),
      h(
        'button',
        { type: 'button', class: 'button button-primary', 'data-key': 'profile-save', disabled: profile.busy, onclick: () => save(ctx) },
        t.tester_profile_save_button,
      ),
    ),
  );
}

export function forgetDialog(ctx) {
  const { t } = ctx;
  const profile = ctx.state.testerProfile;
  const back = () => {
    profile.forgetting = false;
    ctx.render();
  };
  return dialogFrame(
    ctx,
    { name: 'forget', width: 440, compact: true, title: t.tester_profile_clear_title, dismiss: back },
    h('p', { class: 'dialog-text' }, t.tester_profile_clear_confirm),
    h(
      'div',
      { class: 'dialog-actions' },
      h(
        'button',
        { type: 'button', class: 'button button-quiet', 'data-key': 'forget-keep', 'data-autofocus': '', onclick: back },
        t.remove_keep,
      ),
      h(
        'button',
        { type: 'button', class: 'button button-danger', 'data-key': 'forget-go', onclick: () => forget(ctx) },
        t.tester_profile_clear_go,
      ),
    ),
  );
}
