// The main area: the first-open screen or the games list with its cards, and the More menu.
import {
  Check,
  CircleAlert,
  Download,
  Ellipsis,
  FileText,
  Gamepad2,
  HardDrive,
  Link,
  LoaderCircle,
  OctagonPause,
  Pause,
  Play,
  RotateCw,
  ShieldAlert,
  Ticket,
  Trash2,
  WifiOff,
} from 'lucide';
import { campaignOf, cancel, rerun } from '../add/flow.js';
import { barLabel, progressView } from '../add/progress.js';
import { addBox } from '../add/views.js';
import { banners } from '../profile/banners.js';
import { openProfile } from '../profile/dialog.js';
import { isTab } from '../shell/dialog.js';
import { h, icon, steadyLabel } from '../shell/dom.js';
import { answerOf, copyWithFeedback, errorText } from '../shell/util.js';
import { coverColours, coverInitial, driveOf, isPlayable, subLine } from '../shell/format.js';
import { findGame, openCopy, openRemove } from './dialogs.js';

function hasBuild(game) {
  return game?.installed_build_id !== null && game?.installed_build_id !== undefined;
}

function isFirstOpen(state) {
  return state.games.length === 0 && !state.installing && state.failures.size === 0;
}

export function mainArea(ctx) {
  const { state, t } = ctx;
  if (!state.loaded) return h('main', { class: 'main', 'data-scroll': 'main' });
  if (isFirstOpen(state)) {
    return h(
      'main',
      { class: 'main main-first', 'data-scroll': 'main' },
      h(
        'div',
        { class: 'first' },
        h(
          'div',
          { class: 'key-tiles', 'aria-hidden': 'true' },
          h('div', { class: 'key-tile key-tile-left' }, icon(Gamepad2, 32)),
          h('div', { class: 'key-tile key-tile-mid' }, icon(Ticket, 32)),
          h('div', { class: 'key-tile key-tile-right' }, icon(Link, 32)),
        ),
        h('h1', { class: 'first-title' }, t.add_game_prompt),
        h('p', { class: 'first-sub' }, t.add_game_sub),
        addBox(ctx, { first: true }),
        h('p', { class: 'first-fine' }, t.add_game_fine),
      ),
      banners(ctx),
    );
  }
  return h(
    'main',
    { class: 'main', 'data-scroll': 'main' },
    h(
      'div',
      { class: 'list' },
      addBox(ctx, { first: false }),
      h(
        'div',
        { class: 'list-head' },
        h('h1', { class: 'list-title' }, t.games_list_title),
        h(
          'button',
          {
            type: 'button',
            class: 'link-button',
            'data-key': 'profile-link',
            onclick: () => openProfile(ctx),
          },
          t.tester_profile_link,
        ),
      ),
      cardGrid(ctx),
      banners(ctx),
    ),
  );
}

function gridHasProblems(state) {
  return state.failures.size > 0 || state.playProblems.size > 0 || state.games.some((game) => !hasBuild(game));
}

function cardGrid(ctx) {
  const { state } = ctx;
  const listed = new Set(state.games.map((game) => game.campaign_id));
  const cache = ctx.ui.cards ?? new Map();
  const kept = new Map();
  const cards = state.games.map((game) => gameCard(ctx, game, cache, kept));
  ctx.ui.cards = kept;
  if (state.installing && !listed.has(campaignOf(state.installing))) {
    cards.push(campaignCard(ctx, state.installing, installingContent(ctx)));
  }
  for (const [campaignId, record] of state.failures) {
    if (!listed.has(campaignId)) cards.push(campaignCard(ctx, record, failureContent(ctx, record, null)));
  }
  keepHeights(ctx.root, cards);
  return h('div', { class: ['grid', gridHasProblems(state) && 'grid-problems'] }, cards);
}

