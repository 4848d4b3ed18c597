// The offline banner with Retry now, and the launcher-update banner.
import { Sparkles, WifiOff } from 'lucide';
import { rerun } from '../add/flow.js';
import { h, icon, steadyLabel } from '../shell/dom.js';
import { isOffline } from '../shell/state.js';
import { checkForUpdate, installUpdate } from './updater.js';

export function retryNow(ctx) {
  const state = ctx.state;
  state.unreachable = false;
  ctx.render();
  if (!ctx.online()) return;
  checkForUpdate(ctx);
  for (const record of state.failures.values()) {
    if (record.kind === 'unreachable') {
      rerun(ctx, record);
      break;
    }
  }
}

export function banners(ctx) {
  const { state, t, update } = ctx;
  const parts = [];
  if (isOffline(state, ctx.online())) {
    parts.push(
      h(
        'div',
        { class: 'banner banner-offline', role: 'status' },
        icon(WifiOff, 18, 'banner-icon'),
        h('p', { class: 'banner-text' }, t.offline_text),
        h(
          'button',
          {
            type: 'button',
            class: 'button button-quiet',
            'data-key': 'offline-retry',
            disabled: state.installing !== null,
            onclick: () => retryNow(ctx),
          },
          t.offline_retry,
        ),
      ),
    );
  }
  if (update.available) {
    parts.push(
      h(
        'div',
        { class: 'banner banner-update', role: 'status' },
        icon(Sparkles, 18, 'banner-icon'),
        h(
          'div',
          { class: 'banner-text' },
          h('p', null, t.update_available(update.available.version)),
          update.error ? h('p', { class: 'banner-error' }, t.error_prefix + update.error) : null,
        ),
        h(
          'button',
          {
            type: 'button',
            class: 'button button-primary',
            'data-key': 'update-install',
            disabled: update.installing,
            onclick: () => installUpdate(ctx),
          },
          steadyLabel(t.update_install_button, t.update_installing, update.installing),
        ),
      ),
    );
  }
  return parts.length > 0 ? h('div', { class: 'banners' }, parts) : null;
}
