// The add box, the consent dialogs and the text box they share with the kept copies.
import { ArrowRight, Download, LoaderCircle } from 'lucide';
import { dialogFrame } from '../shell/dialog.js';
import { h, icon } from '../shell/dom.js';
import { coverColours, coverInitial, wordCount } from '../shell/format.js';
import { accept, addBusy, continueNotice, decline, submit } from './flow.js';
import { ndaHeadings, noticeHeadings, paragraphs } from './text.js';

export function spinnerLine(text, extraClass = '') {
  return h('div', { class: ['spinner-line', extraClass], role: 'status' }, icon(LoaderCircle, 16, 'spin'), h('span', null, text));
}

export function addBox(ctx, { first }) {
  const { state, t } = ctx;
  const busy = addBusy(state);
  const problemId = 'add-problem';
  const showProblem = !state.checking && state.addProblem !== null;
  const input = h('input', {
    type: 'text',
    class: 'add-input',
    'data-key': 'add-input',
    value: state.addInput,
    placeholder: first ? t.add_game_placeholder_first : t.add_game_placeholder,
    autocomplete: 'off',
    autocapitalize: 'off',
    spellcheck: 'false',
    'aria-label': t.add_game_placeholder,
    'aria-invalid': showProblem ? 'true' : null,
    'aria-describedby': showProblem ? problemId : null,
    readOnly: busy,
    oninput: (event) => {
      state.addInput = event.target.value;
      if (state.addProblem !== null) {
        // Typing clears the problem in place, without a redraw.
        state.addProblem = null;
        event.target.removeAttribute('aria-invalid');
        event.target.removeAttribute('aria-describedby');
        event.target.closest('.add')?.querySelector(`#${problemId}`)?.remove();
        event.target.closest('.add-row')?.classList.remove('has-problem');
      }
    },
    onkeydown: (event) => {
      if (event.key === 'Enter' && !event.isComposing) {
        event.preventDefault();
        submit(ctx);
      }
    },
  });
  return h(
    'div',
    { class: ['add', first && 'add-first'] },
    h(
      'div',
      { class: ['add-row', showProblem && 'has-problem'] },
      input,
      h(
        'button',
        {
          type: 'button',
          class: 'button button-primary add-button',
          'data-key': 'add-button',
          disabled: busy,
          onclick: () => submit(ctx),
        },
        t.add_game_button,
      ),
    ),
    // The line under the box keeps its room while empty, so what follows does not move.
    h(
      'div',
      { class: 'add-note' },
      state.checking
        ? spinnerLine(t.add_game_working, 'add-status')
        : showProblem
          ? h('p', { class: 'add-problem', id: problemId, role: 'alert' }, state.addProblem)
          : null,
    ),
  );
}

export function thumbnail(seed, name, size = 'thumb') {
  const colours = coverColours(seed);
  return h(
    'div',
    { class: size, 'aria-hidden': 'true', style: { 'background-image': colours.gradient } },
    h('span', null, coverInitial(name)),
  );
}

// A scrolling, focusable region of paragraphs with a fade at the bottom until read to the end.
export function textBox(ctx, { text, rule, scrollKey, label }) {
  const parts = paragraphs(text);
  const headings = rule === 'nda' ? ndaHeadings(parts) : noticeHeadings(parts);
  const region = h(
    'div',
    {
      class: 'textbox',
      role: 'region',
      tabindex: '0',
      'aria-label': label,
      'data-autofocus': '',
      'data-scroll': scrollKey,
      'data-key': `textbox-${scrollKey}`,
    },
    parts.map((part, i) => h('p', { class: headings[i] ? 'textbox-heading' : null }, part)),
  );
  const wrap = h('div', { class: 'textbox-wrap faded' }, region, h('div', { class: 'textbox-fade', 'aria-hidden': 'true' }));
  const judge = () => {
    const atEnd = region.scrollTop + region.clientHeight >= region.scrollHeight - 4;
    wrap.classList.toggle('faded', !atEnd);
  };
  region.addEventListener('scroll', judge, { passive: true });
  requestAnimationFrame(judge);
  return wrap;
}

// A dialog's head: the game's (or campaign's) thumbnail, the title and an optional line under it.
export function dialogHead(seed, name, title, sub) {
  return (titleId) =>
    h(
      'div',
      { class: 'dialog-head' },
      thumbnail(seed, name),
      h(
        'div',
        { class: 'dialog-head-text' },
        h('h2', { class: 'dialog-title', id: titleId }, title),
        sub ? h('p', { class: 'dialog-head-sub' }, sub) : null,
      ),
    );
}

// The privacy-notice or NDA dialog; neither Escape nor a press outside closes it.
export function consentDialog(ctx) {
  const { state, t } = ctx;
  const pending = state.pending;
  const isNotice = pending.step === 'notice';
  const text = isNotice ? pending.notice : pending.nda;
  if (!text) return null;
  const title = isNotice ? t.notice_title : t.nda_title;
  const ndaFollows = isNotice && Boolean(pending.nda);
  const intro = isNotice ? (ndaFollows ? t.notice_intro_then_nda : t.notice_intro) : t.nda_intro;
  const primary = isNotice
    ? ndaFollows
      ? [t.notice_next, ArrowRight, () => continueNotice(ctx)]
      : [t.notice_continue, Download, () => continueNotice(ctx)]
    : [t.nda_accept, Download, () => accept(ctx)];
  return dialogFrame(
    ctx,
    {
      name: `consent-${pending.step}`,
      title: dialogHead(pending.campaignId, pending.displayName, title, pending.displayName),
      dismiss: () => {},
    },
    h('p', { class: 'dialog-intro' }, intro),
    textBox(ctx, { text: text.text, rule: isNotice ? 'notice' : 'nda', scrollKey: pending.step, label: title }),
    h(
      'div',
      { class: 'dialog-actions consent-actions' },
      h('span', { class: 'meta' }, t.nda_meta(text.version, wordCount(text.text, ctx.lang))),
      h(
        'button',
        { type: 'button', class: 'button button-quiet', 'data-key': 'consent-quiet', onclick: () => decline(ctx) },
        isNotice ? t.notice_cancel : t.nda_decline,
      ),
      h(
        'button',
        { type: 'button', class: 'button button-primary', 'data-key': 'consent-primary', onclick: primary[2] },
        icon(primary[1], 16),
        h('span', null, primary[0]),
      ),
    ),
  );
}