// A card out of view is sized by its intrinsic size until it is drawn. A card built anew starts
// from the height of the card it replaces, so a redraw does not move what is in view when cards
// above it change (an install's progress while the list is scrolled down).
function keepHeights(root, cards) {
  const fresh = cards.filter((node) => !node.isConnected);
  if (fresh.length === 0) return;
  const earlier = new Map();
  for (const node of root.querySelectorAll('[data-card]')) earlier.set(node.getAttribute('data-card'), node);
  for (const node of fresh) {
    const old = earlier.get(node.getAttribute('data-card'));
    if (!old) continue;
    // The intrinsic size is the content's, inside the borders.
    const style = getComputedStyle(old);
    const height = old.getBoundingClientRect().height - parseFloat(style.borderTopWidth) - parseFloat(style.borderBottomWidth);
    if (height > 0) node.style.setProperty('contain-intrinsic-size', `auto ${height}px`);
  }
}

function cover(seed, name, badge) {
  return h(
    'div',
    { class: 'cover', 'aria-hidden': 'true', style: { 'background-image': coverColours(seed).gradient } },
    h('span', { class: 'cover-initial' }, coverInitial(name)),
    badge,
  );
}

function card({ key, seed, name, sub, badge, content }) {
  return h(
    'article',
    { class: 'card', 'data-card': key },
    cover(seed, name, badge),
    h('div', { class: 'card-body' }, h('h2', { class: 'card-name', title: name }, name), h('p', { class: 'card-sub' }, sub), content),
  );
}

function campaignCard(ctx, request, content) {
  const badge = request.kind === 'stopped' ? stoppedBadge(ctx) : null;
  return card({
    key: `campaign-${campaignOf(request)}`,
    seed: campaignOf(request),
    name: request.outcome.display_name,
    sub: request.outcome.branch,
    badge,
    content,
  });
}

function stoppedBadge(ctx) {
  return h('span', { class: 'badge' }, h('span', { class: 'badge-dot' }), ctx.t.badge_stopped);
}

// Everything a listed game's card is drawn from, as one text. A card whose text did not change
// since the last render is the same drawing, so the node is taken over instead of built again:
// the one redraw that happens often (progress) then costs one card, not the whole list.
function cardSignature(ctx, game) {
  const { state } = ctx;
  const record = state.failures.get(game.campaign_id);
  const fresh = state.fresh.get(game.id);
  return JSON.stringify([
    game,
    // Only a failure card's buttons wait while another install runs.
    record ? [record.kind, record.message, record.copied, progressView(record.progress).percent, state.installing !== null] : null,
    state.playProblems.get(game.id) ?? null,
    state.starting.has(game.id),
    fresh ? [fresh.up_to_date, fresh.chunks_fetched, fresh.bytes_fetched] : null,
    state.menu?.gameId === game.id,
  ]);
}

function gameCard(ctx, game, cache, kept) {
  const { state } = ctx;
  const running = state.installing && campaignOf(state.installing) === game.campaign_id;
  if (!running) {
    const signature = cardSignature(ctx, game);
    const earlier = cache.get(game.id);
    const node = earlier && earlier.signature === signature ? earlier.node : drawGameCard(ctx, game, false);
    kept.set(game.id, { signature, node });
    return node;
  }
  return drawGameCard(ctx, game, true);
}

function drawGameCard(ctx, game, running) {
  const { state } = ctx;
  const record = state.failures.get(game.campaign_id);
  let content;
  let badge = null;
  if (running) content = installingContent(ctx);
  else if (record) {
    content = failureContent(ctx, record, game);
    if (record.kind === 'stopped') badge = stoppedBadge(ctx);
  } else if (!isPlayable(game)) content = notInstalledContent(ctx, game);
  else if (state.playProblems.has(game.id)) content = playProblemContent(ctx, game);
  else content = playableContent(ctx, game);
  return card({ key: game.id, seed: game.id, name: game.display_name, sub: subLine(game), badge, content });
}

// label: a text, or a node such as a steady label.
function button(label, attrs, iconNode, iconClass = '') {
  return h(
    'button',
    { type: 'button', ...attrs, class: ['button', ...[attrs.class].flat()] },
    iconNode ? icon(iconNode, 16, iconClass) : null,
    label instanceof Node ? label : h('span', null, label),
  );
}

