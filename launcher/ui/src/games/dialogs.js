// The removal dialog and the kept-copy dialogs (NDA and privacy notice) reached from a card.
import { Copy, FileText } from 'lucide';
import { dialogHead, spinnerLine, textBox } from '../add/views.js';
import { dialogFrame } from '../shell/dialog.js';
import { h, icon, steadyLabel } from '../shell/dom.js';
import { driveOf, formatTime, subLine, wordCount } from '../shell/format.js';
import { answerOf, copyWithFeedback, errorText } from '../shell/util.js';
import { saveCopy } from './file.js';

export function findGame(state, id) {
  return state.games.find((game) => game.id === id) ?? null;
}

export async function openRemove(ctx, game) {
  const state = ctx.state;
  const record = { gameId: game.id, deleteFiles: false, bytes: null, busy: false, error: null };
  state.remove = record;
  ctx.render();
  let files;
  try {
    files = await ctx.api.gameFiles(game.id);
  } catch {
    return;
  }
  if (state.remove === record) {
    record.bytes = files?.bytes ?? 0;
    ctx.render();
  }
}

function closeRemove(ctx) {
  ctx.state.remove = null;
  ctx.render();
}

async function confirmRemove(ctx, game) {
  const state = ctx.state;
  const record = state.remove;
  if (!record || record.busy) return;
  record.busy = true;
  record.error = null;
  ctx.render();
  const answer = await answerOf(() => ctx.api.removeGame(game.id, record.deleteFiles));
  if (answer.status === 'error') {
    record.busy = false;
    record.error = ctx.t.error_prefix + errorText(answer.error);
    ctx.render();
    return;
  }
  if (state.remove === record) state.remove = null;
  state.failures.delete(game.campaign_id);
  state.playProblems.delete(game.id);
  state.fresh.delete(game.id);
  try {
    state.games = await ctx.api.listGames();
  } catch {
    state.games = state.games.filter((entry) => entry.id !== game.id);
  }
  ctx.render();
}

export function removeDialog(ctx) {
  const { state, t } = ctx;
  const record = state.remove;
  const game = findGame(state, record.gameId);
  // The game left the list meanwhile: the dialog goes, and stops holding back the others.
  if (!game) {
    state.remove = null;
    return null;
  }
  const size = record.bytes !== null && record.bytes > 0 ? record.bytes : null;
  const dismiss = () => closeRemove(ctx);
  return dialogFrame(
    ctx,
    {
      name: 'remove',
      width: 460,
      compact: true,
      title: dialogHead(game.id, game.display_name, t.remove_title(game.display_name)),
      dismiss,
    },
    h('p', { class: 'dialog-sub' }, t.remove_sub(subLine(game), size, driveOf(game.install_dir))),
    h('p', { class: 'dialog-text' }, t.remove_body),
    size !== null
      ? h(
          'label',
          { class: 'check' },
          h('input', {
            type: 'checkbox',
            'data-key': 'remove-files',
            checked: record.deleteFiles,
            disabled: record.busy,
            onchange: (event) => {
              record.deleteFiles = event.target.checked;
            },
          }),
          h(
            'span',
            { class: 'check-text' },
            h('span', null, t.remove_files_label(size)),
            h('span', { class: 'check-path mono' }, game.install_dir),
          ),
        )
      : null,
    h('p', { class: 'dialog-note' }, t.remove_note),
    record.error ? h('p', { class: 'dialog-error', role: 'alert' }, record.error) : null,
    h(
      'div',
      { class: 'dialog-actions' },
      h(
        'button',
        {
          type: 'button',
          class: 'button button-quiet',
          'data-key': 'remove-keep',
          'data-autofocus': '',
          disabled: record.busy,
          onclick: dismiss,
        },
        t.remove_keep,
      ),
      h(
        'button',
        {
          type: 'button',
          class: 'button button-danger',
          'data-key': 'remove-confirm',
          disabled: record.busy,
          onclick: () => confirmRemove(ctx, game),
        },
        t.remove_button,
      ),
    ),
  );
}

export async function openCopy(ctx, game, kind) {
  const state = ctx.state;
  const record = { gameId: game.id, kind, copy: undefined, copied: false };
  state.ndaCopy = record;
  ctx.render();
  let copy = null;
  try {
    copy = kind === 'nda' ? await ctx.api.ndaCopy(game.id) : await ctx.api.privacyNoticeCopy(game.id);
  } catch {
    copy = null;
  }
  if (state.ndaCopy === record) {
    record.copy = copy ?? null;
    ctx.ui.afterRender.push(() => ctx.root.querySelector('[role="dialog"] [data-autofocus]')?.focus({ preventScroll: true }));
    ctx.render();
  }
}

export function copyDialog(ctx) {
  const { state, t } = ctx;
  const record = state.ndaCopy;
  const game = findGame(state, record.gameId);
  if (!game) {
    state.ndaCopy = null;
    return null;
  }
  const isNda = record.kind === 'nda';
  const title = isNda ? t.nda_copy_title : t.notice_copy_title;
  const dismiss = () => {
    state.ndaCopy = null;
    ctx.render();
  };
  const copy = record.copy;
  let body;
  if (copy === undefined) {
    body = [spinnerLine(title)];
  } else if (copy === null) {
    body = [
      h(
        'div',
        { class: 'problem problem-calm' },
        h(
          'div',
          { class: 'problem-text' },
          h('p', { class: 'problem-title' }, isNda ? t.nda_copy_missing_title : t.notice_copy_missing_title),
          h('p', { class: 'problem-body' }, isNda ? t.nda_copy_missing_body : t.notice_copy_missing_body),
        ),
      ),
    ];
  } else {
    const time = formatTime(isNda ? copy.accepted_utc : copy.shown_utc, ctx.lang);
    const words = wordCount(copy.text, ctx.lang);
    body = [
      h('p', { class: 'meta' }, isNda ? t.nda_copy_meta(copy.version, time, words) : t.notice_copy_meta(copy.version, time, words)),
      textBox(ctx, { text: copy.text, rule: isNda ? 'nda' : 'notice', scrollKey: 'nda-copy', label: title }),
      h('p', { class: 'dialog-note' }, isNda ? t.nda_copy_note : t.notice_copy_note),
    ];
  }
  return dialogFrame(
    ctx,
    {
      name: 'nda-copy',
      title: dialogHead(game.id, game.display_name, title, game.display_name),
      dismiss,
    },
    ...body,
    h(
      'div',
      { class: 'dialog-actions' },
      copy
        ? [
            h(
              'button',
              {
                type: 'button',
                class: 'button button-quiet',
                'data-key': 'copy-text',
                onclick: () => copyWithFeedback(ctx, record, record.copy.text),
              },
              icon(Copy, 16),
              steadyLabel(t.nda_copy_copy, t.copied, record.copied),
            ),
            h(
              'button',
              { type: 'button', class: 'button button-quiet', 'data-key': 'copy-save', onclick: () => saveCopy(t, copy) },
              icon(FileText, 16),
              h('span', null, t.nda_copy_save),
            ),
          ]
        : null,
      h(
        'button',
        {
          type: 'button',
          class: 'button button-primary',
          'data-key': 'copy-close',
          'data-autofocus': copy === null ? '' : null,
          onclick: dismiss,
        },
        t.close_button,
      ),
    ),
  );
}