// `extra`: a link-style button under the text (Copy details), kept out of the button row so
// that the row does not wrap on a narrow card.
function problemBox({ iconNode, title, body, calm, extra = null }) {
  return h(
    'div',
    { class: ['problem', calm && 'problem-calm'] },
    iconNode ? icon(iconNode, 18, 'problem-icon') : null,
    h(
      'div',
      { class: 'problem-text' },
      h('p', { class: 'problem-title' }, title),
      body ? h('p', { class: 'problem-body' }, body) : null,
      extra,
    ),
  );
}

export function moreButtonKey(gameId) {
  return `more-${gameId}`;
}

function moreButton(ctx, game) {
  const open = ctx.state.menu?.gameId === game.id;
  return h(
    'button',
    {
      type: 'button',
      class: 'button button-icon more-button',
      'data-key': moreButtonKey(game.id),
      'data-more': '',
      title: ctx.t.more_button,
      'aria-label': ctx.t.more_button,
      'aria-haspopup': 'menu',
      'aria-expanded': open ? 'true' : 'false',
      onclick: (event) => toggleMenu(ctx, game, event.currentTarget),
    },
    icon(Ellipsis, 18),
  );
}

function actions(...children) {
  return h('div', { class: 'card-actions' }, ...children);
}

function installingContent(ctx) {
  const { state, t } = ctx;
  const view = progressView(state.progress);
  const known = view.fraction !== null;
  return h(
    'div',
    { class: 'installing' },
    h(
      'div',
      { class: 'installing-head' },
      h('span', { class: 'installing-label' }, barLabel(t, view)),
      view.percent !== null ? h('span', { class: 'installing-percent' }, `${view.percent}%`) : null,
    ),
    h(
      'div',
      {
        class: ['bar', !known && 'bar-indeterminate'],
        role: 'progressbar',
        'aria-label': barLabel(t, view),
        'aria-valuemin': known ? '0' : null,
        'aria-valuemax': known ? '100' : null,
        'aria-valuenow': view.percent !== null ? String(view.percent) : known ? '100' : null,
      },
      h('div', { class: 'bar-fill', style: known ? { width: `${view.fraction * 100}%` } : null }),
    ),
    actions(
      button(steadyLabel(t.cancel_button, t.cancelling, state.cancelling), {
        class: 'button-quiet',
        'data-key': 'install-cancel',
        disabled: state.cancelling,
        onclick: () => cancel(ctx),
      }),
    ),
  );
}

const kFailureLooks = {
  disk_full: { iconNode: HardDrive, calm: false },
  verify_failed: { iconNode: ShieldAlert, calm: false },
  unreachable: { iconNode: WifiOff, calm: false },
  stopped: { iconNode: OctagonPause, calm: true },
  cancelled: { iconNode: Pause, calm: true },
  other: { iconNode: CircleAlert, calm: false },
};

function failureText(t, record, game) {
  switch (record.kind) {
    case 'disk_full':
      return [t.problem_disk_full_title(game ? driveOf(game.install_dir) : null), t.problem_disk_full_body];
    case 'verify_failed':
      return [t.problem_verify_title, t.problem_verify_body(hasBuild(game))];
    case 'unreachable':
      return [t.problem_unreachable_title, t.problem_unreachable_body];
    case 'stopped':
      return [t.problem_stopped_title, t.problem_stopped_body];
    case 'cancelled':
      return [t.problem_cancelled_title, t.problem_cancelled_body(progressView(record.progress).percent, hasBuild(game))];
    default:
      return [t.problem_other_title, record.message];
  }
}

function failureContent(ctx, record, game) {
  const { state, t } = ctx;
  const [title, body] = failureText(t, record, game);
  const look = kFailureLooks[record.kind] ?? kFailureLooks.other;
  const key = `failure-${campaignOf(record)}`;
  const busy = state.installing !== null;
  const buttons = [];
  if (record.kind === 'stopped') {
    buttons.push(
      button(t.remove_button, {
        class: 'button-quiet',
        'data-key': `${key}-remove`,
        onclick: () => {
          if (game) openRemove(ctx, game);
          else {
            state.failures.delete(campaignOf(record));
            ctx.render();
          }
        },
      }),
    );
  } else {
    const resume = record.kind === 'cancelled';
    buttons.push(
      button(
        resume ? t.resume_button : t.try_again,
        { class: 'button-primary', 'data-key': `${key}-rerun`, disabled: busy, onclick: () => rerun(ctx, record) },
        resume ? Download : RotateCw,
      ),
    );
    if (resume && game && isPlayable(game)) buttons.push(playButton(ctx, game, { key: `${key}-play`, look: 'button-quiet' }));
  }
  const details =
    record.kind === 'verify_failed' || record.kind === 'other'
      ? h(
          'button',
          {
            type: 'button',
            class: 'link-button problem-link',
            'data-key': `${key}-copy`,
            onclick: () => copyDetails(ctx, record, game),
          },
          steadyLabel(t.copy_details, t.copied, record.copied),
        )
      : null;
  return h(
    'div',
    { class: 'card-content' },
    problemBox({ iconNode: look.iconNode, title, body, calm: look.calm, extra: details }),
    actions(...buttons, record.kind !== 'stopped' && game ? moreButton(ctx, game) : null),
  );
}

function copyDetails(ctx, record, game) {
  const name = game ? game.display_name : record.outcome.display_name;
  return copyWithFeedback(ctx, record, [name, record.kind, record.message].join('\n'));
}

function notInstalledContent(ctx, game) {
  const t = ctx.t;
  return h(
    'div',
    { class: 'card-content' },
    problemBox({ iconNode: null, title: t.problem_not_installed_title, body: t.problem_not_installed_body, calm: true }),
    actions(button(t.remove_button, { class: 'button-quiet', 'data-key': `remove-${game.id}`, onclick: () => openRemove(ctx, game) })),
  );
}

function playProblemContent(ctx, game) {
  const t = ctx.t;
  return h(
    'div',
    { class: 'card-content' },
    problemBox({ iconNode: CircleAlert, title: t.problem_play_title, body: ctx.state.playProblems.get(game.id), calm: false }),
    actions(playButton(ctx, game, { label: t.try_again, iconNode: RotateCw }), moreButton(ctx, game)),
  );
}

function playableContent(ctx, game) {
  const t = ctx.t;
  const fresh = ctx.state.fresh.get(game.id);
  const tooltip = fresh && !fresh.up_to_date ? t.install_progress(fresh.chunks_fetched, fresh.bytes_fetched) : null;
  return h(
    'div',
    { class: 'card-content card-content-play' },
    actions(
      playButton(ctx, game, { look: 'button-primary button-play', iconNode: Play }),
      h('span', { class: 'state-label', title: tooltip }, icon(Check, 16), h('span', null, fresh ? t.up_to_date : t.state_installed)),
      h('span', { class: 'card-actions-spacer' }),
      moreButton(ctx, game),
    ),
  );
}

// Play, Try again, or the Play beside Resume. While the game is being started the button reads
// that it is starting and ignores presses; it stays focusable, so focus is not lost meanwhile.
function playButton(ctx, game, { key = `play-${game.id}`, look = 'button-primary', label = ctx.t.play_button, iconNode = null }) {
  const starting = ctx.state.starting.has(game.id);
  return button(
    steadyLabel(label, ctx.t.play_starting, starting),
    {
      class: [look, starting && 'button-busy'],
      'data-key': key,
      'aria-busy': starting ? 'true' : null,
      'aria-disabled': starting ? 'true' : null,
      onclick: () => play(ctx, game),
    },
    starting ? LoaderCircle : iconNode,
    starting ? 'spin' : '',
  );
}

export async function play(ctx, game) {
  const state = ctx.state;
  if (state.starting.has(game.id)) return;
  state.starting.add(game.id);
  state.playProblems.delete(game.id);
  ctx.render();
  const answer = await answerOf(() => ctx.api.play(game.id, null));
  state.starting.delete(game.id);
  if (answer.status === 'error') state.playProblems.set(game.id, errorText(answer.error));
  ctx.render();
}

function toggleMenu(ctx, game, target) {
  const state = ctx.state;
  if (state.menu?.gameId === game.id) {
    state.menu = null;
    ctx.render();
    return;
  }
  const rect = target.getBoundingClientRect();
  state.menu = { gameId: game.id, x: rect.right, y: rect.bottom + 4 };
  ctx.ui.menuAnchor = { left: rect.left, top: rect.top };
  ctx.ui.afterRender.push(() => {
    const menu = ctx.root.querySelector('[role="menu"]');
    if (!menu) return;
    // A menu that would run past the window's bottom opens upwards from the button instead.
    const height = menu.getBoundingClientRect().height;
    if (rect.bottom + 4 + height > window.innerHeight - 8) {
      state.menu.y = Math.max(8, rect.top - 4 - height);
      menu.style.top = `${state.menu.y}px`;
    }
    menu.querySelector('[role="menuitem"]')?.focus({ preventScroll: true });
  });
  ctx.render();
}

// Closing the menu on a press elsewhere or on Escape; Escape returns focus to its button.
export function closeMenu(ctx, { refocus }) {
  const menu = ctx.state.menu;
  if (!menu) return;
  ctx.state.menu = null;
  ctx.render();
  if (refocus) ctx.root.querySelector(`[data-key="${moreButtonKey(menu.gameId)}"]`)?.focus({ preventScroll: true });
}

// The menu sits where its button was when it opened. Once the button has moved (the list
// scrolled, the window changed size) the menu would point at another card, so it closes; focus
// that was in it goes back to the button.
export function closeMenuIfMoved(ctx) {
  const menu = ctx.state.menu;
  const anchor = ctx.ui.menuAnchor;
  if (!menu || !anchor) return;
  const rect = ctx.root.querySelector(`[data-key="${moreButtonKey(menu.gameId)}"]`)?.getBoundingClientRect();
  if (rect && Math.abs(rect.left - anchor.left) < 1 && Math.abs(rect.top - anchor.top) < 1) return;
  const refocus = Boolean(ctx.root.ownerDocument.activeElement?.closest('[data-menu]'));
  closeMenu(ctx, { refocus });
}

// Up and Down move through the items and wrap, Home and End go to either end; Tab leaves the
// menu, closing it, from its More button onwards.
function menuKey(ctx, event) {
  const items = [...event.currentTarget.querySelectorAll('[role="menuitem"]')];
  const at = items.indexOf(event.target.closest('[role="menuitem"]'));
  const moves = {
    ArrowDown: (at + 1) % items.length,
    ArrowUp: (at - 1 + items.length) % items.length,
    Home: 0,
    End: items.length - 1,
  };
  if (event.key in moves) {
    event.preventDefault();
    items[moves[event.key]].focus();
  } else if (isTab(event)) {
    closeMenu(ctx, { refocus: true });
  }
}

export function moreMenu(ctx) {
  const { state, t } = ctx;
  const game = findGame(state, state.menu.gameId);
  if (!game) return null;
  const choose = (open) => () => {
    // The dialog's focus return goes to the More button that opened the menu.
    ctx.root.querySelector(`[data-key="${moreButtonKey(game.id)}"]`)?.focus({ preventScroll: true });
    state.menu = null;
    open();
  };
  // The menu is one stop: its items are reached with the arrow keys, Home and End.
  const item = (key, label, iconNode, action, danger) =>
    h(
      'button',
      {
        type: 'button',
        role: 'menuitem',
        tabindex: '-1',
        class: ['menu-item', danger && 'menu-item-danger'],
        'data-key': key,
        onclick: action,
      },
      icon(iconNode, 16),
      h('span', null, label),
    );
  const left = Math.max(8, state.menu.x - 176);
  return h(
    'div',
    {
      class: 'menu',
      role: 'menu',
      'aria-label': t.more_button,
      'data-menu': '',
      style: { left: `${left}px`, top: `${state.menu.y}px` },
      onkeydown: (event) => menuKey(ctx, event),
    },
    game.nda
      ? item(
          'menu-nda',
          t.nda_menu_item,
          FileText,
          choose(() => openCopy(ctx, game, 'nda')),
        )
      : null,
    game.privacy_notice
      ? item(
          'menu-notice',
          t.notice_menu_item,
          FileText,
          choose(() => openCopy(ctx, game, 'notice')),
        )
      : null,
    item(
      'menu-remove',
      t.remove_menu_item,
      Trash2,
      choose(() => openRemove(ctx, game)),
      true,
    ),
  );
}
